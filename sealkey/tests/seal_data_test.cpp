// Seal records, LV items, chip file 7 and the picture block.
#include "kwcore/seal_data.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kwcore/lv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds expected bytes with AppendLv, the same encoder the code under test offers. The encoder
// itself is checked against literal headers in the next test.
Bytes Lv(const Bytes& v) {
  Bytes out;
  kwcore::AppendLv(out, v);
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <size_t N>
void Put(char (&slot)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memset(slot, 0, N);
  std::memcpy(slot, text.data(), text.size());
}

// A value of up to 127 bytes has its length in one byte. Beyond that, the first byte is 0x80 plus
// the number of length bytes, which follow high byte first, so 256 becomes 82 01 00. The rows sit
// on both sides of each change of header width.
TEST(Lv, HeadersAtTheLengthBoundaries) {
  struct Row {
    size_t len;
    Bytes header;
  } rows[] = {{0, {0x00}},
              {127, {0x7F}},
              {128, {0x81, 0x80}},
              {255, {0x81, 0xFF}},
              {256, {0x82, 0x01, 0x00}},
              {65535, {0x82, 0xFF, 0xFF}},
              {65536, {0x83, 0x01, 0x00, 0x00}}};
  for (const Row& row : rows) {
    Bytes value(row.len, 0x5A);
    size_t needed = 0;
    // A null output asks only for the size, so a capacity of 0 is no error here.
    ASSERT_EQ(kwcore::BuildLv(nullptr, 0, &needed, value.data(), value.size()), rc::kOk);
    ASSERT_EQ(needed, row.header.size() + row.len) << row.len;
    Bytes out(needed);
    size_t written = 0;
    ASSERT_EQ(kwcore::BuildLv(out.data(), out.size(), &written, value.data(), value.size()), rc::kOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(row.header.size())), row.header) << row.len;
    size_t start = 0, len = 0, next = 0;
    ASSERT_EQ(kwcore::ReadBerLength(out.data(), out.size(), &start, &len, &next), rc::kOk);
    EXPECT_EQ(start, row.header.size());
    EXPECT_EQ(len, row.len);
    // The next offset is the end of the value, where a following item would begin.
    EXPECT_EQ(next, out.size());
  }
}

// A 200-byte value needs the two header bytes 81 C8, 202 in all, so 201 is one byte short. The
// needed size is still reported on refusal, and the 0xEE fill shows that not even the header was
// written.
TEST(Lv, BuildRefusesAShortOutputBeforeWriting) {
  Bytes value(200, 1), out(202, 0xEE);
  size_t needed = 0;
  EXPECT_EQ(kwcore::BuildLv(out.data(), 201, &needed, value.data(), value.size()), rc::kBufferTooSmall);
  EXPECT_EQ(needed, 202u);
  EXPECT_EQ(out, Bytes(202, 0xEE));
  // The size pointer is required even when the output is large enough.
  EXPECT_EQ(kwcore::BuildLv(out.data(), 202, nullptr, value.data(), value.size()), rc::kInvalidParam);
  EXPECT_EQ(kwcore::BuildLv(out.data(), 202, &needed, nullptr, 3), rc::kInvalidParam);
}

