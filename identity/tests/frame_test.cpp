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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
#include "threads.h"
#include "zundll/zundll.h"

namespace {

using ChangePinFn = void (*)(ChangePinParam*, void (*)(ChangePinParam*, unsigned int));
using Query1Fn = void (*)(QueryState1DataParam*, void (*)(QueryState1DataParam*, unsigned int));
using Query2Fn = void (*)(QueryState2DataParam*, void (*)(QueryState2DataParam*, unsigned int));

// Names in the C++ ABI's decorated form, as dlsym needs them. Parameter types are part of the
// string: 14ChangePinParam is the record's name with its length, and PFvS0_jE a callback taking
// that record pointer and an unsigned int. Renaming a record or changing a callback changes the
// name.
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
    // The journal as it stood when the callback came. It lets a test prove that the device was
    // closed before the callback and not just some time later.
    std::vector<std::string> journalAtCall;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> seen;
  zunfake::Fake* fake = nullptr;

  void Add(Call c) {
    // Journal() takes the fake's mutex, so it is read before this object's own lock; the two are
    // never held together. Outside the Plugin fixture fake is null and the copy stays empty.
    if (fake != nullptr) c.journalAtCall = fake->Journal();
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(c));
    changed.notify_all();
  }
  // n counts all callbacks since this object was made. Callers therefore take Count() before a
  // request and wait for one more; one that has already come ends the wait at once.
  bool WaitFor(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};
// The callbacks are plain functions and find the current collector here. Tests without the Plugin
// fixture set it themselves, before their first request.
Calls* g_calls = nullptr;

template <class Record>
void OnResult(Record*, unsigned int result) {
  g_calls->Add({result, std::this_thread::get_id(), {}, {}, {}});
}
void OnVersion(void*, const wchar_t* text, uint32_t status) {
  g_calls->Add({status, std::this_thread::get_id(), {}, text, {}});
}
void OnList(void*, ZunReaderList* list, uint32_t result) {
  // The texts are copied while the callback runs, so the checks on the test thread do not touch
  // the plug-in's list.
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

using zundll_test::ThreadCount;
using zundll_test::WaitForThreads;

// The plug-in over the fake, loaded afresh for each test.
class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.path().empty());
    // Counted before the library is loaded, so a thread it starts is above the baseline and Unload
    // can wait for it to end.
    baseline = ThreadCount();
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test. RTLD_LOCAL
    // keeps the library's symbols out of later lookups, as this program links the same frame code.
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
  // A test may unload early to make sure that its workers have ended; TearDown then calls this
  // again and finds a null handle. With false the library is closed while a worker still runs.
  void Unload(bool afterWorkers = true) {
    // The loader keeps the library while a worker thread lives.
    if (afterWorkers) WaitForThreads(baseline);
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }
  // The journal from the first open on, without the fake's own notes.
  static std::vector<std::string> Calls_(const std::vector<std::string>& journal) {
    // Drops the notes made by Fake::Note. The prefix "Quor_Transmit " ends in a space, so the
    // plain "Quor_Transmit" written by Enter stays.
    std::vector<std::string> out;
    for (const std::string& j : journal)
      if (j.rfind("open ", 0) != 0 && j.rfind("Quor_Transmit ", 0) != 0) out.push_back(j);
    return out;
  }
  // The issuer is stored high byte first: 0x000A gives 00 in byte 6 and 0A in byte 7. Bytes 8 to
  // 15 are the id under which the cache keeps a carrier, so a new idByte makes a carrier the cache
  // does not know.
  void SetAbility(uint16_t issuer, uint8_t idByte) {
    fake->ability.fill(0);
    fake->ability[6] = static_cast<uint8_t>(issuer >> 8);
    fake->ability[7] = static_cast<uint8_t>(issuer);
    for (int i = 8; i < 16; ++i) fake->ability[i] = idByte;
  }
  // Runs one listing to its callback and gives its readers. The result checked is that of the
  // whole listing, which can be 0 although no reader is in it.
  std::vector<std::vector<std::string>> List(uint32_t expected = 0) {
    const size_t before = calls.Count();
    EXPECT_EQ(getReaderList(nullptr, &OnList), 0u);
    EXPECT_TRUE(calls.WaitFor(before + 1));
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_EQ(calls.seen.back().result, expected);
    return calls.seen.back().readers;
  }
  // The return value of the export and the result of the callback are separate: the request must
  // be accepted with 0 even where the PIN then fails.
  uint32_t Verify(VerifyPinParam* p) {
    const size_t before = calls.Count();
    EXPECT_EQ(verifyPin(p, &OnResult<VerifyPinParam>), 0u);
    EXPECT_TRUE(calls.WaitFor(before + 1));
    std::lock_guard<std::mutex> lock(calls.mutex);
    return calls.seen.back().result;
  }

  testbed::TempFolderEnv home{"zundll", "XDG_CONFIG_HOME"};
  size_t baseline = 0;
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
  // Reads the dynamic symbols that the built library defines, so the test sees what the linker
  // really exported.
  FILE* p = popen("nm -D --defined-only " ZUNDLL_FILE, "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    const size_t space = s.rfind(' ');
    // The name is the last field of a line. The line end is stripped and a version suffix cut at
    // '@'; a name without one stays whole, because substr takes npos as "to the end".
    std::string name = s.substr(space + 1);
    name.erase(name.find_last_not_of("\n") + 1);
    if (name.find("ZUNDLL_1") != std::string::npos && name.rfind("ZUNDLL_1", 0) == 0) continue;
    names.insert(name.substr(0, name.find('@')));
  }
  pclose(p);
  names.erase("ZUNDLL_1");
  // The sets must be equal, so an export too many fails the test as well as a missing one.
  EXPECT_EQ(names,
            (std::set<std::string>{"Zun_GetVersionDll", "Zun_GetReaderListDll", "Zun_VerifyPinDll",
                                   "Zun_HashDll", "Zun_SignDll", "Zun_OnDeviceChangeDll",
                                   "Zun_OnCancelDeviceChangeDll", kChangePinName, kQuery1Name, kQuery2Name}));
}

