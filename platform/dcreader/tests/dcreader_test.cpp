// libdcreader through the real path: harness -> pcscd -> vpcd -> engines.
// Entry A is the reader on port 100, entry B the one on port 101.
#include "dcreader/dcreader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testbed/temp_folder.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;
using testbed::vpcd::VirtualCard;

// A security module in miniature: GET CHALLENGE, a volatile flag that a
// reset clears (80 10 sets it, 80 12 reads it), 61xx on 80 14 and an
// over-long answer on 80 16.
class MiniPsam : public testbed::CardEngine {
 public:
  Bytes Atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01, 0x01}; }
  void PowerOn() override { flag_ = false; }
  void PowerOff() override { flag_ = false; }
  Bytes Transmit(const Bytes& c) override {
    // Counted before any check, so even a rejected command shows that it reached the card.
    ++commands;
    if (c.size() < 4) return {0x67, 0x00};
    if (c[0] == 0x00 && c[1] == 0x84 && c.size() == 5) {
      // The fifth byte is the wanted length: 08 gives eight A5 bytes followed by 90 00.
      Bytes r(c[4], 0xA5);
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    if (c[0] == 0x80 && c[1] == 0x10) {
      flag_ = true;
      return {0x90, 0x00};
    }
    if (c[0] == 0x80 && c[1] == 0x12) return {static_cast<uint8_t>(flag_), 0x90, 0x00};
    if (c[0] == 0x80 && c[1] == 0x14) return {0x61, 0x10};
    // 300 bytes without a status word, used to check that the library reports DC_ERR_ANSWER for an
    // answer of this size.
    if (c[0] == 0x80 && c[1] == 0x16) return Bytes(300, 0x11);
    return {0x6D, 0x00};
  }
  int commands = 0;

 private:
  bool flag_ = false;
};

// A seal chip in miniature: its UID by GET DATA, EXTERNAL AUTHENTICATE
// (00 82) opening reads (00 B0) until the field drops or it is reactivated.
class MiniChip : public testbed::CardEngine {
 public:
  // The id is the last UID byte and also part of each successful read, so a test can tell which of
  // the two chips answered.
  explicit MiniChip(uint8_t id) : id_(id) {}
  Bytes Atr() const override { return {0x3B, 0x81, 0x80, 0x01, 0x80, 0x80}; }
  void PowerOn() override { auth_ = false; }
  void PowerOff() override { auth_ = false; }
  Bytes Transmit(const Bytes& c) override {
    ++commands;
    if (c == Bytes{0xFF, 0xCA, 0x00, 0x00, 0x00}) return {0x11, 0x22, 0x33, id_, 0x90, 0x00};
    // Only the instruction byte is looked at and no cryptogram is verified, so a bare five-byte
    // command is enough to open reads.
    if (c.size() >= 4 && c[1] == 0x82) {
      auth_ = true;
      return {0x90, 0x00};
    }
    if (c.size() >= 4 && c[1] == 0xB0) return auth_ ? Bytes{0x5A, id_, 0x90, 0x00} : Bytes{0x69, 0x82};
    return {0x6D, 0x00};
  }
  int commands = 0;

 private:
  uint8_t id_;
  bool auth_ = false;
};

