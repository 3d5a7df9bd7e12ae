/*
 * Turns a command's fields into the bytes for the card and walks long data in pieces. BuildApdu
 * checks the fields against the format's limits first, then assembles a new buffer and replaces
 * the command's encoding and response buffer, so a rejected command keeps its old ones.
 * ChunkCursor holds an offset into a total: a loop reads the current length and position, uses
 * that piece, then advances.
 */
#include "cardaccess/apdu.h"

#include <algorithm>
#include <limits>

namespace cardaccess {

namespace {

constexpr uint32_t kMaxWidth = 3;
constexpr uint32_t kMaxEncoded = 1u << 20;

void PutNumber(uint8_t* p, uint32_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

}  // namespace

void ApduCommand::SetData(const void* bytes, uint32_t length) {
  if (length > static_cast<uint32_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
  data.Assign(bytes, static_cast<int>(length));
}

rc::Code BuildApdu(ApduCommand& c) {
  if (c.format == nullptr) return rc::kInvalidParam;
  const ApduFormat& f = *c.format;
  const uint32_t w = f.lengthWidth;
  if (w < 1 || w > kMaxWidth || f.headerOffset > kMaxEncoded || f.responseCapacity > kMaxEncoded)
    return rc::kBadLength;
  const uint64_t fieldRange = uint64_t{1} << (8 * w);
  // -1 leaves a field out. The upper bounds differ by one: in a one-byte field Lc may reach 255,
  // Le 256.
  if (c.lc < -1 || static_cast<int64_t>(c.lc) >= static_cast<int64_t>(fieldRange)) return rc::kBadLength;
  if (c.le < -1 || static_cast<int64_t>(c.le) > static_cast<int64_t>(fieldRange)) return rc::kBadLength;

  const bool t1 = f.reader != nullptr && f.reader->ActiveProtocol() == pcsc::kProtocolT1;
  const bool withLc = c.lc != -1;
  // Beside an Lc, Le goes out only on a T=1 connection; a null reader counts as not T=1.
  const bool withLe = c.le != -1 && (!withLc || t1);
  const uint32_t dataLength = static_cast<uint32_t>(c.data.GetLength());
  // Sized by the data actually held, not by Lc, which a caller may set to another number.
  const uint64_t size = uint64_t{f.headerOffset} + 4 + dataLength + (withLc ? w : 0) + (withLe ? w : 0);
  if (size > kMaxEncoded) return rc::kBadLength;

  ByteBuffer out(static_cast<int>(size));
  uint8_t* p = out.GetData() + f.headerOffset;
  *p++ = c.cla;
  *p++ = c.ins;
  *p++ = c.p1;
  *p++ = c.p2;
  if (withLc) {
    PutNumber(p, static_cast<uint32_t>(c.lc), w);
    p += w;
  }
  if (dataLength > 0) {
    std::copy_n(c.data.GetData(), dataLength, p);
    p += dataLength;
  }
  if (withLe) PutNumber(p, static_cast<uint32_t>(c.le), w);  // the maximum + 1 is sent as 0
  c.encoded = std::move(out);
  c.response = ByteBuffer(static_cast<int>(f.responseCapacity));
  c.responseLength = f.responseCapacity;
  return rc::kOk;
}

uint32_t ChunkCursor::CurrentLength() const {
  const uint32_t left = offset_ < total_ ? total_ - offset_ : 0;
  return std::min(fixed_ != 0 ? fixed_ : max_, left);
}

// A total of 300 with a maximum of 127 gives 127 (first), 127 (middle) and 46 (last).
ChunkPosition ChunkCursor::Position() const {
  const uint32_t chunk = CurrentLength();
  if (offset_ == 0) return chunk >= total_ ? ChunkPosition::kOnly : ChunkPosition::kFirst;
  return uint64_t{offset_} + chunk >= total_ ? ChunkPosition::kLast : ChunkPosition::kMiddle;
}

void ChunkCursor::Advance() { offset_ = std::min(total_, offset_ + CurrentLength()); }

}  // namespace cardaccess
