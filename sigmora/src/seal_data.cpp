/*
 * Reads and writes length-prefixed items and splits decoded seal data into its four fields. ReadLv
 * and ParseSealData share ReadItem, which does the bounds checks; a HeaderForms value tells it
 * which headers to take and an argument which code to give for a refused one. BuildLv writes what
 * ReadLv can read back. DerTotalLength stands apart, because its items start with a tag byte.
 */
#include "seal_data.h"

#include <cstring>

namespace sigmora {

namespace {

// The header forms a reader takes: at most `most` length bytes, and 0x80
// (length 0) only where `bare80` says so.
struct HeaderForms {
  int most;
  bool bare80;
};
// With these forms 0x84 and a bare 0x80 are taken; the seal data forms below refuse both.
constexpr HeaderForms kLvForms{4, true};
constexpr HeaderForms kSealDataForms{3, false};

// Length bytes after the first header byte, or -1 when the form is refused.
int LengthBytes(uint8_t first, HeaderForms forms) {
  // 0x05 is itself the length, so no bytes follow. 0x82 gives 2. 0x84 gives 4 for kLvForms but -1
  // for kSealDataForms, and 0xFF gives 127, which both refuse.
  if (first < 0x80) return 0;
  const int n = first - 0x80;
  if (n == 0 && !forms.bare80) return -1;
  return n <= forms.most ? n : -1;
}

// Reads an item in one of `forms`; `badHeader` is the code for a refused
// first byte.
rc::Code ReadItem(const uint8_t* data, size_t available, HeaderForms forms, rc::Code badHeader,
                  const uint8_t** value, size_t* length) {
  if (available == 0) return rc::kBadLv;
  const int n = LengthBytes(data[0], forms);
  if (n < 0) return badHeader;
  // The length bytes must be present before the loop below reads them.
  if (static_cast<size_t>(n) + 1 > available) return rc::kBadLv;
  // A long form starts from 0 and gathers its bytes, high one first: 82 01 2C gives 0x012C, or
  // 300.
  size_t len = data[0] < 0x80 ? data[0] : 0;
  for (int i = 1; i <= n; ++i) len = (len << 8) | data[i];
  const size_t header = static_cast<size_t>(n) + 1;
  // Compared by subtraction, which cannot wrap because the header is known to fit; header + len
  // could wrap where size_t has 32 bits.
  if (len > available - header) return rc::kBadLv;
  *value = data + header;
  *length = len;
  return rc::kOk;
}

}  // namespace

rc::Code ReadLv(const uint8_t* data, size_t available, const uint8_t** value, size_t* length,
                const uint8_t** next) {
  if (data == nullptr) return rc::kInvalidParam;
  const uint8_t* v = nullptr;
  size_t len = 0;
  // Reading into locals leaves the caller's outputs untouched when the item is refused.
  const rc::Code r = ReadItem(data, available, kLvForms, rc::kBadLv, &v, &len);
  if (r != rc::kOk) return r;
  if (value != nullptr) *value = v;
  if (length != nullptr) *length = len;
  if (next != nullptr) *next = v + len;
  return rc::kOk;
}

rc::Code BuildLv(uint8_t* out, size_t capacity, size_t* outLength, const uint8_t* value, size_t length) {
  if (out == nullptr || outLength == nullptr || (value == nullptr && length != 0)) return rc::kInvalidParam;
  if (length > 0xFFFFFFFFu) return rc::kBadLength;
  uint8_t header[5];
  size_t headerLength = 1;
  if (length < 0x80) {
    header[0] = static_cast<uint8_t>(length);
  } else {
    // Leading zero bytes are dropped: 300 is 0x0000012C, so n falls from 4 to 2 and the header
    // becomes 82 01 2C. A length of at least 0x80 has a nonzero byte, which ends the loop.
    int n = 4;
    while (((length >> (8 * (n - 1))) & 0xFF) == 0) --n;
    header[0] = static_cast<uint8_t>(0x80 + n);
    for (int i = 0; i < n; ++i) header[1 + i] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
    headerLength = static_cast<size_t>(n) + 1;
  }
  *outLength = headerLength + length;
  if (*outLength > capacity) return rc::kBufferTooSmall;
  // The value moves before the header is written, so value may overlap out. With the value already
  // at out, writing the header first would destroy its first bytes.
  if (length != 0) std::memmove(out + headerLength, value, length);
  std::memcpy(out, header, headerLength);
  return rc::kOk;
}

size_t DerTotalLength(const uint8_t* item, size_t available) {
  // item[0] is the tag and is not examined. 30 82 01 0A gives 2 + 2 + 266 = 270. Only the length
  // bytes are checked against available, so the total may exceed it.
  if (item == nullptr || available < 2 || (item[1] & 0x80) == 0) return 0;
  const size_t n = item[1] & 0x7F;
  if (n == 0 || n > 4 || available < 2 + n) return 0;
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | item[2 + i];
  return 2 + n + len;
}

rc::Code ParseSealData(const uint8_t* data, size_t length, SealDataRecord* out) {
  if (data == nullptr || out == nullptr || length == 0) return rc::kInvalidParam;
  struct Field {
    uint8_t* bytes;
    size_t capacity;
    uint32_t* length;
  };
  // The rows stand in the order of the items in the input; the loop below fills them by position.
  const Field fields[] = {
      {out->signCertificate, sizeof out->signCertificate, &out->signCertificateLength},
      {out->authCertificate, sizeof out->authCertificate, &out->authCertificateLength},
      {out->sealBlock, sizeof out->sealBlock, &out->sealBlockLength},
      {out->sealTail, sizeof out->sealTail, &out->sealTailLength},
  };
  // Cleared before the outer header is judged, so the early returns below also leave the fields
  // empty.
  for (const Field& f : fields) {
    std::memset(f.bytes, 0, f.capacity);
    *f.length = 0;
  }
  // The outer header: only its form is looked at; the items are bounded by
  // the input (which may carry padding behind them).
  const int outerLengthBytes = LengthBytes(data[0], kSealDataForms);
  if (outerLengthBytes < 0) return rc::kInvalidData;
  const size_t outerHeader = static_cast<size_t>(outerLengthBytes) + 1;
  if (outerHeader > length) return rc::kBadLv;
  const uint8_t* at = data + outerHeader;
  const uint8_t* const end = data + length;
  rc::Code r = rc::kOk;
  for (const Field& f : fields) {
    const uint8_t* value = nullptr;
    size_t len = 0;
    r = ReadItem(at, static_cast<size_t>(end - at), kSealDataForms, rc::kInvalidData, &value, &len);
    if (r == rc::kOk && len > f.capacity) r = rc::kInvalidData;
    if (r != rc::kOk) break;
    std::memcpy(f.bytes, value, len);
    *f.length = static_cast<uint32_t>(len);
    at = value + len;
  }
  // A bad later item also wipes the earlier ones already copied, so no partial record is left.
  if (r != rc::kOk) {
    for (const Field& f : fields) {
      std::memset(f.bytes, 0, f.capacity);
      *f.length = 0;
    }
  }
  return r;
}

}  // namespace sigmora
