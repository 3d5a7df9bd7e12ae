#include "compat/registry.h"

#include <cstdlib>

#include "compat/client_folder.h"
#include "compat/profile.h"

namespace compat {
namespace {

// No line of a profile file can hold a line break, so this is never a value.
constexpr const char* kMissing = "\n";
constexpr const char* kKeyMarker = "@";
constexpr size_t kMaxValueChars = 1 << 16;

std::string MachineFolder() {
  if (const char* dir = std::getenv("SEAL_REGISTRY_DIR"); dir != nullptr && dir[0] == '/') {
    std::string folder = dir;
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  return "/var/lib/ZunClient/registry/";
}

std::string HiveFolder(RegistryHive hive) {
  if (hive == RegistryHive::kLocalMachine) return MachineFolder();
  std::string client = ClientFolder();
  return client.empty() ? std::string() : client + "registry/";
}

// Cuts UTF-8 text to at most `maxBytes` without splitting a character.
std::string CutUtf8(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

std::string RegistryFile(RegistryHive hive) {
  std::string folder = HiveFolder(hive);
  if (folder.empty()) return {};
  return folder + (hive == RegistryHive::kLocalMachine ? "HKLM.ini" : "HKCU.ini");
}

bool RegistryKeyExists(RegistryHive hive, const std::string& key) {
  std::string file = RegistryFile(hive);
  return !file.empty() && !key.empty() && ProfileGetString(file, key, kKeyMarker, kMissing) != kMissing;
}

std::optional<std::string> RegistryGetString(RegistryHive hive, const std::string& key,
                                             const std::string& name, size_t maxBytes) {
  if (!RegistryKeyExists(hive, key)) return std::nullopt;
  std::string value = ProfileGetString(RegistryFile(hive), key, name, kMissing, kMaxValueChars);
  if (value == kMissing) return std::nullopt;
  return CutUtf8(std::move(value), maxBytes);
}

bool RegistrySetString(RegistryHive hive, const std::string& key, const std::string& name,
                       const std::string& value) {
  std::string folder = HiveFolder(hive);
  if (folder.empty() || key.empty() || name.empty()) return false;
  bool machine = hive == RegistryHive::kLocalMachine;
  if (machine ? !MakeFolderPath(folder, 0755) : !MakePrivateFolder(folder.substr(0, folder.size() - 1)))
    return false;
  std::string file = RegistryFile(hive);
  // Every user reads the machine's keys, as on the system it stands in for.
  unsigned mode = machine ? 0644 : 0600;
  if (name != kKeyMarker && !RegistryKeyExists(hive, key) &&
      !ProfileWriteString(file, key, kKeyMarker, "", mode))
    return false;
  // Quoted, because reading trims a value and drops one pair of quotes.
  return ProfileWriteString(file, key, name, "\"" + value + "\"", mode);
}

}  // namespace compat