// The two readers differ on purpose in these rows. ReadBerLength takes longer length forms but
// insists that the value lies inside the data, while ParseLvHeader reads the header alone and
// stops at the 0x82 form. A caller of ParseLvHeader must therefore check the value's extent
// itself.
TEST(Lv, MalformedLengths) {
  struct Row {
    Bytes data;
    rc::Code ber;
    rc::Code header;
  } rows[] = {
      {{0x80}, rc::kBadLv, rc::kBadLv},                    // no length bytes
      {{0x85, 0, 0, 0, 0, 1, 0}, rc::kBadLv, rc::kBadLv},  // five length bytes
      {{0x83, 0, 0, 1, 0xAA}, rc::kOk, rc::kBadLv},        // long form the seal data never uses
      {{0x82, 0xFF, 0xFF, 0x01}, rc::kBadLv, rc::kOk},     // value past the data
      {{0x81}, rc::kBadLv, rc::kBadLv},                    // header cut short
  };
  for (const Row& row : rows) {
    // All three results of ReadBerLength are optional, so it can serve as a pure validity check.
    EXPECT_EQ(kwcore::ReadBerLength(row.data.data(), row.data.size(), nullptr, nullptr, nullptr), row.ber);
    size_t h = 0, v = 0;
    EXPECT_EQ(kwcore::ParseLvHeader(row.data.data(), row.data.size(), &h, &v), row.header);
  }
  uint8_t byte = 0;
  size_t h = 0, v = 0;
  // A valid pointer with no bytes counts as malformed data, whereas a null pointer is a bad
  // parameter.
  EXPECT_EQ(kwcore::ReadBerLength(&byte, 0, nullptr, nullptr, nullptr), rc::kBadLv);
  EXPECT_EQ(kwcore::ParseLvHeader(&byte, 0, &h, &v), rc::kBadLv);
  EXPECT_EQ(kwcore::ReadBerLength(nullptr, 0, nullptr, nullptr, nullptr), rc::kInvalidParam);
}

TEST(PersonalizeLv, AllEmptySlotsGive28And6EmptyItems) {
  auto info = std::make_unique<PersonalizeInfo>();
  std::memset(info.get(), 0, sizeof *info);
  Bytes out(1500, 0xEE);
  // The length is read as the capacity of the output and then overwritten with the size that was
  // built.
  uint32_t len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(kwcore::BuildPersonalizeLv(&len, info.get(), out.data()), rc::kOk);
  // An empty slot still takes its place as a single 0x00 item, because items are told apart only
  // by position. The groups are 1C with 28 zeros and 06 with 6 zeros, 36 bytes together, and the
  // outer length byte makes 37.
  Bytes expected = Lv(Cat({Lv(Bytes(28, 0)), Lv(Bytes(6, 0))}));
  ASSERT_EQ(len, expected.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expected);
}

// Texts of every slot, at most `cap` bytes each, distinct per slot.
std::unique_ptr<PersonalizeInfo> FilledInfo(size_t cap) {
  auto info = std::make_unique<PersonalizeInfo>();
  std::memset(info.get(), 0, sizeof *info);
  auto fill = [&](char* slot, size_t size, char c) {
    // One byte of the slot is left alone, and since the record was zeroed beforehand, that byte is
    // the terminator.
    size_t n = std::min(size - 1, cap);
    std::memset(slot, c, n);
  };
  char c = 'A';
  // The order of the first 28 calls matches the item order of the first group, and the letters run
  // on from 'A' so that two swapped slots would show up as different text. The remaining six slots
  // get their own characters, clear of that run.
  fill(info->strSealSerial, sizeof info->strSealSerial, c++);
  fill(info->strSealName, sizeof info->strSealName, c++);
  fill(info->strUserCompanyNameChs, sizeof info->strUserCompanyNameChs, c++);
  fill(info->strUserCompanyNameMin, sizeof info->strUserCompanyNameMin, c++);
  fill(info->strUserCompanyNameEng, sizeof info->strUserCompanyNameEng, c++);
  fill(info->strApprovalCompanyNameChs, sizeof info->strApprovalCompanyNameChs, c++);
  fill(info->strProductCompanyNameChs, sizeof info->strProductCompanyNameChs, c++);
  fill(info->strProductCompanyNameMin, sizeof info->strProductCompanyNameMin, c++);
  fill(info->strProductCompanyNameEng, sizeof info->strProductCompanyNameEng, c++);
  fill(info->strSealTypeCode, sizeof info->strSealTypeCode, c++);
  fill(info->strMaterialCode, sizeof info->strMaterialCode, c++);
  fill(info->strProductDate, sizeof info->strProductDate, c++);
  fill(info->strStateCode, sizeof info->strStateCode, c++);
  fill(info->strPersonName, sizeof info->strPersonName, c++);
  fill(info->strPersonIdentity, sizeof info->strPersonIdentity, c++);
  fill(info->strOperator, sizeof info->strOperator, c++);
  fill(info->strOperatorID, sizeof info->strOperatorID, c++);
  fill(info->strApprovalDate, sizeof info->strApprovalDate, c++);
  fill(info->strProductCompanyCode, sizeof info->strProductCompanyCode, c++);
  fill(info->strApprovalCompanyCode, sizeof info->strApprovalCompanyCode, c++);
  fill(info->strSocialCredit, sizeof info->strSocialCredit, c++);
  fill(info->strCompanyType, sizeof info->strCompanyType, c++);
  fill(info->strSealSpec, sizeof info->strSealSpec, c++);
  fill(info->strExtension1, sizeof info->strExtension1, c++);
  fill(info->strExtension2, sizeof info->strExtension2, c++);
  fill(info->strExtension3, sizeof info->strExtension3, c++);
  fill(info->strExtension4, sizeof info->strExtension4, c++);
  fill(info->strExtension5, sizeof info->strExtension5, c++);
  fill(info->strUserCompanyCode, sizeof info->strUserCompanyCode, 'a');
  fill(info->strInkpadDesc, sizeof info->strInkpadDesc, 'b');
  fill(info->strApprover, sizeof info->strApprover, 'c');
  fill(info->strUndertakeDate, sizeof info->strUndertakeDate, 'd');
  fill(info->strApproveNo, sizeof info->strApproveNo, 'e');
  fill(info->strCompressLabel, sizeof info->strCompressLabel, '1');
  return info;
}

