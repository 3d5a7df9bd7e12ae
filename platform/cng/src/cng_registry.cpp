/*
 * Stores registrations in one profile file in the client folder: OIDs, providers and the ordered
 * provider list of each context function. The registering calls check names, build a section name
 * and write quoted values through Put; the Find calls rebuild the same section name and read back
 * through Get. OID and provider sections count only while their Present key is 1, so that key is
 * written last and blanked to unregister. Calls that change the file first reset a per-thread
 * error code, which LastError reports.
 */
#include "cng/cng_registry.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "compat/client_folder.h"
#include "compat/profile.h"
#include "util/codecs.h"

namespace cng {
namespace {

// One per thread, so a failure on one thread does not overwrite what another is about to read. The
// Find calls and ContextFunctionProviders leave it as it was.
thread_local uint32_t g_lastError = 0;

// Provider lists and hex values are longer than a profile line usually is.
constexpr size_t kValueMax = 8192;
constexpr char kListSeparator = ';';

bool Fail(uint32_t error) {
  g_lastError = error;
  return false;
}

// Only an invalid parameter has a status of its own here; a missing folder and a failed write both
// become CNG_STATUS_UNSUCCESSFUL, and LastError tells them apart.
CngStatus FailStatus(uint32_t error) {
  g_lastError = error;
  return error == kErrorInvalidParameter ? CNG_STATUS_INVALID_PARAMETER : CNG_STATUS_UNSUCCESSFUL;
}

uint32_t WriteError() {
  return (errno == EACCES || errno == EPERM || errno == EROFS) ? kErrorAccessDenied : kErrorWriteFault;
}

// Values are quoted so leading and trailing blanks survive the profile rules.
bool Put(const std::string& path, const std::string& section, std::string_view key, std::string_view value) {
  // Cleared because WriteError reads errno after a failed Put: a refusal that sets no errno must
  // come out as a write fault, not as a leftover EACCES.
  errno = 0;
  return compat::ProfileWriteString(path, section, key, "\"" + std::string(value) + "\"");
}

std::string Get(const std::string& path, const std::string& section, std::string_view key) {
  return compat::ProfileGetString(path, section, key, "", kValueMax);
}

bool Present(const std::string& path, const std::string& section) {
  return Get(path, section, "Present") == "1";
}

std::string OidSection(uint32_t group, std::string_view oid) {
  return "OID " + std::to_string(group) + " " + std::string(oid);
}
std::string ProviderSection(std::u16string_view provider) { return "Provider " + Utf16ToUtf8(provider); }
std::string ContextSection(uint32_t table, std::u16string_view context, uint32_t interfaceId,
                           std::u16string_view function) {
  return "Context " + std::to_string(table) + " " + Utf16ToUtf8(context) + " " + std::to_string(interfaceId) +
         " " + Utf16ToUtf8(function);
}

// These characters would break a section header, a key line or a list. Blanks are allowed; an
// empty name is not.
bool PlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c == '[' || c == ']' || c == '=' || c == '\r' || c == '\n' || c == kListSeparator) return false;
  return true;
}

std::string Hex(const std::vector<uint8_t>& data) {
  if (data.empty()) return {};
  unsigned n = 0;
  // The first call has no buffer and only asks how much room is needed; the resize below then cuts
  // the text to two digits a byte, so three bytes give six characters.
  BytesToHex(data.data(), static_cast<unsigned>(data.size()), nullptr, &n);
  std::string out(n, '\0');
  if (BytesToHex(data.data(), static_cast<unsigned>(data.size()), out.data(), &n) != 0) return {};
  out.resize(2 * data.size());
  return out;
}

std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 2);
  unsigned n = static_cast<unsigned>(out.size());
  if (out.empty() || HexToBytes(text.c_str(), out.data(), &n) != 0) return {};
  out.resize(n);
  return out;
}

