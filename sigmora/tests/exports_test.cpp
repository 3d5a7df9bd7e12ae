// libSigmora.so linked as an application links it, without pcscd or any
// reader: exactly the API is exported, the electronic-seal texts, the
// frame's argument rules and the failure log.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kwapi_test_text.h"
#include "sigmora/sigmora.h"
#include "trilog/trilog_capture.h"

// Checks the library from its caller's side: the record layouts as C code sees them, the dynamic
// symbol list, the error texts, and the return codes and log records of calls made without
// VOK_Initialize. The LoadedSigmora fixture points the log capture at its own Captured for the
// length of a test, so a test can set a call's return code beside the record it logged. A call
// stopped by an argument rule returns that rule's code, while one that passes the rules returns
// 0xE0170015, which is how the tests tell the two apart without a device.
extern "C" int SigmoraRecordSizesFromC(size_t* sizes);

namespace {

using kwtest::Gbk;

// Compared as a whole set with the library's symbols, so a missing name, an extra name and a
// changed spelling all fail.
const std::set<std::string> kExports = {"VOK_Initialize",
                                        "VOK_Finalize",
                                        "VOK_GetDeviceList",
                                        "VOK_WaitForDeviceChange",
                                        "VOK_CancelWaitForDeviceChange",
                                        "VOK_GetLastErrString",
                                        "VOK_GetDeviceInfo",
                                        "VOK_GetCertInfo",
                                        "VOK_GetPicInfo",
                                        "VOK_VerifyPIN",
                                        "VOK_ChangePIN",
                                        "VOK_Digest",
                                        "VOK_Sign",
                                        "VOK_VerifySignature",
                                        "VOK_EncryptData",
                                        "VOK_DecryptData",
                                        "VOK_PrivateKeyCalc",
                                        "VOK_PublickKeyCalc",
                                        "VOK_ReadExtFile",
                                        "VOK_WriteExtFile",
                                        "VOK_ReloadPIN",
                                        "VOK_ResetUserKey"};

// Capture fills this under the lock. The tests read it without the lock, once the calls they made
// have returned.
struct Captured {
  std::mutex lock;
  std::vector<std::pair<std::string, uint32_t>> errors;  // function, code
  size_t heads = 0;
};

// The user pointer is the Captured that SetUp registered. Records of other kinds are dropped.
void Capture(const TriLogRecord* r, void* user) {
  auto* c = static_cast<Captured*>(user);
  std::lock_guard<std::mutex> l(c->lock);
  if (r->kind == kTriLogError) c->errors.emplace_back(r->function, r->code);
  if (r->kind == kTriLogHead) ++c->heads;
}

class LoadedSigmora : public ::testing::Test {
 protected:
  void SetUp() override { TriLogSetCapture(&Capture, &log_); }
  // Detaches the callback before log_ is destroyed; a later log record would otherwise be written
  // through a dangling pointer.
  void TearDown() override { TriLogSetCapture(nullptr, nullptr); }
  Captured log_;
};

TEST(SigmoraHeader, CCallersSeeTheSameRecords) {
  // Zeroed first, so an entry the C side does not fill fails its comparison. Entries 6 and 7 are
  // field offsets, not sizes: PicInfo's text starts at 65564 of 65576 bytes, which leaves 12 bytes
  // from there to the end.
  size_t sizes[8] = {};
  ASSERT_EQ(SigmoraRecordSizesFromC(sizes), 8);
  EXPECT_EQ(sizes[0], 32u);
  EXPECT_EQ(sizes[1], 65576u);
  EXPECT_EQ(sizes[2], 2868u);
  EXPECT_EQ(sizes[3], 3668u);
  EXPECT_EQ(sizes[4], 67472u);
  EXPECT_EQ(sizes[5], 2165056u);
  EXPECT_EQ(sizes[6], 2004u);
  EXPECT_EQ(sizes[7], 65564u);
}

TEST(SigmoraExports, ExactlyTheBuiltApi) {
  // SIGMORA_FILE must be a string literal, since it is joined to the command at compile time.
  FILE* p = popen("nm -D --defined-only " SIGMORA_FILE, "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // The name is the last field of an nm line, so "0000000000001139 T VOK_Sign" gives "VOK_Sign".
    // Without a space, rfind returns npos and adding 1 wraps to 0, which keeps the whole line. The
    // next step cuts a symbol version such as "@@V1".
    std::string sym = s.substr(s.rfind(' ') + 1);
    sym = sym.substr(0, sym.find('@'));
    names.insert(sym);
  }
  // A failed nm run is reported as such, not as a difference between the sets.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, kExports);
}

TEST_F(LoadedSigmora, ErrorTextsAreTheElectronicSealOnesInOneBuffer) {
  auto text = &VOK_GetLastErrString;
  const char* ok = text(0);
  ASSERT_NE(ok, nullptr);
  // Copied at once, because the next call overwrites the buffer that ok points to.
  const std::string okText = ok;
  EXPECT_FALSE(okText.empty());
  // The same pointer, now holding the second text.
  const char* again = text(static_cast<int>(0xE0170005u));
  EXPECT_EQ(again, ok);
  EXPECT_EQ(std::string(again), Gbk("参数无效。"));
  // This library's own variant of a text the seal-key API words otherwise.
  EXPECT_EQ(std::string(text(static_cast<int>(0xE0170063u))), Gbk("请将芯片放于公章个人化终端上。"));
  EXPECT_EQ(std::string(text(0)), okText);
}

TEST_F(LoadedSigmora, ArgumentRulesComeBeforeAnyDeviceAndFailuresAreLogged) {
  auto verify = &VOK_VerifyPIN;
  auto change = &VOK_ChangePIN;
  int tries = -1;
  // Not initialised: only a call that reaches the device sees 0xE0170015.
  struct Row {
    const char* device;
    const char* pin;
    uint32_t expected;
  };
  const std::string seventeen(17, '1');
  // The PIN rows sit on both sides of the limits: 3 and 17 characters are refused, 4 and 16 pass.
  // A null PIN passes too, while a null device is refused even with a valid PIN.
  const Row rows[] = {
      {nullptr, "1234", 0xE0170005},
      {"reader", "123", 0xE017001D},
      {"reader", seventeen.c_str(), 0xE017001D},
      {"reader", "1234", 0xE0170015},
      {"reader", "1234567890123456", 0xE0170015},
      {"reader", nullptr, 0xE0170015},
  };
  for (const Row& r : rows) {
    // Cleared for each row, so that exactly one record must come from this call.
    log_.errors.clear();
    EXPECT_EQ(verify(r.device, r.pin, &tries), r.expected) << (r.pin ? r.pin : "(null)");
    ASSERT_EQ(log_.errors.size(), 1u);
    EXPECT_EQ(log_.errors[0], std::make_pair(std::string("VOK_VerifyPIN"), r.expected));
  }
  // None of the rows reached a card, so the counter keeps its starting value.
  EXPECT_EQ(tries, -1);
  log_.errors.clear();
  EXPECT_EQ(change(nullptr, "1234", "5678", &tries), 0xE0170005u);
  EXPECT_EQ(change("reader", "1234", "567", &tries), 0xE017001Du);
  EXPECT_EQ(change("reader", "1234", seventeen.c_str(), &tries), 0xE017001Du);
  // One PIN alone is the tries query, which takes no length rule.
  EXPECT_EQ(change("reader", "1", nullptr, &tries), 0xE0170015u);
  ASSERT_EQ(log_.errors.size(), 4u);
  for (const auto& e : log_.errors) EXPECT_EQ(e.first, "VOK_ChangePIN");
  // Short exports log failures only.
  EXPECT_EQ(log_.heads, 0u);
}

TEST_F(LoadedSigmora, PassThroughsLogUnderTheirOwnNames) {
  auto finalize = &VOK_Finalize;
  auto list = &VOK_GetDeviceList;
  auto cancel = &VOK_CancelWaitForDeviceChange;
  char** names = nullptr;
  unsigned count = 0;
  EXPECT_EQ(finalize(), 0xE0170015u);
  EXPECT_EQ(list(&names, &count, 0), 0xE0170015u);
  EXPECT_EQ(cancel(1), 0xE0170015u);
  // The order counts as well: one record for each call, in the order of the calls.
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"VOK_Finalize", 0xE0170015},
      {"VOK_GetDeviceList", 0xE0170015},
      {"VOK_CancelWaitForDeviceChange", 0xE0170015}};
  EXPECT_EQ(log_.errors, expected);
}

}  // namespace
