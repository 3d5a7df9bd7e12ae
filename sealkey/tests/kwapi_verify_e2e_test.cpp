// KW_SealVerify and KW_SealLocalCheck through the real libraries:
// libKwApi.so -> libPellDll.so -> the Decard driver -> libdcreader -> pcscd
// -> vpcd -> the PSAM and seal-chip engines, with the simulated servers on
// loopback HTTP. The harness gives two vpcd entries, that is two dedicated
// readers; DCREADER_PAIRS says which of them a test attaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kwapi/kwapi.h"
#include "kwapi_e2e_record.h"
#include "kwapi_test_text.h"
#include "test_png.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace {

using kwtest::Capture;
using kwtest::kSlotSizes;
using kwtest::LogRecord;
using kwtest::Progress;
using kwtest::Recorder;
using testbed::Bytes;
using testbed::SealEndpoint;
using testbed::SealFault;

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidParam = 0xE0170005;
constexpr uint32_t kNoDevice = 0xE0170019;
constexpr uint32_t kMultipleDevices = 0xE0170027;
constexpr uint32_t kInvalidData = 0xE0170032;
constexpr uint32_t kSealRefused = 0xE0170044;
constexpr uint32_t kBadLv = 0xE0170057;
constexpr uint32_t kManyVerifyReaders = 0xE0170059;
constexpr uint32_t kInsertVerifyReader = 0xE0170061;
constexpr uint32_t kNoSealData = 0xE0170083;
constexpr uint32_t kVerifySessionExpired = 0xE0230062;
constexpr uint32_t kNoChip = 0xE0330003;
constexpr uint8_t kGetResponse = 0xC0;

using kwtest::Gbk;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 28 items of a seal; `longItems` fills the extensions, so item A of
// file 7 needs more than the first 250-byte read.
std::vector<std::string> SealTexts(bool longItems) {
  std::vector<std::string> t(28);
  for (size_t i = 0; i < 28; ++i) t[i] = ("v" + std::to_string(i + 1)).substr(0, kSlotSizes[i] - 1);
  t[0] = "3301000012345";
  t[1] = Gbk("杭州测试有限公司合同专用章");
  t[9] = "01";
  t[10] = "02";
  t[11] = "20261221";
  t[12] = "1";
  if (longItems)
    for (size_t i = 23; i < 28; ++i) t[i] = std::string(199, static_cast<char>('a' + i - 23));
  return t;
}

std::vector<Bytes> Items(const std::vector<std::string>& texts) {
  std::vector<Bytes> items;
  for (const auto& s : texts) items.push_back(B(s));
  return items;
}

Bytes Png(uint32_t width, uint32_t height, size_t total) { return testpng::WholePng(width, height, total); }

uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

void ExpectSlots(const SealInfo& info, const std::vector<std::string>& texts, size_t filled) {
  const char* base = reinterpret_cast<const char*>(&info.record);
  size_t at = 0;
  for (size_t i = 0; i < 28; ++i) {
    std::string slot(base + at, strnlen(base + at, kSlotSizes[i]));
    EXPECT_EQ(slot, i < filled ? texts[i] : std::string()) << "slot " << i + 1;
    at += kSlotSizes[i];
  }
}

struct DedicatedReader;
bool PsamResetAfterClassification(DedicatedReader& r);

struct DedicatedReader {
  std::unique_ptr<testbed::PsamEngine> psam;
  std::unique_ptr<testbed::T0Layer> line;
  std::unique_ptr<testbed::SealChipEngine> chip;
  std::unique_ptr<testbed::vpcd::VirtualCard> psamCard, chipCard;
  std::string contact, contactless;

  template <class F>
  auto WithChip(F&& f) {
    return chipCard->WithEngine([&](testbed::CardEngine&) { return f(*chip); });
  }
  template <class F>
  auto WithPsam(F&& f) {
    return psamCard->WithEngine([&](testbed::CardEngine&) { return f(*psam); });
  }
  void ClearJournals() {
    line->journal().Clear();
    WithChip([](testbed::SealChipEngine& c) {
      c.journal().Clear();
      return 0;
    });
  }
  // Commands on the PSAM's line (GET RESPONSE among them) and to the chip.
  size_t PsamCommands() { return line->journal().CommandCount(); }
  size_t ChipCommands() {
    return WithChip([](testbed::SealChipEngine& c) { return c.journal().CommandCount(); });
  }
};

