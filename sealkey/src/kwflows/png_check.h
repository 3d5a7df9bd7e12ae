// Whether a seal picture read back from a carrier is whole.
#pragma once

#include <cstdint>
#include <span>

namespace kw {

// The PNG signature, then chunks that each fit what is left and carry their
// CRC, up to IEND; whatever follows IEND (the personalisation's padding) is
// not looked at. A picture write cut short fails this: its tail is what the
// chip held before.
bool WholePng(std::span<const uint8_t> picture);

}  // namespace kw
