/*
 * Cuts GBK text to fit a fixed buffer without splitting a two-byte character, and ends it with a
 * zero byte.
 */
#include "kwcore/error_string.h"

#include <cstring>

namespace kwcore {

void CopyGbkText(std::string_view text, std::span<char> out) {
  if (out.empty()) return;
  const size_t room = out.size() - 1;
  size_t n = 0;
  while (n < text.size()) {
    const auto lead = static_cast<unsigned char>(text[n]);
    // A GBK lead byte starts a two-byte character.
    const size_t width = lead >= 0x81 && lead <= 0xFE ? 2 : 1;
    // With room for 3 bytes, two double-byte characters keep the first one.
    if (n + width > room || n + width > text.size()) break;
    n += width;
  }
  if (n != 0) std::memcpy(out.data(), text.data(), n);
  out[n] = '\0';
}

}  // namespace kwcore