// Group A's value, as the server later returns it for the chip.
Bytes GroupA(const Bytes& lv) {
  // Two lengths are peeled off: the outer one around both groups, then the one at the start of the
  // inner bytes, which belongs to the first group. What is left is the bare run of items that
  // ExplainLVBufferc expects. EXPECT is used because ASSERT cannot be used in a function that
  // returns a value.
  size_t start = 0, len = 0;
  EXPECT_EQ(kwcore::ReadBerLength(lv.data(), lv.size(), &start, &len, nullptr), rc::kOk);
  Bytes inner(lv.begin() + static_cast<long>(start), lv.begin() + static_cast<long>(start + len));
  EXPECT_EQ(kwcore::ReadBerLength(inner.data(), inner.size(), &start, &len, nullptr), rc::kOk);
  return Bytes(inner.begin() + static_cast<long>(start), inner.begin() + static_cast<long>(start + len));
}

TEST(PersonalizeLv, GroupAReadsBackIntoTheSameSlots) {
  // With at most 20 characters and a one-byte length, the 34 items take no more than 34 x 21 = 714
  // bytes, well within the buffer.
  auto info = FilledInfo(20);
  Bytes out(1500);
  uint32_t len = 1500;
  ASSERT_EQ(kwcore::BuildPersonalizeLv(&len, info.get(), out.data()), rc::kOk);
  // The unused tail is cut off so that the lengths are checked against the real end of the data.
  out.resize(len);
  Bytes a = GroupA(out);
  auto seal = std::make_unique<SealInfo>();
  ASSERT_EQ(kwcore::ExplainLVBufferc(seal.get(), a.data(), a.size()), rc::kOk);
  const SealRecord& r = seal->record;
  EXPECT_STREQ(r.strSealSerial, info->strSealSerial);
  EXPECT_STREQ(r.strSealName, info->strSealName);
  EXPECT_STREQ(r.strProductCompanyNameEng, info->strProductCompanyNameEng);
  EXPECT_STREQ(r.strSealTypeCode, info->strSealTypeCode);
  EXPECT_STREQ(r.strStateCode, info->strStateCode);
  EXPECT_STREQ(r.strOperatorID, info->strOperatorID);
  EXPECT_STREQ(r.strSealSpec, info->strSealSpec);
  EXPECT_STREQ(r.strExtension5, info->strExtension5);
}

