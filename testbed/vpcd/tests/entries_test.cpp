/*
 * Checks that the entry list survives formatting and parsing, and that bad items do not spoil good
 * ones.
 */
#include <gtest/gtest.h>

#include "testbed/vpcd.h"

namespace {

using testbed::vpcd::Entry;

TEST(VpcdEntries, RoundTripAndReaderNames) {
  std::vector<Entry> entries = {{"dcr 00", 35980}, {"dcr 01", 35982}};
  auto parsed = testbed::vpcd::ParseEntries(testbed::vpcd::FormatEntries(entries));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1].base, "dcr 01");
  EXPECT_EQ(parsed[1].Port(1), 35983);
  EXPECT_EQ(parsed[0].ReaderName(1), "dcr 00 01");
}

TEST(VpcdEntries, MalformedItemsAreSkipped) {
  // Dropped are an empty base, a missing number, a non-number, a port out of range and the empty
  // items.
  auto parsed = testbed::vpcd::ParseEntries("a=1;=5;b=;c=x;d=70000;e=35990;;");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].base, "a");
  EXPECT_EQ(parsed[1].port, 35990);
}

}  // namespace
