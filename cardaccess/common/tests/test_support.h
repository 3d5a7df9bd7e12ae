// Small helpers the card-access tests share.
#pragma once

#include <cstdint>
#include <vector>

#include "cardaccess/apdu.h"
#include "cardaccess/atr_table.h"

namespace cardaccess::testing {

// The ATR of a built-in table row.
inline std::vector<uint8_t> AtrOf(size_t row) {
  const AtrEntry& e = BuiltInAtrTable()[row];
  return std::vector<uint8_t>(e.atr, e.atr + e.length);
}

// A command whose Lc is its data's length (none without data).
inline ApduCommand MakeCommand(const ApduFormat& format, uint8_t cla, uint8_t ins,
                               const std::vector<uint8_t>& data, int32_t le, uint8_t p1 = 0, uint8_t p2 = 0) {
  ApduCommand c;
  c.format = &format;
  c.cla = cla;
  c.ins = ins;
  c.p1 = p1;
  c.p2 = p2;
  c.le = le;
  if (!data.empty()) {
    c.SetData(data.data(), static_cast<uint32_t>(data.size()));
    c.lc = static_cast<int32_t>(data.size());
  }
  return c;
}

}  // namespace cardaccess::testing
