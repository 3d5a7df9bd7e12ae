// LV items: a value behind its BER length, without a tag. Below 0x80 the
// length is one byte; otherwise 0x80 + n and n big-endian bytes, n = 1..4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result_codes.h"

namespace kwcore {

// Reads outside data without ever passing its end.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}
  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }
  // False (and nothing consumed) when fewer than n bytes are left.
  bool Take(size_t n, std::span<const uint8_t>* out);
  bool Byte(uint8_t* out);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Bytes of the BER length header for a value of `len` bytes.
size_t LvHeaderSize(size_t len);
// Appends the header and the value. Values above 0xFFFFFFFF do not occur.
void AppendLv(std::vector<uint8_t>& out, std::span<const uint8_t> value);

// Writes header and value into `out` (capacity bytes). Null `out` asks for
// the size; a short buffer gives kBufferTooSmall; both store the size needed.
rc::Code BuildLv(uint8_t* out, size_t capacity, size_t* outLen, const uint8_t* in, size_t len);

// One BER length of 1 to 4 length bytes at the start of `data`; the value
// must lie within `data`. Null outputs are skipped.
rc::Code ReadBerLength(const uint8_t* data, size_t dataLen, size_t* valueStart, size_t* valueLen,
                       size_t* next);

// The three forms the seal data uses: short, 81 and 82. Only the header must
// lie within `data`; the value may follow in a later read.
rc::Code ParseLvHeader(const uint8_t* data, size_t dataLen, size_t* headerLen, size_t* valueLen);

// Reads one item of the short, 81 or 82 form from the cursor.
rc::Code ReadLvItem(Cursor& cursor, std::span<const uint8_t>* value);

}  // namespace kwcore
