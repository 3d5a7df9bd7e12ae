/*
 * Checks pairing by reader name, by setting text and by ini file, without any card service. The
 * ini case works in a temporary folder that it removes at the end.
 */
#include "pairing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using dcreader::Pair;

// The result follows the order of the "00" readers, here B, A, C, even where the "01" sibling is
// listed first.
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

TEST(DcreaderPairing, IniKeysUpToTheFirstGap) {
  char dir[] = "/tmp/dcreader-ini-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/dcreader.ini";
  // Pair2 is absent, so Pair3 is never reached. Spaces around the equals sign and quotes around a
  // value must not end up in the names.
  std::ofstream(path) << "[Readers]\nPair0 = psam a|chip a\nPair1=\"psam b|chip b\"\nPair3=psam d|chip d\n";
  auto pairs = dcreader::IniPairs(path);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].contact, "psam a");
  EXPECT_EQ(pairs[1].contactless, "chip b");
  EXPECT_TRUE(dcreader::IniPairs(std::string(dir) + "/missing.ini").empty());
  // The file goes first, since rmdir removes only an empty folder.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
