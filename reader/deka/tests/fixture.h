// A manager over the simulated HID bus with one reader whose PSAM and seal
// chip answer the connect sequence.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hid_smart_card.h"
#include "smartcard_exception.h"
#include "testbed/fakehid.h"
#include "testbed/scripted_engine.h"

namespace deka::test {

using testbed::Bytes;
using testbed::ScriptedEngine;
using testbed::fakehid::SimHidBus;
using testbed::fakehid::SimHidReader;

// Gives the tests byte-string helpers, an exception catcher and a base fixture with one simulated
// reader holding two scripted cards. The cards know only the commands that connecting sends, so a
// test adds rules for anything more. The fixture lists the reader but does not connect it; that is
// left to the derived class or the test.
inline const Bytes kPsamSerial = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
inline const Bytes kChipSerial = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Ok(const Bytes& data = {}) { return Cat(data, {0x90, 0x00}); }
// Values wrap after 255. Filled(5, 10) gives 0A to 0E and so continues Filled(10).
inline Bytes Filled(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

inline std::shared_ptr<ScriptedEngine> ConnectablePsam() {
  auto psam = std::make_shared<ScriptedEngine>(Bytes{0x3B, 0x6A, 0x00, 0x00});
  // Reads 8 bytes at offset 1 of the file with short identifier 5 (P1 is 0x80 | 5).
  psam->On({0x00, 0xB0, 0x85, 0x01, 0x08}, {Ok(kPsamSerial)});
  return psam;
}

inline std::shared_ptr<ScriptedEngine> ConnectableChip() {
  auto chip = std::make_shared<ScriptedEngine>(Bytes{0x04, 0xA1, 0xB2, 0xC3});
  // The chip's serial takes two steps: file 00 05 is selected first, then read from offset 1.
  chip->On({0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x05}, {Ok()});
  chip->On({0x00, 0xB0, 0x00, 0x01, 0x08}, {Ok(kChipSerial)});
  return chip;
}

// Runs `f` and returns the card-layer error it raised (INIT_ERROR when none).
template <class F>
ScError ErrorOf(F&& f) {
  try {
    // Exceptions of other types are not caught here and fail the test.
    f();
  } catch (const SmartCardException& e) {
    return e.error();
  }
  ADD_FAILURE() << "no SmartCardException";
  return ScError::INIT_ERROR;
}

class DekaFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "sim:hid:1";

  void SetUp() override {
    SimHidBus::Get().Clear();
    reader_ = SimHidBus::Get().Attach(kPath);
    psam_ = ConnectablePsam();
    chip_ = ConnectableChip();
    reader_->InsertPsam(psam_);
    reader_->PlaceChip(chip_);
    manager_ = std::make_unique<HIDSmartCard>();
    ASSERT_EQ(manager_->EnumerateReaders(nullptr), 1u);
  }

  void TearDown() override {
    // Destroying the manager must close its devices, or the count below is not zero.
    manager_.reset();
    EXPECT_EQ(SimHidBus::Get().OpenHandles(), 0);
    SimHidBus::Get().Clear();
  }

  // The request byte of every report written since the last ClearCalls,
  // continuation reports excluded.
  std::vector<uint8_t> Requests() const {
    std::vector<uint8_t> out;
    bool continuation = false;
    for (const Bytes& w : SimHidBus::Get().Writes(kPath)) {
      if (continuation) {
        continuation = false;
        continue;
      }
      out.push_back(w[1]);
      // A report carries up to 252 command bytes, yet a length of exactly 252 already brings a
      // second, empty report, hence >= and not >.
      if ((w[1] == 2 || w[1] == 3) && (w[2] << 8 | w[3]) >= 252) continuation = true;
    }
    return out;
  }

  std::shared_ptr<SimHidReader> reader_;
  std::shared_ptr<ScriptedEngine> psam_, chip_;
  std::unique_ptr<HIDSmartCard> manager_;
};

}  // namespace deka::test
