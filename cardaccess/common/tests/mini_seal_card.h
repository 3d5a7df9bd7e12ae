// A seal card in miniature for the reader-layer tests, answering with any
// ATR (the library's table decides what it is):
//   00 84 00 00 Le   Le bytes 00 01 02 ...
//   80 E0 00 00 Lc data [Le]   the data back (under T=0 by 61xx)
//   00 B0 00 00 Le   always 8 bytes (so a wrong Le meets 6Cxx in a T0Layer)
//   80 F0 ...        6A 82
#pragma once

#include "testbed/engine_base.h"

namespace cardaccess::testing {

class MiniSealCard : public testbed::CardEngineBase {
 public:
  explicit MiniSealCard(testbed::Bytes atr) : CardEngineBase(std::move(atr)) {}

 protected:
  testbed::Bytes Process(const testbed::Apdu& a) override {
    if (a.cla == 0x00 && a.ins == 0x84) return testbed::Answer(Counting(a.le.value_or(0)));
    if (a.cla == 0x80 && a.ins == 0xE0) return testbed::Answer(a.data);
    if (a.cla == 0x00 && a.ins == 0xB0) return testbed::Answer(Counting(8));
    if (a.cla == 0x80 && a.ins == 0xF0) return testbed::Sw(0x6A82);
    return testbed::Sw(testbed::sw::kBadIns);
  }
  void DropVolatileState() override {}

 private:
  static testbed::Bytes Counting(uint32_t n) {
    testbed::Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }
};

}  // namespace cardaccess::testing