// The classification reads the SAM id, the negotiation reads it again before
// its token1 (80 2A): was the PSAM reset in between?
bool PsamResetAfterClassification(DedicatedReader& r) {
  auto entries = r.line->journal().Entries();
  std::vector<size_t> reads;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& c = entries[i].command;
    if (entries[i].kind != testbed::JournalEntry::Kind::kCommand || c.size() < 2) continue;
    if (c[0] == 0x80 && c[1] == 0x2A) break;
    if (c[1] == 0xB0) reads.push_back(i);
  }
  if (reads.size() < 2) return false;
  for (size_t i = reads[reads.size() - 2]; i < reads.back(); ++i)
    if (entries[i].kind != testbed::JournalEntry::Kind::kCommand) return true;
  return false;
}

class KwApiVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries_.size(), 2u) << "run through pcscd_harness with two entries";
    servers_ = std::make_unique<testbed::SealServers>(scenario_);
    ASSERT_TRUE(servers_->Start());
    url_ = servers_->BaseUrl();
    setenv("DCREADER_PAIRS", "", 1);
    TriLogSetCapture(&Capture, &rec_);
  }
  void TearDown() override { TriLogSetCapture(nullptr, nullptr); }

  // A dedicated reader on entry `e`; `prepare` sets up the chip before it
  // is laid on the reader (no chip when `withChip` is false).
  DedicatedReader& Attach(size_t e, uint8_t role, bool withChip = true) {
    auto r = std::make_unique<DedicatedReader>();
    r->psam = std::make_unique<testbed::PsamEngine>(scenario_.MakePsam(role));
    r->line = std::make_unique<testbed::T0Layer>(*r->psam);
    r->chip = std::make_unique<testbed::SealChipEngine>(scenario_.MakeChip());
    r->psamCard = std::make_unique<testbed::vpcd::VirtualCard>(*r->line, entries_[e].Port(0));
    r->chipCard = std::make_unique<testbed::vpcd::VirtualCard>(*r->chip, entries_[e].Port(1));
    r->contact = entries_[e].ReaderName(0);
    r->contactless = entries_[e].ReaderName(1);
    EXPECT_TRUE(r->psamCard->Insert());
    EXPECT_TRUE(testbed::vpcd::WaitForCard(r->contact, true));
    if (withChip) {
      EXPECT_TRUE(r->chipCard->Insert());
      EXPECT_TRUE(testbed::vpcd::WaitForCard(r->contactless, true));
    }
    pairs_ += (pairs_.empty() ? "" : ";") + r->contact + "|" + r->contactless;
    setenv("DCREADER_PAIRS", pairs_.c_str(), 1);
    readers_.push_back(std::move(r));
    return *readers_.back();
  }

  // A confirmed seal in the server's store and on the chip.
  void Issue(DedicatedReader& r, const std::vector<std::string>& texts, const Bytes& png) {
    uid_ = testbed::Scenario::DefaultChipSerial();
    servers_->IssueSeal(uid_, Items(texts), png);
    Bytes f7 = servers_->ChipSealFile(uid_), f9 = servers_->ChipPictureFile(uid_);
    f9_ = f9;
    f7.resize(4096, 0);
    f9.resize(57344, 0);
    r.WithChip([&](testbed::SealChipEngine& chip) {
      chip.SetFile(testbed::kFileSealData, f7);
      chip.SetFile(testbed::kFileSealPicture, f9);
    });
  }

  uint32_t Verify(SealInfo* info, int flag = 0) {
    ClearRecords();
    return KW_SealVerify(url_.c_str(), nullptr, info, &Progress, &rec_, flag);
  }
  uint32_t LocalCheck(SealInfo* info, int withPicture = 1) {
    ClearRecords();
    return KW_SealLocalCheck(&withPicture, info, &Progress, &rec_);
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> l(rec_.lock);
    rec_.records.clear();
    rec_.progress.clear();
    rec_.userSeen = nullptr;
  }
  std::vector<LogRecord> Records() {
    std::lock_guard<std::mutex> l(rec_.lock);
    return rec_.records;
  }
  bool Logged(const std::string& utf8Prefix) {
    for (const auto& r : Records())
      if (r.kind == kTriLogLine && r.text.rfind(utf8Prefix, 0) == 0) return true;
    return false;
  }
  std::vector<uint32_t> ErrorCodes() {
    std::vector<uint32_t> codes;
    for (const auto& r : Records())
      if (r.kind == kTriLogError) codes.push_back(r.code);
    return codes;
  }

  testbed::Scenario scenario_;
  std::vector<testbed::vpcd::Entry> entries_;
  std::unique_ptr<testbed::SealServers> servers_;
  std::string url_;
  std::string pairs_;
  std::vector<std::unique_ptr<DedicatedReader>> readers_;
  Bytes uid_;
  Bytes f9_;
  Recorder rec_;
};