// Two readers, each with a PSAM and a chip card that start out of their slots. A test inserts what
// it needs and then opens a port, and the handles are closed in TearDown.
class Dcreader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(config_.empty());
    // The variable takes precedence over the ini file, so a value inherited or left by another
    // test in this process would change which readers the ports mean.
    unsetenv("DCREADER_PAIRS");
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 2u) << "run through pcscd_harness with two --vpcd entries";
    for (int k = 0; k < 2; ++k) {
      readers_[k] = entries[k];
      // Entry 0 gets chip id 0xC0 and entry 1 gets 0xC1.
      chips_[k] = std::make_unique<MiniChip>(static_cast<uint8_t>(0xC0 + k));
      psamCard_[k] = std::make_unique<VirtualCard>(psam_[k], entries[k].Port(0));
      chipCard_[k] = std::make_unique<VirtualCard>(*chips_[k], entries[k].Port(1));
    }
  }
  void TearDown() override {
    // Includes handles a test has already closed; dc_exit answers those with DC_ERR_HANDLE, which
    // is ignored here.
    for (int32_t d : open_) dc_exit(d);
  }

  void InsertPsam(int k) {
    ASSERT_TRUE(psamCard_[k]->Insert());
    // Inserting alone is not enough: the next library call could run before the service has
    // noticed the card and report an empty slot.
    ASSERT_TRUE(testbed::vpcd::WaitForCard(readers_[k].ReaderName(0), true));
  }
  void InsertChip(int k) {
    ASSERT_TRUE(chipCard_[k]->Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(readers_[k].ReaderName(1), true));
  }
  int32_t Open(int port) {
    int32_t d = dc_init_name(port, 0, "t10-u");
    // Failed opens return an error code instead of a handle and are not kept for closing.
    if (d > 0) open_.push_back(d);
    return d;
  }
  static int16_t Psam(int32_t d, const Bytes& cmd, Bytes* rsp) {
    uint8_t buf[DC_MAX_ANSWER];
    uint32_t len = 0;
    int16_t r = dc_cpuapduInt(d, static_cast<uint32_t>(cmd.size()), cmd.data(), &len, buf);
    // A failed call leaves rsp empty, so bytes from an earlier exchange cannot satisfy a later
    // comparison.
    rsp->assign(buf, buf + (r == DC_OK ? len : 0));
    return r;
  }
  static int16_t Chip(int32_t d, const Bytes& cmd, Bytes* rsp) {
    uint8_t buf[DC_MAX_ANSWER];
    uint32_t len = 0;
    int16_t r = dc_pro_commandlinkInt(d, static_cast<uint32_t>(cmd.size()), cmd.data(), &len, buf, 7);
    rsp->assign(buf, buf + (r == DC_OK ? len : 0));
    return r;
  }
  static Bytes CpuReset(int32_t d, int16_t* r) {
    uint8_t atr[DC_MAX_ATR];
    uint8_t len = 0;
    *r = dc_cpureset(d, &len, atr);
    return Bytes(atr, atr + (*r == DC_OK ? len : 0));
  }
  static Bytes FindChip(int32_t d, int16_t* r) {
    uint8_t uid[64] = {};
    uint32_t len = 0;
    *r = dc_card_n(d, 0, &len, uid);
    return Bytes(uid, uid + (*r == DC_OK ? len : 0));
  }
  static int16_t Activate(int32_t d) {
    uint8_t ats[DC_MAX_ATS];
    uint8_t len = 0;
    return dc_pro_reset(d, &len, ats);
  }

  testbed::vpcd::Entry readers_[2];
  MiniPsam psam_[2];
  std::unique_ptr<MiniChip> chips_[2];
  std::unique_ptr<VirtualCard> psamCard_[2];
  std::unique_ptr<VirtualCard> chipCard_[2];
  std::vector<int32_t> open_;
  // A client folder of the test's own, so no dcreader.ini of the host counts.
  testbed::TempFolderEnv folder_{"dcreader-cfg", "XDG_CONFIG_HOME"};
  // Initialised from folder_, so it has to stay declared below it.
  const std::string& config_ = folder_.path();
};

TEST_F(Dcreader, Port100ResetsThePsamAndExchangesCommands) {
  ASSERT_NO_FATAL_FAILURE(InsertPsam(0));
  int32_t d = Open(100);
  ASSERT_GT(d, 0);
  char version[DC_VERSION_BYTES];
  ASSERT_EQ(dc_getver(d, version), DC_OK);
  // The version text names the contact reader of the pair, which shows that port 100 opened entry
  // A.
  EXPECT_NE(std::string(version).find("dcrA 00 00"), std::string::npos);

  int16_t r;
  // The refused slot number must not count as a selection, as the reset right after it shows.
  EXPECT_EQ(dc_setcpu(d, 0x0D), DC_ERR_PARAM);
  CpuReset(d, &r);
  EXPECT_EQ(r, DC_ERR_STATE);  // no slot selected yet
  ASSERT_EQ(dc_setcpu(d, DC_PSAM_SLOT), DC_OK);
  EXPECT_EQ(CpuReset(d, &r), psam_[0].Atr());
  ASSERT_EQ(r, DC_OK);

  Bytes rsp;
  ASSERT_EQ(Psam(d, {0x00, 0x84, 0x00, 0x00, 0x08}, &rsp), DC_OK);
  EXPECT_EQ(rsp, (Bytes{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x90, 0x00}));
  ASSERT_EQ(Psam(d, {0x80, 0x14, 0x00, 0x00, 0x00}, &rsp), DC_OK);
  EXPECT_EQ(rsp, (Bytes{0x61, 0x10}));  // passed through, no GET RESPONSE
  const int before = psamCard_[0]->WithEngine([&](testbed::CardEngine&) { return psam_[0].commands; });
  EXPECT_EQ(Psam(d, {0x80, 0x16, 0x00, 0x00, 0x00}, &rsp), DC_ERR_ANSWER);  // 300 bytes
  EXPECT_EQ(Psam(d, Bytes(262, 0x00), &rsp), DC_ERR_PARAM);
  EXPECT_EQ(Psam(d, {0x00, 0x84, 0x00}, &rsp), DC_ERR_PARAM);
  // Of the three commands above only the first reaches the card. The 262-byte and the 3-byte
  // command are refused with DC_ERR_PARAM before being sent, hence before + 1.
  EXPECT_EQ(psamCard_[0]->WithEngine([&](testbed::CardEngine&) { return psam_[0].commands; }), before + 1);
}

