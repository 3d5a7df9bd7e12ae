// The reader-count and release rules of the short flows, over the in-process
// reader table with a stand-in chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/export_guard.h"
#include "fake_reader_table.h"
#include "kwflows/card_ops.h"
#include "trilog/trilog_capture.h"

namespace {

// Checks which reader counts the short flows accept, how often they release the reader and what
// they log, without any real driver. The fixture copies the fake reader table and puts its own
// chip functions into it, while readers and PSAMs still come from the fakes. Those functions share
// the chip state through g_chip, which is valid only between SetUp and TearDown. Revocation
// requests end in a poster that records their bodies and reports success.
struct Chip {
  std::vector<uint8_t> file7 = std::vector<uint8_t>(4096, 0);
  // Holds the data of the last write only, since each write replaces it.
  std::vector<uint8_t> written;
  int disconnects = 0;
  uint32_t disconnectResult = 0;
  bool outOfMemory = false;  // reads and writes of the chip's files throw
};
// The driver table takes plain functions with no user pointer, so they reach the current test's
// chip through this global.
Chip* g_chip = nullptr;

uint32_t SEAL_STDCALL Auth(uint32_t, uint8_t, uint8_t, uint8_t) { return 0; }
// Ignores the file and offset and fills the request with 0x11, so the serial is the same in every
// test.
uint32_t SEAL_STDCALL ReadSerial(uint32_t, int32_t, uint16_t, uint16_t, uint16_t len, MacFn, uint8_t* out,
                                 uint16_t* outLen) {
  std::memset(out, 0x11, len);
  *outLen = len;
  return 0;
}
// Serves every file id from file7. The caller has to keep offset plus length within its 4,096
// bytes.
uint32_t SEAL_STDCALL ReadEx(uint32_t, int32_t, uint16_t, uint16_t offset, uint16_t len, MacFn, uint8_t* out,
                             uint16_t* outLen, ProgressFn) {
  if (g_chip->outOfMemory) throw std::bad_alloc();
  std::memcpy(out, g_chip->file7.data() + offset, len);
  *outLen = len;
  return 0;
}
// Ignores the offset. As `written` is replaced each time, a test that finds 1,300 bytes in it also
// knows that they came in one call.
uint32_t SEAL_STDCALL WriteEx(uint32_t, int32_t, uint16_t, uint16_t, uint16_t len, MacFn, const uint8_t* data,
                              ProgressFn) {
  if (g_chip->outOfMemory) throw std::bad_alloc();
  g_chip->written.assign(data, data + len);
  return 0;
}
uint32_t SEAL_STDCALL Disconnect(const uint8_t*) {
  // Counted before the result is returned, so a release that fails still shows up as an attempt.
  ++g_chip->disconnects;
  return g_chip->disconnectResult;
}

class Poster : public kwcore::HttpPoster {
 public:
  rc::Code Post(const kwcore::HttpRequest& request, std::string* response) override {
    // Thrown before the body is stored, so a failed post leaves no trace in `bodies`.
    if (outOfMemory) throw std::bad_alloc();
    bodies.push_back(request.body);
    *response = "{\"result_status\":\"0\"}";
    return 0;
  }
  std::vector<std::string> bodies;
  bool outOfMemory = false;
};

class ShortFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    g_chip = &chip_;
    // The flows get this copy, so replacing functions here leaves the table inside fakes_ as it
    // was.
    table_ = *fakes_.table();
    table_.CardReadAuth = Auth;
    table_.CardWriteAuth = Auth;
    table_.CardFileRead = ReadSerial;
    table_.CardFileReadEx = ReadEx;
    table_.CardFileWriteEx = WriteEx;
    table_.DisconnectDev = Disconnect;
    ctx_.pell = &table_;
    ctx_.http = &poster_;
    // Waits in the flows return at once, which keeps the tests quick.
    ctx_.sleep = [](std::chrono::milliseconds) {};
    fakes_.Add(kwcore::kRolePersonalisation);
  }
  void TearDown() override { g_chip = nullptr; }

  fake::FakeReaderTable fakes_;
  PellDriverTable table_{};
  Chip chip_;
  Poster poster_;
  kwcore::ReaderContext ctx_;
};

