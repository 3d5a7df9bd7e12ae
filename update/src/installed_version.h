// The installed version, as the installer recorded it under the uninstall
// key, and the comparison with an offered version.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace update {

using Version = std::array<int, 4>;

// Four dot-separated decimal numbers; a field that does not parse and every
// field after it count as 0; numbers beyond the int range are clamped.
Version ParseVersion(const std::string& text);

// True when `installed` is lower than `offered`, compared field by field.
bool IsNewer(const Version& offered, const Version& installed);

// The version text in a display name: what follows the first 'v' (leading
// blanks skipped, up to the next blank); nothing when the name has no 'v'.
std::optional<std::string> VersionInDisplayName(const std::string& displayName);

// The installed version of product `g` (narrow text); nothing when its
// uninstall key does not exist.
std::optional<std::string> InstalledVersion(const std::string& g);

}  // namespace update
