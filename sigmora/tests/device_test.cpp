// The seal-information walk of card file 7 at its boundaries.
#include "device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One length byte is enough for the values here: the longest list, eighteen one-letter items and
// eleven characters, takes 48 bytes.
Bytes Item(const Bytes& value) {
  Bytes out{static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Items count from 0, so `text18` is the nineteenth and appears only when `count` is at least 19.
Bytes List(int count, const std::string& text18) {
  Bytes list;
  for (int i = 0; i < count; ++i) {
    const Bytes item =
        Item(i == 18 ? Bytes(text18.begin(), text18.end()) : Bytes{static_cast<uint8_t>('a' + i)});
    list.insert(list.end(), item.begin(), item.end());
  }
  return list;
}

TEST(SealInfoText, ItemEighteenWithinTheValue) {
  struct Row {
    const char* what;
    Bytes item;
    uint32_t result;
    std::string text;
  };
  // Five items, a zero header, then nineteen more: a walk that stepped over the zero would reach
  // an item 18 and return text.
  Bytes zeroStops = List(5, "");
  zeroStops.push_back(0x00);
  const Bytes tail = List(19, "late");
  zeroStops.insert(zeroStops.end(), tail.begin(), tail.end());
  // The value ends after item 17: the item behind it in the buffer is not read.
  Bytes shortValue = Item(List(18, ""));
  const Bytes extra = Item({'X'});
  shortValue.insert(shortValue.end(), extra.begin(), extra.end());
  // In the inner-item row the first item takes three bytes, 'a', 'b' and 05. The next header is
  // then 'c', 99 bytes, with nothing left in the value.
  const Row rows[] = {
      {"nineteen items", Item(List(19, "0123456789")), 0, "0123456789"},
      {"eleven characters", Item(List(19, "0123456789A")), 0, "0123456789"},
      {"twenty items", Item(List(20, "t")), 0, "t"},
      {"eighteen items", Item(List(18, "")), 0, ""},
      {"value ends before item 18", shortValue, 0, ""},
      {"zero header ends the walk", Item(zeroStops), 0, ""},
      {"inner item past the value", Item({0x03, 'a', 'b', 0x05, 'c'}), 0xE0170057, ""},
      {"item past the input", {0x10, 0x01, 'a'}, 0xE0170057, ""},
  };
  for (const Row& r : rows) {
    char text[11];
    // The nonzero fill shows that a terminator is written in each row, the refused ones included.
    std::memset(text, 0x55, sizeof text);
    EXPECT_EQ(sigmora::SealInfoText(r.item.data(), r.item.size(), text), r.result) << r.what;
    EXPECT_EQ(std::string(text), r.text) << r.what;
  }
}

}  // namespace