// ---- online ----

TEST_F(KwApiVerify, VerificationReaderFillsSealInfo) {
  auto& reader = Attach(0, testbed::kRoleVerification);
  auto texts = SealTexts(false);
  Bytes png = Png(320, 240, 777);
  Issue(reader, texts, png);

  auto info = std::make_unique<SealInfo>();
  reader.ClearJournals();
  const size_t requestsBefore = servers_->loopback().Requests().size();
  ASSERT_EQ(Verify(info.get()), kOk);
  // Exactly what the flow needs (one command more fails here). PSAM: the SAM
  // id (select, read) for the listing, the classification and the
  // negotiation; the negotiation (probe, token1, token2 and its GET
  // RESPONSE); the seal answer's decryption (probe, two 80 FA pieces, each
  // with its GET RESPONSE). Chip: the UID at each of the three connects and
  // the serial (select, read).
  EXPECT_EQ(reader.PsamCommands(), 15u);
  EXPECT_EQ(reader.line->journal().CommandCount(kGetResponse), 3u);
  EXPECT_EQ(reader.ChipCommands(), 5u);
  EXPECT_EQ(servers_->loopback().Requests().size() - requestsBefore, 2u);
  ExpectSlots(*info, texts, 28);
  EXPECT_EQ(+info->width, 320);
  EXPECT_EQ(+info->height, 240);
  ASSERT_EQ(+info->pictureCount, static_cast<int32_t>(png.size()));
  EXPECT_EQ(Bytes(info->picture, info->picture + png.size()), png);
  EXPECT_EQ(rec_.progress, (std::vector<int>{1,  2,  3,  4,  5,  6,  10, 12, 14, 20, 25, 35, 36,  37,
                                             38, 42, 45, 70, 71, 75, 90, 91, 92, 93, 94, 95, 100, 100}));
  EXPECT_EQ(rec_.userSeen, &rec_);
  EXPECT_FALSE(PsamResetAfterClassification(reader));
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealConnect), 1);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealVerify), 1);

  auto records = Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().kind, kTriLogHead);
  EXPECT_EQ(records.back().kind, kTriLogFlush);
  EXPECT_TRUE(ErrorCodes().empty());
  EXPECT_TRUE(Logged("接口szUrl参数为" + url_));
  EXPECT_TRUE(Logged("当前进入专用读卡器在线验证流程"));
  EXPECT_TRUE(Logged("发送验证印章数据服务请求verify成功"));
  EXPECT_TRUE(Logged("verify status_code:200"));
  EXPECT_TRUE(Logged("线上验证成功时间:"));
  // Neither the session key nor the decrypted seal data reach the log.
  auto key =
      reader.WithPsam([](testbed::PsamEngine& p) { return p.SessionKey(testbed::kVerifySessionMaster); });
  ASSERT_TRUE(key.has_value());
  const std::string keyHex = testbed::HexText(*key);
  const std::string plainHex = testbed::HexText(servers_->SealPlainData(uid_));
  for (const auto& r : records) {
    EXPECT_EQ(r.text.find(keyHex), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(plainHex.substr(0, 32)), std::string::npos) << r.text;
  }

  // A second verification gives the same record and picture.
  auto again = std::make_unique<SealInfo>();
  ASSERT_EQ(Verify(again.get()), kOk);
  EXPECT_EQ(std::memcmp(again.get(), info.get(), sizeof(SealInfo)), 0);

  // A picture too short for a PNG header is handed over with no size.
  servers_->RemoveSeal(uid_);
  servers_->IssueSeal(uid_, Items(texts), Bytes(20, 0x11));
  ASSERT_EQ(Verify(again.get()), kOk);
  EXPECT_EQ(+again->pictureCount, 20);
  EXPECT_EQ(+again->width, 0);
  EXPECT_EQ(+again->height, 0);
  EXPECT_EQ(again->picture[19], 0x11);
}

