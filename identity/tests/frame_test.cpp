// The plug-in over the scripted fake: the exports' calling contract, the
// worker registry, the rewrites, the busy test, the carrier information
// with the shared cache, version and PIN.
#include "frame.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "carrier.h"
#include "compat/named_lock.h"
#include "compat/registry.h"
#include "compat/text.h"
#include "fake_quorzun.h"
#include "requests.h"
#include "testbed/temp_folder.h"
#include "zundll/zundll.h"

namespace {

using ChangePinFn = void (*)(ChangePinParam*, void (*)(ChangePinParam*, unsigned int));
using Query1Fn = void (*)(QueryState1DataParam*, void (*)(QueryState1DataParam*, unsigned int));
using Query2Fn = void (*)(QueryState2DataParam*, void (*)(QueryState2DataParam*, unsigned int));

constexpr const char* kChangePinName = "_Z16Zun_ChangePinDllP14ChangePinParamPFvS0_jE";
constexpr const char* kQuery1Name = "_Z18Zun_QueryState1DllP20QueryState1DataParamPFvS0_jE";
constexpr const char* kQuery2Name = "_Z18Zun_QueryState2DllP20QueryState2DataParamPFvS0_jE";

// The callbacks that came: result, thread and what they carried.
struct Calls {
  struct Call {
    uint32_t result;
    std::thread::id thread;
    std::vector<std::vector<std::string>> readers;
    std::wstring text;
    std::vector<std::string> journalAtCall;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> seen;
  zunfake::Fake* fake = nullptr;

  void Add(Call c) {
    if (fake != nullptr) c.journalAtCall = fake->Journal();
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(c));
    changed.notify_all();
  }
  bool WaitFor(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};
Calls* g_calls = nullptr;

template <class Record>
void OnResult(Record*, unsigned int result) {
  g_calls->Add({result, std::this_thread::get_id(), {}, {}, {}});
}
void OnVersion(void*, const wchar_t* text, uint32_t status) {
  g_calls->Add({status, std::this_thread::get_id(), {}, text, {}});
}
void OnList(void*, ZunReaderList* list, uint32_t result) {
  Calls::Call c{result, std::this_thread::get_id(), {}, {}, {}};
  for (int i = 0; i < list->GetCount(); ++i) {
    std::vector<std::string> texts;
    ZunReaderEntry* e = list->GetAt(i);
    for (int j = 0; j < e->GetCount(); ++j) texts.push_back(compat::GbkToUtf8(e->GetAt(j)->GetA()));
    c.readers.push_back(texts);
  }
  g_calls->Add(std::move(c));
}

using namespace zundll;

bool NamedLockFileMissing(const std::wstring& reader) {
  return access(compat::NamedLockFile(compat::GbkToUtf8(compat::WideToGbk(reader))).c_str(), F_OK) != 0;
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The plug-in over the fake, loaded afresh for each test.
class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.path().empty());
    handle = dlopen(ZUNDLL_FAKE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    fake = reinterpret_cast<zunfake::Fake* (*)()>(dlsym(handle, "ZunFake_Control"))();
    getVersion = reinterpret_cast<decltype(getVersion)>(dlsym(handle, "Zun_GetVersionDll"));
    getReaderList = reinterpret_cast<decltype(getReaderList)>(dlsym(handle, "Zun_GetReaderListDll"));
    verifyPin = reinterpret_cast<decltype(verifyPin)>(dlsym(handle, "Zun_VerifyPinDll"));
    changePin = reinterpret_cast<ChangePinFn>(dlsym(handle, kChangePinName));
    query1 = reinterpret_cast<Query1Fn>(dlsym(handle, kQuery1Name));
    query2 = reinterpret_cast<Query2Fn>(dlsym(handle, kQuery2Name));
    ASSERT_TRUE(getVersion && getReaderList && verifyPin && changePin && query1 && query2);
    calls.fake = fake;
    g_calls = &calls;
  }
  void TearDown() override { Unload(); }
  void Unload() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }
  // The journal from the first open on, without the fake's own notes.
  static std::vector<std::string> Calls_(const std::vector<std::string>& journal) {
    std::vector<std::string> out;
    for (const std::string& j : journal)
      if (j.rfind("open ", 0) != 0 && j.rfind("Quor_Transmit ", 0) != 0) out.push_back(j);
    return out;
  }
  void SetAbility(uint16_t issuer, uint8_t idByte) {
    fake->ability.fill(0);
    fake->ability[6] = static_cast<uint8_t>(issuer >> 8);
    fake->ability[7] = static_cast<uint8_t>(issuer);
    for (int i = 8; i < 16; ++i) fake->ability[i] = idByte;
  }
  std::vector<std::vector<std::string>> List(uint32_t expected = 0) {
    const size_t before = calls.Count();
    EXPECT_EQ(getReaderList(nullptr, &OnList), 0u);
    EXPECT_TRUE(calls.WaitFor(before + 1));
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_EQ(calls.seen.back().result, expected);
    return calls.seen.back().readers;
  }
  uint32_t Verify(VerifyPinParam* p) {
    const size_t before = calls.Count();
    EXPECT_EQ(verifyPin(p, &OnResult<VerifyPinParam>), 0u);
    EXPECT_TRUE(calls.WaitFor(before + 1));
    std::lock_guard<std::mutex> lock(calls.mutex);
    return calls.seen.back().result;
  }

