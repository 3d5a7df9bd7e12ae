/*
 * Checks the TLV codec in both directions: wire bytes parsed into a list, and items built with
 * TlvItem::Make encoded alone or appended to a list. Expected bytes are mostly written out by
 * hand, so an error shared by parser and encoder would still show. A list carries its items and
 * their joined encoding, and the tests check that the two agree, also after a parse or append that
 * fails.
 */
#include "cardaccess/tlv.h"

#include <gtest/gtest.h>

#include <vector>

namespace cardaccess {
namespace {

using Bytes = std::vector<uint8_t>;

// The first call, with a null buffer, only obtains the size; n then serves as the capacity of a
// buffer of exactly that size. The checks are EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value.
Bytes Encode(const TlvItem& item) {
  uint32_t n = 0;
  EXPECT_EQ(EncodeTlvItem(&item, nullptr, &n), rc::kOk);
  Bytes out(n);
  EXPECT_EQ(EncodeTlvItem(&item, out.data(), &n), rc::kOk);
  return out;
}

Bytes Encoding(const TlvList& l) {
  return Bytes(l.encoding.GetData(), l.encoding.GetData() + l.encoding.GetLength());
}

TEST(Tlv, AShortItemParsesAndEncodesToTheSameBytes) {
  const Bytes wire = {0xC0, 0x02, 0x3F, 0x01};
  TlvList list;
  ASSERT_EQ(ParseTlvList(list, wire.data(), static_cast<uint32_t>(wire.size())), rc::kOk);
  // Asserted rather than expected, since items[0] is read next.
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.items[0].tag, 0xC0);
  EXPECT_EQ(list.items[0].packedLength, 2u);
  EXPECT_EQ(list.items[0].value, (Bytes{0x3F, 0x01}));
  EXPECT_EQ(Encode(list.items[0]), wire);
  EXPECT_EQ(Encoding(list), wire);
}

// packedLength is the length octets read as one big-endian number, not the decoded length: 70000
// is 0x011170, so the octets 83 01 11 70 pack to 0x83011170. The pairs 127/128 and 255/256
// straddle the points where another octet becomes necessary.
TEST(Tlv, LengthOctetsForLongValues) {
  const struct {
    size_t n;
    Bytes lengthOctets;
    uint32_t packed;
  } cases[] = {{96, {0x60}, 0x60},
               {127, {0x7F}, 0x7F},
               {128, {0x81, 0x80}, 0x8180},
               {255, {0x81, 0xFF}, 0x81FF},
               {256, {0x82, 0x01, 0x00}, 0x820100},
               {70000, {0x83, 0x01, 0x11, 0x70}, 0x83011170},
               {0, {0x00}, 0}};
  for (const auto& c : cases) {
    TlvItem item;
    ASSERT_EQ(TlvItem::Make(0xC1, Bytes(c.n, 0xAB), &item), rc::kOk);
    EXPECT_EQ(item.packedLength, c.packed) << c.n;
    Bytes expected = {0xC1};
    expected.insert(expected.end(), c.lengthOctets.begin(), c.lengthOctets.end());
    expected.insert(expected.end(), c.n, 0xAB);
    Bytes wire = Encode(item);
    EXPECT_EQ(wire, expected) << c.n;
    TlvList list;
    ASSERT_EQ(ParseTlvList(list, wire.data(), static_cast<uint32_t>(wire.size())), rc::kOk);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.items[0].value.size(), c.n);
    EXPECT_EQ(list.items[0].packedLength, c.packed);
  }
}

