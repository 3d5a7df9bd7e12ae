#include "cardaccess/tlv.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "cardaccess/byte_cursor.h"
#include "core/out_buffer.h"

namespace cardaccess {

namespace {

constexpr uint32_t kMaxLengthOctets = 3;

uint32_t SignificantBytes(uint32_t v) {
  uint32_t n = 1;
  while (n < 4 && (v >> (8 * n)) != 0) ++n;
  return n;
}

}  // namespace

bool UnpackLength(uint32_t packed, uint32_t* valueLength, uint32_t* width) {
  const uint32_t w = SignificantBytes(packed);
  const uint32_t top = packed >> (8 * (w - 1));
  if (w == 1) {
    if (top >= 0x80) return false;
    *valueLength = packed;
  } else {
    if (top != 0x80 + (w - 1)) return false;
    *valueLength = packed & ((uint32_t{1} << (8 * (w - 1))) - 1);
  }
  *width = w;
  return true;
}

rc::Code TlvItem::Make(uint8_t tag, std::span<const uint8_t> value, TlvItem* item) {
  if (item == nullptr) return rc::kInvalidParam;
  const size_t n = value.size();
  uint32_t packed;
  if (n < 0x80) {
    packed = static_cast<uint32_t>(n);
  } else if (n <= 0xFFFFFF) {
    uint32_t octets = SignificantBytes(static_cast<uint32_t>(n));
    packed = ((0x80 + octets) << (8 * octets)) | static_cast<uint32_t>(n);
  } else {
    return rc::kBadLength;
  }
  item->tag = tag;
  item->packedLength = packed;
  item->value.assign(value.begin(), value.end());
  return rc::kOk;
}

void TlvList::Clear() {
  encoding.Clear();
  for (TlvItem& item : items) OPENSSL_cleanse(item.value.data(), item.value.size());
  items.clear();
}

const TlvItem* TlvList::Find(uint8_t tag) const {
  auto it = std::find_if(items.begin(), items.end(), [tag](const TlvItem& i) { return i.tag == tag; });
  return it == items.end() ? nullptr : &*it;
}

rc::Code EncodeTlvItem(const TlvItem* item, uint8_t* buffer, uint32_t* length) {
  if (item == nullptr || length == nullptr) return rc::kInvalidParam;
  uint32_t valueLength = 0;
  uint32_t width = 0;
  if (!UnpackLength(item->packedLength, &valueLength, &width) || valueLength != item->value.size())
    return rc::kInvalidData;
  const size_t size = 1 + width + item->value.size();
  bool write = false;
  rc::Code r = outbuf::Reserve(size, buffer, length, &write);
  if (r != rc::kOk || !write) return r;
  buffer[0] = item->tag;
  for (uint32_t i = 0; i < width; ++i)
    buffer[1 + i] = static_cast<uint8_t>(item->packedLength >> (8 * (width - 1 - i)));
  std::copy(item->value.begin(), item->value.end(), buffer + 1 + width);
  return rc::kOk;
}

rc::Code AppendTlvItem(TlvList& list, const TlvItem& item) {
  if (list.items.size() >= kMaxTlvItems) return rc::kOutOfRange;
  uint32_t size = 0;
  rc::Code r = EncodeTlvItem(&item, nullptr, &size);
  if (r != rc::kOk) return r;
  ByteBuffer bytes(static_cast<int>(size));
  r = EncodeTlvItem(&item, bytes.GetData(), &size);
  if (r != rc::kOk) return r;
  list.encoding.Append(bytes);
  list.items.push_back(item);
  return rc::kOk;
}

rc::Code ParseTlvList(TlvList& list, const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr) return rc::kInvalidParam;
  ByteCursor in({bytes, length});
  while (!in.AtEnd()) {
    const size_t start = in.Position();
    if (in.Remaining() < 2) return rc::kInvalidData;
    uint8_t tag = 0;
    uint8_t first = 0;
    in.TakeByte(&tag);
    in.TakeByte(&first);
    uint32_t packed = first;
    uint32_t valueLength = first;
    if (first >= 0x80) {
      // Long form: 81, 82 or 83 followed by that many length octets.
      const uint32_t k = first & 0x0F;
      if ((first & 0xF0) != 0x80 || k < 1 || k > kMaxLengthOctets) return rc::kInvalidData;
      if (!in.TakeNumber(k, &valueLength)) return rc::kInvalidData;
      packed = (uint32_t{first} << (8 * k)) | valueLength;
    }
    std::span<const uint8_t> value;
    if (!in.Take(valueLength, &value)) return rc::kInvalidData;
    if (list.items.size() >= kMaxTlvItems) return rc::kOutOfRange;
    TlvItem item;
    item.tag = tag;
    item.packedLength = packed;
    item.value.assign(value.begin(), value.end());
    list.items.push_back(std::move(item));
    list.encoding.Append(bytes + start, static_cast<int>(in.Position() - start));
  }
  return rc::kOk;
}

}  // namespace cardaccess
