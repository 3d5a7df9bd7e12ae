// The standard PC/SC reader road of libKwApi.so: KW_SealVerify, and the UID,
// revocation and card-information flows, with no dedicated reader attached
// (DCREADER_PAIRS empty). libKwApi.so -> libQuorSeal.so -> pcscd -> vpcd
// -> the seal carrier engine; the simulated verification server on
// loopback. The harness gives one entry with two readers.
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
#include "quorseal/quorseal.h"
#include "test_png.h"
#include "testbed/bytes.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/seal_servers.h"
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
// Quor_Finalize returns this when no initialisation is outstanding. The tests call it after a flow
// as a probe: any other answer means the flow left QuorSeal initialised.
constexpr uint32_t kNotInitialized = 0xE0170015;
constexpr uint32_t kNoDevice = 0xE0170019;
constexpr uint32_t kMultipleDevices = 0xE0170027;
constexpr uint32_t kInvalidData = 0xE0170032;
constexpr uint32_t kSealRefused = 0xE0170044;
// Server statuses are added to 0xE0230000: status 98 is 0x62, hence this code, just as status 53
// gives 0xE0230035 below.
constexpr uint32_t kVerifySessionExpired = 0xE0230062;

// Each text is cut to its slot size less one, which leaves room for the terminator: slot 13 has 2
// bytes, so "s13" becomes "s". The first two texts are fixed because the log checks quote them.
std::vector<std::string> SealTexts() {
  std::vector<std::string> t(28);
  for (size_t i = 0; i < 28; ++i) t[i] = ("s" + std::to_string(i + 1)).substr(0, kSlotSizes[i] - 1);
  t[0] = "3301000054321";
  t[1] = kwtest::Gbk("杭州标准读卡器测试专用章");
  return t;
}

// The virtual card is built on the slot's line, so `slot` must stay declared before `vc`: it is
// then constructed first and destroyed last.
struct Carrier {
  Carrier(testbed::SealCardImage image, uint16_t port) : slot(std::move(image)), vc(slot.line(), port) {}
  testbed::SealCardSlot slot;
  testbed::vpcd::VirtualCard vc;
};

// Each test gets its own servers and recorder. A test attaches carriers, issues seals on the
// server, runs a flow and then compares the result with the progress, the log, the card's journal
// and the server's hit counts.
class KwApiStandard : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries_.size(), 1u) << "run through pcscd_harness with one entry";
    // With no reader pairs the dedicated-reader listing stays empty, which sends KW_SealVerify
    // down the standard-reader road. The last argument replaces any inherited value.
    setenv("DCREADER_PAIRS", "", 1);
    servers_ = std::make_unique<testbed::SealServers>(scenario_);
    ASSERT_TRUE(servers_->Start());
    url_ = servers_->BaseUrl();
    TriLogSetCapture(&Capture, &rec_);
  }
  void TearDown() override {
    // The capture holds a pointer to rec_, a member of this fixture, so it must be withdrawn
    // before the fixture is destroyed.
    TriLogSetCapture(nullptr, nullptr);
    // The index serves as the reader number too, so tests must attach carriers to reader 0 first,
    // then 1. Waiting until each card is gone keeps it from being counted by the next test.
    for (size_t i = 0; i < carriers_.size(); ++i) {
      carriers_[i]->vc.Remove();
      EXPECT_TRUE(testbed::vpcd::WaitForCard(entries_[0].ReaderName(i), false));
    }
  }

  // A carrier on reader `slot` whose seal the server has issued.
  Carrier& Attach(size_t slot, const Bytes& serial) {
    auto c = std::make_unique<Carrier>(scenario_.MakeSealCard(serial, testbed::carrier_atr::kFamily1),
                                       entries_[0].Port(slot));
    EXPECT_TRUE(c->vc.Insert());
    EXPECT_TRUE(testbed::vpcd::WaitForCard(entries_[0].ReaderName(slot), true));
    // Carriers are held by pointer, so the references handed out earlier stay valid when the
    // vector grows.
    carriers_.push_back(std::move(c));
    return *carriers_.back();
  }
  void Issue(const Bytes& serial) { Issue(serial, png_); }
  void Issue(const Bytes& serial, const Bytes& png) {
    std::vector<Bytes> items;
    for (const auto& s : texts_) items.emplace_back(s.begin(), s.end());
    servers_->IssueSeal(serial, items, png);
  }
  std::vector<Bytes> Journal(Carrier& c) {
    return c.vc.WithEngine([&](testbed::CardEngine&) { return c.slot.card().journal().Commands(); });
  }
  size_t Sent(Carrier& c, uint8_t ins) {
    auto j = Journal(c);
    // The second byte of a command APDU is its instruction; the size check keeps shorter entries
    // from being read past their end.
    return static_cast<size_t>(
        std::count_if(j.begin(), j.end(), [&](const Bytes& b) { return b.size() > 1 && b[1] == ins; }));
  }
  uint32_t Verify(SealInfo* info, int flag = 2) {
    {
      // The lock must be released before the flow starts: Capture takes the same non-recursive
      // mutex for every log record. Clearing here means that the records and progress a test sees
      // belong to its latest Verify call.
      std::lock_guard<std::mutex> l(rec_.lock);
      rec_.records.clear();
      rec_.progress.clear();
    }
    return KW_SealVerify(url_.c_str(), nullptr, info, &Progress, &rec_, flag);
  }
  // Returns a copy made under the lock, so callers can walk it without holding the mutex.
  std::vector<LogRecord> Records() {
    std::lock_guard<std::mutex> l(rec_.lock);
    return rec_.records;
  }
  bool Logged(const std::string& utf8) {
    for (const auto& r : Records())
      if (r.kind == kTriLogLine && r.text == utf8) return true;
    return false;
  }
  // Requires the code and the function name in the same record, which proves that the
  // standard-reader road itself reported the error.
  bool ErrorNamed(uint32_t code) {
    for (const auto& r : Records())
      if (r.kind == kTriLogError && r.code == code &&
          r.function == "StanderReaderSpecialReaderVerifyOnlineProc")
        return true;
    return false;
  }

  testbed::Scenario scenario_;
  std::vector<testbed::vpcd::Entry> entries_;
  std::unique_ptr<testbed::SealServers> servers_;
  std::vector<std::unique_ptr<Carrier>> carriers_;
  std::string url_;
  Recorder rec_;
  const Bytes serial_ = testbed::Scenario::DefaultCarrierSerial();
  const std::vector<std::string> texts_ = SealTexts();
  const Bytes png_ = testpng::WholePng(300, 200, 901);
};

