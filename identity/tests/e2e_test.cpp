// libZunDll.so end to end: the real libQuorZun.so over pcscd, vpcd and the
// identity card engine beside a foreign card, and the real libZunGUI.so with
// its scripted backend. Entry zdA gives "zdA 00 00" (the identity card) and
// "zdA 00 01" (the foreign card).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/text.h"
#include "quorzun/quorzun.h"
#include "testbed/id_card_engine.h"
#include "testbed/scenario.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "threads.h"
#include "zundll/zundll.h"

namespace {

using testbed::Bytes;

// Collects what the callbacks bring on the plug-in's worker threads, so that the test thread can
// wait for it. One mutex guards both vectors. Codes pile up over a test, while the readers are
// those of the latest listing.
struct Results {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> codes;
  std::vector<std::vector<std::string>> readers;
  // The condition is a count, so a callback that came before the wait began is not missed. Gives
  // false when fewer than n codes have come after 20 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return codes.size() >= n; });
  }
  void Add(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
    changed.notify_all();
  }
};
// The callbacks are plain functions, so they reach the running test's Results through this
// pointer. SetUp sets it last; no request may start before that.
Results* g_results = nullptr;

template <class Record>
void OnResult(Record*, unsigned int result) {
  g_results->Add(result);
}
void OnList(void*, ZunReaderList* list, uint32_t result) {
  {
    // The readers go in before the code is added, so a test woken by WaitFor finds the list
    // complete. The inner scope must end first: Add takes the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(g_results->mutex);
    g_results->readers.clear();
    for (int i = 0; i < list->GetCount(); ++i) {
      std::vector<std::string> texts;
      for (int j = 0; j < list->GetAt(i)->GetCount(); ++j)
        texts.push_back(compat::GbkToUtf8(list->GetAt(i)->GetAt(j)->GetA()));
      g_results->readers.push_back(texts);
    }
  }
  g_results->Add(result);
}

using zundll_test::ThreadCount;
using zundll_test::WaitForThreads;

class ZunDllE2e : public ::testing::Test {
 protected:
  ZunDllE2e() : id(s.MakeIdCard()), line(id) {}

  // The environment is set once, before a test makes its first plug-in call. The process id in the
  // folder name keeps parallel runs apart, and clearing the folder makes the dialog journal start
  // empty.
  static void SetUpTestSuite() {
    static std::string home =
        std::filesystem::temp_directory_path() / ("zundll_e2e_" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/ZunClient");
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    std::ofstream(home + "/ZunClient/zundll.ini") << "[Carrier]\nBankName=Test Bank\nBankImage=bank.png\n"
                                                     "UpdateHost=update.test\n";
    setenv("ZUNGUI_BACKEND", "scripted", 1);
    setenv("ZUNGUI_JOURNAL", (home + "/zungui.journal").c_str(), 1);
    folder = home + "/";
  }

  void SetUp() override {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    // A failed assertion here skips the test body, but TearDown still runs; that is why it checks
    // both card pointers for null.
    ASSERT_EQ(entries.size(), 1u) << "run through the pcscd harness";
    entry = entries[0];
    idCard = std::make_unique<testbed::vpcd::VirtualCard>(line, entry.Port(0));
    foreignCard = std::make_unique<testbed::vpcd::VirtualCard>(foreign, entry.Port(1));
    ASSERT_TRUE(idCard->Insert());
    ASSERT_TRUE(foreignCard->Insert());
    // Both cards must be reported by pcscd before a test lists readers, or the listing could meet
    // an empty reader.
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), true));
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(1), true));
    ASSERT_EQ(Quor_Initialize(0), 0u);
    // Taken after Quor_Initialize, so threads which that call leaves running belong to the
    // baseline and TearDown does not wait for them to end.
    baseline = ThreadCount();
    g_results = &results;
  }
  void TearDown() override {
    // A worker ends just after its callback; its per-thread state goes then.
    WaitForThreads(baseline);
    Quor_Finalize(0);
    if (idCard) idCard->Remove();
    if (foreignCard) foreignCard->Remove();
  }
  // The dialog answers `answer` (a PIN or "cancel").
  void Script(const std::string& answer) {
    // A new file for each script, numbered from 0 in each test; the variable then names the newest
    // one.
    const std::string path = folder + "script" + std::to_string(scripts++);
    std::ofstream(path) << "GUI_Zun_VerifyPin=" << answer << "\n";
    setenv("ZUNGUI_SCRIPT", path.c_str(), 1);
  }
  // Sends one request and gives its result. The number of codes is taken before the call, so
  // waiting for n + 1 means waiting for this request, and the last code is its own. Requests must
  // therefore not overlap.
  uint32_t Verify(const std::wstring& pin, int32_t dialog) {
    VerifyPinParam p;
    p.readerName = compat::GbkToWide(entry.ReaderName(0));
    p.pin = pin;
    p.useDialog = dialog;
    const size_t n = results.codes.size();
    EXPECT_EQ(Zun_VerifyPinDll(&p, &OnResult<VerifyPinParam>), 0u);
    EXPECT_TRUE(results.WaitFor(n + 1));
    return results.codes.back();
  }
  uint32_t Change() {
    ChangePinParam p;
    p.readerName = compat::GbkToWide(entry.ReaderName(0));
    const size_t n = results.codes.size();
    // No return value is looked at, so a request that never started shows up as a failed wait.
    Zun_ChangePinDll(&p, &OnResult<ChangePinParam>);
    EXPECT_TRUE(results.WaitFor(n + 1));
    return results.codes.back();
  }
  size_t Verifies() {
    size_t n = 0;
    // The second byte of a command is its instruction, and 0x20 is VERIFY. The count thus shows
    // whether a PIN really went to the card. The size test keeps shorter entries from being
    // indexed.
    for (const Bytes& c : id.journal().Commands()) n += c.size() >= 2 && c[1] == 0x20;
    return n;
  }

  static inline std::string folder;
  int scripts = 0;
  // Members are built in the order declared here: the card engine comes from the scenario and the
  // line wraps the engine, so these three must keep their order. Each test gets a new card with
  // its full number of tries.
  testbed::Scenario s;
  testbed::IdCardEngine id;
  testbed::T0Layer line;
  testbed::ForeignCardEngine foreign;
  std::unique_ptr<testbed::vpcd::VirtualCard> idCard;
  std::unique_ptr<testbed::vpcd::VirtualCard> foreignCard;
  testbed::vpcd::Entry entry;
  Results results;
  size_t baseline = 0;
};