// The deliverable itself loads, serves a request and unloads.
TEST(ZunDllExports, TheDeliverableLoadsServesAndUnloads) {
  testbed::TempFolderEnv registry{"zundll-reg", "SEAL_REGISTRY_DIR"};
  // The value must be there before the request, which reads it on a worker: the callback brings it
  // as text with status 0.
  ASSERT_TRUE(
      compat::RegistrySetString(compat::RegistryHive::kLocalMachine, kVersionKey, "DisplayVersion", "3.1"));
  const size_t baseline = ThreadCount();
  void* h = dlopen(ZUNDLL_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto getVersion = reinterpret_cast<uint32_t (*)(void*, ZunVersionFn)>(dlsym(h, "Zun_GetVersionDll"));
  ASSERT_NE(getVersion, nullptr);
  Calls calls;
  g_calls = &calls;
  ASSERT_EQ(getVersion(nullptr, &OnVersion), 0u);
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(calls.seen[0].text, L"3.1");
  EXPECT_EQ(calls.seen[0].result, 0u);
  WaitForThreads(baseline);
  EXPECT_EQ(dlclose(h), 0);
  // The collector is a local of this test, so the pointer is cleared before it goes.
  g_calls = nullptr;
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
  // Six requests give four callbacks: version, list, PIN and PIN change. The second count comes
  // after Unload has waited for the workers, so a late callback from a query would make it five.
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
      // Assigning the whole map also removes the failure of the row before.
      fake->codes = {{c.failing, c.code}};
    }
    EXPECT_EQ(Verify(&pin), c.expected) << c.failing;
    EXPECT_EQ(Calls_(calls.seen.back().journalAtCall), c.journal) << c.failing;
  }
  // The journal is that of the last row, as it is cleared for each one. The note with the reader's
  // name is made before the open itself is journaled.
  EXPECT_EQ(fake->Journal().front(), "open Reader A");
}

