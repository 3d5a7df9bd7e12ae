// Reader functions and the frame: listing, ids, connect, identification,
// the trace lines of calls and parameter errors, the lock after failures.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "driver_fixture.h"
#include "trace.h"

namespace deka::test {
namespace {

using FrameTest = DriverTest;

TEST_F(FrameTest, ListsReadersWithBigEndianIds) {
  auto second = SimHidBus::Get().Attach("sim:hid:deka-2");
  uint8_t list[PELL_READER_LIST_BYTES];
  // The filler shows how far the driver writes: two ids take 16 bytes, and byte 16 must still be
  // 0xEE.
  std::fill(std::begin(list), std::end(list), 0xEE);
  int32_t count = 0;
  ASSERT_EQ(api::GetReaderList(list, &count), 0u);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(Bytes(list, list + 16), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(list[16], 0xEE);

  uint8_t id[8] = {};
  // The serial text is the tail of the path the second reader was attached with, and it must give
  // the same id as the second list entry.
  ASSERT_EQ(api::GetSamIDBySNum("deka-2", id), 0u);
  EXPECT_EQ(Bytes(id, id + 8), (Bytes{0, 0, 0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(api::GetSamIDBySNum("nothing", id), kE_Other);
  EXPECT_EQ(api::GetSamIDBySNum(nullptr, id), kE_Param);
  EXPECT_EQ(api::GetReaderList(nullptr, &count), kE_Param);
  EXPECT_EQ(api::GetReaderList(list, nullptr), kE_Param);
}

TEST_F(FrameTest, NoReaderListsNothing) {
  SimHidBus::Get().Clear();
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  // Starts at 9 so that the 0 expected below can only come from the driver writing it.
  int32_t count = 9;
  ASSERT_EQ(api::GetReaderList(list, &count), 0u);
  EXPECT_EQ(count, 0);
}

TEST_F(FrameTest, PsamOnlyConnectLeavesTheChipAlone) {
  Connect(true);
  EXPECT_TRUE(ChipSaw().empty());
  uint8_t serial[8] = {};
  // Uses the literal handle 1, the number a full connect gives the first reader, because
  // Connect(true) left handle_ at 0.
  EXPECT_EQ(api::CardReadSerialFile(1, serial), kE_NoReader);
  EXPECT_EQ(api::PsamReadSerialFile(samId_, serial), 0u);
  EXPECT_EQ(api::CardGetSerial(1, serial), kE_NoReader);  // the chip was never activated
}

TEST_F(FrameTest, UnknownReadersAndMissingCards) {
  // Id 9 has the right form but was never listed, so the calls fail on the lookup and not on a
  // parameter check.
  const uint8_t unknown[8] = {0, 0, 0, 9, 0, 0, 0, 0};
  uint32_t handle = 0;
  EXPECT_EQ(api::ConnectDev(unknown, &handle), kE_NoReader);
  uint8_t serial[8];
  EXPECT_EQ(api::CardGetSerial(9, serial), kE_NoReader);
  EXPECT_EQ(api::PsamGetRandom(unknown, 4, serial), kE_NoReader);

  Connect();
  reader_->RemoveChip();
  EXPECT_EQ(api::CardReset(handle_), 0xE0330003u);
  reader_->PlaceChip(chip_);
  // Putting the chip back is followed by a new connect, which refreshes handle_ before the serial
  // is read again.
  ASSERT_EQ(api::ConnectDev(samId_, &handle_), 0u);
  EXPECT_EQ(api::CardGetSerial(handle_, serial), 0u);
}

TEST_F(FrameTest, TheReaderIsUnlockedAfterEveryFailure) {
  Connect();
  uint8_t serial[8];
  reader_->FailWrite();
  EXPECT_EQ(api::CardGetSerial(handle_, serial), kE_NoReader);  // the write failed: device closed
  // Another thread gets the lock at once and reconnects.
  uint32_t r = 1;
  // The reconnect runs on a second thread because a lock still held by this one might let its own
  // owner in again. Had the failed call kept the lock, the other thread could not get through. The
  // join comes before handle_ is used, since ConnectDev writes it there.
  std::thread t([&] { r = api::ConnectDev(samId_, &handle_); });
  t.join();
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(api::CardGetSerial(handle_, serial), 0u);
}

TEST_F(FrameTest, IdentifiesTheDriverOnlyWithAReader) {
  uint8_t text[32] = {};
  int32_t len = 0;
  // Called without Connect: the function opens the reader for itself and must close it again,
  // which the handle count below checks.
  ASSERT_EQ(api::GetDevIsuueInfo(text, &len, 0), 0u);
  EXPECT_EQ(len, 13);
  // Compares 14 bytes, the 13 letters that len counts and the zero after them.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 14), std::string("deka_plreader\0", 14));
  EXPECT_FALSE(reader_->ChipActive() && ChipSaw().size() > 0);  // the PSAM only
  EXPECT_EQ(SimHidBus::Get().OpenHandles(), 0);

  SimHidBus::Get().Clear();
  uint8_t none[32] = {};
  len = 0;
  EXPECT_EQ(api::GetDevIsuueInfo(none, &len, 0), kE_NoReader);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(none[0], 0);
}

TEST_F(FrameTest, TraceShowsCallsAndParameterTexts) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("deka-frame-" + std::to_string(getpid()))).string();
  // Switched on before Connect, because the test also looks for the ConnectDev line.
  Trace::Get().SwitchTo(file);
  Connect();
  uint32_t index = 0;
  EXPECT_EQ(api::PsamGetSKIndex(samId_, 0x1B, 0x51, nullptr), kE_Param);
  // The arguments are valid this time; the call reaches the module and fails because no session
  // key was agreed.
  EXPECT_EQ(api::PsamGetSKIndex(samId_, 0x1B, 0x51, &index), 0xE0330071u);
  // Tracing is switched off before the file is read and removed.
  api::LogSwitch(0);
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  std::filesystem::remove(file);
  const std::string text = all.str();
  EXPECT_NE(text.find(" PsamGetSKIndex PARAMETER: SKIndex is NULL!\n"), std::string::npos);
  EXPECT_NE(text.find(" ConnectDev Call\n"), std::string::npos);
  EXPECT_NE(text.find("1 "), std::string::npos);
  EXPECT_NE(text.find(" PsamGetSKIndex Call\n"), std::string::npos);
  EXPECT_NE(text.find("UnLockCard success !"), std::string::npos);
}

}  // namespace
}  // namespace deka::test