// Only the identity carrier is listed; its second reading comes from the
// cache and sends no payment command.
TEST_F(ZunDllE2e, ReaderListWithCarrierInformation) {
  ASSERT_EQ(Zun_GetReaderListDll(nullptr, &OnList), 0u);
  ASSERT_TRUE(results.WaitFor(1));
  EXPECT_EQ(results.codes[0], 0u);
  // The order of a reader's texts: reader name, last four digits, image address made from
  // UpdateHost and BankImage, card kind, and BankName from the settings file.
  const std::vector<std::vector<std::string>> expected{
      {entry.ReaderName(0), "8901", "http://update.test/update/ZunUI/ZunSelect/images/bank.png", "银联借记卡",
       "Test Bank"}};
  EXPECT_EQ(results.readers, expected);

  id.journal().Clear();
  ASSERT_EQ(Zun_GetReaderListDll(nullptr, &OnList), 0u);
  ASSERT_TRUE(results.WaitFor(2));
  EXPECT_EQ(results.readers, expected);
  for (const Bytes& c : id.journal().Commands()) {
    EXPECT_NE(c[1], 0xB2) << "READ RECORD";
    // In SELECT by name (A4 with 04) the name starts at c[5], after the four header bytes and the
    // length byte.
    EXPECT_FALSE(c.size() > 5 && c[1] == 0xA4 && c[2] == 0x04 && c[5] == 'P') << "payment directory";
  }
}

// A card that refuses its ability record twice is reset and listed.
TEST_F(ZunDllE2e, DeniedAbilityReadsAreRetriedAfterAReset) {
  auto sw = id.Switches();
  sw.deniedAbilityReads = 2;
  id.SetSwitches(sw);
  ASSERT_EQ(Zun_GetReaderListDll(nullptr, &OnList), 0u);
  ASSERT_TRUE(results.WaitFor(1));
  EXPECT_EQ(results.codes[0], 0u);
  ASSERT_EQ(results.readers.size(), 1u);
  EXPECT_EQ(results.readers[0][1], "8901");
  // The counter at 0 proves that both refusals were used up, so the listing came from a third
  // read.
  EXPECT_EQ(id.Switches().deniedAbilityReads, 0);
}

TEST_F(ZunDllE2e, TypedPin) {
  size_t before = Verifies();
  // Thirteen characters are refused before the card is asked, so the count of VERIFY commands
  // stays the same and no try is lost.
  EXPECT_EQ(Verify(L"1234567890123", 0), 0xE017001Du);
  EXPECT_EQ(Verifies(), before);
  EXPECT_EQ(Verify(L"123456", 0), 0u);
  // The low half is the card's status word 63C5: five tries left. Five more wrong PINs use them
  // up, so six rounds are enough to reach the blocked code, after which even the right PIN is
  // refused.
  EXPECT_EQ(Verify(L"111111", 0), 0xE01863C5u);
  uint32_t r = 0;
  for (int i = 0; i < 6 && r != 0xE0170043u; ++i) r = Verify(L"111111", 0);
  EXPECT_EQ(r, 0xE0170043u);
  EXPECT_EQ(Verify(L"123456", 0), 0xE0170043u);
}

TEST_F(ZunDllE2e, PinThroughTheScriptedDialog) {
  Script("cancel");
  EXPECT_EQ(Verify(L"", 1), 0xE0120020u);
  Script("111111");
  // A wrong PIN from the dialog gives a fixed code, without the count of tries that a typed PIN
  // gets.
  EXPECT_EQ(Verify(L"", 1), 0xE0170044u);
  Script("123456");
  EXPECT_EQ(Verify(L"", 1), 0u);
  std::ifstream journal(folder + "zungui.journal");
  std::string text((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GUI_Zun_VerifyPin"), std::string::npos);
  // The journal must name the dialog call but never hold the PIN that was entered.
  EXPECT_EQ(text.find("123456"), std::string::npos);
}

TEST_F(ZunDllE2e, ChangePinSetsTheMarker) {
  Script("cancel");
  EXPECT_EQ(Change(), 0xE0120020u);
  // Byte 999 of the file is the marker. Cancelling leaves it at 0; a verified PIN sets it to 1,
  // and the library then reports 1 for state type 1.
  EXPECT_EQ(id.File(testbed::kIdFileMarker)[999], 0x00);
  Script("123456");
  EXPECT_EQ(Change(), 0u);
  EXPECT_EQ(id.File(testbed::kIdFileMarker)[999], 0x01);
  EXPECT_EQ(id.Pin(), "123456");  // no PIN is changed
  void* device = nullptr;
  ASSERT_EQ(Quor_OpenDevice(entry.ReaderName(0).c_str(), &device, 0), 0u);
  uint32_t state = 0;
  EXPECT_EQ(Quor_GetState(device, 1, &state, 0), 0u);
  EXPECT_EQ(state, 1u);
  Quor_CloseDevice(device, 0);
}

}  // namespace