// Sets the flag, reads it back as 01, resets and reads 00. This proves that dc_cpureset really
// restarts the card instead of only returning the ATR again.
TEST_F(Dcreader, CpuResetDropsThePsamsVolatileState) {
  ASSERT_NO_FATAL_FAILURE(InsertPsam(0));
  int32_t d = Open(100);
  ASSERT_GT(d, 0);
  ASSERT_EQ(dc_setcpu(d, DC_PSAM_SLOT), DC_OK);
  int16_t r;
  CpuReset(d, &r);
  ASSERT_EQ(r, DC_OK);
  Bytes rsp;
  ASSERT_EQ(Psam(d, {0x80, 0x10, 0x00, 0x00}, &rsp), DC_OK);
  ASSERT_EQ(Psam(d, {0x80, 0x12, 0x00, 0x00, 0x01}, &rsp), DC_OK);
  EXPECT_EQ(rsp, (Bytes{0x01, 0x90, 0x00}));
  CpuReset(d, &r);
  ASSERT_EQ(r, DC_OK);
  ASSERT_EQ(Psam(d, {0x80, 0x12, 0x00, 0x00, 0x01}, &rsp), DC_OK);
  EXPECT_EQ(rsp, (Bytes{0x00, 0x90, 0x00}));
}

// Walks the required order of find, activate, exchange; a step taken too early gives DC_ERR_STATE.
// The flag inside the chip then shows whether a reset or a reactivation really reached it.
TEST_F(Dcreader, ChipUidActivationExchangeAndFieldReset) {
  ASSERT_NO_FATAL_FAILURE(InsertChip(0));
  int32_t d = Open(100);
  ASSERT_GT(d, 0);
  Bytes rsp;
  EXPECT_EQ(Activate(d), DC_ERR_STATE);  // nothing found yet
  int16_t r;
  EXPECT_EQ(FindChip(d, &r), (Bytes{0x11, 0x22, 0x33, 0xC0}));
  ASSERT_EQ(r, DC_OK);
  EXPECT_EQ(Chip(d, {0x00, 0xB0, 0x00, 0x00, 0x02}, &rsp), DC_ERR_STATE);  // not activated
  ASSERT_EQ(Activate(d), DC_OK);
  ASSERT_EQ(Chip(d, {0x00, 0x82, 0x00, 0x00, 0x10}, &rsp), DC_OK);
  ASSERT_EQ(Chip(d, {0x00, 0xB0, 0x00, 0x00, 0x02}, &rsp), DC_OK);
  EXPECT_EQ(rsp, (Bytes{0x5A, 0xC0, 0x90, 0x00}));

  ASSERT_EQ(dc_reset(d, 10), DC_OK);
  EXPECT_EQ(Chip(d, {0x00, 0xB0, 0x00, 0x00, 0x02}, &rsp), DC_ERR_STATE);
  // After a field reset the earlier find no longer counts, so the chip must be found again before
  // it can be activated.
  EXPECT_EQ(Activate(d), DC_ERR_STATE);
  FindChip(d, &r);
  ASSERT_EQ(r, DC_OK);
  ASSERT_EQ(Activate(d), DC_OK);
  ASSERT_EQ(Chip(d, {0x00, 0xB0, 0x00, 0x00, 0x02}, &rsp), DC_OK);
  EXPECT_EQ(rsp, (Bytes{0x69, 0x82}));  // the field reset dropped the authentication

  // Reactivation drops it too.
  ASSERT_EQ(Chip(d, {0x00, 0x82, 0x00, 0x00, 0x10}, &rsp), DC_OK);
  // No dc_reset this time: finding and activating again is by itself enough to clear the
  // authentication.
  FindChip(d, &r);
  ASSERT_EQ(Activate(d), DC_OK);
  ASSERT_EQ(Chip(d, {0x00, 0xB0, 0x00, 0x00, 0x02}, &rsp), DC_OK);
  EXPECT_EQ(rsp, (Bytes{0x69, 0x82}));
}

