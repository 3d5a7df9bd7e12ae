// The item and answer helpers both command sets build their commands with.
#include "cardaccess/card_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardaccess/name_array.h"

namespace cardaccess {
namespace {

// A length octet of 82 means two length octets follow, so even a 2-byte value is written as 82 00
// 02; the leading AA shows that the item is appended behind what is already there.
TEST(CardCommandItems, TheThreeOctetFormHoldsUpTo0xFFFFBytesAndAppendsNothingBeyond) {
  Bytes out = {0xAA};
  ASSERT_EQ(AppendItem82(out, 0xC1, Bytes{1, 2}), rc::kOk);
  EXPECT_EQ(out, (Bytes{0xAA, 0xC1, 0x82, 0x00, 0x02, 1, 2}));

  out.clear();
  ASSERT_EQ(AppendItem82(out, 0xC1, Bytes(0xFFFF, 7)), rc::kOk);
  EXPECT_EQ(out.size(), 4u + 0xFFFF);
  out.clear();
  // 0x10000 is one more than two length octets can express. The vector was emptied first, so
  // finding it empty shows that not even the tag was written.
  EXPECT_EQ(AppendItem82(out, 0xC1, Bytes(0x10000, 7)), rc::kBadLength);
  EXPECT_TRUE(out.empty());
}

TEST(CardCommandItems, ASingleItemAnswerMustHoldExactlyOneItemOfTheTag) {
  struct Case {
    Bytes answer;
    uint8_t tag;
    rc::Code result;
  };
  // Tag 0 accepts an item of any tag: CA 01 05 passes with 0 but fails with C1. A second item, a
  // length beyond the data and an empty answer fail too.
  for (const Case& c : {Case{{0xC1, 0x01, 0x05}, 0xC1, rc::kOk}, Case{{0xCA, 0x01, 0x05}, 0, rc::kOk},
                        Case{{0xCA, 0x01, 0x05}, 0xC1, rc::kInvalidData},
                        Case{{0xC1, 0x01, 0x05, 0xC1, 0x00}, 0xC1, rc::kInvalidData},
                        Case{{0xC1, 0x02, 0x05}, 0xC1, rc::kInvalidData}, Case{{}, 0, rc::kInvalidData}}) {
    Bytes value;
    EXPECT_EQ(SingleItem(c.answer, c.tag, &value), c.result);
    if (c.result == rc::kOk) {
      EXPECT_EQ(value, Bytes{0x05});
    }
  }
}

TEST(NameArrays, EachNameHasItsSpareZeroedBytesAndAnEmptyListStillHasAnArray) {
  const std::vector<std::string> names = {"A", "reader two"};
  auto list = MakeNameArray(names, 101);
  ASSERT_EQ(list->count, 2u);
  EXPECT_STREQ(list->array[1], "reader two");
  // The name has 10 characters, so indexes 10 to 110 must be NUL.
  for (size_t i = names[1].size(); i < names[1].size() + 101; ++i) EXPECT_EQ(list->array[1][i], '\0');
  auto empty = MakeNameArray({}, 1);
  EXPECT_NE(empty->array, nullptr);
  EXPECT_EQ(empty->count, 0u);
}

}  // namespace
}  // namespace cardaccess