TEST(ZunDllRewrite, RemovalForHashAndSignCancelForPinChangeAndSign) {
  struct Case {
    uint32_t code;
    // The codes in the first four rows become kCardRemoved for hash and sign but pass unchanged
    // for a PIN request. A cancelled dialog becomes kUserCancelled for PIN and sign, and hash
    // keeps it. Other codes, 0 among them, are not touched, and kNone changes nothing.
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
  // Asking must not create the lock file, or the question itself would leave traces for readers
  // never used.
  EXPECT_TRUE(NamedLockFileMissing(reader));
  // Two pipes set the order. The child reports on ready once it has the lock, and the parent
  // writes to done after its checks. Neither side depends on a delay.
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    compat::NamedLock lock;
    const bool ok =
        compat::AcquireNamedLock("Busy Reader 00 00", std::nullopt, &lock) == compat::LockResult::kAcquired;
    // The child sends '0' if it did not get the lock, so the parent stops there and does not test
    // a lock nobody holds.
    char c = ok ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // Ends the child at once, without running the test framework's exit work a second time. The
    // lock object's destructor does not run, so the lock is held until the process is gone.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(IsReaderBusy(reader), kReaderBusy);
  EXPECT_EQ(IsReaderBusy(reader), kReaderBusy);  // a snapshot: it takes nothing
  (void)!write(done[1], "x", 1);
  int status = 0;
  // The child must have ended before the lock is asked for again. The file is still there
  // afterwards, which shows that a lock file alone does not make a reader busy.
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
  // Waits until the worker is really inside Quor_Lock; otherwise dlclose could run before the
  // worker has got that far and the test would prove little.
  ASSERT_TRUE(fake->WaitHeld("Quor_Lock"));
  zunfake::Fake* f = fake;
  Unload(false);
  // No callback may have come yet, because the worker is still held. After the release it goes
  // through all its steps in the library that was closed meanwhile.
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
  // Taken with the library already loaded, unlike the member of the same name, so only threads
  // made by the requests count.
  const size_t baseline = ThreadCount();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(getVersion(nullptr, &OnVersion), 0u);
    // After every hundredth request, at i = 99, 199 and so on, the test waits for all callbacks so
    // far. This limits how many workers can be alive at once.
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
  // One thread above the baseline is allowed, since the last worker may still be ending.
  EXPECT_LE(ThreadCount(), baseline + 1);
}

TEST_F(Plugin, AWorkerThatCannotStartIsReportedWhereItCanBe) {
  fake->refuseThread = true;
  VerifyPinParam pin;
  ChangePinParam change;
  QueryState1DataParam q1{};
  // Exports with a return value give kThread. The others have no way to tell the caller, so the
  // test checks only that their callback stays away.
  EXPECT_EQ(getVersion(nullptr, &OnVersion), kThread);
  EXPECT_EQ(getReaderList(nullptr, &OnList), kThread);
  EXPECT_EQ(verifyPin(&pin, &OnResult<VerifyPinParam>), kThread);
  changePin(&change, &OnResult<ChangePinParam>);
  query1(&q1, &OnResult<QueryState1DataParam>);
  Unload();
  EXPECT_EQ(calls.Count(), 0u);  // and ASan sees no context leak
}

// ---- carrier information ----

class Carrier : public Plugin {
 protected:
  void SetUp() override {
    Plugin::SetUp();
    const std::string folder = home.path() + "/ZunClient/";
    std::filesystem::create_directories(folder);
    // Written before the first request of a test. There is no image line for the company, and
    // IssuerTable expects Zun.png for issuer 0x000C.
    std::ofstream(folder + "zundll.ini") << "[Carrier]\nBankName=Test Bank\nUniversityName=Test University\n"
                                            "CompanyName=Test Company\nBankImage=bank.png\n"
                                            "UniversityImage=uni.png\nUpdateHost=update.test\n";
  }
  // The section as this process maps it.
  uint8_t* Segment() {
    if (segment == nullptr) {
      // Opened without O_CREAT, so this gives null until the plug-in has made the section; a test
      // lists once before it looks inside. The mapping stays valid after its descriptor is closed.
      const int fd = shm_open(CacheSegmentName().c_str(), O_RDWR, 0);
      if (fd < 0) return nullptr;
      void* map = mmap(nullptr, kCacheSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      segment = map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
    }
    return segment;
  }
  void TearDown() override {
    Plugin::TearDown();
    // The test's own mapping outlives the library, so it is released here, after the plug-in has
    // been unloaded.
    if (segment != nullptr) munmap(segment, kCacheSize);
  }
  size_t Count(const std::string& fn) {
    size_t n = 0;
    // Compares whole entries, so a call with arguments must be named with them, as in
    // "Quor_GetState 4".
    for (const std::string& j : fake->Journal()) n += j == fn;
    return n;
  }
  // Sets up a bank carrier, issuer 0x000A. A test that needs a number not yet in the cache passes
  // another id; with the same id a changed number goes unseen.
  void Bank(const std::string& number, uint32_t state, uint8_t id = 0x11) {
    SetAbility(0x000A, id);
    fake->cardNumber = number;
    fake->state = state;
  }
  uint8_t* segment = nullptr;
};

std::string Url(const std::string& image) {
  return "http://update.test/update/ZunUI/ZunSelect/images/" + image;
}

TEST_F(Carrier, IssuerTable) {
  std::vector<uint8_t> file(64, '7');
  // Only the last four of the 64 characters count: places 60 to 63 read 4777, and a tail cut one
  // place off would give 7774 or 777.
  file[60] = '4';
  struct Case {
    uint16_t issuer;
    std::vector<std::string> texts;
    size_t numberQueries;
  } cases[] = {
      {0x000A, {"Reader A", "0123", Url("bank.png"), "银联借记卡", "Test Bank"}, 1},
      {0x000B, {"Reader A", "4777", Url("uni.png"), "Zun通用载体", "Test University"}, 0},
      {0x000C, {"Reader A", "", Url("Zun.png"), "Zun通用载体", "Test Company"}, 0},
      {0x0099, {"Reader A", "", Url("Zun.png"), "Zun通用载体", "Zun发行中心"}, 0},
  };
  fake->numberFile = file;
  for (const Case& c : cases) {
    // The id is the low byte of the issuer, so no row finds another's cache entry. Bank sets
    // issuer 0x000A, which is why SetAbility follows with the row's own.
    Bank("6222021234567890123", 1, static_cast<uint8_t>(c.issuer));
    SetAbility(c.issuer, static_cast<uint8_t>(c.issuer));
    fake->journal.clear();
    EXPECT_EQ(List(), (std::vector<std::vector<std::string>>{c.texts})) << c.issuer;
    EXPECT_EQ(Count("Quor_GetCardNumber"), c.numberQueries) << c.issuer;
    // Unlocked and closed before the callback.
    EXPECT_EQ(Calls_(calls.seen.back().journalAtCall).back(), "Quor_CloseDevice");
  }
}

TEST_F(Carrier, TailTable) {
  struct Case {
    std::string number;
    // The tail is the last four characters. A number of exactly four is shown whole, and a shorter
    // one gives an empty text, not a part of it.
    std::string tail;
  } cases[] = {{"6222021234567890123", "0123"}, {"1234", "1234"}, {"123", ""}, {"", ""}};
  uint8_t id = 0x20;
  for (const Case& c : cases) {
    // A new id for every row, from 0x20 up, so that each number is read from the card and not from
    // the cache.
    Bank(c.number, 2, id++);
    const auto readers = List();
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0][1], c.tail) << c.number;
    EXPECT_EQ(readers[0][3], "银联贷记卡");
  }
}