std::vector<std::u16string> SplitList(const std::string& text) {
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(kListSeparator, start);
    // Without this, end + 1 would wrap npos to 0 and the loop would start over.
    if (end == std::string::npos) end = text.size();
    // Empty entries are dropped: "A;;B" gives A and B.
    if (end > start) out.push_back(Utf8ToUtf16(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::string JoinList(const std::vector<std::u16string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += kListSeparator;
    out += Utf16ToUtf8(item);
  }
  return out;
}

}  // namespace

uint32_t LastError() { return g_lastError; }

// Worked out afresh on each call, so a changed environment takes effect at once. ClientFolder also
// creates the folder, so even a lookup may make it.
std::string RegistryPath() {
  const std::string folder = compat::ClientFolder();
  return folder.empty() ? std::string() : folder + "cngreg.ini";
}

bool CryptRegisterOIDInfo(const OidInfo& info, uint32_t flags) {
  g_lastError = 0;
  const std::string path = RegistryPath();
  if (path.empty()) return Fail(kErrorPathNotFound);
  if (!PlainName(info.oid)) return Fail(kErrorInvalidParameter);
  const std::string section = OidSection(info.group, info.oid);
  // The && chain stops at the first failed write, which keeps errno for WriteError. Present comes
  // last, so a first registration that fails halfway stays invisible to FindOidInfo.
  const bool ok = Put(path, section, "Name", Utf16ToUtf8(info.name)) &&
                  Put(path, section, "AlgId", std::to_string(info.algId)) &&
                  Put(path, section, "Extra", Hex(info.extra)) &&
                  Put(path, section, "CngAlgorithm", Utf16ToUtf8(info.cngAlgorithm)) &&
                  Put(path, section, "CngExtraAlgorithm", Utf16ToUtf8(info.cngExtraAlgorithm)) &&
                  Put(path, section, "Before", (flags & kInstallOidInfoBefore) ? "1" : "0") &&
                  Put(path, section, "Present", "1");
  return ok ? true : Fail(WriteError());
}

bool CryptUnregisterOIDInfo(uint32_t group, std::string_view oid) {
  g_lastError = 0;
  const std::string path = RegistryPath();
  if (path.empty()) return Fail(kErrorPathNotFound);
  if (!PlainName(oid)) return Fail(kErrorInvalidParameter);
  const std::string section = OidSection(group, oid);
  // Removing an OID that is not there counts as success, unlike BCryptUnregisterProvider, which
  // answers CNG_STATUS_NOT_FOUND.
  if (!Present(path, section)) return true;
  // Only the marker is blanked; the other keys stay in the file until a new registration
  // overwrites them.
  return Put(path, section, "Present", "") ? true : Fail(WriteError());
}

std::optional<OidInfo> FindOidInfo(uint32_t group, std::string_view oid) {
  const std::string path = RegistryPath();
  if (path.empty() || !PlainName(oid)) return std::nullopt;
  const std::string section = OidSection(group, oid);
  if (!Present(path, section)) return std::nullopt;
  OidInfo info;
  info.group = group;
  info.oid = std::string(oid);
  info.name = Utf8ToUtf16(Get(path, section, "Name"));
  info.algId = static_cast<int32_t>(std::strtol(Get(path, section, "AlgId").c_str(), nullptr, 10));
  info.extra = Unhex(Get(path, section, "Extra"));
  info.cngAlgorithm = Utf8ToUtf16(Get(path, section, "CngAlgorithm"));
  info.cngExtraAlgorithm = Utf8ToUtf16(Get(path, section, "CngExtraAlgorithm"));
  info.installedBefore = Get(path, section, "Before") == "1";
  return info;
}

CngStatus BCryptRegisterProvider(std::u16string_view provider, const ProviderRegistration& registration) {
  g_lastError = 0;
  const std::string path = RegistryPath();
  if (path.empty()) return FailStatus(kErrorPathNotFound);
  if (!PlainName(Utf16ToUtf8(provider)) || !PlainName(Utf16ToUtf8(registration.image)))
    return FailStatus(kErrorInvalidParameter);
  // Every name is checked before the first Put, so a refusal leaves the file untouched.
  for (const auto& [id, functions] : registration.interfaces)
    for (const auto& f : functions)
      if (!PlainName(Utf16ToUtf8(f))) return FailStatus(kErrorInvalidParameter);
  const std::string section = ProviderSection(provider);
  // An existing provider is not overwritten; it must be unregistered first. LastError stays 0
  // here, since only the status tells of the collision.
  if (Present(path, section)) return CNG_STATUS_OBJECT_NAME_COLLISION;
  std::string ids;
  bool ok = Put(path, section, "Image", Utf16ToUtf8(registration.image));
  for (const auto& [id, functions] : registration.interfaces) {
    ok = ok && Put(path, section, "Interface" + std::to_string(id), JoinList(functions));
    // The literal must match kListSeparator, because FindProvider splits this text with SplitList.
    // Interfaces 2 and 5 give "2;5".
    ids += (ids.empty() ? "" : ";") + std::to_string(id);
  }
  // Interfaces says which Interface keys count, so one left by an earlier registration of the same
  // name is not read.
  ok = ok && Put(path, section, "Interfaces", ids) && Put(path, section, "Present", "1");
  return ok ? CNG_STATUS_SUCCESS : FailStatus(WriteError());
}

CngStatus BCryptUnregisterProvider(std::u16string_view provider) {
  g_lastError = 0;
  const std::string path = RegistryPath();
  if (path.empty()) return FailStatus(kErrorPathNotFound);
  if (!PlainName(Utf16ToUtf8(provider))) return FailStatus(kErrorInvalidParameter);
  const std::string section = ProviderSection(provider);
  if (!Present(path, section)) return CNG_STATUS_NOT_FOUND;
  return Put(path, section, "Present", "") ? CNG_STATUS_SUCCESS : FailStatus(WriteError());
}

std::optional<ProviderRegistration> FindProvider(std::u16string_view provider) {
  const std::string path = RegistryPath();
  if (path.empty() || !PlainName(Utf16ToUtf8(provider))) return std::nullopt;
  const std::string section = ProviderSection(provider);
  if (!Present(path, section)) return std::nullopt;
  ProviderRegistration reg;
  reg.image = Utf8ToUtf16(Get(path, section, "Image"));
  for (const auto& id : SplitList(Get(path, section, "Interfaces"))) {
    const std::string text = Utf16ToUtf8(id);
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    // The whole text must be a number that fits 32 bits: "10x" is skipped, and the remaining
    // interfaces are still returned.
    if (end == text.c_str() || *end != '\0' || n > UINT32_MAX) continue;  // not written by us
    reg.interfaces.emplace_back(static_cast<uint32_t>(n), SplitList(Get(path, section, "Interface" + text)));
  }
  return reg;
}

// Adds the provider to the function's list, or moves it when it is already there. No Present key
// is used: the list itself is the record.
CngStatus BCryptAddContextFunctionProvider(uint32_t table, std::u16string_view context, uint32_t interfaceId,
                                           std::u16string_view function, std::u16string_view provider,
                                           uint32_t position) {
  g_lastError = 0;
  const std::string path = RegistryPath();
  if (path.empty()) return FailStatus(kErrorPathNotFound);
  if (!PlainName(Utf16ToUtf8(context)) || !PlainName(Utf16ToUtf8(function)) ||
      !PlainName(Utf16ToUtf8(provider)))
    return FailStatus(kErrorInvalidParameter);
  const std::string section = ContextSection(table, context, interfaceId, function);
  std::vector<std::u16string> list = SplitList(Get(path, section, "Providers"));
  // Erased first, so there are no duplicates and the position counts the others only. With One,
  // Two in the list, adding Two at 0 leaves One, then gives Two, One.
  std::erase(list, std::u16string(provider));
  const size_t at = position >= list.size() ? list.size() : position;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::u16string(provider));
  return Put(path, section, "Providers", JoinList(list)) ? CNG_STATUS_SUCCESS : FailStatus(WriteError());
}

