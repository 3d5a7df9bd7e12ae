// The driver's functions over one simulated reader with the test bed's PSAM
// (behind a T=0 line) and seal chip.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/callconv.h"
#include "driver_api.h"
#include "testbed/fakehid.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"

namespace deka::test {

using testbed::Bytes;
using testbed::fakehid::SimHidBus;
using testbed::fakehid::SimHidReader;

inline constexpr uint32_t kE_NoReader = 0xE0330001;
inline constexpr uint32_t kE_Param = 0xE0330004;
inline constexpr uint32_t kE_Other = 0xE0330080;

// Takes a by value and appends to that copy, so the caller's bytes stay as they were.
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Byte i is seed + 7 * i modulo 256, so Pattern(4) is 01 08 0F 16. As 7 is odd, no value repeats
// within 256 bytes, and a chunk copied to the wrong offset shows up in a comparison.
inline Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

class DriverTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "sim:hid:deka-1";

  void SetUp() override {
    SimHidBus::Get().Clear();
    psam_ = std::make_shared<testbed::PsamEngine>(scenario_.MakePsam(psamRole_));
    // The line gets the engine itself and no share in its ownership, so psam_ has to live as long
    // as line_.
    line_ = std::make_shared<testbed::T0Layer>(*psam_);
    chip_ = std::make_shared<testbed::SealChipEngine>(scenario_.MakeChip());
    reader_ = SimHidBus::Get().Attach(kPath);
    reader_->InsertPsam(line_);
    reader_->PlaceChip(chip_);
    api::RestartManager();
  }

  void TearDown() override {
    // Restarting comes before the handle count because many tests end while still connected; only
    // a handle that survives the restart fails the check.
    api::RestartManager();
    EXPECT_EQ(SimHidBus::Get().OpenHandles(), 0);
    SimHidBus::Get().Clear();
  }

  // Lists the reader and connects it (chip too unless psamOnly).
  void Connect(bool psamOnly = false) {
    int32_t count = 0;
    std::vector<uint8_t> list(PELL_READER_LIST_BYTES);
    ASSERT_EQ(api::GetReaderList(list.data(), &count), 0u);
    ASSERT_EQ(count, 1);
    std::copy_n(list.begin(), 8, samId_);
    // A null handle pointer asks for the PSAM alone, and handle_ then stays 0.
    ASSERT_EQ(api::ConnectDev(samId_, psamOnly ? nullptr : &handle_), 0u);
    // Drops the commands that connecting itself sent, so a test's expected lists start with its
    // own first call.
    ClearJournals();
  }

  void ClearJournals() {
    psam_->journal().Clear();
    line_->journal().Clear();
    chip_->journal().Clear();
  }
  // What reached each card since the last clear.
  std::vector<Bytes> PsamSaw() const { return psam_->journal().Commands(); }
  // The T=0 form of the PSAM traffic: a case-4 command has no Le here, and a GET RESPONSE follows
  // it.
  std::vector<Bytes> LineSaw() const { return line_->journal().Commands(); }
  std::vector<Bytes> ChipSaw() const { return chip_->journal().Commands(); }
  // Leaves out the line journal, which would count the PSAM commands a second time.
  size_t Sent() const { return PsamSaw().size() + ChipSaw().size(); }

  // Read once, in SetUp; a derived fixture has to change it before calling that.
  uint8_t psamRole_ = testbed::kRoleVerification;
  testbed::Scenario scenario_;
  std::shared_ptr<testbed::PsamEngine> psam_;
  std::shared_ptr<testbed::T0Layer> line_;
  std::shared_ptr<testbed::SealChipEngine> chip_;
  std::shared_ptr<SimHidReader> reader_;
  uint8_t samId_[8] = {};
  uint32_t handle_ = 0;
};

}  // namespace deka::test