TEST_F(Dcreader, PortsNameThePairsInOrder) {
  ASSERT_NO_FATAL_FAILURE(InsertChip(0));
  ASSERT_NO_FATAL_FAILURE(InsertChip(1));
  int32_t a = Open(100), b = Open(101);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  int16_t r;
  // Asks b before a, so each handle has to keep its own reader rather than follow the latest or
  // first open. The last UID byte tells them apart.
  EXPECT_EQ(FindChip(b, &r), (Bytes{0x11, 0x22, 0x33, 0xC1}));
  EXPECT_EQ(FindChip(a, &r), (Bytes{0x11, 0x22, 0x33, 0xC0}));
  EXPECT_EQ(Open(102), DC_ERR_NO_READER);
  // Ports count up from 100, so with two pairs 99 and 102 fall just outside the range on either
  // side.
  EXPECT_EQ(Open(99), DC_ERR_NO_READER);
  EXPECT_EQ(dc_exit(b), DC_OK);
  EXPECT_EQ(dc_exit(b), DC_ERR_HANDLE);
  // The null outputs do not matter here because the closed handle decides the result.
  EXPECT_EQ(dc_card_n(b, 0, nullptr, nullptr), DC_ERR_HANDLE);
}

TEST_F(Dcreader, PairsFromTheVariableOrTheIniFile) {
  ASSERT_NO_FATAL_FAILURE(InsertChip(0));
  ASSERT_NO_FATAL_FAILURE(InsertChip(1));
  const std::string folder = config_ + "/ZunClient";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the port is opened. It lists entry B first, the reverse of the default order, to make its
  // effect visible.
  std::ofstream(folder + "/dcreader.ini")
      << "[Readers]\nPair0=dcrB 00 00|dcrB 00 01\nPair1=dcrA 00 00|dcrA 00 01\n";

  int16_t r;
  int32_t d = Open(100);
  ASSERT_GT(d, 0);
  EXPECT_EQ(FindChip(d, &r), (Bytes{0x11, 0x22, 0x33, 0xC1}));  // the file's first pair

  // The variable comes first; a pair naming a missing reader opens nothing.
  setenv("DCREADER_PAIRS", "dcrA 00 00|dcrA 00 01;dcrA 00 00|missing reader", 1);
  // The pairs are looked up again at each open: this call sees the variable although an earlier
  // open used the file.
  d = Open(100);
  ASSERT_GT(d, 0);
  EXPECT_EQ(FindChip(d, &r), (Bytes{0x11, 0x22, 0x33, 0xC0}));
  // Port 101 means the second pair, whose contactless reader does not exist. The pair still takes
  // its place in the numbering but cannot be opened.
  EXPECT_EQ(Open(101), DC_ERR_NO_READER);
}

TEST_F(Dcreader, EmptySlotsAndRemovalFail) {
  int32_t d = Open(100);
  ASSERT_GT(d, 0);  // the reader is there without cards
  ASSERT_EQ(dc_setcpu(d, DC_PSAM_SLOT), DC_OK);
  int16_t r;
  CpuReset(d, &r);
  EXPECT_EQ(r, DC_ERR_NO_CARD);
  FindChip(d, &r);
  EXPECT_EQ(r, DC_ERR_NO_CARD);
  // Resetting the field succeeds even with no chip in it.
  EXPECT_EQ(dc_reset(d, 10), DC_OK);

  ASSERT_NO_FATAL_FAILURE(InsertPsam(0));
  ASSERT_NO_FATAL_FAILURE(InsertChip(0));
  CpuReset(d, &r);
  ASSERT_EQ(r, DC_OK);
  FindChip(d, &r);
  ASSERT_EQ(r, DC_OK);
  ASSERT_EQ(Activate(d), DC_OK);

  psamCard_[0]->Remove();
  chipCard_[0]->Remove();
  Bytes rsp;
  EXPECT_EQ(Psam(d, {0x00, 0x84, 0x00, 0x00, 0x08}, &rsp), DC_ERR_COMM);
  // The first failure ends the card session, so the second call is refused for its state rather
  // than trying the card again.
  EXPECT_EQ(Psam(d, {0x00, 0x84, 0x00, 0x00, 0x08}, &rsp), DC_ERR_STATE);  // needs a reset first
  EXPECT_EQ(Chip(d, {0x00, 0xB0, 0x00, 0x00, 0x02}, &rsp), DC_ERR_COMM);
  // Both slots must be seen empty before the next calls, or they might still find the removed
  // cards.
  ASSERT_TRUE(testbed::vpcd::WaitForCard(readers_[0].ReaderName(0), false));
  ASSERT_TRUE(testbed::vpcd::WaitForCard(readers_[0].ReaderName(1), false));
  CpuReset(d, &r);
  EXPECT_EQ(r, DC_ERR_NO_CARD);
  FindChip(d, &r);
  EXPECT_EQ(r, DC_ERR_NO_CARD);

  // Put back, the same handle serves again.
  ASSERT_NO_FATAL_FAILURE(InsertPsam(0));
  // The slot selection survived the removal, so a reset is enough and dc_setcpu is not repeated.
  CpuReset(d, &r);
  ASSERT_EQ(r, DC_OK);
  EXPECT_EQ(Psam(d, {0x00, 0x84, 0x00, 0x00, 0x04}, &rsp), DC_OK);
}

}  // namespace
