// Tests run against the real libTriLog.so; this program's CTriString is its
// own copy, as in every library that logs.
#include "trilog/trilog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/temp_folder.h"
#include "trilog/trilog_capture.h"

namespace fs = std::filesystem;

namespace {

// "操作执行成功。" in GBK and in UTF-8.
const std::string kDoneGbk = "\xB2\xD9\xD7\xF7\xD6\xB4\xD0\xD0\xB3\xC9\xB9\xA6\xA1\xA3";
const std::string kDoneUtf8 = "操作执行成功。";

// Holds its own copies of the record's fields, so the checks can run after the callback has
// returned.
struct Captured {
  int kind;
  uint32_t threadId;
  std::string text, sourceFile, function;
  int line;
  uint32_t code;
};

// The time stamp and thread id are left out because they differ from run to run; only what a test
// can predict is kept.
struct Record {
  std::string kind;
  std::string rest;
};

// Binary mode keeps each byte as written, stray carriage returns included. A missing file reads as
// an empty string, so ReadRecords returns no records for it.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line of the file must be one well-formed record:
// "YYYY-MM-DD HH:MM:SS.mmm [tid] KIND[ rest]".
std::vector<Record> ReadRecords(const fs::path& path) {
  static const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\])");
  std::vector<Record> out;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) {
    // The first "] " ends the stamp, so brackets later in the text do no harm. From "... [77] LINE
    // a b" the body is "LINE a b", the kind "LINE" and the rest "a b".
    size_t stampEnd = line.find("] ");
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void. A
    // bad line fails the test but the reading goes on.
    EXPECT_TRUE(stampEnd != std::string::npos && std::regex_match(line.substr(0, stampEnd + 1), kStamp))
        << line.substr(0, 80);
    // The failure is already reported; going on with npos would make stampEnd + 2 wrap round to 1
    // and cut a meaningless body.
    if (stampEnd == std::string::npos) continue;
    std::string body = line.substr(stampEnd + 2);
    size_t space = body.find(' ');
    Record r{body.substr(0, space), space == std::string::npos ? "" : body.substr(space + 1)};
    EXPECT_TRUE(r.kind == "HEAD" || r.kind == "LINE" || r.kind == "ERROR" || r.kind == "FLUSH") << r.kind;
    out.push_back(r);
  }
  return out;
}

// Turns records back into plain strings so that a test can compare kinds, texts and order in one
// check. A record with no rest becomes its kind alone, as in "HEAD".
std::vector<std::string> Describe(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.rest.empty() ? r.kind : r.kind + " " + r.rest);
  return out;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  std::strftime(name, sizeof name, "trilog-%Y%m%d.log", &local);
  return name;
}

// Destroyed after the library's exit handler has run (it was registered
// earlier) and after the thread's text converters are gone, like a host's
// static object that still logs on its way out.
struct LateLogger {
  // Set only in the forked child of the exit test, so the test program's own exit logs nothing
  // here.
  bool armed = false;
  CTriString text{"late \xD3\xA1\xD5\xC2"};  // "印章" in GBK
  ~LateLogger() {
    if (armed) TriLogAddLine(text);
  }
} gLateLogger;

// Points the library at a trace file in a temporary folder and also captures its records in
// memory, so a test can compare what was reported with what was written.
class TriLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    setenv("TRILOG_FILE", file_.c_str(), 1);
    TriLogSetCapture(&TriLogTest::OnRecord, this);
  }

  void TearDown() override {
    // The capture holds a raw pointer to this fixture, so it has to be removed before the fixture
    // is destroyed.
    TriLogSetCapture(nullptr, nullptr);
    unsetenv("TRILOG_FILE");
  }

  static void OnRecord(const TriLogRecord* r, void* user) {
    auto* self = static_cast<TriLogTest*>(user);
    // Records arrive on the thread that logs, and the threaded test has eight of them pushing into
    // the same vector.
    std::lock_guard lock(self->mu_);
    self->captured_.push_back({r->kind, r->threadId, r->text, r->sourceFile, r->function, r->line, r->code});
  }

  // The client folder's home, which also holds the trace file.
  testbed::TempFolderEnv home_{"trilog-test", "XDG_CONFIG_HOME"};
  // Members are initialised in order of declaration, so home_ must stay above dir_, and dir_ above
  // file_.
  const fs::path dir_ = home_.path();
  const fs::path file_ = dir_ / "trace.log";
  std::mutex mu_;
  std::vector<Captured> captured_;
};