TEST_F(KwApiVerify, PersonalisationReaderVerifiesAfterItsPsamIsReset) {
  auto& reader = Attach(0, testbed::kRolePersonalisation);
  auto texts = SealTexts(false);
  Issue(reader, texts, Png(64, 32, 100));
  auto info = std::make_unique<SealInfo>();
  ASSERT_EQ(Verify(info.get()), kOk);
  ExpectSlots(*info, texts, 28);
  EXPECT_TRUE(PsamResetAfterClassification(reader));
}

TEST_F(KwApiVerify, FlagOneTakesTheListedReaderWithoutClassification) {
  // A PSAM with no role: classification finds no verification reader.
  auto& reader = Attach(0, 0x20);
  auto texts = SealTexts(false);
  Issue(reader, texts, Png(10, 10, 50));
  auto info = std::make_unique<SealInfo>();
  EXPECT_EQ(Verify(info.get(), KW_VERIFY_CLASSIFY), kInsertVerifyReader);
  ASSERT_EQ(Verify(info.get(), KW_VERIFY_SINGLE_READER), kOk);
  ExpectSlots(*info, texts, 28);
  EXPECT_EQ(rec_.progress, (std::vector<int>{1,  3,  4,  10, 12, 14, 20, 25, 35, 36, 37,  38, 42,
                                             45, 70, 71, 75, 90, 91, 92, 93, 94, 95, 100, 100}));
}

TEST_F(KwApiVerify, ReaderCountsDecideTheRoad) {
  auto info = std::make_unique<SealInfo>();
  // No dedicated reader: the standard-reader road, with no carrier either.
  EXPECT_EQ(Verify(info.get()), kNoDevice);
  EXPECT_TRUE(Logged("当前进入非专用读卡器在线验证流程"));
  bool named = false;
  for (const auto& r : Records())
    named = named || (r.kind == kTriLogError && r.code == kNoDevice &&
                      r.function == "StanderReaderSpecialReaderVerifyOnlineProc");
  EXPECT_TRUE(named);
  EXPECT_EQ(rec_.progress, (std::vector<int>{1, 2, 10, 12}));
  EXPECT_EQ(Verify(info.get(), 5), kNoDevice);
  EXPECT_EQ(rec_.progress, (std::vector<int>{1, 10, 12}));

  // A verification and a personalisation reader: two classified readers.
  auto& first = Attach(0, testbed::kRoleVerification);
  Attach(1, testbed::kRolePersonalisation);
  Issue(first, SealTexts(false), Png(10, 10, 50));
  EXPECT_EQ(Verify(info.get(), KW_VERIFY_CLASSIFY), kManyVerifyReaders);
  EXPECT_EQ(Verify(info.get(), KW_VERIFY_SINGLE_READER), kMultipleDevices);
  EXPECT_EQ(LocalCheck(info.get()), kMultipleDevices);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealVerify), 0);
}

