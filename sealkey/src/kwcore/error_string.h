// The text behind KW_GetErrorString: one fixed buffer, so that the pointer
// handed out is the same on every call.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kwcore {

// Room for the longest text of the tables (155 bytes) and the longest text a
// system or server message may bring in.
inline constexpr size_t kErrorTextBytes = 256;

// Copies GBK `text` into `out` with its terminator; a text that does not fit
// is cut before the first character that would not, never inside one.
void CopyGbkText(std::string_view text, std::span<char> out);

}  // namespace kwcore
