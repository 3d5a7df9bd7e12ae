// BER-TLV items with a one-byte tag, as the seal card's data fields and
// answers use them. The packed length field holds the BER length octets as a
// big-endian number, marker included: 0x05, 0x8180, 0x820100.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result_codes.h"
#include "util/byte_buffer.h"

namespace cardaccess {

struct TlvItem {
  uint8_t tag = 0;
  uint32_t packedLength = 0;
  std::vector<uint8_t> value;

  // An item with the shortest length field for its value (up to 3 length
  // octets after the marker); 0xE0170006 for a longer value.
  static rc::Code Make(uint8_t tag, std::span<const uint8_t> value, TlvItem* item);
};

// Value length and wire width of a packed length field; false when it is no
// BER length (a long form whose marker does not count its octets).
bool UnpackLength(uint32_t packed, uint32_t* valueLength, uint32_t* width);

inline constexpr size_t kMaxTlvItems = 256;

struct TlvList {
  TlvList() = default;
  TlvList(const TlvList&) = default;
  TlvList(TlvList&&) = default;
  TlvList& operator=(const TlvList&) = default;
  TlvList& operator=(TlvList&&) = default;
  // Values can be decrypted seal data: wiped with the list.
  ~TlvList() { Clear(); }

  ByteBuffer encoding;
  std::vector<TlvItem> items;

  size_t Count() const { return items.size(); }
  // Frees the encoding and every item.
  void Clear();
  // The first item with `tag`, or null.
  const TlvItem* Find(uint8_t tag) const;
};

// The bytes of one item; a null buffer asks only for the size. An item whose
// length field does not describe its value: 0xE0170032.
rc::Code EncodeTlvItem(const TlvItem* item, uint8_t* buffer, uint32_t* length);
// 0xE0170041 when the list holds 256 items already.
rc::Code AppendTlvItem(TlvList& list, const TlvItem& item);
// Splits `bytes` into items appended to the list: 0xE0170032 for a malformed
// item, 0xE0170041 past 256 items; the items before a failure stay.
rc::Code ParseTlvList(TlvList& list, const uint8_t* bytes, uint32_t length);

}  // namespace cardaccess
