// The real libPellDll.so, copied into a fresh folder beside fake driver
// files, loaded by absolute path as an application would load it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "pell/pell_api.h"
#include "trilog/trilog_capture.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDecardFile[] = "libPellDll_Decard.so";
constexpr char kDekaFile[] = "libPellDll_Deka.so";

// mkdtemp replaces the X characters in place, so the pattern holds the real folder name
// afterwards. The failure is recorded with ADD_FAILURE because the ASSERT macros cannot be used in
// a function that returns a value.
fs::path MakeFolder() {
  std::string pattern = (fs::temp_directory_path() / "pelldll-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
  return pattern;
}

// Captures log records for as long as it lives. The capture holds a pointer to this object, so the
// object must stay where it was built, and the destructor has to unregister it.
struct Records {
  Records() { TriLogSetCapture(&Records::Take, this); }
  ~Records() { TriLogSetCapture(nullptr, nullptr); }
  std::vector<std::pair<int, std::string>> all;

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& [kind, text] : all) {
      if (kind == kTriLogLine) out.push_back(text);
    }
    return out;
  }
  static void Take(const TriLogRecord* record, void* user) {
    static_cast<Records*>(user)->all.emplace_back(record->kind, record->text);
  }
};

// One private copy of the dispatcher with its own state.
class Dispatcher {
 public:
  // `decard` and `deka` name fake driver files to place beside it; empty for none.
  Dispatcher(const std::string& decard, const std::string& deka) : folder_(MakeFolder()) {
    // The loader tells libraries apart by file, so a fresh copy gets its own globals and no test
    // sees a driver chosen by an earlier one.
    fs::copy_file(PELLDLL_FILE, folder_ / "libPellDll.so");
    if (!decard.empty()) fs::copy_file(decard, folder_ / kDecardFile);
    if (!deka.empty()) fs::copy_file(deka, folder_ / kDekaFile);
  }
  ~Dispatcher() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Loads the copy under `name` (absolute, or relative to the current folder).
  void Load(const std::string& name) {
    // RTLD_LOCAL keeps the exported names out of the global scope, where several copies and the
    // fakes would otherwise meet under the same names.
    handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
// Runs once per name in the driver function list; decltype gives each looked-up address the type
// of its table field.
#define RESOLVE(fn) api.fn = reinterpret_cast<decltype(api.fn)>(Need(#fn));
    PELL_DRIVER_FUNCTIONS(RESOLVE)
#undef RESOLVE
    finalize = reinterpret_cast<decltype(&::PL_Finalize)>(Need("PL_Finalize"));
  }
  void Load() { Load((folder_ / "libPellDll.so").string()); }

