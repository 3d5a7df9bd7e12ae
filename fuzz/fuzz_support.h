// What the fuzz targets share: the input read as a stream of choices (the
// targets that play a card, a reader library or a PC/SC service take each
// answer from it; past its end every read gives zeros and empty byte
// strings, so a run always ends), and the check of an invariant.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzzing {

// A broken invariant stops the run as a crash would.
inline void Require(bool ok) {
  if (!ok) __builtin_trap();
}

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data, size) {}

  bool AtEnd() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }

  uint8_t Byte() { return AtEnd() ? 0 : data_[pos_++]; }
  uint16_t U16() {
    uint16_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  bool Bit() { return (Byte() & 1) != 0; }

  // Up to n bytes (fewer at the end of the input).
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, remaining());
    std::vector<uint8_t> out(data_.begin() + static_cast<ptrdiff_t>(pos_),
                             data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  // A length byte, then that many bytes.
  std::vector<uint8_t> Chunk() { return Bytes(Byte()); }
  // A 16-bit length (cut to `max`), then that many bytes.
  std::vector<uint8_t> LongChunk(size_t max) { return Bytes(std::min<size_t>(U16(), max)); }
  std::string Text(size_t n) {
    std::vector<uint8_t> b = Bytes(n);
    return std::string(b.begin(), b.end());
  }
  std::span<const uint8_t> Rest() {
    auto out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace fuzzing