TEST_F(KwApiStandard, CarrierOnAStandardReaderIsVerifiedOnline) {
  Attach(0, serial_);
  Issue(serial_);
  for (int flag : {2, KW_VERIFY_CLASSIFY, KW_VERIFY_SINGLE_READER}) {
    SCOPED_TRACE(flag);
    auto info = std::make_unique<SealInfo>();
    ASSERT_EQ(Verify(info.get(), flag), kOk);
    const char* base = reinterpret_cast<const char*>(&info->record);
    // `at` must advance before `i`, since it adds the size of the slot just compared: slot 2
    // starts at 20, slot 3 at 20 + 161 = 181.
    for (size_t i = 0, at = 0; i < 28; at += kSlotSizes[i], ++i)
      EXPECT_EQ(std::string(base + at, strnlen(base + at, kSlotSizes[i])), texts_[i]) << "slot " << i + 1;
    // The unary plus makes a temporary copy. The record is packed (pictureCount lies at offset
    // 53426, not a multiple of four), and the macro's reference parameters cannot bind to a packed
    // field.
    EXPECT_EQ(+info->width, 300);
    EXPECT_EQ(+info->height, 200);
    ASSERT_EQ(+info->pictureCount, static_cast<int32_t>(png_.size()));
    EXPECT_EQ(Bytes(info->picture, info->picture + png_.size()), png_);
    // QuorSeal ends finalised as often as it was initialised.
    EXPECT_EQ(Quor_Finalize(0), kNotInitialized);
  }
  const std::vector<int> road{12, 15, 16, 17, 20, 22, 25, 28, 30, 31, 40, 41, 42, 43, 45,
                              55, 56, 60, 62, 64, 66, 67, 80, 85, 90, 95, 96, 98, 99, 100};
  std::vector<int> expected{1, 3, 10};
  expected.insert(expected.end(), road.begin(), road.end());
  // The whole sequence is compared, so a milestone added, dropped or moved fails here.
  EXPECT_EQ(rec_.progress, expected);  // the last run: flag 1, no reader listed
  EXPECT_TRUE(Logged("当前进入非专用读卡器在线验证流程"));
  EXPECT_TRUE(Logged("Quor_OpenDevice执行成功，读卡器名为" + entries_[0].ReaderName(0)));
  EXPECT_TRUE(Logged("Quor_ReadFile执行成功，芯片序号为" + testbed::HexText(serial_)));
  EXPECT_TRUE(
      Logged("ExplainLVBufferc执行成功，印章编号为3301000054321，印章名称为杭州标准读卡器测试专用章"));
  EXPECT_TRUE(Logged("status_code=0, result=0"));
  // Neither the session key nor token1 and Rr (the connect answer) reach the log.
  const std::string keyHex = testbed::HexText(*servers_->CardSessionKey(serial_));
  for (const auto& r : Records()) {
    EXPECT_FALSE(r.kind == kTriLogError && r.function == "StanderReaderSpecialReaderVerifyOnlineProc")
        << r.code;
    EXPECT_EQ(r.text.find(keyHex), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("token1"), std::string::npos) << r.text;
  }

  // A picture cut inside its header chunk is handed over with no size.
  servers_->RemoveSeal(serial_);
  // A PNG signature and header chunk take 8 + 25 = 33 bytes, so 32 lack only the last checksum
  // byte. Width and height are already present in bytes 16 to 23, yet both must be reported as 0.
  Issue(serial_, Bytes(png_.begin(), png_.begin() + 32));
  auto info = std::make_unique<SealInfo>();
  ASSERT_EQ(Verify(info.get()), kOk);
  EXPECT_EQ(+info->pictureCount, 32);
  EXPECT_EQ(+info->width, 0);
  EXPECT_EQ(+info->height, 0);
}