TEST(PersonalizeLv, RefusedBeyondTheCapacityBeforeAnythingIsCopied) {
  // Slots filled to their sizes need far more than the 1,500 bytes.
  auto full = FilledInfo(1000);
  Bytes out(1500, 0xEE);
  uint32_t len = 1500;
  EXPECT_EQ(kwcore::BuildPersonalizeLv(&len, full.get(), out.data()), rc::kBufferTooSmall);
  // The refusal overwrites the capacity with the size needed, so len has to be set again before
  // each further call.
  EXPECT_GT(len, 2200u);
  EXPECT_EQ(out, Bytes(1500, 0xEE));
  // A larger buffer does not lift the 1,500-byte limit of the seal data.
  Bytes big(8000, 0xEE);
  len = static_cast<uint32_t>(big.size());
  EXPECT_EQ(kwcore::BuildPersonalizeLv(&len, full.get(), big.data()), rc::kBufferTooSmall);
  EXPECT_GT(len, 2200u);
  EXPECT_EQ(big, Bytes(8000, 0xEE));

  // Exactly 1,500 bytes fits; one byte less of room does not.
  std::unique_ptr<PersonalizeInfo> info;
  uint32_t size = 0;
  // Looks for a record that encodes to exactly 1,500 bytes. The outer loop changes many slots at
  // once and so moves in coarse steps. The inner loop changes one slot only, and from 128 to 199
  // characters its header stays two bytes wide, so each step adds a single byte while the group
  // headers keep their width.
  for (size_t cap = 40; cap < 120 && size != 1500; ++cap) {
    info = FilledInfo(cap);
    for (size_t ext = 128; ext < 200 && size != 1500; ++ext) {
      // The slot is cleared first so that a shorter text is not followed by leftovers and a
      // terminator remains.
      std::memset(info->strExtension1, 0, sizeof info->strExtension1);
      std::memset(info->strExtension1, 'X', ext);
      size = 0;
      // With a null output the capacity is not checked, so a length of 0 going in is fine and the
      // size comes back.
      ASSERT_EQ(kwcore::BuildPersonalizeLv(&size, info.get(), nullptr), rc::kOk);
    }
  }
  // If the search found nothing, the boundary checks below would prove nothing, so the test ends
  // here.
  ASSERT_EQ(size, 1500u);
  len = 1499;
  EXPECT_EQ(kwcore::BuildPersonalizeLv(&len, info.get(), out.data()), rc::kBufferTooSmall);
  EXPECT_EQ(len, 1500u);
  len = 1500;
  EXPECT_EQ(kwcore::BuildPersonalizeLv(&len, info.get(), out.data()), rc::kOk);

  // A slot without its terminator is refused rather than read past.
  std::memset(info->strSealTypeCode, 'Z', sizeof info->strSealTypeCode);
  len = 1500;
  EXPECT_EQ(kwcore::BuildPersonalizeLv(&len, info.get(), out.data()), rc::kInvalidParam);
  EXPECT_EQ(kwcore::BuildPersonalizeLv(&len, nullptr, out.data()), rc::kInvalidParam);
}

// The index is zero-based, so 9, 10, 21 and 12 are items 10, 11, 22 and 13. A numbered text such
// as "n10" has three characters, and a three-byte slot holds only two and the terminator, so these
// items get one letter instead.
Bytes Items(size_t count, const std::string& prefix) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    Bytes v = Text(prefix + std::to_string(i + 1));
    if (i == 9 || i == 10 || i == 21) v = Text("T");  // three-byte slots
    if (i == 12) v = Text("S");                       // two-byte slot
    kwcore::AppendLv(out, v);
  }
  return out;
}

