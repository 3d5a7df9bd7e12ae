// One dedicated reader on port 100 with a PSAM and a seal chip from the
// default scenario, driven by a driver of its own.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "compat/callconv.h"
#include "driver.h"
#include "engine_bench.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"

namespace decard::test {

using testbed::Bytes;
using testbed::HexBytes;

inline const Bytes kId100 = HexBytes("00 00 00 00 00 00 00 0C");
inline const Bytes kId101 = HexBytes("00 00 00 00 00 00 00 0D");

class DriverTest : public ::testing::Test {
 protected:
  DriverTest()
      : psam_(scenario_.MakePsam(testbed::kRoleVerification)), chip_(scenario_.MakeChip()), driver_(bench_) {
    bench_.readers[0].present = true;
    bench_.readers[0].psam = &psam_;
    bench_.readers[0].chip = &chip_;
  }

  // Lists the readers and activates the chip on the first.
  void Connect() {
    uint8_t list[PELL_READER_LIST_BYTES] = {};
    int32_t count = 0;
    ASSERT_EQ(driver_.GetReaderList(list, &count), 0u);
    ASSERT_GE(count, 1);
    ASSERT_EQ(driver_.ConnectDev(kId100.data(), &handle_), 0u);
    psam_.journal().Clear();
    chip_.journal().Clear();
  }

  std::vector<Bytes> PsamCommands() const { return psam_.journal().Commands(); }
  std::vector<Bytes> ChipCommands() const { return chip_.journal().Commands(); }

  testbed::Scenario scenario_;
  testbed::PsamEngine psam_;
  testbed::SealChipEngine chip_;
  EngineBench bench_;
  Driver driver_;
  uint32_t handle_ = 0;
};

// The line MAC the engines check: the first 4 bytes of SM4 CBC-MAC (80-padded)
// under the card's line key, the challenge as IV, over the command so far.
struct MacKeys {
  static inline Bytes key;
  static inline std::vector<Bytes> seen;  // commands the MacFn was given
};
inline int32_t SEAL_STDCALL LineMacFn(const uint8_t* challenge16, const uint8_t* cmd, int32_t cmdLen,
                                      uint8_t* mac4) {
  Bytes command(cmd, cmd + cmdLen);
  MacKeys::seen.push_back(command);
  Bytes mac = testbed::sm4::LineMac(MacKeys::key, Bytes(challenge16, challenge16 + 16), command);
  std::copy(mac.begin(), mac.begin() + 4, mac4);
  return 0;
}
inline int32_t SEAL_STDCALL FailingMacFn(const uint8_t*, const uint8_t*, int32_t, uint8_t*) { return 5; }

}  // namespace decard::test
