// Profile (INI) files with the semantics of the Windows private-profile
// functions: section and key names match case-insensitively (ASCII), values
// are trimmed and lose one pair of surrounding quotes, a missing key gives the
// caller's default, and writing a key keeps every other line of the file.
// Files and all texts here are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace compat {

// Longest value handed back, in characters (the profile functions' buffers).
inline constexpr size_t kProfileValueMax = 259;

// The value of `key` in `section`, cut to `maxChars` characters; `fallback`
// when the file, the section or the key is missing.
std::string ProfileGetString(const std::string& path, std::string_view section, std::string_view key,
                             std::string_view fallback, size_t maxChars = kProfileValueMax);

// The leading decimal digits of the value; `fallback` when the key is
// missing, 0 when the value does not start with a digit.
int ProfileGetInt(const std::string& path, std::string_view section, std::string_view key, int fallback);

// Sets `key` in `section`, adding the section or the key when missing. The
// file is replaced atomically and gets `mode` (0600 unless told). False when
// a name or the value would break the line structure, or the file cannot be
// written.
bool ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value, unsigned mode = 0600);

}  // namespace compat