CngStatus BCryptRemoveContextFunctionProvider(uint32_t table, std::u16string_view context,
                                              uint32_t interfaceId, std::u16string_view function,
                                              std::u16string_view provider) {
  g_lastError = 0;
  const std::string path = RegistryPath();
  if (path.empty()) return FailStatus(kErrorPathNotFound);
  if (!PlainName(Utf16ToUtf8(context)) || !PlainName(Utf16ToUtf8(function)))
    return FailStatus(kErrorInvalidParameter);
  const std::string section = ContextSection(table, context, interfaceId, function);
  std::vector<std::u16string> list = SplitList(Get(path, section, "Providers"));
  // The provider name is not checked with PlainName: one containing the separator cannot equal a
  // split entry, so it ends here as not found.
  if (std::erase(list, std::u16string(provider)) == 0) return CNG_STATUS_NOT_FOUND;
  return Put(path, section, "Providers", JoinList(list)) ? CNG_STATUS_SUCCESS : FailStatus(WriteError());
}

std::vector<std::u16string> ContextFunctionProviders(uint32_t table, std::u16string_view context,
                                                     uint32_t interfaceId, std::u16string_view function) {
  const std::string path = RegistryPath();
  if (path.empty()) return {};
  return SplitList(Get(path, ContextSection(table, context, interfaceId, function), "Providers"));
}

// Relies on wchar_t holding a whole code point. A surrogate pair is joined first: D83D DE00 gives
// 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      wide.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      wide.push_back(static_cast<wchar_t>(0xFFFD));
    } else {
      wide.push_back(static_cast<wchar_t>(c));
    }
  }
  return WideToUtf8(wide);
}

// The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and whose
// lower ten bits 0x200 give DE00.
std::u16string Utf8ToUtf16(std::string_view text) {
  const std::wstring wide = Utf8ToWide(std::string(text));
  std::u16string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    const auto c = static_cast<uint32_t>(w);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace cng