  // The fake driver's record, when the dispatcher has it loaded.
  const FakeCall* LastCall(const char* file) const {
    // RTLD_NOLOAD gives a handle only if the file is already loaded, so asking does not load the
    // driver and falsify the answer.
    void* driver = dlopen((folder_ / file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (driver == nullptr) return nullptr;
    auto fn = reinterpret_cast<decltype(&FakeDriverLastCall)>(dlsym(driver, "FakeDriverLastCall"));
    // Drops only the reference taken by this lookup. The returned record lives inside the driver
    // and stays valid while the dispatcher keeps the driver loaded.
    dlclose(driver);
    return fn != nullptr ? fn() : nullptr;
  }
  bool Loaded(const char* file) const { return LastCall(file) != nullptr; }

  const fs::path& folder() const { return folder_; }

  PellDriverTable api{};  // GetDevIsuueInfo stays null: the dispatcher has none
  decltype(&::PL_Finalize) finalize = nullptr;

 private:
  void* Need(const char* name) {
    void* fn = dlsym(handle_, name);
    if (std::string(name) != "GetDevIsuueInfo") {
      EXPECT_NE(fn, nullptr) << name;
    }
    return fn;
  }

  fs::path folder_;
  void* handle_ = nullptr;
};

uintptr_t Word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A fake without its own answer returns its mark combined with the function's table index:
// PsamCipher on the Decard fake gives 0xDC000000 | 13 = 0xDC00000D. These values must agree with
// the marks the fakes are built with and with the order of the function list.
constexpr uint32_t kDecardMark = 0xDC000000u;
constexpr uint32_t kDekaVerifyMark = 0xDF000000u;
constexpr uint32_t kPsamCipherIndex = 13;
constexpr uint32_t kCardCipherIndex = 34;

TEST(Dispatcher, ListsTheDecardReaderLogsTheChoiceAndForwardsPointersUnchanged) {
  Dispatcher d(FAKE_DECARD_FILE, FAKE_DEKA_IDLE_FILE);
  d.Load();
  Records records;

  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = -1;
  ASSERT_EQ(d.api.GetReaderList(list, &count), PELL_OK);
  EXPECT_EQ(count, 1);
  const uint8_t expectedId[8] = {0, 0, 0, 0, 0, 0, 0, 0x0C};
  EXPECT_EQ(std::memcmp(list, expectedId, 8), 0);
  ASSERT_FALSE(records.all.empty());
  EXPECT_EQ(records.all.front().first, kTriLogHead);
  EXPECT_EQ(records.Lines(), std::vector<std::string>{"当前插入为读卡器2,ID为:deka,pernum:1,authnum:0"});
  // Points at the driver's single record, which each call overwrites, so the later checks read it
  // again without another lookup.
  const FakeCall* last = d.LastCall(kDecardFile);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->name, "GetReaderList");
  // The selection lists into a buffer of its own. Finding the test's addresses here shows that the
  // caller's request was forwarded after it.
  EXPECT_EQ(last->args[0], Word(list));
  EXPECT_EQ(last->args[1], Word(&count));

  PsamCipherRequest request{};
  EXPECT_EQ(d.api.PsamCipher(list, &request), kDecardMark | kPsamCipherIndex);
  EXPECT_STREQ(last->name, "PsamCipher");
  EXPECT_EQ(last->args[0], Word(list));
  EXPECT_EQ(last->args[1], Word(&request));

  uint8_t content[16];
  uint16_t contentLen = 0;
  // Made-up addresses that are only recorded, not called. The nine arguments below all differ, so
  // a swapped or truncated one would show.
  auto mac = reinterpret_cast<MacFn>(0x1234);
  auto progress = reinterpret_cast<ProgressFn>(0x5678);
  d.api.CardFileReadEx(0xC0FFEE, 1, 0x0007, 0x0102, 0x0304, mac, content, &contentLen, progress);
  EXPECT_STREQ(last->name, "CardFileReadEx");
  ASSERT_EQ(last->argc, 9);
  const std::vector<uintptr_t> args(last->args, last->args + 9);
  EXPECT_EQ(args, (std::vector<uintptr_t>{0xC0FFEE, 1, 0x0007, 0x0102, 0x0304, 0x1234, Word(content),
                                          Word(&contentLen), 0x5678}));

  // LogSwitch selects again, then reaches the driver.
  EXPECT_EQ(d.api.LogSwitch(1), PELL_OK);
  EXPECT_STREQ(last->name, "LogSwitch");
  EXPECT_EQ(last->args[0], 1u);
  // One line came from the selection in GetReaderList and one from LogSwitch; the forwarded calls
  // in between log none.
  EXPECT_EQ(records.Lines().size(), 2u);
}

TEST(Dispatcher, FinalizeLeavesTheChosenDriverLoadedAndCallable) {
  Dispatcher d(FAKE_DECARD_FILE, FAKE_DEKA_IDLE_FILE);
  d.Load();
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(d.api.GetReaderList(list, &count), PELL_OK);

  EXPECT_EQ(d.finalize(0), PELL_OK);
  uint32_t handle = 0;
  EXPECT_EQ(d.api.ConnectDev(list, &handle), PELL_OK);
  // The fake hands out its mark shifted down, 0xDC000000 >> 16 = 0xDC00, which proves that the
  // call still reaches the Decard driver after PL_Finalize.
  EXPECT_EQ(handle, kDecardMark >> 16);
  EXPECT_TRUE(d.Loaded(kDecardFile));
  EXPECT_EQ(d.finalize(0), PELL_OK);
  EXPECT_EQ(d.api.GetReaderList(list, &count), PELL_OK);
}

TEST(Dispatcher, WithoutDriverFilesEveryCallFailsCleanly) {
  Dispatcher d("", "");
  d.Load();
  Records records;
  uint8_t id[8] = {};
  // The odd starting values here and in count reveal any write to an output on a failed call.
  uint32_t handle = 77;
  EXPECT_EQ(d.api.ConnectDev(id, &handle), PELL_E_NO_READER);  // before any selection

  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = -7;
  EXPECT_EQ(d.api.GetReaderList(list, &count), PELL_E_NO_READER);
  EXPECT_EQ(count, -7);
  EXPECT_EQ(d.api.LogSwitch(0), PELL_E_NO_READER);
  EXPECT_EQ(d.api.ConnectDev(id, &handle), PELL_E_NO_READER);
  EXPECT_EQ(handle, 77u);
  CardCipherRequest request{};
  EXPECT_EQ(d.api.CardCipher(1, &request), PELL_E_NO_READER);
  EXPECT_EQ(d.finalize(0), PELL_OK);

  const std::vector<std::string> lines = records.Lines();
  ASSERT_EQ(lines.size(), 4u);  // two selections, two files each
  // rfind with position 0 is a prefix test; the text after the colon is left open because it
  // depends on the loader.
  EXPECT_EQ(lines[0].rfind("libPellDll_Decard.so not loaded: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("libPellDll_Deka.so not loaded: ", 0), 0u) << lines[1];
}

TEST(Dispatcher, ADriverLackingAnExportIsNotUsed) {
  for (const char* decard : {FAKE_DECARD_LACKING_FILE, FAKE_DECARD_BORROWING_FILE}) {
    SCOPED_TRACE(decard);
    Dispatcher d(decard, FAKE_DEKA_VERIFY_FILE);
    d.Load();
    Records records;
    uint8_t list[PELL_READER_LIST_BYTES] = {};
    int32_t count = 0;
    ASSERT_EQ(d.api.GetReaderList(list, &count), PELL_OK);
    EXPECT_EQ(count, 1);
    // A refused driver must also be unloaded again, not just passed over.
    EXPECT_FALSE(d.Loaded(kDecardFile));
    CardCipherRequest request{};
    EXPECT_EQ(d.api.CardCipher(5, &request), kDekaVerifyMark | kCardCipherIndex);
    const std::vector<std::string> lines = records.Lines();
    // One line for the refused Decard file and one for the counted Deka driver, whose successful
    // load logs nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("does not export CardCipher"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "当前插入为读卡器2,ID为:deka_plreader,pernum:0,authnum:1");
  }
}

// The current folder belongs to the whole process, so it is put back on scope exit. Declared after
// the Dispatcher objects, it is restored before their folders are deleted.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(Dispatcher, DriversAreNeverTakenFromTheCurrentFolder) {
  Dispatcher d("", FAKE_DEKA_IDLE_FILE);
  // Never loaded itself; it only supplies a folder that holds a usable Decard file to serve as the
  // current folder.
  Dispatcher planted(FAKE_DECARD_FILE, "");
  InFolder cwd(planted.folder());
  d.Load();
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  EXPECT_EQ(d.api.GetReaderList(list, &count), PELL_E_NO_READER);
  EXPECT_FALSE(planted.Loaded(kDecardFile));
}

TEST(Dispatcher, OwnFolderIsTheOneItWasLoadedFrom) {
  Dispatcher d(FAKE_DECARD_FILE, FAKE_DEKA_IDLE_FILE);
  Dispatcher elsewhere("", "");
  {
    InFolder cwd(d.folder());
    // Loaded through a relative name, after which the current folder changes before the first
    // selection. A dispatcher that resolved that name late would search the folder of `elsewhere`,
    // which has no drivers.
    d.Load("./libPellDll.so");
  }
  InFolder cwd(elsewhere.folder());
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  EXPECT_EQ(d.api.GetReaderList(list, &count), PELL_OK);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(d.Loaded(kDecardFile));
}

TEST(Dispatcher, LoadingItInstallsTheCrashHandler) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGABRT, nullptr, &before), 0);
  // With a handler already in place, the check at the end would pass without proving anything.
  if (before.sa_handler != SIG_DFL) GTEST_SKIP() << "SIGABRT already handled in this process";
  Dispatcher d("", "");
  d.Load();
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGABRT, nullptr, &after), 0);
  EXPECT_NE(after.sa_handler, SIG_DFL);
}

}  // namespace