TEST(SealRecordParser, NewFormatFillsSlots1To28AndIgnoresItem29) {
  Bytes items = Items(29, "n");
  auto seal = std::make_unique<SealInfo>();
  // These fields are set in advance to show how far the parser's clearing reaches: the first two
  // are wiped, the third survives.
  seal->width = 7;
  seal->height = 9;
  seal->pictureCount = 42;
  ASSERT_EQ(kwcore::ExplainLVBufferc(seal.get(), items.data(), items.size()), rc::kOk);
  EXPECT_STREQ(seal->record.strSealSerial, "n1");
  EXPECT_STREQ(seal->record.strSealTypeCode, "T");
  EXPECT_STREQ(seal->record.strExtension5, "n28");
  EXPECT_EQ(int32_t{seal->width}, 0);  // cleared with the slots
  EXPECT_EQ(int32_t{seal->height}, 0);
  EXPECT_EQ(int32_t{seal->pictureCount}, 42);  // beyond the cleared bytes
}

TEST(SealRecordParser, DataEndingAfterItem28LeavesTheRestEmpty) {
  Bytes items = Items(28, "n");
  auto seal = std::make_unique<SealInfo>();
  ASSERT_EQ(kwcore::ExplainLVBufferc(seal.get(), items.data(), items.size()), rc::kOk);
  EXPECT_STREQ(seal->record.strExtension5, "n28");
  // A zeroed buffer beyond the items reads as empty items.
  Bytes padded = items;
  // Each zero byte is a valid item of length 0. The first 16 of them come after item 28, so they
  // are read past without touching a slot.
  padded.resize(items.size() + 16, 0);
  ASSERT_EQ(kwcore::ExplainLVBufferc(seal.get(), padded.data(), padded.size()), rc::kOk);
  EXPECT_STREQ(seal->record.strExtension5, "n28");
  // Only three items: slots 4 on stay zero.
  Bytes few = Items(3, "f");
  // The same record is reused and still holds "n28" from the previous call, so the empty slots
  // below show that each call clears the old contents and does not merge into them.
  ASSERT_EQ(kwcore::ExplainLVBufferc(seal.get(), few.data(), few.size()), rc::kOk);
  EXPECT_STREQ(seal->record.strUserCompanyNameChs, "f3");
  EXPECT_STREQ(seal->record.strUserCompanyNameMin, "");
  EXPECT_STREQ(seal->record.strExtension5, "");
}

TEST(SealRecordParser, OldFormatFillsSlots1To12) {
  Bytes items = Items(13, "o");
  auto seal = std::make_unique<SealInfo>();
  // A non-zero fill makes the empty slots checked below meaningful: they can only be empty because
  // the parser cleared them, including slots that the old format never fills.
  std::memset(seal.get(), 0x55, sizeof *seal);
  // The data comes first and the record second here, the reverse of ExplainLVBufferc.
  ASSERT_EQ(kwcore::ExplainLVBufferOld(items.data(), seal.get(), items.size()), rc::kOk);
  EXPECT_STREQ(seal->record.strSealSerial, "o1");
  EXPECT_STREQ(seal->record.strProductDate, "o12");
  EXPECT_STREQ(seal->record.strStateCode, "");  // item 13 is not stored
  EXPECT_STREQ(seal->record.strExtension1, "");
}