  testbed::TempFolderEnv home{"zundll", "XDG_CONFIG_HOME"};
  void* handle = nullptr;
  zunfake::Fake* fake = nullptr;
  Calls calls;
  uint32_t (*getVersion)(void*, ZunVersionFn) = nullptr;
  uint32_t (*getReaderList)(void*, ZunReaderListFn) = nullptr;
  uint32_t (*verifyPin)(VerifyPinParam*, ZunVerifyPinFn) = nullptr;
  ChangePinFn changePin = nullptr;
  Query1Fn query1 = nullptr;
  Query2Fn query2 = nullptr;
};

TEST(ZunDllExports, ExactlyTheBuiltNamesUnderTheirDecoratedForms) {
  FILE* p = popen("nm -D --defined-only " ZUNDLL_FILE, "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    const size_t space = s.rfind(' ');
    std::string name = s.substr(space + 1);
    name.erase(name.find_last_not_of("\n") + 1);
    if (name.find("ZUNDLL_1") != std::string::npos && name.rfind("ZUNDLL_1", 0) == 0) continue;
    names.insert(name.substr(0, name.find('@')));
  }
  pclose(p);
  names.erase("ZUNDLL_1");
  EXPECT_EQ(names, (std::set<std::string>{"Zun_GetVersionDll", "Zun_GetReaderListDll", "Zun_VerifyPinDll",
                                          kChangePinName, kQuery1Name, kQuery2Name}));
}

