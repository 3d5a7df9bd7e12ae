// The text behind KW_GetErrorString: one fixed buffer, so that the pointer
// handed out is the same on every call.
#pragma once

#include <cstddef>

#include "errtext/error_text.h"

namespace kwcore {

// Room for the longest text of the tables (155 bytes) and the longest text a
// system or server message may bring in.
inline constexpr size_t kErrorTextBytes = 256;

using ::CopyGbkText;

}  // namespace kwcore
