/*
 * Writes and reads values that stand behind a BER length. On the writing side LvHeaderSize sizes
 * the header and AppendLv emits it; BuildLv adds a size query and a capacity check. On the reading
 * side ReadBerLength and ReadLvItem go through Cursor, which refuses to pass the end of its data,
 * while ParseLvHeader looks at the header bytes alone.
 */
#include "kwcore/lv.h"

#include <cstring>

namespace kwcore {

bool Cursor::Take(size_t n, std::span<const uint8_t>* out) {
  // Compared with what is left, because pos_ + n could wrap around for a huge n.
  if (n > remaining()) return false;
  *out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Cursor::Byte(uint8_t* out) {
  if (remaining() == 0) return false;
  *out = data_[pos_++];
  return true;
}

size_t LvHeaderSize(size_t len) {
  if (len < 0x80) return 1;
  size_t n = 0;
  // Counts the significant bytes: 300 is 0x012C, so n becomes 2 and the header takes 3 bytes.
  for (size_t v = len; v != 0; v >>= 8) ++n;
  return 1 + n;
}

void AppendLv(std::vector<uint8_t>& out, std::span<const uint8_t> value) {
  size_t len = value.size();
  size_t header = LvHeaderSize(len);
  if (header == 1) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    size_t n = header - 1;
    out.push_back(static_cast<uint8_t>(0x80 + n));
    // Highest byte first: a length of 300 is written as 82 01 2C.
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  }
  out.insert(out.end(), value.begin(), value.end());
}

rc::Code BuildLv(uint8_t* out, size_t capacity, size_t* outLen, const uint8_t* in, size_t len) {
  if (outLen == nullptr || (in == nullptr && len != 0)) return rc::kInvalidParam;
  if (len > 0xFFFFFFFFu) return rc::kBadLength;
  size_t needed = LvHeaderSize(len) + len;
  *outLen = needed;
  // The size is already stored here, so the query and the short-buffer return both deliver it.
  if (out == nullptr) return rc::kOk;
  if (capacity < needed) return rc::kBufferTooSmall;
  std::vector<uint8_t> item;
  item.reserve(needed);
  AppendLv(item, std::span<const uint8_t>(in, len));
  std::memcpy(out, item.data(), needed);
  return rc::kOk;
}

rc::Code ReadBerLength(const uint8_t* data, size_t dataLen, size_t* valueStart, size_t* valueLen,
                       size_t* next) {
  if (data == nullptr) return rc::kInvalidParam;
  Cursor c({data, dataLen});
  uint8_t first = 0;
  if (!c.Byte(&first)) return rc::kBadLv;
  size_t len = first;
  if (first >= 0x80) {
    size_t n = first - 0x80u;
    std::span<const uint8_t> bytes;
    // A first byte of 0x80 gives n = 0 and is refused, as is anything above 0x84.
    if (n < 1 || n > 4 || !c.Take(n, &bytes)) return rc::kBadLv;
    len = 0;
    for (uint8_t b : bytes) len = (len << 8) | b;
  }
  size_t start = c.position();
  if (len > c.remaining()) return rc::kBadLv;
  if (valueStart != nullptr) *valueStart = start;
  if (valueLen != nullptr) *valueLen = len;
  if (next != nullptr) *next = start + len;
  return rc::kOk;
}

rc::Code ParseLvHeader(const uint8_t* data, size_t dataLen, size_t* headerLen, size_t* valueLen) {
  if (data == nullptr || headerLen == nullptr || valueLen == nullptr) return rc::kInvalidParam;
  if (dataLen < 1) return rc::kBadLv;
  uint8_t first = data[0];
  if (first < 0x80) {
    *headerLen = 1;
    *valueLen = first;
  } else if (first == 0x81 && dataLen >= 2) {
    *headerLen = 2;
    *valueLen = data[1];
  } else if (first == 0x82 && dataLen >= 3) {
    *headerLen = 3;
    *valueLen = (size_t{data[1]} << 8) | data[2];
  } else {
    return rc::kBadLv;
  }
  return rc::kOk;
}

// A failure can leave the cursor behind the length bytes, so the caller has to give up the list
// and not read on from there.
rc::Code ReadLvItem(Cursor& cursor, std::span<const uint8_t>* value) {
  uint8_t first = 0;
  if (!cursor.Byte(&first)) return rc::kBadLv;
  size_t len = first;
  if (first >= 0x80) {
    if (first != 0x81 && first != 0x82) return rc::kBadLv;
    std::span<const uint8_t> bytes;
    if (!cursor.Take(first - 0x80u, &bytes)) return rc::kBadLv;
    len = 0;
    for (uint8_t b : bytes) len = (len << 8) | b;
  }
  return cursor.Take(len, value) ? rc::kOk : rc::kBadLv;
}

}  // namespace kwcore
