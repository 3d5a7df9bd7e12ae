// The online verification flow over a scripted reader table and a scripted
// verification server: the paths the real readers do not reach (a PSAM that
// still holds its session key, a failing release).
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/export_guard.h"
#include "kwflows/verify.h"
#include "sim_servers.h"
#include "testbed/bytes.h"
#include "trilog/trilog_capture.h"

namespace {

using testbed::Bytes;
using Srv = fake::SessionKeyServers;

// The fixed ids are all eight bytes because the scripted reads below copy exactly eight; kSamId
// and kSerial also come back in the server's answer, so both sides of the flow agree on them.
constexpr uint8_t kReaderId[8] = {0xD1, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kSamId[8] = {0x00, 0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x07};
constexpr uint8_t kSerial[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// Disconnect returns this on every call, and the first test looks for the same value in the
// captured error log.
constexpr uint32_t kReleaseFailure = 0xE0330005;

// Counters shared by the scripted driver functions, which are plain function pointers and cannot
// carry state of their own. Being global, they outlive a test, so Serve resets them.
struct Script {
  int disconnects = 0;
  int unexpected = 0;
} g_script;

uint32_t SEAL_STDCALL ListOne(uint8_t* list, int32_t* count) {
  std::memcpy(list, kReaderId, 8);
  *count = 1;
  return 0;
}
uint32_t SEAL_STDCALL Connect(const uint8_t*, uint32_t* handle) {
  *handle = 0x4711;
  return 0;
}
// Counts the call before reporting failure, so a test can tell a release that was tried and failed
// from one that never happened.
uint32_t SEAL_STDCALL Disconnect(const uint8_t*) {
  ++g_script.disconnects;
  return kReleaseFailure;
}
uint32_t SEAL_STDCALL Reset(const uint8_t*) { return 0; }
uint32_t SEAL_STDCALL SamIdFile(const uint8_t*, int32_t, uint16_t fid, uint16_t offset, uint8_t len, MacFn,
                                uint8_t* out, uint16_t* outLen) {
  // A read with other arguments is counted but still answered, so the flow runs on and the
  // mismatch shows up later as a nonzero unexpected count.
  if (fid != 5 || offset != 1 || len != 8) ++g_script.unexpected;
  std::memcpy(out, kSamId, 8);
  *outLen = 8;
  return 0;
}
// Success with an index means the PSAM still holds its session key. The flow should then skip
// negotiation, which is why the two functions after it count any call as unexpected.
uint32_t SEAL_STDCALL KeyPresent(const uint8_t*, uint8_t, uint8_t, uint32_t* index) {
  *index = 1;
  return 0;
}
uint32_t SEAL_STDCALL NoToken1(const uint8_t*, uint8_t, uint8_t, uint8_t*) {
  ++g_script.unexpected;
  return 0xE0330080;
}
uint32_t SEAL_STDCALL NoSessionKey(const uint8_t*, const uint8_t*, uint8_t, uint8_t, uint32_t*) {
  ++g_script.unexpected;
  return 0xE0330080;
}
// The session key of this PSAM is the identity.
uint32_t SEAL_STDCALL Identity(const uint8_t*, PsamCipherRequest* r) {
  // Output equals input, so VerifyServer can send its padded JSON without encrypting it and the
  // flow still reads it after the cipher step.
  std::memcpy(r->out, r->in, r->len);
  return 0;
}
uint32_t SEAL_STDCALL ReadAuth(uint32_t, uint8_t, uint8_t, uint8_t) { return 0; }
uint32_t SEAL_STDCALL SerialFile(uint32_t, int32_t, uint16_t fid, uint16_t offset, uint16_t len, MacFn,
                                 uint8_t* out, uint16_t* outLen) {
  if (fid != 5 || offset != 1 || len != 8) ++g_script.unexpected;
  std::memcpy(out, kSerial, 8);
  *outLen = 8;
  return 0;
}
uint32_t SEAL_STDCALL NoReadEx(uint32_t, int32_t, uint16_t, uint16_t, uint16_t, MacFn, uint8_t*, uint16_t*,
                               ProgressFn) {
  ++g_script.unexpected;
  return 0xE0330080;
}

PellDriverTable ScriptedTable() {
  PellDriverTable t{};
  t.GetReaderList = &ListOne;
  t.ConnectDev = &Connect;
  t.DisconnectDev = &Disconnect;
  t.PsamReset = &Reset;
  t.PsamFileRead = &SamIdFile;
  t.PsamGetSKIndex = &KeyPresent;
  t.PsamGenerateToken1 = &NoToken1;
  t.PsamGenerateSK = &NoSessionKey;
  t.PsamCipher = &Identity;
  t.CardReadAuth = &ReadAuth;
  t.CardFileRead = &SerialFile;
  t.CardFileReadEx = &NoReadEx;
  return t;
}

std::string Hex(const uint8_t* p, size_t n) { return testbed::HexText(Bytes(p, p + n)); }

// Answers seal/verify with the items in the clear (the identity key) and the
// picture masked with the request's token1.
class VerifyServer : public kwcore::HttpPoster {
 public:
  rc::Code Post(const kwcore::HttpRequest& request, std::string* response) override {
    paths.push_back(request.url);
    Json::Value body;
    // The body arrives escaped, so it has to be unescaped before the JSON parser sees it; token1
    // inside it is base64 text.
    Json::Reader().parse(Srv::Unescape(request.body), body);
    Bytes token1 = Srv::UnB64(body["token1"].asString());
    tokens.push_back(token1);
    Json::Value j;
    j["card_id"] = Hex(kSerial, 8);
    j["datestamp_enc"] = "120261221";
    j["sam_id"] = Hex(kSamId, 8);
    j["seal_plain_data"] = testbed::HexText(items);
    std::string plain = Json::FastWriter().write(j);
    Bytes padded(plain.begin(), plain.end());
    // The 0x80 marker is always added, then zeros up to a multiple of 16. A text of 30 bytes
    // becomes 31 and then 32; one of 32 bytes grows to 48, so the end of the text can always be
    // found.
    padded.push_back(0x80);
    while (padded.size() % 16 != 0) padded.push_back(0);
    // Masks a copy, because the test compares the flow's result with the untouched picture.
    Bytes masked = picture;
    // The token repeats over the picture: with 16 token bytes and 40 picture bytes, byte 16 uses
    // token byte 0 again and byte 39 uses token byte 7. The empty check prevents a modulo by zero
    // when the request has no token.
    for (size_t i = 0; i < masked.size() && !token1.empty(); ++i) masked[i] ^= token1[i % token1.size()];
    Json::Value answer;
    answer["status_code"] = "200";
    answer["sealdata"] = Srv::Escape(Srv::B64(padded));
    answer["picdata"] = Srv::Escape(Srv::B64(masked));
    *response = Json::FastWriter().write(answer);
    return 0;
  }
  // Each item is a length byte followed by its text: 3 and ABC, then 2 and NM. The test expects
  // them as the seal serial and the seal name.
  Bytes items = {0x03, 'A', 'B', 'C', 0x02, 'N', 'M'};
  // Forty is not a multiple of 16, so the last pass of the mask is a partial one.
  Bytes picture = Bytes(40, 0x3C);
  std::vector<std::string> paths;
  std::vector<Bytes> tokens;
};

// The lock covers appends made by Capture. The tests read both vectors without it, which is why
// they remove the capture first.
struct Logged {
  std::mutex lock;
  std::vector<std::pair<std::string, uint32_t>> errors;
  std::vector<int32_t> kinds;
};
void SEAL_CDECL Capture(const TriLogRecord* r, void* user) {
  auto* l = static_cast<Logged*>(user);
  std::lock_guard<std::mutex> g(l->lock);
  l->kinds.push_back(r->kind);
  // The kind of every record is kept, for checking order, but only errors keep their function and
  // code.
  if (r->kind == kTriLogError) l->errors.emplace_back(r->function, r->code);
}
void SEAL_STDCALL Progress(int percent, void* user) {
  static_cast<std::vector<int>*>(user)->push_back(percent);
}

// The scripted reader table, with the server a test gives, and the log.
class VerifyFlow : public ::testing::Test {
 protected:
  // Call this before the flow. The context stores bare pointers to the table and the server, so
  // the server must live until the last call through ctx_.
  void Serve(kwcore::HttpPoster* server) {
    g_script = Script{};
    table_ = ScriptedTable();
    ctx_.pell = &table_;
    ctx_.http = server;
    TriLogSetCapture(&Capture, &logged_);
  }
  // Covers a test that ends before removing the capture itself; otherwise the log would keep a
  // pointer to logged_ after the fixture is destroyed.
  void TearDown() override { TriLogSetCapture(nullptr, nullptr); }

  PellDriverTable table_{};
  kwcore::ReaderContext ctx_;
  Logged logged_;
};

// Runs the flow twice over one context, so that tokens can be compared between requests; only the
// first run reports progress.
TEST_F(VerifyFlow, AKeptSessionKeyNeedsNoNegotiationAndAFailedReleaseKeepsTheResult) {
  VerifyServer server;
  Serve(&server);
  auto info = std::make_unique<SealInfo>();
  std::vector<int> progress;
  // Nothing connects to this address, since the scripted server takes the request; it only serves
  // as the prefix of the recorded URL.
  uint32_t r1 = kw::SealAuthenticate(ctx_, "http://127.0.0.1:9", info.get(), &Progress, &progress, 0);
  auto second = std::make_unique<SealInfo>();
  uint32_t r2 = kw::SealAuthenticate(ctx_, "http://127.0.0.1:9", second.get(), nullptr, nullptr, 0);
  TriLogSetCapture(nullptr, nullptr);

  ASSERT_EQ(r1, 0u);
  ASSERT_EQ(r2, 0u);
  // Zero shows that no negotiation function was called and that both file reads asked for the
  // expected file, offset and length.
  EXPECT_EQ(g_script.unexpected, 0);
  EXPECT_STREQ(info->record.strSealSerial, "ABC");
  EXPECT_STREQ(info->record.strSealName, "NM");
  // The unary plus passes a promoted copy, so the macro does not bind a reference to the struct
  // field.
  EXPECT_EQ(+info->pictureCount, 40);
  // Equality holds only if the flow unmasks with the same token1 it sent.
  EXPECT_EQ(Bytes(info->picture, info->picture + 40), server.picture);
  // Only the verification request: the PSAM kept its key.
  ASSERT_EQ(server.paths.size(), 2u);
  EXPECT_EQ(server.paths[0], "http://127.0.0.1:9/PersonalVerify/seal/verify/json");
  // The whole sequence is compared, so adding, dropping or moving a progress step in the flow
  // breaks this check, including the repeated 100 at the end.
  EXPECT_EQ(progress, (std::vector<int>{1,  2,  3,  4,  5,  6,  10, 12, 14, 20,  30, 45,
                                        70, 71, 75, 90, 91, 92, 93, 94, 95, 100, 100}));
  // The token1 that masks the picture is fresh for every request.
  ASSERT_EQ(server.tokens.size(), 2u);
  EXPECT_EQ(server.tokens[0].size(), 16u);
  EXPECT_NE(server.tokens[0], server.tokens[1]);
  // The failed release is logged and changes nothing.
  EXPECT_EQ(g_script.disconnects, 2);
  // One error per run, each from the failed release; the assertion also guards the indexing that
  // follows.
  ASSERT_EQ(logged_.errors.size(), 2u);
  EXPECT_EQ(logged_.errors[0], std::make_pair(std::string("SealAuthenticate"), kReleaseFailure));
}

// A transport that runs out of memory in the middle of the verification.
class ThrowingPoster : public kwcore::HttpPoster {
 public:
  rc::Code Post(const kwcore::HttpRequest&, std::string*) override { throw std::bad_alloc(); }
};

// The release fails here too, yet the code returned is the one for the exception, so the cleanup
// must not replace it.
TEST_F(VerifyFlow, AnExceptionStillReleasesTheReaderAndFlushesTheLog) {
  ThrowingPoster server;
  Serve(&server);
  auto info = std::make_unique<SealInfo>();
  // As the export runs it: its guard turns the exception into a code.
  uint32_t r = guard::Run([&] {
    return kw::SealAuthenticate(ctx_, "http://127.0.0.1:9", info.get(), nullptr, nullptr, KW_VERIFY_CLASSIFY);
  });
  TriLogSetCapture(nullptr, nullptr);
  EXPECT_EQ(r, 0xE017001Cu);
  EXPECT_EQ(g_script.disconnects, 1);
  ASSERT_FALSE(logged_.kinds.empty());
  // Head first and flush last shows that the log was closed in order although the exception cut
  // the flow short.
  EXPECT_EQ(logged_.kinds.front(), kTriLogHead);
  EXPECT_EQ(logged_.kinds.back(), kTriLogFlush);
}

}  // namespace