// Every export with a null record or callback: the code returned, and no
// callback at all.
TEST_F(Plugin, NullArgumentsAreRefusedWithoutACallback) {
  VerifyPinParam pin;
  ChangePinParam change;
  QueryState1DataParam q1{};
  QueryState2DataParam q2{};
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t expected;
  } cases[] = {
      {"version", [&] { return getVersion(nullptr, nullptr); }, kInvalidParam},
      {"list", [&] { return getReaderList(nullptr, nullptr); }, kInvalidParam},
      {"pin record", [&] { return verifyPin(nullptr, &OnResult<VerifyPinParam>); }, kInvalidParam},
      {"pin callback", [&] { return verifyPin(&pin, nullptr); }, kInvalidParam},
      {"change record", [&] { return changePin(nullptr, &OnResult<ChangePinParam>), 0u; }, 0u},
      {"change callback", [&] { return changePin(&change, nullptr), 0u; }, 0u},
      {"query1 record", [&] { return query1(nullptr, &OnResult<QueryState1DataParam>), 0u; }, 0u},
      {"query1 callback", [&] { return query1(&q1, nullptr), 0u; }, 0u},
      {"query2 record", [&] { return query2(nullptr, &OnResult<QueryState2DataParam>), 0u; }, 0u},
      {"query2 callback", [&] { return query2(&q2, nullptr), 0u; }, 0u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  Unload();  // waits for any worker
  EXPECT_EQ(calls.Count(), 0u);
}

// Each request once: a callback on a worker thread, or none for the queries.
TEST_F(Plugin, RequestsCallBackOnAWorkerThread) {
  VerifyPinParam pin;
  pin.readerName = L"Reader A";
  pin.pin = L"123456";
  ChangePinParam change;
  change.readerName = L"Reader A";
  QueryState1DataParam q1{};
  QueryState2DataParam q2{};
  EXPECT_EQ(getVersion(nullptr, &OnVersion), 0u);
  EXPECT_EQ(getReaderList(nullptr, &OnList), 0u);
  EXPECT_EQ(verifyPin(&pin, &OnResult<VerifyPinParam>), 0u);
  changePin(&change, &OnResult<ChangePinParam>);
  query1(&q1, &OnResult<QueryState1DataParam>);
  query2(&q2, &OnResult<QueryState2DataParam>);
  ASSERT_TRUE(calls.WaitFor(4));
  Unload();
  ASSERT_EQ(calls.Count(), 4u);
  for (const auto& c : calls.seen) EXPECT_NE(c.thread, std::this_thread::get_id());
}

// The failing step's code reaches the callback, after unlock and close of
// an opened device.
TEST_F(Plugin, FirstFailingStepIsTheResultAfterUnlockAndClose) {
  struct Case {
    const char* failing;
    uint32_t code;
    std::vector<std::string> journal;
    uint32_t expected;
  } cases[] = {
      {"Quor_OpenDevice", 0xE0170015, {"Quor_OpenDevice"}, 0xE0170015},
      {"Quor_Lock",
       0x80100069,
       {"Quor_OpenDevice", "Quor_Lock", "Quor_Unlock", "Quor_CloseDevice"},
       0x80100069},
      {"Quor_VerifyPIN",
       0x8010000C,
       {"Quor_OpenDevice", "Quor_Lock", "Quor_VerifyPIN", "Quor_Unlock", "Quor_CloseDevice"},
       0x8010000C},
      {"Quor_VerifyPIN",
       kPinBlocked,
       {"Quor_OpenDevice", "Quor_Lock", "Quor_VerifyPIN", "Quor_Unlock", "Quor_CloseDevice"},
       kPinBlocked},
      {"Quor_VerifyPIN",
       kWrongPin,
       {"Quor_OpenDevice", "Quor_Lock", "Quor_VerifyPIN", "Quor_Unlock", "Quor_CloseDevice"},
       0xE01863C2},
  };
  VerifyPinParam pin;
  pin.readerName = L"Reader A";
  pin.pin = L"123456";
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(fake->mutex);
      fake->journal.clear();
      fake->codes = {{c.failing, c.code}};
    }
    EXPECT_EQ(Verify(&pin), c.expected) << c.failing;
    EXPECT_EQ(Calls_(calls.seen.back().journalAtCall), c.journal) << c.failing;
  }
  EXPECT_EQ(fake->Journal().front(), "open Reader A");
}