// Every row starts with at least one good item, so the failure comes part-way through. In the
// second row nine items are valid, among them "x2" for the name, yet the name must be empty
// afterwards: a refused record leaves no partial name behind.
TEST(SealRecordParser, MalformedItemsAreRefused) {
  auto seal = std::make_unique<SealInfo>();
  struct Row {
    const char* what;
    Bytes items;
  } rows[] = {
      {"item longer than its slot", Cat({Lv(Text("ok")), Lv(Bytes(161, 'N'))})},
      {"three-byte slot given three bytes", Cat({Items(9, "x"), Lv(Text("ABC"))})},
      {"0x82 item claiming 65,535 bytes", Cat({Lv(Text("a")), Bytes{0x82, 0xFF, 0xFF, 'b'}})},
      {"item running past the data", Cat({Lv(Text("a")), Bytes{0x05, 'b', 'c'}})},
      {"length form 83", Cat({Lv(Text("a")), Bytes{0x83, 0, 0, 1, 'b'}})},
  };
  for (const Row& row : rows) {
    // Zeroed for each row, so a name found below can only come from this row's parse.
    std::memset(seal.get(), 0, sizeof *seal);
    EXPECT_EQ(kwcore::ExplainLVBufferc(seal.get(), row.items.data(), row.items.size()), rc::kBadLv)
        << row.what;
    EXPECT_EQ(seal->record.strSealName[0], 0) << row.what;
  }
  // The slot holds its size minus the terminator.
  Bytes fits = Cat({Lv(Text("ok")), Lv(Bytes(160, 'N'))});
  EXPECT_EQ(kwcore::ExplainLVBufferc(seal.get(), fits.data(), fits.size()), rc::kOk);
  EXPECT_EQ(std::strlen(seal->record.strSealName), 160u);
  EXPECT_EQ(kwcore::ExplainLVBufferc(nullptr, fits.data(), fits.size()), rc::kInvalidParam);
  // A length of zero is a bad parameter for the record parser, unlike the header readers, which
  // report it as malformed data.
  EXPECT_EQ(kwcore::ExplainLVBufferc(seal.get(), fits.data(), 0), rc::kInvalidParam);
  EXPECT_EQ(kwcore::ExplainLVBufferOld(nullptr, seal.get(), 3), rc::kInvalidParam);
}

TEST(SealDataFile, BothFormatsAndEmptyCarriers) {
  Bytes a(300, 0xA1), b(40, 0xB2);
  Bytes file;
  ASSERT_EQ(kwcore::BuildSealDataFile(a, b, &file), rc::kOk);
  // The new format opens with the marker 90 80. Item A follows with the header 82 01 2C, which is
  // 300, and item B with the single length byte 28, which is 40.
  EXPECT_EQ(file, Cat({Bytes{0x90, 0x80, 0x82, 0x01, 0x2C}, a, Bytes{0x28}, b}));
  file.resize(1502, 0);  // the rest of the file reads as zeros
  kwcore::SealDataFile parsed;
  ASSERT_EQ(kwcore::ParseSealDataFile(file, &parsed), rc::kOk);
  EXPECT_TRUE(parsed.newFormat);
  // Two marker bytes and three header bytes come before item A's value.
  EXPECT_EQ(parsed.itemAOffset, 5u);
  // The parsed items are views into the file's bytes, not copies, so the buffer must outlive them.
  EXPECT_EQ(Bytes(parsed.itemA.begin(), parsed.itemA.end()), a);
  EXPECT_EQ(Bytes(parsed.itemB.begin(), parsed.itemB.end()), b);

  // Without the marker the file is in the old format: one item, here 81 F0 for 240 bytes, and
  // trailing zeros that belong to no item. The result object is reused, so the checks also show
  // that the flag and item B from the new-format parse are reset.
  Bytes old = Cat({Bytes{0x81, 0xF0}, Bytes(240, 0xC3), Bytes(100, 0)});
  ASSERT_EQ(kwcore::ParseSealDataFile(old, &parsed), rc::kOk);
  EXPECT_FALSE(parsed.newFormat);
  EXPECT_EQ(parsed.itemAOffset, 2u);
  EXPECT_EQ(parsed.itemA.size(), 240u);
  EXPECT_TRUE(parsed.itemB.empty());

  // A blank file and a marker followed by an empty item A both mean that nothing has been written
  // yet, which is reported separately from damaged data.
  EXPECT_EQ(kwcore::ParseSealDataFile(Bytes(1300, 0), &parsed), rc::kNoSealData);
  EXPECT_EQ(kwcore::ParseSealDataFile(Bytes{0x90, 0x80, 0x00, 0x10}, &parsed), rc::kNoSealData);
  EXPECT_EQ(kwcore::ParseSealDataFile(Bytes{0x82, 0xFF, 0xFF, 1, 2}, &parsed), rc::kBadLv);
  // 05 DD is 1501, one byte over the limit. All the bytes are present, so it is the size alone
  // that is refused.
  Bytes tooLong = Cat({Bytes{0x82, 0x05, 0xDD}, Bytes(1501, 1)});
  EXPECT_EQ(kwcore::ParseSealDataFile(tooLong, &parsed), rc::kBadLv);
}

