// Reads a byte string front to back; a read past the end fails instead of
// reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cardaccess {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t Remaining() const { return bytes_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool AtEnd() const { return pos_ == bytes_.size(); }

  bool Take(size_t n, std::span<const uint8_t>* out) {
    if (n > Remaining()) return false;
    *out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool TakeByte(uint8_t* out) {
    if (Remaining() < 1) return false;
    *out = bytes_[pos_++];
    return true;
  }
  // Big-endian unsigned number of `n` bytes (at most 4).
  bool TakeNumber(size_t n, uint32_t* out) {
    if (n > 4 || n > Remaining()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += n;
    *out = v;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace cardaccess