// Each row spoils one server answer and expects three things: the matching code, an error record
// from this road, and QuorSeal released despite the early exit.
TEST_F(KwApiStandard, AnswerFaultsReleaseQuorSeal) {
  auto& carrier = Attach(0, serial_);
  Issue(serial_);
  struct Row {
    const char* name;
    SealEndpoint endpoint;
    SealFault fault;
    uint32_t code;
  };
  // Builds a fault from a default one by applying the row's edit, so a row names just the members
  // it changes.
  auto fault = [](auto edit) {
    SealFault f;
    edit(f);
    return f;
  };
  // The row with the token1 refused by the carrier must stay last, because the journal counts
  // after the loop cover that row alone.
  const Row rows[] = {
      {"token1 of 30 characters", SealEndpoint::kOnlineConnect,
       fault([](SealFault& f) { f.members["token1"] = std::string(30, 'A'); }), kInvalidData},
      {"connect status 7", SealEndpoint::kOnlineConnect, fault([](SealFault& f) { f.status = "7"; }),
       0xE0230007},
      {"short answer 53", SealEndpoint::kOnlineVerify, fault([](SealFault& f) { f.status = "53"; }),
       0xE0230035},
      {"J2 status 5", SealEndpoint::kOnlineVerify,
       fault([](SealFault& f) { f.sealMembers["status_code"] = "5"; }), 0xE0230005},
      {"result 1", SealEndpoint::kOnlineVerify, fault([](SealFault& f) { f.sealMembers["result"] = "1"; }),
       kSealRefused},
      {"J2 not JSON", SealEndpoint::kOnlineVerify,
       fault([](SealFault& f) { f.sealText = "not json at all"; }), kInvalidData},
      {"picture over the area", SealEndpoint::kOnlineVerify, fault([](SealFault& f) {
         // One byte more than the 51200 bytes of the picture area.
         f.oversize = std::make_pair(std::string("pic_black_white"), size_t{51201});
       }),
       kInvalidData},
      {"token1 the carrier refuses", SealEndpoint::kOnlineConnect,
       fault([](SealFault& f) { f.members["token1"] = std::string(32, 'C'); }), kSealRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    servers_->SetFault(row.endpoint, row.fault);
    // Drops the commands of the previous row, so that the counts after the loop start from zero.
    carrier.vc.WithEngine([&](testbed::CardEngine&) { carrier.slot.card().journal().Clear(); });
    auto info = std::make_unique<SealInfo>();
    EXPECT_EQ(Verify(info.get()), row.code);
    EXPECT_TRUE(ErrorNamed(row.code));
    EXPECT_EQ(Quor_Finalize(0), kNotInitialized);
    servers_->ClearFaults();
  }
  // The refused token1: no session key was asked of the carrier.
  EXPECT_EQ(Sent(carrier, 0x82), 1u);
  // The single 0x82 above shows that the token did reach the carrier and was not tried again after
  // the refusal.
  EXPECT_EQ(Sent(carrier, 0x88), 0u);
}

TEST_F(KwApiStandard, ExpiredCardSessionIsRepeatedAtMostThreeTimes) {
  auto& carrier = Attach(0, serial_);
  Issue(serial_);
  SealFault once;
  once.status = "98";
  // Only the first verify request gets status 98; the repeated one is answered normally, so the
  // flow succeeds after a second connect.
  once.count = 1;
  servers_->SetFault(SealEndpoint::kOnlineVerify, once);
  auto info = std::make_unique<SealInfo>();
  ASSERT_EQ(Verify(info.get()), kOk);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kOnlineConnect), 2);
  EXPECT_EQ(Sent(carrier, 0x84), 2u);  // two challenges
  EXPECT_EQ(Quor_Finalize(0), kNotInitialized);

  SealFault always;
  always.status = "98";
  servers_->SetFault(SealEndpoint::kOnlineVerify, always);
  EXPECT_EQ(Verify(info.get()), kVerifySessionExpired);
  EXPECT_TRUE(ErrorNamed(kVerifySessionExpired));
  // Hits accumulate over the test: 2 from the first flow plus 3 attempts in this one.
  EXPECT_EQ(servers_->Hits(SealEndpoint::kOnlineConnect), 5);
  EXPECT_EQ(Quor_Finalize(0), kNotInitialized);
}