TEST(ZunDllRewrite, RemovalForHashAndSignCancelForPinChangeAndSign) {
  struct Case {
    uint32_t code;
    uint32_t pin, hash, sign;
  } cases[] = {
      {995, 995, kCardRemoved, kCardRemoved},
      {1112, 1112, kCardRemoved, kCardRemoved},
      {0x8010000C, 0x8010000C, kCardRemoved, kCardRemoved},
      {0x80100069, 0x80100069, kCardRemoved, kCardRemoved},
      {kDialogCancelled, kUserCancelled, kDialogCancelled, kUserCancelled},
      {0xE0170044, 0xE0170044, 0xE0170044, 0xE0170044},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RewriteResult(Rewrite::kPin, c.code), c.pin) << std::hex << c.code;
    EXPECT_EQ(RewriteResult(Rewrite::kHash, c.code), c.hash) << std::hex << c.code;
    EXPECT_EQ(RewriteResult(Rewrite::kSign, c.code), c.sign) << std::hex << c.code;
    EXPECT_EQ(RewriteResult(Rewrite::kNone, c.code), c.code) << std::hex << c.code;
  }
}

TEST(ZunDllBusy, HeldByAnotherProcessIsBusyAPresentFreeLockIsNot) {
  testbed::TempFolderEnv home{"zundll-busy", "XDG_CONFIG_HOME"};
  const std::wstring reader = L"Busy Reader 00 00";
  EXPECT_EQ(IsReaderBusy(reader), kOk);  // never locked: no lock file
  EXPECT_TRUE(NamedLockFileMissing(reader));
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    compat::NamedLock lock;
    const bool ok =
        compat::AcquireNamedLock("Busy Reader 00 00", std::nullopt, &lock) == compat::LockResult::kAcquired;
    char c = ok ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(IsReaderBusy(reader), kReaderBusy);
  EXPECT_EQ(IsReaderBusy(reader), kReaderBusy);  // a snapshot: it takes nothing
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(NamedLockFileMissing(reader));
  EXPECT_EQ(IsReaderBusy(reader), kOk);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// dlclose while a worker waits in Quor_Lock: the library stays mapped
// until the worker is done, whose callback still comes; nothing deadlocks.
TEST_F(Plugin, UnloadWhileAWorkerIsHeld) {
  fake->Hold("Quor_Lock");
  VerifyPinParam pin;
  pin.readerName = L"Reader A";
  pin.pin = L"123456";
  ASSERT_EQ(verifyPin(&pin, &OnResult<VerifyPinParam>), 0u);
  ASSERT_TRUE(fake->WaitHeld("Quor_Lock"));
  zunfake::Fake* f = fake;
  Unload();
  EXPECT_EQ(calls.Count(), 0u);
  f->Release("Quor_Lock");
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(Calls_(calls.seen[0].journalAtCall),
            (std::vector<std::string>{"Quor_OpenDevice", "Quor_Lock", "Quor_VerifyPIN", "Quor_Unlock",
                                      "Quor_CloseDevice"}));
}

// Ended workers are joined as new ones come: no thread or stack is kept per
// request.
TEST_F(Plugin, TwoThousandRequestsLeaveNoThreadsBehind) {
  const size_t baseline = ThreadCount();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(getVersion(nullptr, &OnVersion), 0u);
    if (i % 100 == 99) {
      ASSERT_TRUE(calls.WaitFor(static_cast<size_t>(i + 1)));
    }
  }
  ASSERT_TRUE(calls.WaitFor(2000));
  // One more request joins what has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(getVersion(nullptr, &OnVersion), 0u);
  ASSERT_TRUE(calls.WaitFor(2001));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(ThreadCount(), baseline + 1);
}

TEST_F(Plugin, AWorkerThatCannotStartIsReportedWhereItCanBe) {
  fake->refuseThread = true;
  VerifyPinParam pin;
  ChangePinParam change;
  QueryState1DataParam q1{};
  EXPECT_EQ(getVersion(nullptr, &OnVersion), kThread);
  EXPECT_EQ(getReaderList(nullptr, &OnList), kThread);
  EXPECT_EQ(verifyPin(&pin, &OnResult<VerifyPinParam>), kThread);
  changePin(&change, &OnResult<ChangePinParam>);
  query1(&q1, &OnResult<QueryState1DataParam>);
  Unload();
  EXPECT_EQ(calls.Count(), 0u);  // and ASan sees no context leak
}

}  // namespace
