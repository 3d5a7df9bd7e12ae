// The wrong-PIN code callers see: the card status family with the tries.
#include "pin.h"

#include <gtest/gtest.h>

namespace {

TEST(PinResult, WrongPinCarriesTheTriesInTheCardStatusFamily) {
  struct Row {
    uint32_t quor;
    uint32_t tries;
    uint32_t expected;
  };
  const Row rows[] = {
      {0xE0170044, 5, 0xE01863C5},
      {0xE0170044, 1, 0xE01863C1},
      {0xE0170044, 0, 0xE01863C0},
      {0xE0170044, 15, 0xE01863CF},
      {0xE0170044, 99, 0xE01863CF},  // the nibble holds at most 15
      {0xE0170043, 0, 0xE0170043},   // blocked passes unchanged
      {0, 5, 0},
      {0xE0170045, 3, 0xE0170045},
  };
  for (const Row& r : rows) EXPECT_EQ(sigmora::PinResult(r.quor, r.tries), r.expected) << std::hex << r.quor;
}

}  // namespace