TEST_F(KwApiStandard, ReaderCounts) {
  auto info = std::make_unique<SealInfo>();
  // Both readers exist but are empty: cards are what counts, not readers.
  EXPECT_EQ(Verify(info.get()), kNoDevice);
  EXPECT_TRUE(ErrorNamed(kNoDevice));
  EXPECT_EQ(Quor_Finalize(0), kNotInitialized);
  Attach(0, serial_);
  // This second serial is never issued on the server. It need not be, as the flow stops before its
  // first connect request, which the hit count at the end confirms.
  Attach(1, testbed::HexBytes("1122334455667788"));
  Issue(serial_);
  EXPECT_EQ(Verify(info.get()), kMultipleDevices);
  EXPECT_TRUE(ErrorNamed(kMultipleDevices));
  EXPECT_EQ(Quor_Finalize(0), kNotInitialized);
  uint8_t uid[8] = {};
  char code[20] = {};
  EXPECT_EQ(KW_GetSealSerialUID(uid, code), kMultipleDevices);
  EXPECT_EQ(Quor_Finalize(0), kNotInitialized);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kOnlineConnect), 0);
}

TEST_F(KwApiStandard, ShortFlowsOnAStandardReader) {
  Attach(0, serial_);
  Issue(serial_);
  // The UID: only the chip serial; the seal code is left as it was.
  uint8_t uid[8] = {};
  char code[20];
  // Filling all 20 bytes, with no terminator, exposes any write to the buffer, even a single zero
  // byte.
  std::memset(code, 'x', sizeof code);
  ASSERT_EQ(KW_GetSealSerialUID(uid, code), kOk);
  EXPECT_EQ(Bytes(uid, uid + 8), serial_);
  EXPECT_EQ(std::string(code, sizeof code), std::string(20, 'x'));
  EXPECT_EQ(Quor_Finalize(0), kNotInitialized);
  // Revocation and card information have no road through a standard reader:
  // with flag 1 and no dedicated reader the revocation goes by seal code
  // alone, flag 0 and the card information need a dedicated reader.
  EXPECT_EQ(KW_SealRevoke(url_.c_str(), texts_[0].c_str(), texts_[1].c_str(), "cause", nullptr, 1), kOk);
  ASSERT_EQ(servers_->Revocations().size(), 1u);
  // Empty ids show that the request was identified by the seal code and not by a chip or SAM.
  EXPECT_EQ(servers_->Revocations()[0].uid, "");
  EXPECT_EQ(servers_->Revocations()[0].samId, "");
  EXPECT_EQ(KW_SealRevoke(url_.c_str(), texts_[0].c_str(), texts_[1].c_str(), "cause", nullptr, 0),
            0xE0330001);
  EXPECT_EQ(KW_ReadCardInfo(), 0xE0330001u);
  // Still one revocation: the call refused with flag 0 sent nothing to the server.
  EXPECT_EQ(servers_->Revocations().size(), 1u);
}

}  // namespace