// The dispatcher refuses the listing itself: its code is the answer with
// either flag that lists, not the standard road's.
TEST_F(KwApiVerify, TwoVerificationReadersAreRefusedWhateverTheFlag) {
  auto& first = Attach(0, testbed::kRoleVerification);
  Attach(1, testbed::kRoleVerification);
  Issue(first, SealTexts(false), Png(10, 10, 50));
  auto info = std::make_unique<SealInfo>();
  for (int flag : {KW_VERIFY_CLASSIFY, KW_VERIFY_SINGLE_READER}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(Verify(info.get(), flag), kManyVerifyReaders);
    EXPECT_FALSE(Logged("当前进入非专用读卡器在线验证流程"));
    auto codes = ErrorCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), kManyVerifyReaders), codes.end());
    EXPECT_EQ(std::find(codes.begin(), codes.end(), kNoDevice), codes.end());
  }
  EXPECT_EQ(LocalCheck(info.get()), kManyVerifyReaders);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealConnect), 0);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealVerify), 0);
}

TEST_F(KwApiVerify, NoChipOnTheReader) {
  Attach(0, testbed::kRoleVerification, /*withChip=*/false);
  auto info = std::make_unique<SealInfo>();
  EXPECT_EQ(Verify(info.get()), kNoChip);
  EXPECT_EQ(Verify(info.get(), KW_VERIFY_SINGLE_READER), kNoChip);
  EXPECT_EQ(LocalCheck(info.get()), kNoChip);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealConnect), 0);
}

TEST_F(KwApiVerify, ServerStatusesAndTransportFailures) {
  auto& reader = Attach(0, testbed::kRoleVerification);
  Issue(reader, SealTexts(false), Png(10, 10, 50));
  auto info = std::make_unique<SealInfo>();
  struct Row {
    const char* what;
    SealEndpoint endpoint;
    SealFault fault;
    uint32_t expected;
    int lastProgress;  // the milestone of the last check that passed
  };
  auto status = [](const char* s) {
    SealFault f;
    f.status = s;
    return f;
  };
  auto http = [](int s) {
    SealFault f;
    f.httpStatus = s;
    return f;
  };
  SealFault foreignSam;
  foreignSam.members["sam_id"] = "0053414D00000099";
  SealFault notJson;
  notJson.rawBody = "<html>busy</html>";
  // Negotiation faults first, while the PSAM holds no key.
  std::vector<Row> rows = {
      {"connect status 7", SealEndpoint::kSealConnect, status("7"), 0xE0230007, 36},
      {"connect HTTP 500", SealEndpoint::kSealConnect, http(500), 0xE02201F4, 25},
      {"connect names another SAM", SealEndpoint::kSealConnect, foreignSam, kInvalidData, 37},
      {"connect not JSON", SealEndpoint::kSealConnect, notJson, kInvalidData, 35},
      {"verify status 0", SealEndpoint::kSealVerify, status("0"), 0xE0230000, 71},
      {"verify status 54", SealEndpoint::kSealVerify, status("54"), 0xE0230036, 71},
      {"verify HTTP 404", SealEndpoint::kSealVerify, http(404), 0xE0220194, 45},
      {"verify not JSON", SealEndpoint::kSealVerify, notJson, kInvalidData, 70},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    servers_->ClearFaults();
    servers_->SetFault(row.endpoint, row.fault);
    EXPECT_EQ(Verify(info.get()), row.expected);
    ASSERT_FALSE(rec_.progress.empty());
    EXPECT_EQ(rec_.progress.back(), row.lastProgress);
    auto codes = ErrorCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), row.expected), codes.end());
  }
  servers_->ClearFaults();
  // A seal the server does not know.
  servers_->RemoveSeal(uid_);
  EXPECT_EQ(Verify(info.get()), 0xE0230036u);
  // Nothing listening: the transport's code.
  url_ = "http://127.0.0.1:1";
  EXPECT_EQ(Verify(info.get()), 0xE0210007u);
}