TEST_F(ShortFlows, ReaderCountsEachFlowAllows) {
  uint8_t uid[8];
  char code[20];
  // `disconnects` is the number of releases the flow must make even though it refuses. The
  // revocation rows expect none, the UID row two.
  struct Row {
    int count;
    const char* flow;
    rc::Code code;
    int disconnects;
  } rows[] = {
      {0, "clear", rc::kNoDevice, 1},
      {3, "clear", rc::kMultipleDevices, 1},
      {2, "info", rc::kMultipleDevices, 1},
      {0, "info", PELL_E_NO_PSAM, 1},  // the all-zero id names no reader
      {3, "uid", rc::kMultipleDevices, 2},
      {0, "revoke0", PELL_E_NO_READER, 0},
      {3, "revoke0", rc::kMultipleDevices, 0},
      {2, "revoke1", rc::kMultipleDevices, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.flow << " with " << row.count);
    // Replaces the count the listing reports, whatever readers were added; -1 turns this off
    // again.
    fakes_.forcedCount = row.count;
    chip_.disconnects = 0;
    std::string flow = row.flow;
    rc::Code r = flow == "clear"     ? kw::ClearCard(ctx_)
                 : flow == "info"    ? kw::ReadCardInfo(ctx_)
                 : flow == "uid"     ? kw::SealGetSealSerialIDProc(ctx_, uid, code)
                 : flow == "revoke0" ? kw::SealRevoke(ctx_, "http://sim", "S", "N", "C", 0)
                                     : kw::SealRevoke(ctx_, "http://sim", "S", "N", "C", 1);
    EXPECT_EQ(r, row.code);
    EXPECT_EQ(chip_.disconnects, row.disconnects);
  }
  // None of the refused revocations in the table may have sent a request.
  EXPECT_TRUE(poster_.bodies.empty());

  // A failed listing: clearing still releases, since a driver may have
  // opened readers it gave no id for; card information has nothing to.
  fakes_.forcedCount = -1;
  fakes_.listFailure = PELL_E_EXCHANGE;
  chip_.disconnects = 0;
  EXPECT_EQ(kw::ClearCard(ctx_), PELL_E_EXCHANGE);
  EXPECT_EQ(chip_.disconnects, 1);
  EXPECT_EQ(kw::ReadCardInfo(ctx_), PELL_E_EXCHANGE);
  // The counter was not reset after clearing, so still 1 means that card information added no
  // release.
  EXPECT_EQ(chip_.disconnects, 1);
}

TEST_F(ShortFlows, AnExceptionStillReleasesTheReaderAndFlushesTheLog) {
  uint8_t uid[8];
  char code[20];
  struct Row {
    const char* flow;
    bool logBlock;  // the flow writes a log block of its own
  } rows[] = {{"clear", true}, {"info", false}, {"uid", true}, {"revoke", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flow);
    const std::string flow = row.flow;
    chip_.disconnects = 0;
    // Each flow fails at a step it surely reaches: the others at the chip's files, revocation when
    // it posts, by which time it already holds the reader.
    chip_.outOfMemory = flow != "revoke";
    poster_.outOfMemory = flow == "revoke";
    std::vector<int32_t> kinds;
    TriLogSetCapture([](const TriLogRecord* r,
                        void* user) { static_cast<std::vector<int32_t>*>(user)->push_back(r->kind); },
                     &kinds);
    // As the exports run them: their guard turns the exception into a code.
    uint32_t r = guard::Run([&] {
      return flow == "clear"  ? kw::ClearCard(ctx_)
             : flow == "info" ? kw::ReadCardInfo(ctx_)
             : flow == "uid"  ? kw::SealGetSealSerialIDProc(ctx_, uid, code)
                              : kw::SealRevoke(ctx_, "http://sim", "S", "N", "C", 1);
    });
    TriLogSetCapture(nullptr, nullptr);
    EXPECT_EQ(r, rc::kOutOfMemory);
    // Exactly one release: none would leave the reader open after the exception, two would release
    // it twice.
    EXPECT_EQ(chip_.disconnects, 1);
    if (row.logBlock) {
      // Fatal, because front and back need at least one record. Card information is left out, as
      // it opens no log block.
      ASSERT_FALSE(kinds.empty());
      EXPECT_EQ(kinds.front(), kTriLogHead);
      EXPECT_EQ(kinds.back(), kTriLogFlush);
    }
  }
}