TEST(SealDataFile, ItemsLimitedTo1500Bytes) {
  Bytes file;
  // 3 + 1,494 + 1 + 2 = 1,500
  ASSERT_EQ(kwcore::BuildSealDataFile(Bytes(1494, 1), Bytes(2, 2), &file), rc::kOk);
  // The two marker bytes are not counted in the 1,500, so the largest file is 1,502 bytes.
  EXPECT_EQ(file.size(), kwcore::kSealDataFileMax);
  EXPECT_EQ(kwcore::BuildSealDataFile(Bytes(1494, 1), Bytes(3, 2), &file), rc::kBufferTooSmall);
}

// The header takes 17 bytes: 04 and the width, 04 and the height, 01 and the flag, then 84 and the
// picture's byte count. With five picture bytes that makes 22. The numbers are stored low byte
// first, so 300 is 2C 01 00 00, and the count after 84 cannot be read with ReadBerLength, which
// takes the high byte first.
TEST(PictureBlock, SizeQueryShortBufferAndLayout) {
  Bytes pic = {1, 2, 3, 4, 5};
  uint32_t len = 0;
  ASSERT_EQ(kwcore::BuildPictureBlock(&len, pic.data(), 5, 300, 200, nullptr), rc::kOk);
  EXPECT_EQ(len, 22u);
  Bytes out(22, 0xEE);
  len = 21;
  EXPECT_EQ(kwcore::BuildPictureBlock(&len, pic.data(), 5, 300, 200, out.data()), rc::kBufferTooSmall);
  EXPECT_EQ(len, 22u);
  EXPECT_EQ(out, Bytes(22, 0xEE));
  // The capacity passed here is the 22 that the refused call stored in len.
  ASSERT_EQ(kwcore::BuildPictureBlock(&len, pic.data(), 5, 300, 200, out.data()), rc::kOk);
  EXPECT_EQ(
      out, (Bytes{0x04, 0x2C, 0x01, 0, 0, 0x04, 0xC8, 0, 0, 0, 0x01, 0x01, 0x84, 5, 0, 0, 0, 1, 2, 3, 4, 5}));
  kwcore::PictureHeaderFields f;
  ASSERT_EQ(kwcore::ReadPictureHeader(out, &f), rc::kOk);
  EXPECT_EQ(f.width, 300u);
  EXPECT_EQ(f.height, 200u);
  EXPECT_EQ(f.flag, 1);
  EXPECT_EQ(f.count, 5u);
  // One byte less than the fixed header.
  EXPECT_EQ(kwcore::ReadPictureHeader(Bytes(16), &f), rc::kBadLength);
  EXPECT_EQ(kwcore::BuildPictureBlock(nullptr, pic.data(), 5, 1, 1, out.data()), rc::kInvalidParam);
}