TEST_F(TriLogTest, EveryKindIsCapturedAndWritten) {
  TriLogAddHead();
  TriLogAddLine(CTriString(kDoneGbk + " 12ms"));
  // The code does not fit a positive int, so it is passed as a negative one; the capture must give
  // back the same 32 bits as unsigned, and the file must show them as 0xE0170005.
  TriLogError(CTriString("src/seal_verify.cpp"), 42, CTriString("VOK_SealVerify"),
              static_cast<int>(0xE0170005));
  TriLogFlush();

  const uint32_t tid = static_cast<uint32_t>(gettid());
  ASSERT_EQ(captured_.size(), 4u);
  EXPECT_EQ(captured_[0].kind, kTriLogHead);
  EXPECT_EQ(captured_[1].kind, kTriLogLine);
  // The caller passes GBK, while the capture and the file both carry UTF-8.
  EXPECT_EQ(captured_[1].text, kDoneUtf8 + " 12ms");
  EXPECT_EQ(captured_[2].kind, kTriLogError);
  EXPECT_EQ(captured_[2].sourceFile, "src/seal_verify.cpp");
  EXPECT_EQ(captured_[2].line, 42);
  EXPECT_EQ(captured_[2].function, "VOK_SealVerify");
  EXPECT_EQ(captured_[2].code, 0xE0170005u);
  EXPECT_EQ(captured_[2].text, "");
  EXPECT_EQ(captured_[3].kind, kTriLogFlush);
  for (const auto& c : captured_) EXPECT_EQ(c.threadId, tid);

  EXPECT_EQ(Describe(ReadRecords(file_)),
            (std::vector<std::string>{"HEAD", "LINE " + kDoneUtf8 + " 12ms",
                                      "ERROR 0xE0170005 VOK_SealVerify (src/seal_verify.cpp:42)", "FLUSH"}));
  EXPECT_NE(ReadAll(file_).find("[" + std::to_string(tid) + "]"), std::string::npos);
}

// The library reads the caller's object through the same header, with the
// narrow member first and the wide one second.
TEST(TriLogLayout, CallersStringIsNarrowThenWide) {
  CTriString s(kDoneGbk);
  // The narrow string must sit at offset 0. A virtual function in CTriString would usually put a
  // hidden pointer there and break this, and the size check below rules out extra members.
  auto base = reinterpret_cast<const char*>(&s);
  EXPECT_EQ(reinterpret_cast<const char*>(&s.GetStringA()), base);
  EXPECT_EQ(reinterpret_cast<const char*>(&s.GetStringW()), base + sizeof(std::string));
  EXPECT_EQ(sizeof(CTriString), sizeof(std::string) + sizeof(std::wstring));
}

TEST_F(TriLogTest, LinesAreEscapedSoOneRecordStaysOneLine) {
  TriLogAddHead();
  TriLogAddLine(CTriString("a\nb\\c\r\x01\td"));
  TriLogFlush();
  ASSERT_EQ(captured_.size(), 3u);
  // The capture gets the text untouched; only the file is escaped. There the newline, carriage
  // return and byte 1 become \n, \r and \x01, the backslash is doubled so it can't be taken for an
  // escape, and the tab stays as it is.
  EXPECT_EQ(captured_[1].text, "a\nb\\c\r\x01\td");
  EXPECT_EQ(Describe(ReadRecords(file_)),
            (std::vector<std::string>{"HEAD", "LINE a\\nb\\\\c\\r\\x01\td", "FLUSH"}));
}