TEST_F(KwApiVerify, ExpiredSessionsAreRenegotiatedABoundedNumberOfTimes) {
  auto& reader = Attach(0, testbed::kRoleVerification);
  auto texts = SealTexts(false);
  Issue(reader, texts, Png(10, 10, 50));
  auto info = std::make_unique<SealInfo>();
  ASSERT_EQ(Verify(info.get()), kOk);

  // The server's key expired: 98 resets the PSAM, one renegotiation, the
  // request again.
  const int connects = servers_->Hits(SealEndpoint::kSealConnect);
  const int verifies = servers_->Hits(SealEndpoint::kSealVerify);
  SealFault once98;
  once98.status = "98";
  once98.count = 1;
  servers_->SetFault(SealEndpoint::kSealVerify, once98);
  std::memset(info.get(), 0, sizeof(SealInfo));
  ASSERT_EQ(Verify(info.get()), kOk);
  ExpectSlots(*info, texts, 28);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealConnect), connects + 2);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealVerify), verifies + 2);
  auto codes = ErrorCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), kVerifySessionExpired), codes.end());
  // The renegotiation reports its milestones again.
  EXPECT_EQ(rec_.progress,
            (std::vector<int>{1,  2,  3,  4,  5,  6,  10, 12, 14, 20, 25, 35, 36, 37, 38, 42, 45, 70,  71, 14,
                              20, 25, 35, 36, 37, 38, 42, 45, 70, 71, 75, 90, 91, 92, 93, 94, 95, 100, 100}));

  // A server that always says so: three requests, then its code; the PSAM
  // ends without a key.
  SealFault always98;
  always98.status = "98";
  servers_->SetFault(SealEndpoint::kSealVerify, always98);
  EXPECT_EQ(Verify(info.get()), kVerifySessionExpired);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealVerify), verifies + 2 + 3);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealConnect), connects + 2 + 3);
  EXPECT_FALSE(
      reader.WithPsam([](testbed::PsamEngine& p) { return p.SessionKey(testbed::kVerifySessionMaster); })
          .has_value());
}

TEST_F(KwApiVerify, HostileVerificationAnswersAreRefused) {
  auto& reader = Attach(0, testbed::kRoleVerification);
  Issue(reader, SealTexts(false), Png(10, 10, 50));
  auto info = std::make_unique<SealInfo>();
  ASSERT_EQ(Verify(info.get()), kOk);
  struct Row {
    const char* what;
    SealFault fault;
    uint32_t expected;
    int lastProgress;  // the milestone of the last check that passed
  };
  std::vector<Row> rows;
  auto add = [&](const char* what, uint32_t expected, int lastProgress, auto&& set) {
    SealFault f;
    set(f);
    rows.push_back({what, f, expected, lastProgress});
  };
  add("picture beyond the picture area", kInvalidData, 75, [](SealFault& f) {
    f.oversize = {{"picdata", 51201}};
  });
  add("seal answer beyond its buffer", kInvalidData, 75, [](SealFault& f) {
    f.oversize = {{"sealdata", 3100}};
  });
  add("seal item longer than its slot", kBadLv, 94, [](SealFault& f) {
    f.oversize = {{"seal_plain_data", 20}};
  });
  add("another SAM id inside", kInvalidData, 90,
      [](SealFault& f) { f.sealMembers["sam_id"] = "0053414D00000099"; });
  add("another card inside", kInvalidData, 91,
      [](SealFault& f) { f.sealMembers["card_id"] = "0102030405060708"; });
  add("no card id inside", kInvalidData, 91, [](SealFault& f) { f.sealMembers["card_id"] = std::nullopt; });
  add("refused date stamp", kSealRefused, 93,
      [](SealFault& f) { f.sealMembers["datestamp_enc"] = "020261221"; });
  add("cleartext not JSON", kInvalidData, 90, [](SealFault& f) { f.sealText = "seal"; });
  add("seal items not hex", kInvalidData, 94, [](SealFault& f) { f.sealMembers["seal_plain_data"] = "0G"; });
  add("sealdata not Base64", kInvalidData, 71, [](SealFault& f) { f.members["sealdata"] = "%%%%"; });
  add("sealdata not whole blocks", 0xE0170006, 75, [](SealFault& f) { f.members["sealdata"] = "AAAA"; });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    servers_->ClearFaults();
    servers_->SetFault(SealEndpoint::kSealVerify, row.fault);
    std::memset(info.get(), 0x5A, sizeof(SealInfo));
    EXPECT_EQ(Verify(info.get()), row.expected);
    ASSERT_FALSE(rec_.progress.empty());
    EXPECT_EQ(rec_.progress.back(), row.lastProgress);
    // Nothing from a refused answer reaches the caller's picture.
    EXPECT_EQ(info->picture[0], 0x5A);
  }
  servers_->ClearFaults();
  EXPECT_EQ(Verify(info.get()), kOk);
}

