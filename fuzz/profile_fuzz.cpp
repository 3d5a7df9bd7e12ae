// Profile (INI) files. The input gives a section name, a key name and a value
// (one line each), then the file. The readers run over the file; a write that
// is accepted must read back as the value, and the file's other keys keep
// their values.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "compat/profile.h"
#include "fuzz_support.h"

namespace {

using fuzzing::Require;

// A folder of the fuzz process, removed when it ends.
class Folder {
 public:
  Folder() {
    // Memory-backed where there is one: every write syncs the file.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/fuzz-profile-XXXXXX"
                                                                 : "/tmp/fuzz-profile-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string_view NextLine(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The value as the readers give it back: trimmed, one pair of quotes off.
std::string AsRead(std::string_view v) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  v = v.substr(b, v.find_last_not_of(ws) - b + 1);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  if (folder.path().empty()) return 0;
  const std::string file = folder.path() + "/fuzz.ini";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string section(NextLine(text)), key(NextLine(text)), value(NextLine(text));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  constexpr size_t kAll = static_cast<size_t>(-1);
  (void)compat::ProfileGetString(file, section, key, "");
  (void)compat::ProfileGetInt(file, section, key, -1);
  // Another key of the file, which a write of `key` must leave alone.
  const std::string otherKey = "fuzz-other";
  const std::string other = compat::ProfileGetString(file, section, otherKey, "\n", kAll);
  if (compat::ProfileWriteString(file, section, key, value)) {
    Require(compat::ProfileGetString(file, section, key, "\n", kAll) == AsRead(value));
    if (Lower(key) != otherKey)
      Require(compat::ProfileGetString(file, section, otherKey, "\n", kAll) == other);
  }
  std::filesystem::remove(file);
  return 0;
}