// A block is held in memory until a flush or the next head. The second head therefore writes out
// HEAD, a and b but stays pending itself, and the third does the same for c.
TEST_F(TriLogTest, HeadInTheMiddleWritesOutPendingLines) {
  TriLogAddHead();
  TriLogAddLine(CTriString("a"));
  TriLogAddLine(CTriString("b"));
  EXPECT_FALSE(fs::exists(file_)) << "a block is collected until it ends";
  TriLogAddHead();  // another library starts its own operation
  EXPECT_EQ(Describe(ReadRecords(file_)), (std::vector<std::string>{"HEAD", "LINE a", "LINE b"}));
  TriLogAddLine(CTriString("c"));  // never flushed by its caller
  TriLogAddHead();
  TriLogAddLine(CTriString("d"));
  TriLogFlush();
  EXPECT_EQ(Describe(ReadRecords(file_)), (std::vector<std::string>{"HEAD", "LINE a", "LINE b", "HEAD",
                                                                    "LINE c", "HEAD", "LINE d", "FLUSH"}));
  TriLogFlush();  // a second flush only adds its own record
  // Eight records were in the file before, and the extra flush adds one.
  EXPECT_EQ(ReadRecords(file_).size(), 9u);
}

TEST_F(TriLogTest, PendingLinesAreWrittenAtProcessExit) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child is judged only by the file it leaves behind, as its memory is not shared with the
    // parent.
    TriLogSetCapture(nullptr, nullptr);
    TriLogAddHead();
    TriLogAddLine(CTriString("before exit"));
    gLateLogger.armed = true;
    // std::exit runs exit handlers and static destructors, which this test is about; _exit would
    // skip both.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // There is no FLUSH record, since nobody called TriLogFlush. The last line comes from
  // gLateLogger's destructor, with its GBK text turned into UTF-8.
  EXPECT_EQ(Describe(ReadRecords(file_)),
            (std::vector<std::string>{"HEAD", "LINE before exit", "LINE late \xE5\x8D\xB0\xE7\xAB\xA0"}));
}

TEST_F(TriLogTest, LongBlockWithoutFlushIsWrittenOutWhenLarge) {
  TriLogAddHead();
  // One such line is 614,400 bytes and must stay pending; two make 1,228,800 and must be written
  // without a flush. The size at which the library writes has to lie between these.
  const std::string big(600 * 1024, 'x');
  TriLogAddLine(CTriString(big));
  EXPECT_FALSE(fs::exists(file_));
  TriLogAddLine(CTriString(big));
  EXPECT_EQ(ReadRecords(file_).size(), 3u);
}