// ---- offline ----

TEST_F(KwApiVerify, OfflineCheckReadsAndDecryptsTheChip) {
  auto& reader = Attach(0, testbed::kRoleVerification);
  auto texts = SealTexts(true);
  Issue(reader, texts, Png(400, 300, 1000));
  const uint32_t count = Le32(f9_, 13);
  ASSERT_GT(count, 233u);

  auto info = std::make_unique<SealInfo>();
  reader.ClearJournals();
  ASSERT_EQ(LocalCheck(info.get()), kOk);
  // PSAM: the SAM id (select, read); the read authentication (cipher init,
  // 80 FA, GET RESPONSE); the seal data's decryption (cipher init, five 80 FA
  // pieces, each with its GET RESPONSE). Chip: the UID at both connects, the
  // authentication (serial, challenge, 00 82), the serial again, and every
  // chunk of at most 192 bytes a select and a read: file 7 in 2 (one
  // chunk), 250 (two) and 889 more bytes (five), file 9 in 250 (two) and 775
  // (five).
  EXPECT_EQ(reader.PsamCommands(), 16u);
  EXPECT_EQ(reader.line->journal().CommandCount(kGetResponse), 6u);
  EXPECT_EQ(reader.ChipCommands(), 38u);
  ExpectSlots(*info, texts, 28);
  EXPECT_EQ(+info->width, static_cast<int32_t>(Le32(f9_, 1)));
  EXPECT_EQ(+info->height, static_cast<int32_t>(Le32(f9_, 6)));
  EXPECT_EQ(+info->width, 400);
  ASSERT_EQ(+info->pictureCount, static_cast<int32_t>(count));
  EXPECT_EQ(Bytes(info->picture, info->picture + count), Bytes(f9_.begin() + 17, f9_.begin() + 17 + count));
  EXPECT_EQ(rec_.progress, (std::vector<int>{5, 9, 15, 20, 25, 30, 40, 50, 70, 80, 90, 95, 96, 97, 99}));
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealVerify), 0);
  EXPECT_TRUE(Logged("当前是新标客户端"));
  EXPECT_TRUE(Logged("解密印章数据成功"));
  EXPECT_TRUE(Logged("本地验证成功耗时:"));
  EXPECT_TRUE(ErrorCodes().empty());
  // The long seal data went on at file offset 252, the picture at 250.
  bool at252 = false, at250 = false;
  for (const auto& c : reader.WithChip([](testbed::SealChipEngine& e) { return e.journal().Commands(); })) {
    if (c.size() >= 4 && c[0] == 0x00 && c[1] == 0xB0) {
      at252 = at252 || (c[2] == 0x00 && c[3] == 0xFC);
      at250 = at250 || (c[2] == 0x00 && c[3] == 0xFA);
    }
  }
  EXPECT_TRUE(at252);
  EXPECT_TRUE(at250);

  // Without the picture: width and height 0, the picture area untouched.
  auto bare = std::make_unique<SealInfo>();
  std::memset(bare->picture, 0xAB, sizeof bare->picture);
  bare->pictureCount = -5;
  bare->width = bare->height = 77;
  ASSERT_EQ(LocalCheck(bare.get(), 0), kOk);
  ExpectSlots(*bare, texts, 28);
  EXPECT_EQ(+bare->width, 0);
  EXPECT_EQ(+bare->height, 0);
  EXPECT_EQ(+bare->pictureCount, -5);
  EXPECT_EQ(bare->picture[0], 0xAB);
  EXPECT_EQ(rec_.progress, (std::vector<int>{5, 9, 15, 20, 25, 30, 40, 50, 70, 80, 90, 99}));
}