TEST_F(ShortFlows, RevocationWithAFlagAndNoReaderSendsEmptyIds) {
  fakes_.forcedCount = 0;
  ASSERT_EQ(kw::SealRevoke(ctx_, "http://sim", "S-1", "N", "C", 1), 0u);
  ASSERT_EQ(poster_.bodies.size(), 1u);
  // The body is compared byte for byte, so key order, the empty ids and the closing newline are
  // all part of the check.
  EXPECT_EQ(poster_.bodies[0],
            "{\"UID\":\"\",\"cause\":\"C\",\"sam_id\":\"\",\"signet_code\":\"S-1\",\"signet_name\":\"N\"}\n");
}

TEST_F(ShortFlows, ClearingWritesZerosAndAFailedReleaseKeepsTheResult) {
  // Non-zero content makes sure the chip counts as holding data before it is cleared.
  std::fill(chip_.file7.begin(), chip_.file7.end(), 0x42);
  chip_.disconnectResult = PELL_E_EXCHANGE;
  // The release fails, but the clearing itself has succeeded, and that is the result the caller
  // must see.
  EXPECT_EQ(kw::ClearCard(ctx_), 0u);
  EXPECT_EQ(chip_.written, std::vector<uint8_t>(1300, 0));
  EXPECT_EQ(chip_.disconnects, 1);
  // Card information reads the first byte alone: a marker counts as data.
  chip_.file7[0] = 0x90;
  EXPECT_EQ(kw::ReadCardInfo(ctx_), 0u);
  chip_.file7[0] = 0;
  EXPECT_EQ(kw::ReadCardInfo(ctx_), rc::kNotPersonalised);
}

TEST_F(ShortFlows, FlowsWithoutReaderFunctionsRefuse) {
  // Its driver table is not set, so each flow has to notice this before calling through it.
  kwcore::ReaderContext empty;
  uint8_t uid[8];
  char code[20];
  EXPECT_EQ(kw::ClearCard(empty), rc::kNotInitialized);
  EXPECT_EQ(kw::ReadCardInfo(empty), rc::kNotInitialized);
  EXPECT_EQ(kw::SealGetSealSerialIDProc(empty, uid, code), rc::kNotInitialized);
  EXPECT_EQ(kw::SealRevoke(empty, "u", "a", "b", "c", 0), rc::kNotInitialized);
}

struct Logged {
  std::vector<std::string> errors;  // "source function code"
  std::vector<std::string> lines;
};

// Keeps errors and text lines and drops the other kinds. The code is written as eight hex digits,
// so kMultipleDevices appears as E0170027.
void SEAL_CDECL Capture(const TriLogRecord* r, void* user) {
  auto* l = static_cast<Logged*>(user);
  if (r->kind == kTriLogError) {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", r->code);
    l->errors.push_back(std::string(r->sourceFile) + " " + r->function + " " + code);
  } else if (r->kind == kTriLogLine) {
    l->lines.push_back(r->text);
  }
}

TEST_F(ShortFlows, FailuresAreLoggedOnceUnderTheirFlowsNames) {
  Logged logged;
  TriLogSetCapture(Capture, &logged);
  fakes_.forcedCount = 2;
  EXPECT_EQ(kw::ReadCardInfo(ctx_), rc::kMultipleDevices);
  EXPECT_EQ(kw::ClearCard(ctx_), rc::kMultipleDevices);
  fakes_.forcedCount = -1;
  // The only reader now has a verification PSAM. With the forced count lifted, the revocation gets
  // past the reader count and fails on the role.
  fakes_.reader(0).psam =
      std::make_unique<testbed::PsamEngine>(fakes_.scenario().MakePsam(kwcore::kRoleVerification));
  EXPECT_EQ(kw::SealRevoke(ctx_, "http://sim", "S", "N", "C", 0), rc::kVerifyReaderCannotRevoke);
  TriLogSetCapture(nullptr, nullptr);
  // One entry per failed call, in call order. If a failure were logged again on its way up, the
  // list would be longer and the comparison would fail.
  EXPECT_EQ(logged.errors,
            (std::vector<std::string>{"KwRevoke ReadCardInfo E0170027", "KwRevoke ClearCard E0170027",
                                      "KwRevoke SealRevoke E017006B"}));
  EXPECT_NE(std::find(logged.lines.begin(), logged.lines.end(), "验证读卡器无注销公章权限"),
            logged.lines.end());
}

}  // namespace
