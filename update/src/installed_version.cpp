/*
 * Finds the recorded version text of a product and turns such texts into four comparable numbers.
 * InstalledVersion looks in the display name first and reads DisplayVersion only when that name
 * has no 'v'. Registry calls take UTF-8, while callers pass and receive GBK.
 */
#include "installed_version.h"

#include <algorithm>
#include <climits>

#include "compat/registry.h"
#include "compat/text.h"

namespace update {
namespace {

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr size_t kMaxValueBytes = 260;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One decimal number at *pos, as scanf's %d reads it; false when none.
bool ReadNumber(const std::string& text, size_t* pos, int* out) {
  // Works on a copy, so a failed read leaves both *pos and *out as they were.
  size_t i = *pos;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  long long value = 0;
  // Capping at INT_MAX + 1 keeps long digit runs from overflowing, yet still lets a negative
  // number reach INT_MIN.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  if (negative) value = -value;
  *out = static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
  *pos = i;
  return true;
}

}  // namespace

Version ParseVersion(const std::string& text) {
  Version v{0, 0, 0, 0};
  size_t pos = 0;
  for (size_t field = 0; field < v.size(); ++field) {
    if (field > 0) {
      // "3.5b.2" gives 3, 5, 0, 0: the 'b' ends the parse.
      if (pos >= text.size() || text[pos] != '.') break;
      ++pos;
    }
    if (!ReadNumber(text, &pos, &v[field])) break;
  }
  return v;
}

bool IsNewer(const Version& offered, const Version& installed) { return installed < offered; }

std::optional<std::string> VersionInDisplayName(const std::string& displayName) {
  size_t v = displayName.find('v');
  if (v == std::string::npos) return std::nullopt;
  size_t begin = v + 1;
  while (begin < displayName.size() && IsBlank(displayName[begin])) ++begin;
  size_t end = begin;
  while (end < displayName.size() && !IsBlank(displayName[end])) ++end;
  // Empty, but not nullopt, when nothing follows the 'v'.
  return displayName.substr(begin, end - begin);
}

std::optional<std::string> InstalledVersion(const std::string& g) {
  std::string key = kUninstallKey + compat::GbkToUtf8(g) + "_is1";
  using compat::RegistryHive;
  if (!compat::RegistryKeyExists(RegistryHive::kLocalMachine, key)) return std::nullopt;
  std::string name = compat::Utf8ToGbk(
      compat::RegistryGetString(RegistryHive::kLocalMachine, key, "DisplayName", kMaxValueBytes)
          .value_or(""));
  if (std::optional<std::string> fromName = VersionInDisplayName(name)) return fromName;
  // A missing value gives an empty text; nullopt is kept for a missing key.
  return compat::Utf8ToGbk(
      compat::RegistryGetString(RegistryHive::kLocalMachine, key, "DisplayVersion", kMaxValueBytes)
          .value_or(""));
}

}  // namespace update
