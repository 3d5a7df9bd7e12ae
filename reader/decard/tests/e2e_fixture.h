// libPellDll_Decard through libdcreader, pcscd and vpcd to the engines: up to
// two dedicated readers, each a vpcd entry whose first slot holds a PSAM
// (behind the T=0 line layer) and whose second the seal chip. Run through
// pcscd_harness with two entries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/callconv.h"
#include "pell/pell_api.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace decard::e2e {

using testbed::Bytes;
using testbed::HexBytes;

// The ids the driver lists for the first and the second dedicated reader, in that order.
inline const Bytes kId100 = HexBytes("00 00 00 00 00 00 00 0C");
inline const Bytes kId101 = HexBytes("00 00 00 00 00 00 00 0D");

// One dedicated reader with its own engines and virtual cards. Building it inserts nothing, so a
// test decides which cards are present.
struct Reader {
  // In the initialisers entry means the parameter; the member of that name is declared last and is
  // not yet set when the cards ask for their ports.
  Reader(const testbed::Scenario& s, uint8_t role, const testbed::vpcd::Entry& entry)
      : psam(s.MakePsam(role)),
        line(psam),
        chip(s.MakeChip()),
        psamCard(line, entry.Port(0)),
        chipCard(chip, entry.Port(1)),
        entry(entry) {}
  // The order of these members matters: the line layer is built on the PSAM and the cards on the
  // line layer and the chip, and destruction runs the other way round.
  testbed::PsamEngine psam;
  testbed::T0Layer line;
  testbed::SealChipEngine chip;
  testbed::vpcd::VirtualCard psamCard;
  testbed::vpcd::VirtualCard chipCard;
  testbed::vpcd::Entry entry;

  std::string Pair() const { return entry.ReaderName(0) + "|" + entry.ReaderName(1); }
  // Waits after inserting because pcscd notices a card with a delay; a listing made at once could
  // miss it.
  void InsertPsam() {
    ASSERT_TRUE(psamCard.Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), true));
  }
  void InsertChip() {
    ASSERT_TRUE(chipCard.Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(1), true));
  }
};

// Sets up two readers without cards and leaves it to the test to choose which ones the driver
// sees.
class DecardE2e : public ::testing::Test {
 protected:
  // The two PSAMs get different roles, 0x00 and 0x10.
  void SetUp() override {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 2u) << "run through pcscd_harness with two entries";
    for (int i = 0; i < 2; ++i)
      readers_.push_back(std::make_unique<Reader>(scenario_, i == 0 ? 0x00 : 0x10, entries[i]));
  }
  void TearDown() override {
    DisconnectDev(kId100.data());  // closes every reader the driver opened
    unsetenv("DCREADER_PAIRS");
  }

  // Which dedicated readers libdcreader sees, in port order.
  void UseReaders(const std::vector<int>& which) {
    std::string pairs;
    // Pairs are joined by semicolons: readers 0 and 1 give "a|b;c|d".
    for (int i : which) pairs += (pairs.empty() ? "" : ";") + readers_[i]->Pair();
    // An empty choice still sets the variable, to names that match no reader, so that the listing
    // finds none.
    setenv("DCREADER_PAIRS", pairs.empty() ? "none 00|none 01" : pairs.c_str(), 1);
  }
  // One reader with both cards, listed and its chip activated.
  void Connect() {
    UseReaders({0});
    ASSERT_NO_FATAL_FAILURE(R().InsertPsam());
    ASSERT_NO_FATAL_FAILURE(R().InsertChip());
    uint8_t list[PELL_READER_LIST_BYTES] = {};
    int32_t count = 0;
    ASSERT_EQ(GetReaderList(list, &count), 0u);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(ConnectDev(kId100.data(), &handle_), 0u);
    // Drops the commands of listing and connecting, so tests can compare whole journals.
    R().psam.journal().Clear();
    R().chip.journal().Clear();
  }
  Reader& R(int i = 0) { return *readers_[i]; }
  std::vector<Bytes> PsamCommands(int i = 0) { return R(i).psam.journal().Commands(); }
  std::vector<Bytes> ChipCommands(int i = 0) { return R(i).chip.journal().Commands(); }

  testbed::Scenario scenario_;
  std::vector<std::unique_ptr<Reader>> readers_;
  uint32_t handle_ = 0;
};

// The callback gets no context, so it takes the line key from a default scenario of its own, as
// the fixture does. Zero means success.
inline int32_t SEAL_STDCALL PsamLineMac(const uint8_t* challenge16, const uint8_t* cmd, int32_t cmdLen,
                                        uint8_t* mac4) {
  static const testbed::Scenario scenario;
  Bytes mac = testbed::sm4::LineMac(scenario.psamLineKey, Bytes(challenge16, challenge16 + 16),
                                    Bytes(cmd, cmd + cmdLen));
  std::copy(mac.begin(), mac.begin() + 4, mac4);
  return 0;
}
// Writes no MAC; its nonzero result ends the operation and comes back to the caller.
inline int32_t SEAL_STDCALL MacFnFive(const uint8_t*, const uint8_t*, int32_t, uint8_t*) { return 5; }

}  // namespace decard::e2e