TEST(Tlv, MalformedItemsAreFormatErrorsAndKeepWhatCameBefore) {
  const Bytes good = {0xC0, 0x01, 0x55};
  const Bytes bad[] = {
      {0xC1, 0x82, 0x01},              // length octets cut short
      {0xC1},                          // tag alone
      {0xC1, 0x05, 1, 2, 3},           // value past the end
      {0xC1, 0x81, 0x04, 1, 2},        // long-form value past the end
      {0xC1, 0x84, 0, 0, 0, 1, 0xEE},  // four length octets
      {0xC1, 0x80, 0x00},              // indefinite length
      {0xC1, 0x91, 0x01, 0xEE},        // not a BER length octet
      {0xC1, 0x83, 0xFF, 0xFF, 0xFF},  // huge length, nothing behind it
  };
  for (const Bytes& b : bad) {
    // The valid item in front shows that a failed parse keeps the items completed before the
    // error, and only their bytes in the encoding.
    Bytes wire = good;
    wire.insert(wire.end(), b.begin(), b.end());
    TlvList list;
    EXPECT_EQ(ParseTlvList(list, wire.data(), static_cast<uint32_t>(wire.size())), rc::kInvalidData);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(Encoding(list), good);
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.encoding.GetLength(), 0);
  }
  TlvList list;
  EXPECT_EQ(ParseTlvList(list, nullptr, 3), rc::kInvalidParam);
  EXPECT_EQ(ParseTlvList(list, good.data(), 0), rc::kOk);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(Tlv, ListsHoldAtMost256Items) {
  TlvList list;
  TlvItem item;
  ASSERT_EQ(TlvItem::Make(0xC2, Bytes{0x01}, &item), rc::kOk);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(AppendTlvItem(list, item), rc::kOk);
  EXPECT_EQ(AppendTlvItem(list, item), rc::kOutOfRange);
  // The refused 257th item adds no bytes: 256 items of three bytes each (C2 01 01) make 768.
  EXPECT_EQ(list.encoding.GetLength(), 256 * 3);

  Bytes wire;
  for (int i = 0; i < 257; ++i) wire.insert(wire.end(), {0xC3, 0x00});
  TlvList parsed;
  EXPECT_EQ(ParseTlvList(parsed, wire.data(), static_cast<uint32_t>(wire.size())), rc::kOutOfRange);
  EXPECT_EQ(parsed.Count(), 256u);
}

TEST(Tlv, AppendedItemsConcatenateAndCanBeFound) {
  TlvList list;
  TlvItem a, b;
  ASSERT_EQ(TlvItem::Make(0xC0, Bytes{0x3F, 0x01}, &a), rc::kOk);
  ASSERT_EQ(TlvItem::Make(0xC1, Bytes(128, 0x11), &b), rc::kOk);
  ASSERT_EQ(AppendTlvItem(list, a), rc::kOk);
  ASSERT_EQ(AppendTlvItem(list, b), rc::kOk);
  // The 128-byte value needs the long form, hence 81 80 after the second tag.
  Bytes expected = {0xC0, 0x02, 0x3F, 0x01, 0xC1, 0x81, 0x80};
  expected.insert(expected.end(), 128, 0x11);
  EXPECT_EQ(Encoding(list), expected);
  ASSERT_NE(list.Find(0xC1), nullptr);
  EXPECT_EQ(list.Find(0xC1)->value.size(), 128u);
  EXPECT_EQ(list.Find(0xC5), nullptr);
}

TEST(Tlv, EncodingFollowsTheOutputBufferRuleAndRefusesInconsistentItems) {
  TlvItem item;
  ASSERT_EQ(TlvItem::Make(0xC0, Bytes{1, 2, 3}, &item), rc::kOk);
  uint32_t n = 0;
  EXPECT_EQ(EncodeTlvItem(&item, nullptr, &n), rc::kOk);
  // One tag byte, one length octet and three value bytes.
  EXPECT_EQ(n, 5u);
  uint8_t small[4];
  n = sizeof small;
  EXPECT_EQ(EncodeTlvItem(&item, small, &n), rc::kBufferTooSmall);
  // The failed call replaced the capacity of 4 with the size needed.
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(EncodeTlvItem(nullptr, small, &n), rc::kInvalidParam);
  EXPECT_EQ(EncodeTlvItem(&item, small, nullptr), rc::kInvalidParam);

  // A length field that claims more (or less) than the value holds.
  for (uint32_t packed : {5u, 0x8104u, 0x85u, 0x810003u, 0x80u}) {
    // The value holds 3 bytes. 5 and 0x8104 claim 5 and 4; 0x85 announces five further octets that
    // are absent; 0x810003 carries two octets where 0x81 announces one; 0x80 is the indefinite
    // form.
    TlvItem lying = item;
    lying.packedLength = packed;
    // Set anew on each pass because the encoder may write to n; 16 is ample for the 5-byte item,
    // so a refusal cannot come from the capacity.
    n = 16;
    uint8_t out[16];
    EXPECT_EQ(EncodeTlvItem(&lying, out, &n), rc::kInvalidData) << std::hex << packed;
    TlvList list;
    EXPECT_EQ(AppendTlvItem(list, lying), rc::kInvalidData);
    EXPECT_EQ(list.Count(), 0u);
  }
}

}  // namespace
}  // namespace cardaccess