TEST_F(KwApiVerify, OfflineCheckOfAnOldFormatCarrierFillsTwelveSlots) {
  auto& reader = Attach(0, testbed::kRoleVerification);
  auto texts = SealTexts(false);
  Issue(reader, texts, Png(10, 10, 50));
  // The old format: the items from offset 0, no marker.
  reader.WithChip([](testbed::SealChipEngine& c) {
    Bytes f7 = c.File(testbed::kFileSealData);
    f7.erase(f7.begin(), f7.begin() + 2);
    f7.resize(4096, 0);
    c.SetFile(testbed::kFileSealData, f7);
  });
  auto info = std::make_unique<SealInfo>();
  ASSERT_EQ(LocalCheck(info.get()), kOk);
  ExpectSlots(*info, texts, 12);
  EXPECT_FALSE(Logged("当前是新标客户端"));
}

TEST_F(KwApiVerify, OfflineCheckRefusesEmptyAndHostileChipFiles) {
  auto& reader = Attach(0, testbed::kRoleVerification);
  Issue(reader, SealTexts(false), Png(10, 10, 50));
  const Bytes f7 = reader.WithChip([](testbed::SealChipEngine& c) { return c.File(testbed::kFileSealData); });
  auto setFile = [&](uint16_t fid, Bytes content, size_t size) {
    content.resize(size, 0);
    reader.WithChip([&](testbed::SealChipEngine& c) { c.SetFile(fid, content); });
  };
  auto info = std::make_unique<SealInfo>();
  struct Row {
    const char* what;
    Bytes file7;
    uint32_t expected;
  };
  std::vector<Row> rows = {
      {"cleared carrier", Bytes(1300, 0), kNoSealData},
      {"cleared behind the marker", {0x90, 0x80}, kNoSealData},
      {"a four-byte length", {0x90, 0x80, 0x84, 0, 0, 1, 0}, kBadLv},
      {"longer than ever written", {0x90, 0x80, 0x82, 0x07, 0xD0}, kBadLv},
      {"an empty item", {0x90, 0x80, 0x81, 0x00}, kBadLv},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    setFile(testbed::kFileSealData, row.file7, 4096);
    EXPECT_EQ(LocalCheck(info.get()), row.expected);
  }

  // Picture counts: 233 bytes come with the first read, 234 need one more
  // byte from offset 250, beyond the picture area is refused.
  setFile(testbed::kFileSealData, f7, 4096);
  for (uint32_t n : {233u, 234u, 51201u}) {
    SCOPED_TRACE(n);
    Bytes f9 = {0x04, 5, 0, 0, 0, 0x04, 6, 0, 0, 0, 0x01, 0x01, 0x84};
    for (int s = 0; s < 32; s += 8) f9.push_back(static_cast<uint8_t>(n >> s));
    const Bytes picture = Png(5, 6, std::min(n, 57000u));
    f9.insert(f9.end(), picture.begin(), picture.end());
    setFile(testbed::kFileSealPicture, f9, 57344);
    reader.WithChip([](testbed::SealChipEngine& c) {
      c.journal().Clear();
      return 0;
    });
    uint32_t r = LocalCheck(info.get());
    bool selected9 = false, read250 = false;
    for (const auto& c : reader.WithChip([](testbed::SealChipEngine& e) { return e.journal().Commands(); })) {
      if (c.size() >= 7 && c[1] == 0xA4) selected9 = c[5] == 0x00 && c[6] == 0x09;
      read250 = read250 || (selected9 && c.size() >= 4 && c[1] == 0xB0 && c[2] == 0x00 && c[3] == 0xFA);
    }
    if (n > 51200) {
      EXPECT_EQ(r, kInvalidData);
      continue;
    }
    ASSERT_EQ(r, kOk);
    ASSERT_EQ(+info->pictureCount, static_cast<int32_t>(n));
    EXPECT_EQ(+info->width, 5);
    EXPECT_EQ(+info->height, 6);
    EXPECT_EQ(Bytes(info->picture, info->picture + n), picture);
    EXPECT_EQ(read250, n == 234);
  }
  EXPECT_EQ(LocalCheck(nullptr), kInvalidParam);
}

}  // namespace