TEST_F(TriLogTest, DefaultFileIsPrivateUnderTheClientFolder) {
  unsetenv("TRILOG_FILE");
  mode_t oldMask = umask(0);  // the modes must come from the library, not the mask
  // The name is taken before and after the writing, because the day may change in between.
  std::string before = Today();
  TriLogAddHead();
  TriLogAddLine(CTriString(kDoneGbk));
  TriLogFlush();
  std::string after = Today();
  // Put back before the first ASSERT, which would leave the test early and let the open mask leak
  // into later tests.
  umask(oldMask);

  fs::path logDir = dir_ / "ZunClient" / "log";
  fs::path file = logDir / before;
  if (!fs::exists(file)) file = logDir / after;  // written across midnight
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(stat(logDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Describe(ReadRecords(file)), (std::vector<std::string>{"HEAD", "LINE " + kDoneUtf8, "FLUSH"}));

  TriLogAddHead();  // a later block is appended
  TriLogFlush();
  // Three records from the first block and two from this one; a file opened for overwriting would
  // hold only two.
  EXPECT_EQ(ReadRecords(file).size(), 5u);
}

TEST_F(TriLogTest, TrilogFileRedirectsAwayFromTheClientFolder) {
  fs::path other = dir_ / "elsewhere.log";
  // SetUp has already set another path, so this also shows that the library follows a change made
  // later in the process.
  setenv("TRILOG_FILE", other.c_str(), 1);
  TriLogAddHead();
  TriLogFlush();
  EXPECT_EQ(Describe(ReadRecords(other)), (std::vector<std::string>{"HEAD", "FLUSH"}));
  EXPECT_FALSE(fs::exists(dir_ / "ZunClient" / "log"));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(TriLogTest, NowhereToWriteIsHarmless) {
  // A regular file used as a folder name: no file or folder can be created below it, whatever
  // rights the user running the test has.
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    const char* name;
    std::string trilogFile;  // empty: unset
    std::string configHome;
  };
  const std::vector<Case> cases = {
      {"file below a regular file", (dir_ / "plain" / "x.log").string(), dir_.string()},
      {"file is a folder", dir_.string(), dir_.string()},
      {"client folder cannot be made", "", (dir_ / "plain").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trilogFile.empty())
      unsetenv("TRILOG_FILE");
    else
      setenv("TRILOG_FILE", c.trilogFile.c_str(), 1);
    setenv("XDG_CONFIG_HOME", c.configHome.c_str(), 1);
    captured_.clear();
    TriLogAddHead();
    TriLogAddLine(CTriString("dropped"));
    TriLogError(CTriString("f.cpp"), 1, CTriString("F"), 1);
    TriLogFlush();
    // Capture does not depend on the file, so all four records arrive even though none can be
    // written.
    EXPECT_EQ(captured_.size(), 4u);
  }
  EXPECT_EQ(ReadAll(dir_ / "plain"), "x");

  setenv("TRILOG_FILE", file_.c_str(), 1);
  TriLogAddHead();
  TriLogFlush();
  // Logging recovers once the path is usable, and nothing from the failed blocks turns up late.
  EXPECT_EQ(Describe(ReadRecords(file_)), (std::vector<std::string>{"HEAD", "FLUSH"}));
}

void CallBackIntoTriLog(const TriLogRecord*, void* user) {
  ++*static_cast<int*>(user);
  // If this call were passed to the capture it would call this function again without end; if it
  // were only written, a LINE would show up in the file.
  TriLogAddLine(CTriString("from the callback"));
}

TEST_F(TriLogTest, CallFromInsideTheCaptureIsDropped) {
  int calls = 0;
  TriLogSetCapture(&CallBackIntoTriLog, &calls);
  TriLogAddHead();
  TriLogFlush();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Describe(ReadRecords(file_)), (std::vector<std::string>{"HEAD", "FLUSH"}));
}

TEST_F(TriLogTest, ThreadsLoggingAtOnceLoseAndTearNothing) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    threads.emplace_back([t] {
      TriLogAddHead();
      for (int i = 0; i < kLines; ++i) {
        CTriString line;
        line.Format("t%d n%d", t, i);
        TriLogAddLine(line);
      }
      TriLogError(CTriString("w.cpp"), t, CTriString("Worker"), t);
      TriLogFlush();
    });
  }
  for (auto& th : threads) th.join();

  // Each thread makes one head, 200 lines, one error and one flush: 8 * 203 = 1624 records. The
  // vector is read without the lock, which is fine once all threads are joined.
  EXPECT_EQ(captured_.size(), static_cast<size_t>(kThreads * (kLines + 3)));
  std::vector<int> next(kThreads, 0);
  int heads = 0, errors = 0, flushes = 0;
  for (const auto& r : ReadRecords(file_)) {
    if (r.kind == "LINE") {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(r.rest.c_str(), "t%d n%d", &t, &i), 2) << r.rest;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      // Blocks of different threads may interleave, but within one thread the numbers must run 0,
      // 1, 2 and so on. A lost, repeated or swapped line breaks the count here or in the totals
      // below.
      EXPECT_EQ(i, next[t]++) << "each thread's lines in order, once";
    }
    heads += r.kind == "HEAD";
    errors += r.kind == "ERROR";
    flushes += r.kind == "FLUSH";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  EXPECT_EQ(heads, kThreads);
  EXPECT_EQ(errors, kThreads);
  EXPECT_EQ(flushes, kThreads);
}

}  // namespace
