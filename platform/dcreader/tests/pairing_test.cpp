#include "pairing.h"

#include <gtest/gtest.h>

namespace {

using dcreader::Pair;

TEST(DcreaderPairing, SlotSiblingsPairInListOrder) {
  auto pairs = dcreader::PairByName(
      {"B 00 01", "B 00 00", "Lone 00 00", "A 00 00", "A 00 01", "Plain reader", "C 01 01", "C 01 00"});
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].contact, "B 00 00");
  EXPECT_EQ(pairs[0].contactless, "B 00 01");
  EXPECT_EQ(pairs[1].contact, "A 00 00");
  EXPECT_EQ(pairs[2].contactless, "C 01 01");
}

TEST(DcreaderPairing, SettingTextAndMalformedItems) {
  auto pairs = dcreader::ParsePairs("psam one|chip one;|x;y|;nobar;psam two|chip two;");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].contact, "psam one");
  EXPECT_EQ(pairs[1].contactless, "chip two");
}

}  // namespace