TEST(PictureInfo, SwapGivesWidthAndHeightInHostOrder) {
  // Signature and header chunk of a 300 x 200 RGB picture.
  Bytes ihdr = {0x49, 0x48, 0x44, 0x52, 0, 0, 0x01, 0x2C, 0, 0, 0, 0xC8, 8, 2, 0, 0, 0};
  uLong crc = crc32(0, ihdr.data(), static_cast<uInt>(ihdr.size()));
  Bytes png = Cat({Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D}, ihdr,
                   Bytes{static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}});
  // 25 bytes are the whole header chunk: 4 of length, 4 of type, 13 of data and 4 of checksum. The
  // copy begins after the 8-byte signature.
  uint8_t info[25];
  std::memcpy(info, png.data() + 8, 25);
  // PNG stores numbers high byte first. The swap works in place, so the copies below can read the
  // fields as native integers, while the type letters and single bytes such as the bit depth keep
  // their positions and values.
  kwcore::SwapPictureInfo(info);
  uint32_t length, width, height;
  std::memcpy(&length, info, 4);
  std::memcpy(&width, info + 8, 4);
  std::memcpy(&height, info + 12, 4);
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(std::memcmp(info + 4, "IHDR", 4), 0);
  EXPECT_EQ(width, 300u);
  EXPECT_EQ(height, 200u);
  EXPECT_EQ(info[16], 8);
  uint32_t w = 0, h = 0;
  // PngSize reads the picture in its stored byte order, so it gets the untouched bytes and not the
  // swapped copy.
  ASSERT_EQ(kwcore::PngSize(png, &w, &h), rc::kOk);
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 200u);
  // Breaks the signature and nothing else.
  png[1] = 'Q';
  EXPECT_EQ(kwcore::PngSize(png, &w, &h), rc::kInvalidData);
}

// Hostile input of every length: each byte read lies inside the data (the
// sanitizer sees any read past an exactly sized heap block).
TEST(SealDataParsers, RandomInputStaysInsideTheData) {
  // The seed is fixed, so a failing round can be reproduced.
  std::mt19937 rng(20261221);
  auto seal = std::make_unique<SealInfo>();
  for (int round = 0; round < 3000; ++round) {
    size_t n = 1 + rng() % 400;
    // Allocated at exactly n bytes, without the slack a vector might keep, so that a read one byte
    // too far leaves the block.
    auto data = std::make_unique<uint8_t[]>(n);
    for (size_t i = 0; i < n; ++i) {
      // Mostly short lengths and the long forms, so items chain.
      uint32_t v = rng();
      // About a quarter of the bytes are 0x80 to 0x83, which start long length forms or the
      // malformed 0x80, and the rest are lengths from 0 to 47. Evenly random bytes would mostly
      // fail on the first item and seldom reach the later slots.
      data[i] =
          (v & 3) == 0 ? static_cast<uint8_t>(0x80 + (v >> 8) % 4) : static_cast<uint8_t>((v >> 8) % 48);
    }
    std::span<const uint8_t> view(data.get(), n);
    rc::Code a = kwcore::ExplainLVBufferc(seal.get(), data.get(), n);
    if (a != rc::kOk) {
      // The pointers and the length are valid, so malformed data is the only failure allowed. The
      // record still carries text from earlier rounds, so the empty first slot shows that it is
      // cleared on failure too.
      EXPECT_EQ(a, rc::kBadLv);
      EXPECT_EQ(seal->record.strSealSerial[0], 0);
    }
    // The outcome does not matter here, since the call is made only for the memory it touches.
    kwcore::ExplainLVBufferOld(data.get(), seal.get(), n);
    kwcore::SealDataFile file;
    if (kwcore::ParseSealDataFile(view, &file) == rc::kOk) {
      // The items point into the input, so their ends can be compared with the end of the block.
      EXPECT_LE(file.itemA.data() + file.itemA.size(), data.get() + n);
      EXPECT_LE(file.itemB.data() + file.itemB.size(), data.get() + n);
    }
    size_t start = 0, len = 0, next = 0;
    if (kwcore::ReadBerLength(data.get(), n, &start, &len, &next) == rc::kOk) {
      EXPECT_LE(next, n);
    }
    size_t h = 0, v = 0;
    if (kwcore::ParseLvHeader(data.get(), n, &h, &v) == rc::kOk) {
      // Only the header's size is bounded here, because ParseLvHeader may report a value that runs
      // past the data.
      EXPECT_LE(h, n);
    }
  }
}

}  // namespace
