// The short flows through libKwApi.so as an application calls them: the
// exports over libPellDll.so and the Decard driver, the PSAM and seal-chip
// engines on vpcd, the simulated personalisation server.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "compat/callconv.h"
#include "kwapi/kwapi.h"
#include "testbed/bytes.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;

// The steps share one chip and one server and build on each other: the seal is issued and written
// to the chip, read, revoked at the server, and finally cleared from the card. Clearing has to
// come last, because the reads that succeeded earlier are then expected to fail.
TEST(KwApiShortFlows, UidRevocationClearingAndCardInformation) {
  auto entries = testbed::vpcd::EntriesFromEnvironment();
  ASSERT_EQ(entries.size(), 1u) << "run through pcscd_harness";
  testbed::Scenario scenario;
  testbed::PsamEngine psam(scenario.MakePsam(testbed::kRolePersonalisation));
  // The PSAM is inserted through this layer, while the chip engine is plugged in directly.
  testbed::T0Layer line(psam);
  testbed::SealChipEngine chip(scenario.MakeChip());
  testbed::SealServers servers(scenario);
  ASSERT_TRUE(servers.Start());
  const Bytes uid = testbed::Scenario::DefaultChipSerial();
  // All 28 items get a one-byte filler; only the first matters here, as KW-9 is the code read back
  // and revoked later.
  std::vector<Bytes> items(28, Bytes{'x'});
  items[0] = {'K', 'W', '-', '9'};
  servers.IssueSeal(uid, items, {0x89, 'P', 'N', 'G'});
  // The server can build the chip file only after the seal is issued. It is then zero-filled to
  // 4096 bytes before being stored.
  Bytes f7 = servers.ChipSealFile(uid);
  f7.resize(4096, 0);
  chip.SetFile(testbed::kFileSealData, f7);

  testbed::vpcd::VirtualCard psamCard(line, entries[0].Port(0)), chipCard(chip, entries[0].Port(1));
  // Names the PSAM reader first and the chip reader second, joined by a bar, and must be set
  // before the first library call that uses the readers.
  setenv("DCREADER_PAIRS", (entries[0].ReaderName(0) + "|" + entries[0].ReaderName(1)).c_str(), 1);
  ASSERT_TRUE(psamCard.Insert());
  ASSERT_TRUE(chipCard.Insert());
  // Insertion and the reader noticing the card are separate events, so the test waits for both
  // before calling the library.
  ASSERT_TRUE(testbed::vpcd::WaitForCard(entries[0].ReaderName(0), true));
  ASSERT_TRUE(testbed::vpcd::WaitForCard(entries[0].ReaderName(1), true));

  uint8_t serial[8] = {};
  char code[20] = {};
  ASSERT_EQ(KW_GetSealSerialUID(serial, code), 0u);
  EXPECT_EQ(Bytes(serial, serial + 8), uid);
  EXPECT_STREQ(code, "KW-9");

  // Extra arguments, as the Java binding pushes them, change nothing.
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  using WithArgs = uint32_t(SEAL_CDECL*)(void*, int);
  // Looked up by name so that the call can go through a type with two arguments, although the
  // function is called with none further down.
  auto info = reinterpret_cast<WithArgs>(dlsym(self, "KW_ReadCardInfo"));
  auto clear = reinterpret_cast<WithArgs>(dlsym(self, "KW_ClearCard"));
  ASSERT_NE(info, nullptr);
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(info(self, 7), 0u);

  std::string url = servers.BaseUrl();
  ASSERT_EQ(KW_SealRevoke(url.c_str(), "KW-9", "name", "cause", nullptr, 0), 0u);
  ASSERT_EQ(servers.Revocations().size(), 1u);
  EXPECT_EQ(servers.Revocations()[0].uid, testbed::HexText(uid));
  EXPECT_EQ(servers.Seal(uid)->stage, testbed::IssuedSeal::Stage::kRevoked);
  // A missing seal code is refused with its own error.
  EXPECT_EQ(KW_SealRevoke(url.c_str(), nullptr, "name", "cause", nullptr, 0), 0xE0170005u);

  EXPECT_EQ(clear(self, 7), 0u);
  // The same call returned 0 before the card was cleared.
  EXPECT_EQ(KW_ReadCardInfo(), 0xE0170064u);
  EXPECT_EQ(KW_GetSealSerialUID(serial, code), 0xE0170083u);
  dlclose(self);
}

}  // namespace