TEST_F(Carrier, UnreadableNumberFileGivesNoNumber) {
  SetAbility(0x000B, 0x66);
  fake->numberFile.assign(64, '5');
  // 12290 is file 0x3002, read from offset 0 for 64 bytes. The code applies to this read alone.
  // Once it is cleared the number appears, so the failure was not remembered.
  fake->codes["Quor_ReadFile 12290 0 64"] = 0xE0186A82;
  auto readers = List();
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers[0][1], "");
  fake->codes.clear();
  EXPECT_EQ(List()[0][1], "5555");
}

TEST(ZunDllConfig, ValuesAreCutOnACharacterBoundary) {
  const std::string wide2 = "\xD6\xD0";  // one two-byte GBK character
  struct Case {
    std::string text;
    size_t max;
    std::string cut;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"a" + wide2 + wide2, 4, "a" + wide2},
      {"a" + wide2 + wide2, 5, "a" + wide2 + wide2},
      {wide2, 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutGbk(c.text, c.max), c.cut) << c.text << " " << c.max;
}

// A bank carrier is queried once; the cache entry is OpenSSL's 3DES of
// id, state, number, terminator and 80 padding under the section's key.
TEST_F(Carrier, SecondReadComesFromTheCacheEntry) {
  Bank("6222021234567890123", 3);
  List();
  // If the second listing asked the card again, it would show 9999. The old tail and the unchanged
  // counts prove that number and state both came from the cache.
  fake->cardNumber = "9999";
  EXPECT_EQ(List()[0][1], "0123");
  EXPECT_EQ(Count("Quor_GetCardNumber"), 1u);
  EXPECT_EQ(Count("Quor_GetState 4"), 1u);

  uint8_t* seg = Segment();
  ASSERT_NE(seg, nullptr);
  // The entry in the clear: 8 bytes of id, 4 of state in the machine's byte order, 19 digits and
  // the terminator make 32. The 0x80 makes 33, and zeros fill up to 40, the next multiple of the
  // 8-byte block.
  std::vector<uint8_t> plain(8, 0x11);
  const int32_t state = 3;
  plain.insert(plain.end(), reinterpret_cast<const uint8_t*>(&state),
               reinterpret_cast<const uint8_t*>(&state) + 4);
  const std::string number = "6222021234567890123";
  plain.insert(plain.end(), number.begin(), number.end());
  plain.push_back(0);
  plain.push_back(0x80);
  while (plain.size() % 8 != 0) plain.push_back(0);
  uint8_t key[24];
  // The section starts with a 16-byte key. Triple DES needs 24 bytes, so the first 8 are used
  // again as the third part.
  std::memcpy(key, seg, 16);
  std::memcpy(key + 16, seg, 8);
  std::vector<uint8_t> expected(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
  // The data is already padded. With OpenSSL's own padding left on, the cipher context would
  // expect to add a further block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  uint32_t length = 0;
  // An entry is 64 bytes of data and then a 4-byte length. The first one starts after the key at
  // 16, so its length is at 80, here 40. The unused data bytes and everything from the second
  // entry on must be zero.
  std::memcpy(&length, seg + 16 + 64, 4);
  EXPECT_EQ(length, plain.size());
  EXPECT_EQ(std::vector<uint8_t>(seg + 16, seg + 16 + length), expected);
  EXPECT_TRUE(std::all_of(seg + 16 + length, seg + 16 + 64, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(seg + 16 + 68, seg + kCacheSize, [](uint8_t b) { return b == 0; }));
}

TEST_F(Carrier, StatusWordFailureIsCachedEmptyOtherFailuresAreNot) {
  Bank("6222021234567890123", 2);
  // The low half is a status word, 6A82, so the card itself answered. That answer is kept: the
  // number stays empty and the card is not asked again even when it would now succeed.
  fake->codes["Quor_GetCardNumber"] = 0xE0186A82;
  auto readers = List();
  EXPECT_EQ(readers[0][1], "");
  EXPECT_EQ(readers[0][3], "银联贷记卡");
  fake->codes.clear();
  EXPECT_EQ(List()[0][1], "");
  EXPECT_EQ(Count("Quor_GetCardNumber"), 1u);

  // A transport failure is not cached: generic kind, queried again.
  Bank("6222021234567890123", 2, 0x33);
  fake->codes["Quor_GetCardNumber"] = 0x80100069;
  readers = List();
  EXPECT_EQ(readers[0][1], "");
  EXPECT_EQ(readers[0][3], "Zun通用载体");
  fake->codes.clear();
  EXPECT_EQ(List()[0][1], "0123");
  // One query from the first carrier and two from the second, whose failed read was not stored.
  EXPECT_EQ(Count("Quor_GetCardNumber"), 3u);
}

// Entries another process could have written: a bad length, or a full
// section. ASan checks that nothing is read outside an entry.
TEST_F(Carrier, BadEntriesDoNotMatchAndAFullSectionStoresNothing) {
  Bank("1111222233334444", 1, 0x40);
  List();  // makes the key and one entry
  uint8_t* seg = Segment();
  ASSERT_NE(seg, nullptr);
  // Lengths no valid entry has: far too large, more than the 64 data bytes, zero, and 12, which is
  // no multiple of the 8-byte block. None may match, so the tail must be 8888 and not the stored
  // 4444.
  for (uint32_t length : {0xFFFFFFFFu, 72u, 0u, 12u}) {
    uint32_t bad = length;
    std::memcpy(seg + 16 + 64, &bad, 4);
    fake->cardNumber = "5555666677778888";
    EXPECT_EQ(List()[0][1], "8888") << length;
  }
  // A last entry with a huge length at the end of the section.
  std::memset(seg + 16, 0xA5, kCacheEntries * kCacheEntrySize);
  // A multiple of 8, so a test for whole blocks alone would let it through; the length must also
  // be compared with the entry's room.
  const uint32_t huge = 0xFFFFFFF8u;
  std::memcpy(seg + kCacheSize - 4, &huge, 4);
  const std::vector<uint8_t> before(seg, seg + kCacheSize);
  const size_t queries = Count("Quor_GetCardNumber");
  EXPECT_EQ(List()[0][1], "8888");
  EXPECT_EQ(List()[0][1], "8888");
  // Both listings had to ask the card, since nothing could be stored after the first. The
  // comparison with the earlier copy shows that no entry was overwritten to make room.
  EXPECT_EQ(Count("Quor_GetCardNumber"), queries + 2);
  EXPECT_EQ(std::vector<uint8_t>(seg, seg + kCacheSize), before);
}

TEST_F(Carrier, AbilityReadIsRetriedAfterResetsAtMostFiftyTimes) {
  Bank("6222021234567890123", 1);
  // Two refusals mean two resets and a third read that succeeds.
  fake->abilityDenials = 2;
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(Count("Quor_Reset"), 2u);
  fake->journal.clear();
  fake->abilityDenials = 1000;
  EXPECT_EQ(List().size(), 0u);
  EXPECT_EQ(Count("Quor_GetAbilityInfo"), 50u);
  // A reset comes between two reads and not after the last, so 50 reads need 49. The reader is
  // then left out, but the listing still ends with 0 and the device is closed.
  EXPECT_EQ(Count("Quor_Reset"), 49u);
  EXPECT_EQ(Calls_(calls.seen.back().journalAtCall).back(), "Quor_CloseDevice");
}

TEST_F(Carrier, ListResultIsTheEnumerationsAndUnreadableReadersAreLeftOut) {
  fake->devices = {"Reader A", "Reader B"};
  Bank("6222021234567890123", 1);
  // Both readers fail to lock, which leaves the list empty but its result at 0. Only the
  // enumeration's own code reaches the callback as the result.
  fake->codes["Quor_Lock"] = 0x80100069;
  EXPECT_EQ(List().size(), 0u);
  fake->codes = {{"Quor_GetDeviceList", 0xE0170019}};
  EXPECT_EQ(List(0xE0170019).size(), 0u);
  // The two opens are those of the first listing. After a failed enumeration no reader is opened.
  EXPECT_EQ(Count("Quor_OpenDevice"), 2u);
}

// Two processes share the section; the last one to unload removes it.
TEST(ZunDllCache, SecondProcessFindsTheFirstsEntry) {
  testbed::TempFolderEnv home{"zundll-shared", "XDG_CONFIG_HOME"};
  const std::string name = CacheSegmentName();
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  // Both processes give the same issuer and id, so they look for the same cache entry. The library
  // is loaded after the fork, once in each process.
  auto load = [](zunfake::Fake** fake) {
    void* h = dlopen(ZUNDLL_FAKE, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return h;
    *fake = reinterpret_cast<zunfake::Fake* (*)()>(dlsym(h, "ZunFake_Control"))();
    (*fake)->ability.fill(0x5A);
    (*fake)->ability[6] = 0x00;
    (*fake)->ability[7] = 0x0A;
    (*fake)->cardNumber = "6222021234567890123";
    return h;
  };
  // Gives the tail of the first reader, or a word that matches no tail when the request fails or
  // lists nothing.
  auto list = [](void* h) {
    Calls calls;
    g_calls = &calls;
    auto fn = reinterpret_cast<uint32_t (*)(void*, ZunReaderListFn)>(dlsym(h, "Zun_GetReaderListDll"));
    if (fn(nullptr, &OnList) != 0 || !calls.WaitFor(1)) return std::string("none");
    g_calls = nullptr;
    return calls.seen[0].readers.empty() ? std::string("empty") : calls.seen[0].readers[0][1];
  };
  const pid_t child = fork();
  if (child == 0) {
    zunfake::Fake* fake = nullptr;
    void* h = load(&fake);
    char ok = h != nullptr && list(h) == "0123" ? '1' : '0';
    (void)!write(toParent[1], &ok, 1);
    (void)!read(toChild[0], &ok, 1);
    // _exit does not run the library's unload code, so the child must close the library itself to
    // give up its share of the section.
    dlclose(h);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  const size_t baseline = ThreadCount();
  zunfake::Fake* fake = nullptr;
  void* h = load(&fake);
  ASSERT_NE(h, nullptr);
  // A number the parent's own card would give. The tail 0123 can therefore come only from the
  // entry the child stored, and the journal confirms that the card was not asked.
  fake->cardNumber = "0000";
  EXPECT_EQ(list(h), "0123");
  for (const std::string& j : fake->Journal()) EXPECT_NE(j, "Quor_GetCardNumber");
  (void)!write(toChild[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);  // still present: this process holds it
  if (fd >= 0) close(fd);
  // The loader keeps the library while a worker thread lives.
  WaitForThreads(baseline);
  dlclose(h);
  // With both processes out, the name must be gone. errno is read straight after this call, before
  // another one can change it.
  EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0);
  EXPECT_EQ(errno, ENOENT);
  for (int p : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(p);
}

// ---- version and PIN ----

TEST_F(Plugin, VersionTable) {
  testbed::TempFolderEnv registry{"zundll-reg", "SEAL_REGISTRY_DIR"};
  struct Case {
    std::optional<std::string> value;
    std::wstring text;
    uint32_t status;
  } cases[] = {
      {std::nullopt, L"", 2},
      {"2.0.1.5", L"2.0.1.5", 0},
      {std::string(300, '9'), std::wstring(259, L'9'), 0},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ASSERT_TRUE(compat::RegistrySetString(compat::RegistryHive::kLocalMachine, kVersionKey,
                                            "DisplayVersion", *c.value));
    }
    const size_t before = calls.Count();
    ASSERT_EQ(getVersion(nullptr, &OnVersion), 0u);
    ASSERT_TRUE(calls.WaitFor(before + 1));
    EXPECT_EQ(calls.seen.back().text, c.text);
    EXPECT_EQ(calls.seen.back().result, c.status);
  }
}

TEST_F(Plugin, PinTable) {
  struct Case {
    int32_t dialog;
    std::wstring pin;
    const char* failing;
    uint32_t code;
    uint32_t expected;
    bool cardCalled;
  } cases[] = {
      {0, L"1234567890123", nullptr, 0, kPinLength, false},
      {0, L"123456789012", nullptr, 0, 0, true},
      {0, L"111111", "Quor_VerifyPIN", kWrongPin, 0xE01863C2, true},
      {0, L"111111", "Quor_VerifyPIN", kPinBlocked, kPinBlocked, true},
      {1, L"", "GUI_Zun_VerifyPin 1", kDialogCancelled, kUserCancelled, true},
      {1, L"", "GUI_Zun_VerifyPin 1", kWrongPin, kWrongPin, true},
      {1, L"", nullptr, 0, 0, true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(fake->mutex);
      fake->journal.clear();
      fake->codes.clear();
      if (c.failing != nullptr) fake->codes[c.failing] = c.code;
    }
    VerifyPinParam p;
    p.readerName = L"Reader A";
    p.pin = c.pin;
    p.useDialog = c.dialog;
    EXPECT_EQ(Verify(&p), c.expected) << c.dialog << " " << c.pin.size();
    const std::string call = c.dialog != 0 ? "GUI_Zun_VerifyPin 1" : "Quor_VerifyPIN";
    const auto journal = Calls_(fake->Journal());
    // The PIN must be tried exactly once. A second try with a wrong PIN would cost the user
    // another of the card's tries.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), call), c.cardCalled ? 1 : 0);
  }
}

TEST_F(Plugin, ChangePinSetsTheMarkerAfterTheDialog) {
  struct Case {
    uint32_t dialog;
    uint32_t selectSw;
    uint32_t expected;
    std::vector<std::string> transmits;
  } cases[] = {
      {0, 0x9000, 0, {"Quor_Transmit 00A40000021011 room 256", "Quor_Transmit 00D603E70101 room 256"}},
      {kDialogCancelled, 0x9000, kUserCancelled, {}},
      {0, 0x6A82, 0xE0186A82, {"Quor_Transmit 00A40000021011 room 256"}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(fake->mutex);
      fake->journal.clear();
      fake->codes = {{"GUI_Zun_VerifyPin 1", c.dialog}};
      fake->selectSw = c.selectSw;
    }
    ChangePinParam p;
    p.readerName = L"Reader A";
    const size_t before = calls.Count();
    changePin(&p, &OnResult<ChangePinParam>);
    ASSERT_TRUE(calls.WaitFor(before + 1));
    EXPECT_EQ(calls.seen.back().result, c.expected);
    std::vector<std::string> transmits;
    for (const std::string& j : calls.seen.back().journalAtCall)
      if (j.rfind("Quor_Transmit ", 0) == 0) transmits.push_back(j);
    EXPECT_EQ(transmits, c.transmits);
    // The device is closed before the callback in all three cases, including the two that stop
    // early.
    EXPECT_EQ(Calls_(calls.seen.back().journalAtCall).back(), "Quor_CloseDevice");
  }
}

}  // namespace
