// libSigmora.so's online exports end to end: libQuorSeal.so -> pcscd -> vpcd
// -> the seal carrier and PC/SC security module engines, and the simulated
// electronic-seal servers on loopback. Entries sgV, sgW, sgX give readers
// "sgV 00 00", ...
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "sigmora/sigmora.h"
#include "testbed/bytes.h"
#include "testbed/ep_servers.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/temp_folder.h"
#include "testbed/test_ca.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace {

using testbed::Bytes;
using testbed::EpEndpoint;
using testbed::EpFault;
using testbed::HexBytes;
using testbed::vpcd::VirtualCard;
namespace epcarrier = testbed::epcarrier;

// Drives the library's online calls against simulated servers and virtual cards, and checks what
// the caller gets back, what the servers received and what the cards hold or were sent.
// OnlineE2e::SetUp starts the servers, then the library, then the log capture; a test inserts the
// cards it needs, sets faults on the servers and makes its calls. TearDown stops all this and
// waits for the readers to empty, since the tests share them. SignOnlineE2e builds on that
// fixture, replaces the server by an HTTPS one and gives the carrier a signing key with its
// certificate. Server hits, card journals and log lines add up during a test, so later checks
// compare totals or differences.
constexpr uint32_t kOk = 0;

// A PNG head of 32 x 16 pixels, then filler.
const Bytes kPng = testbed::Concat(
    {HexBytes("89504E470D0A1A0A 0000000D 49484452 00000020 00000010 0806000000"), Bytes(4000 - 33, 0x5A)});

// The fields of the seal the servers issue, also used as the expected values. A listed name first
// gets its own first letter as value, so "position" holds "p"; the lines after the loop then add
// or replace those that need a particular value or length.
std::map<std::string, std::string> SealFields() {
  std::map<std::string, std::string> m;
  for (const char* name : {"accept_date",
                           "approval",
                           "approve_date",
                           "approve_unit_code",
                           "approve_unit_name",
                           "carve_unit_chinese",
                           "carve_unit_code",
                           "carve_unit_english",
                           "carve_unit_minority",
                           "department",
                           "ext_field1",
                           "ext_field2",
                           "ext_field3",
                           "ext_field4",
                           "ext_field5",
                           "make_date",
                           "mark_compress",
                           "person_identity",
                           "person_name",
                           "position",
                           "print_explain",
                           "record_status",
                           "seal_material_code",
                           "seal_operator",
                           "seal_operator_identity",
                           "seal_status",
                           "social_credit_code",
                           "unit_type",
                           "use_unit_chinese",
                           "use_unit_code",
                           "use_unit_english",
                           "use_unit_minority"})
    m[name] = std::string(name).substr(0, 1);
  // Long values such as these 120 characters, and the 199 of ext_field5, show that a slot takes
  // more than a short text without cutting it.
  m["use_unit_chinese"] = std::string(120, 'u');
  m["seal_code"] = "1101000000001";
  m["seal_type_code"] = "01";
  m["seal_spec"] = "40x40";
  m["seal_name"] = "\xB2\xE2\xCA\xD4\xD3\xA1";  // GBK bytes pass unchanged
  m["ext_field5"] = std::string(199, 'e');
  return m;
}

using sigtest::Capture;
using sigtest::Captured;
using sigtest::Inserted;
using sigtest::Record;

class OnlineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both proxy variables point at local port 9, not at the simulator, so a request that followed
    // them would not arrive and the test would fail.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    // The tests use fixed places: entry 0 for the carrier, entry 1 for the security module, and
    // entry 2 as the starting value for a further card.
    ASSERT_EQ(entries_.size(), 3u) << "run through the pcscd harness";
    sim_ = std::make_unique<testbed::EpServers>(scenario_);
    ASSERT_TRUE(sim_->Start());
    url_ = sim_->BaseUrl();
    ASSERT_EQ(VOK_Initialize(), kOk);
    // Set after VOK_Initialize, so the log holds no records of the start-up.
    TriLogSetCapture(&Capture, &log_);
  }
  void TearDown() override {
    // The capture goes first, so nothing is written to log_ during shutdown. The library is
    // finalised while the cards are still inserted, and the servers stop last.
    TriLogSetCapture(nullptr, nullptr);
    EXPECT_EQ(VOK_Finalize(), kOk);
    if (carrier_) Remove(carrier_->vc, 0);
    if (psam_) Remove(psam_->vc, 1);
    if (other_) Remove(other_->vc, otherEntry_);
    sim_->Stop();
  }
  void Remove(VirtualCard& vc, int entry) {
    // Waits until the reader is reported empty; otherwise the next test could still see this card.
    vc.Remove();
    EXPECT_TRUE(testbed::vpcd::WaitForCard(Reader(entry), false));
  }
  std::string Reader(int entry) const { return entries_[entry].ReaderName(0); }

  // A carrier in use with the seal the servers issued, in the first reader.
  void InsertCarrier(const std::function<void(testbed::SealCardImage&)>& change = {}) {
    // The servers must issue the carrier before its files are asked for below, since CarrierFile
    // returns what they hold for this uid.
    sim_->IssueCarrier(uid_, epcarrier::kInUse, SealFields(), kPng);
    testbed::SealCardImage image = scenario_.MakeSealCard();
    // The change has to be made here, because the image is moved into the engine on the next line.
    if (change) change(image);
    carrier_ = std::make_unique<Inserted<testbed::SealCardEngine>>(std::move(image), entries_[0].Port(0));
    // The card gets the same two files as the servers hold. Verification depends on that: a single
    // changed bit in one of them is refused in VerificationRefusals.
    for (uint16_t fid : {testbed::kFileSealData, testbed::kFileSealPicture})
      carrier_->slot.card().SetFile(fid, sim_->CarrierFile(uid_, fid));
    ASSERT_TRUE(carrier_->vc.Insert());
    // Insertion is seen through pcscd with a delay, so a call made before this wait could find an
    // empty reader.
    ASSERT_TRUE(testbed::vpcd::WaitForCard(Reader(0), true));
  }
  void InsertPsam() {
    psam_ = std::make_unique<Inserted<testbed::PsamEngine>>(scenario_.MakePcscPsam(), entries_[1].Port(0));
    ASSERT_TRUE(psam_->vc.Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(Reader(1), true));
  }
  std::vector<Bytes> PsamJournal() {
    // Returns the whole journal, earlier calls included. A test that wants the commands of one
    // call counts before and after it and subtracts.
    return psam_->vc.WithEngine(
        [&](testbed::CardEngine&) { return psam_->slot.card().journal().Commands(); });
  }
  template <class F>
  auto OnCarrier(F&& f) {
    // The plain auto return type drops references, so file contents come back as a copy that later
    // card commands cannot change. Callers that only alter the card return 0.
    return carrier_->vc.WithEngine([&](testbed::CardEngine&) { return f(carrier_->slot.card()); });
  }
  std::vector<std::string> Lines() {
    // Copies the lines under the lock, so a test can search them while the capture is still
    // attached.
    std::lock_guard<std::mutex> l(log_.lock);
    return log_.lines;
  }

  // Declared first, so the folder and its variable are in place before the other members are built
  // and go away after them.
  testbed::TempFolderEnv home_{"sigmora-online", "XDG_CONFIG_HOME"};
  testbed::Scenario scenario_;
  Bytes uid_ = testbed::Scenario::DefaultCarrierSerial();
  std::vector<testbed::vpcd::Entry> entries_;
  std::unique_ptr<testbed::EpServers> sim_;
  // Follows sim_: whoever replaces the server must set this again, as SignOnlineE2e does.
  std::string url_;
  std::unique_ptr<Inserted<testbed::SealCardEngine>> carrier_;
  std::unique_ptr<Inserted<testbed::PsamEngine>> psam_;
  std::unique_ptr<Inserted<testbed::SealCardEngine>> other_;
  // The reader TearDown watches when it removes other_. A test that inserts that card elsewhere
  // must change this as well, or the wait looks at the wrong reader.
  int otherEntry_ = 2;
  Captured log_;
};

// Reads up to the terminator or the end of the slot, whichever comes first, so a slot filled to
// its last byte is not read past.
std::string Slot(const char* slot, size_t size) { return std::string(slot, strnlen(slot, size)); }
// The field must be an array: sizeof gives the slot's size only then, while for a pointer it would
// give the pointer's own. An element such as extField[4] works because it is an array itself.
#define SLOT(r, field) Slot((r).field, sizeof((r).field))

TEST_F(OnlineE2e, VerificationFillsTheRecordAndReportsEveryMilestone) {
  InsertCarrier();
  EpFault noDepartment;
  // nullopt takes the member out of the server's seal data. The call must still succeed and leave
  // the slot empty, which is checked below.
  noDepartment.sealMembers["department"] = std::nullopt;
  sim_->SetFault(EpEndpoint::kSealVerify, noDepartment);
  auto result = std::make_unique<SealVerifyResult>();
  // The filler makes leftovers visible: an empty department, the zeros behind the picture and the
  // reserved bytes can only pass if the call wrote them.
  std::memset(result.get(), 0x77, sizeof *result);
  int verified = -1;
  std::vector<int> progress;
  ASSERT_EQ(VOK_SealVerify(url_.c_str(), Reader(0).c_str(), result.get(), &verified, &Record, &progress), kOk)
      << ::testing::PrintToString(log_.errors) << ::testing::PrintToString(Lines());
  EXPECT_EQ(verified, 1);
  // The whole sequence is fixed, order included; a step added, dropped or moved in the library
  // shows here.
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 12, 15, 20, 22, 40, 50, 60, 64, 68, 72, 90, 100}));

  const auto fields = SealFields();
  EXPECT_EQ(result->kind, 1);
  EXPECT_EQ(SLOT(*result, product), "\xB5\xE7\xD7\xD3\xD3\xA1\xD5\xC2");
  EXPECT_EQ(SLOT(*result, vendor), "Brisol");
  EXPECT_EQ(SLOT(*result, sealCode), fields.at("seal_code"));
  EXPECT_EQ(SLOT(*result, sealName), fields.at("seal_name"));
  EXPECT_EQ(SLOT(*result, useUnitChinese), fields.at("use_unit_chinese"));
  EXPECT_EQ(SLOT(*result, sealTypeCode), "01");
  EXPECT_EQ(SLOT(*result, sealSpec), "40x40");
  EXPECT_EQ(SLOT(*result, sealOperatorIdentity), fields.at("seal_operator_identity"));
  EXPECT_EQ(SLOT(*result, department), "");
  EXPECT_EQ(SLOT(*result, position), fields.at("position"));
  EXPECT_EQ(SLOT(*result, extField[4]), fields.at("ext_field5"));
  EXPECT_EQ(result->pictureLength, kPng.size());
  EXPECT_EQ(Bytes(result->picture, result->picture + kPng.size()), kPng);
  // The rest of the picture area must be zero, not the 0x77 filler.
  EXPECT_TRUE(std::all_of(result->picture + kPng.size(), std::end(result->picture),
                          [](uint8_t b) { return b == 0; }));
  // Taken from the picture's own head: kPng carries 00000020 and 00000010, which are 32 and 16.
  EXPECT_EQ(result->width, 32);
  EXPECT_EQ(result->height, 16);
  EXPECT_TRUE(std::all_of(std::begin(result->reserved), std::end(result->reserved),
                          [](uint8_t b) { return b == 0; }));

  // The same rc in both requests, a new one on the next call.
  auto received = sim_->Received();
  // One connect request and one verify request. The list keeps growing, so the second call's
  // requests are entries 2 and 3.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].endpoint, EpEndpoint::kOnlineConnect);
  EXPECT_EQ(received[0].members["card_id"], testbed::HexText(uid_));
  EXPECT_EQ(received[1].members["rc"], received[0].members["rc"]);
  EXPECT_EQ(received[1].members["uid"], testbed::HexText(uid_));
  // Without a callback the call works in the same way, only with no progress reported.
  ASSERT_EQ(VOK_SealVerify(url_.c_str(), Reader(0).c_str(), result.get(), &verified, nullptr, nullptr), kOk);
  received = sim_->Received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_NE(received[2].members["rc"], received[0].members["rc"]);

  // The answer's long members are shortened in the log.
  const auto lines = Lines();
  auto answerLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("在线验证认证响应数据：", 0) == 0;
  });
  ASSERT_NE(answerLine, lines.end());
  // The first and last four base64 characters stay. The picture starts with 89 50 4E, which is
  // "iVBO", and has 3996 bytes, a multiple of three, so it ends without padding in 5A 5A 5A, which
  // is "Wlpa".
  EXPECT_NE(answerLine->find("\"response_pic\":\"iVBO .. Wlpa\""), std::string::npos) << *answerLine;
  // The picture alone would take 5328 base64 characters, so a line this short proves the cut.
  EXPECT_LT(answerLine->size(), 200u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "外部认证执行成功"), lines.end());
  // The handshake's tokens are logged by their size.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("在线验证双向认证响应数据：", 0) == 0 &&
           l.find("\"token1\":\"<32 characters>\"") != std::string::npos &&
           l.find("\"rr\":\"<32 characters>\"") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("电子印章在线验证成功，消耗总时间为", 0) == 0;
  }));
}

TEST_F(OnlineE2e, VerificationRefusals) {
  // With this setting the carrier answers a failed authentication with 6300, and the library
  // returns that status word in the low half of 0xE0186300.
  InsertCarrier([](testbed::SealCardImage& image) { image.authFailureIs6300 = true; });
  struct Row {
    const char* name;
    std::function<void()> before;
    uint32_t code;
    // True for the three rows that fail in the handshake, before anything is written to the
    // record. The other rows fail once the seal request has been made, and by then the record has
    // been changed.
    bool untouched;  // the record as it was
  } rows[] = {
      {"token1 of 30 characters",
       [&] {
         EpFault f;
         f.members["token1"] = std::string(30, 'A');
         sim_->SetFault(EpEndpoint::kOnlineConnect, f);
       },
       0xE0170032, true},
      {"no status",
       [&] {
         EpFault f;
         f.members["result_status"] = std::nullopt;
         sim_->SetFault(EpEndpoint::kOnlineConnect, f);
       },
       0xE0170032, true},
      {"a token1 the carrier refuses",
       [&] {
         EpFault f;
         // Has the right length of 32, unlike the first row, so it passes the format check and is
         // turned down by the card.
         f.members["token1"] = std::string(32, '0');
         sim_->SetFault(EpEndpoint::kOnlineConnect, f);
       },
       0xE0186300, true},
      {"revoked", [&] { sim_->SetCarrierStatus(uid_, epcarrier::kRevoked); }, 0xE0E00035, false},
      {"picture above its area",
       [&] {
         EpFault f;
         // One byte above the 65536 that the picture area holds; the accepted limit itself is
         // tried after the loop.
         f.oversize = {{"response_pic", 65537}};
         sim_->SetFault(EpEndpoint::kSealVerify, f);
       },
       0xE0170032, false},
      {"a value longer than its slot",
       [&] {
         EpFault f;
         // One character more than the 22 that are accepted below.
         f.sealMembers["seal_code"] = std::string(23, '1');
         sim_->SetFault(EpEndpoint::kSealVerify, f);
       },
       0xE0170032, false},
      {"seal data not JSON",
       [&] {
         EpFault f;
         f.sealText = "seal";
         sim_->SetFault(EpEndpoint::kSealVerify, f);
       },
       0xE0170032, false},
      {"a carrier file changed",
       [&] {
         OnCarrier([](testbed::SealCardEngine& e) {
           Bytes f7 = e.File(testbed::kFileSealData);
           // Changes one bit on the card only. The servers keep the issued file, so the two no
           // longer agree.
           f7[3] ^= 1;
           e.SetFile(testbed::kFileSealData, f7);
           return 0;
         });
       },
       0xE0E00037, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from the same state: no faults, a carrier in use and the issued seal file.
    // The row's own change must come after this, or it would be undone.
    sim_->ClearFaults();
    sim_->SetCarrierStatus(uid_, epcarrier::kInUse);
    OnCarrier([&](testbed::SealCardEngine& e) {
      e.SetFile(testbed::kFileSealData, sim_->CarrierFile(uid_, testbed::kFileSealData));
      return 0;
    });
    row.before();
    auto result = std::make_unique<SealVerifyResult>();
    std::memset(result.get(), 0x77, sizeof *result);
    int verified = -1;
    std::vector<int> progress;
    EXPECT_EQ(VOK_SealVerify(url_.c_str(), Reader(0).c_str(), result.get(), &verified, &Record, &progress),
              row.code);
    // Set to 0 on refusal as well, so the starting value of -1 does not survive.
    EXPECT_EQ(verified, 0);
    EXPECT_NE(progress.back(), 100);
    const auto* bytes = reinterpret_cast<const uint8_t*>(result.get());
    // One comparison covers both cases: all bytes still 0x77 if and only if the row says
    // untouched.
    EXPECT_EQ(std::all_of(bytes, bytes + sizeof *result, [](uint8_t b) { return b == 0x77; }), row.untouched);
  }
  // The server's text comes back under the status code.
  EXPECT_FALSE(std::string(VOK_GetLastErrString(static_cast<int>(0xE0E00035))).empty());

  // Each refusal released the carrier: the next verification goes through,
  // with the picture at its limit and a value that just fits.
  sim_->ClearFaults();
  sim_->SetCarrierStatus(uid_, epcarrier::kInUse);
  OnCarrier([&](testbed::SealCardEngine& e) {
    e.SetFile(testbed::kFileSealData, sim_->CarrierFile(uid_, testbed::kFileSealData));
    return 0;
  });
  EpFault limit;
  limit.oversize = {{"response_pic", 65536}};
  limit.sealMembers["seal_code"] = std::string(22, '1');
  sim_->SetFault(EpEndpoint::kSealVerify, limit);
  auto result = std::make_unique<SealVerifyResult>();
  int verified = 0;
  ASSERT_EQ(VOK_SealVerify(url_.c_str(), Reader(0).c_str(), result.get(), &verified, nullptr, nullptr), kOk);
  EXPECT_EQ(result->pictureLength, 65536u);
  EXPECT_EQ(SLOT(*result, sealCode), std::string(22, '1'));

  // A picture too short to hold its size: none is read.
  limit.oversize = {{"response_pic", 32}};
  sim_->SetFault(EpEndpoint::kSealVerify, limit);
  // A short picture is no refusal: the call succeeds and reports its length, with 0 for width and
  // height.
  ASSERT_EQ(VOK_SealVerify(url_.c_str(), Reader(0).c_str(), result.get(), &verified, nullptr, nullptr), kOk);
  EXPECT_EQ(result->pictureLength, 32u);
  EXPECT_EQ(result->width, 0);
  EXPECT_EQ(result->height, 0);
}

TEST_F(OnlineE2e, VerificationWithAWrongCarrierKeyAndNullArguments) {
  // The carrier holds another key than the one the servers work with, so the handshake cannot
  // succeed.
  InsertCarrier([](testbed::SealCardImage& image) { image.authKeys[3] = Bytes(16, 0x42); });
  auto result = std::make_unique<SealVerifyResult>();
  int verified = -1;
  const uint32_t r =
      VOK_SealVerify(url_.c_str(), Reader(0).c_str(), result.get(), &verified, nullptr, nullptr);
  // The mask drops the lowest digit. A card answers 63Cx to a failed authentication, where x is
  // the number of tries left, and the test accepts any count.
  EXPECT_EQ(r & 0xFFFFFFF0u, 0xE01863C0u);
  EXPECT_EQ(verified, 0);
  // The carrier refused first, so the seal itself was never requested.
  EXPECT_EQ(sim_->Hits(EpEndpoint::kSealVerify), 0);

  std::vector<int> progress;
  EXPECT_EQ(VOK_SealVerify(nullptr, Reader(0).c_str(), result.get(), &verified, &Record, &progress),
            0xE0170005u);
  EXPECT_EQ(VOK_SealVerify(url_.c_str(), Reader(0).c_str(), result.get(), nullptr, &Record, &progress),
            0xE0170005u);
  // Each of the two calls reports 1 and then stops at its null argument. Unlike revocation, no 95
  // follows.
  EXPECT_EQ(progress, (std::vector<int>{1, 1}));
  std::lock_guard<std::mutex> l(log_.lock);
  ASSERT_FALSE(log_.errors.empty());
  EXPECT_EQ(log_.errors.back(), std::make_pair(std::string("VOK_SealVerify"), 0xE0170005u));
}

// The same code and name as in SealFields, so a revocation names the seal that InsertCarrier had
// issued.
const std::string kSealCode = "1101000000001";
const std::string kSealName = "\xB2\xE2\xCA\xD4\xD3\xA1";
const std::string kCause = "\xD2\xC5\xCA\xA7";  // GBK

// Counts the commands that start with the given bytes. The size is compared first, so a command
// shorter than the head is not read past its end.
size_t Count(const std::vector<Bytes>& journal, const Bytes& head) {
  return static_cast<size_t>(std::count_if(journal.begin(), journal.end(), [&](const Bytes& c) {
    return c.size() >= head.size() && std::equal(head.begin(), head.end(), c.begin());
  }));
}

TEST_F(OnlineE2e, RevocationNegotiatesRevokesAndClearsTheCarrier) {
  InsertCarrier();
  InsertPsam();
  OnCarrier([](testbed::SealCardEngine& e) {
    Bytes picture = e.File(testbed::kFileSealPicture);
    // Makes sure the picture holds data beforehand; otherwise the zeros found after the revocation
    // would prove nothing.
    EXPECT_NE(picture, Bytes(picture.size(), 0));
    return 0;
  });
  std::vector<int> progress;
  ASSERT_EQ(VOK_Revoke(url_.c_str(), Reader(1).c_str(), Reader(0).c_str(), kSealName.c_str(),
                       kSealCode.c_str(), kCause.c_str(), &Record, &progress),
            kOk);
  // 95 is reported on the way out, so it follows 100 on success. The last value therefore does not
  // tell whether the call succeeded.
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 30, 50, 100, 95}));
  EXPECT_EQ(sim_->Carrier(uid_)->status, epcarrier::kRevoked);
  const auto revocations = sim_->Revocations();
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].uid, testbed::HexText(uid_));
  EXPECT_EQ(revocations[0].sealCode, kSealCode);
  EXPECT_EQ(revocations[0].sealName, kSealName);
  EXPECT_EQ(revocations[0].cause, kCause);
  auto received = sim_->Received();
  // The module has no session key yet, so a connect request comes before the revoke request.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].endpoint, EpEndpoint::kConnect);
  EXPECT_EQ(received[1].endpoint, EpEndpoint::kRevoke);
  // The carrier is reset: empty seal files and the reset PIN.
  for (uint16_t fid : {testbed::kFileSealData, testbed::kFileSealPicture}) {
    // Compared with zeros of the file's own length: the files remain on the card and only their
    // content is cleared.
    const Bytes file = OnCarrier([&](testbed::SealCardEngine& e) { return e.File(fid); });
    EXPECT_EQ(file, Bytes(file.size(), 0)) << fid;
  }
  EXPECT_EQ(OnCarrier([](testbed::SealCardEngine& e) { return e.Pin(); }), "8065");

  // The module keeps its session key: the next revocation (no carrier, by
  // seal code) goes straight to revoke, with an empty uid and a 16-byte
  // ciphertext.
  auto fields = SealFields();
  fields["seal_code"] = "1101000000002";
  // Known to the servers only; no card with this uid is inserted, which is why the call passes a
  // null carrier reader.
  const Bytes uid2 = HexBytes("0102030405060708");
  sim_->IssueCarrier(uid2, epcarrier::kInUse, fields, kPng);
  progress.clear();
  ASSERT_EQ(VOK_Revoke(url_.c_str(), Reader(1).c_str(), nullptr, kSealName.c_str(), "1101000000002",
                       kCause.c_str(), &Record, &progress),
            kOk);
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 30, 50, 100, 95}));
  received = sim_->Received();
  // Only one request more than before, since no new connect was needed.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].endpoint, EpEndpoint::kRevoke);
  EXPECT_EQ(received[2].members["uid"], "");
  // The 13 characters are padded to one block of 16 bytes, which base64 writes as 24 characters.
  EXPECT_EQ(received[2].members["seal_code"].size(), 24u);
  EXPECT_EQ(sim_->Carrier(uid2)->status, epcarrier::kRevoked);
  const auto lines = Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("电子印章注销消耗总时间为", 0) == 0; }));
  // token1 and token2 reach the log by their size only.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("注销双向认证请求地址：", 0) == 0 &&
           l.find("\"token1\":\"<24 characters>\"") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("注销双向认证响应数据：", 0) == 0 &&
           l.find("\"token2\":\"<44 characters>\"") != std::string::npos;
  }));
}

TEST_F(OnlineE2e, RevocationRefusalsLeaveTheCarrierAlone) {
  InsertCarrier();
  InsertPsam();
  // Kept to show, after the refusals, that the carrier's file has not changed.
  const Bytes sealFile = OnCarrier([](testbed::SealCardEngine& e) { return e.File(testbed::kFileSealData); });
  std::vector<int> progress;
  // Null arguments: nothing opened or posted, 95 on the way out.
  EXPECT_EQ(VOK_Revoke(url_.c_str(), nullptr, Reader(0).c_str(), kSealName.c_str(), kSealCode.c_str(),
                       kCause.c_str(), &Record, &progress),
            0xE0170005u);
  EXPECT_EQ(VOK_Revoke(url_.c_str(), Reader(1).c_str(), Reader(0).c_str(), kSealName.c_str(), nullptr,
                       kCause.c_str(), &Record, &progress),
            0xE0170005u);
  EXPECT_EQ(progress, (std::vector<int>{1, 95, 1, 95}));
  EXPECT_TRUE(sim_->Received().empty());
  progress.clear();
  // 32 characters do not fit the padded 32 bytes: nothing is posted.
  const std::string longCode(32, '1');
  EXPECT_EQ(VOK_Revoke(url_.c_str(), Reader(1).c_str(), Reader(0).c_str(), kSealName.c_str(),
                       longCode.c_str(), kCause.c_str(), &Record, &progress),
            0xE017003Bu);
  // 30 is reported before the length is refused, yet no revoke request has gone out.
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 30, 95}));
  EXPECT_EQ(sim_->Hits(EpEndpoint::kRevoke), 0);

  // 16 characters take a whole padding block: 32 bytes. The server refuses
  // the other code: its status, and no carrier reset.
  const std::string code16 = "1101000000009999";
  EXPECT_EQ(VOK_Revoke(url_.c_str(), Reader(1).c_str(), Reader(0).c_str(), kSealName.c_str(), code16.c_str(),
                       kCause.c_str(), nullptr, nullptr),
            0xE0E3345Fu);
  auto received = sim_->Received();
  ASSERT_FALSE(received.empty());
  // 16 bytes of text and 16 of padding are 32 bytes, which base64 writes as 44 characters.
  EXPECT_EQ(received.back().members["seal_code"].size(), 44u);

  // A missing status is no acceptance (the server did revoke): the carrier
  // stays as it was.
  EpFault noStatus;
  noStatus.members["result_status"] = std::nullopt;
  sim_->SetFault(EpEndpoint::kRevoke, noStatus);
  EXPECT_EQ(VOK_Revoke(url_.c_str(), Reader(1).c_str(), Reader(0).c_str(), kSealName.c_str(),
                       kSealCode.c_str(), kCause.c_str(), nullptr, nullptr),
            0xE0170032u);
  EXPECT_EQ(OnCarrier([](testbed::SealCardEngine& e) { return e.File(testbed::kFileSealData); }), sealFile);
  // The server has marked the carrier as revoked although the call failed, so it is put back in
  // use for the cases that follow.
  sim_->SetCarrierStatus(uid_, epcarrier::kInUse);

  // A server that always asks for a reset: the module is reset and the key
  // negotiated again, three rounds, then the status is the failure.
  EpFault reset;
  // The same number returns in the code expected below: 210302 is 0x3357E, which added to
  // 0xE0E00000 gives 0xE0E3357E.
  reset.status = "210302";
  sim_->SetFault(EpEndpoint::kRevoke, reset);
  // Earlier calls in this test have already connected and may have reset the module, so only the
  // increase counts.
  const size_t connectsBefore = static_cast<size_t>(sim_->Hits(EpEndpoint::kConnect));
  const size_t resetsBefore = Count(PsamJournal(), HexBytes("00 4A 00 00"));
  progress.clear();
  EXPECT_EQ(VOK_Revoke(url_.c_str(), Reader(1).c_str(), Reader(0).c_str(), kSealName.c_str(),
                       kSealCode.c_str(), kCause.c_str(), &Record, &progress),
            0xE0E3357Eu);
  // Three rounds have two resets between them; after the last round the module is not reset again.
  EXPECT_EQ(Count(PsamJournal(), HexBytes("00 4A 00 00")) - resetsBefore, 2u);
  // The first round uses the session key left by the earlier calls, so only the second and third
  // connect.
  EXPECT_EQ(static_cast<size_t>(sim_->Hits(EpEndpoint::kConnect)) - connectsBefore, 2u);
  // 30 comes once per round, three times in all. 50 is not reached, as no round was accepted.
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 30, 30, 30, 95}));
  EXPECT_EQ(sim_->Carrier(uid_)->status, epcarrier::kInUse);
  EXPECT_EQ(OnCarrier([](testbed::SealCardEngine& e) { return e.File(testbed::kFileSealData); }), sealFile);

  // The server lost its key (reset asked at revoke), then asks once more at
  // connect: two module resets, two token1, and the third round goes
  // through.
  sim_->ClearFaults();
  // The first round goes straight to revoke with the module's old key, which the server no longer
  // knows. The second round meets the single fault at connect, and the third finds none.
  sim_->ExpireSessions();
  EpFault once;
  once.status = "210402";
  once.count = 1;
  sim_->SetFault(EpEndpoint::kConnect, once);
  const size_t tokensBefore = Count(PsamJournal(), HexBytes("80 2A 1B 61"));
  const size_t resetsThen = Count(PsamJournal(), HexBytes("00 4A 00 00"));
  ASSERT_EQ(VOK_Revoke(url_.c_str(), Reader(1).c_str(), nullptr, kSealName.c_str(), kSealCode.c_str(),
                       kCause.c_str(), nullptr, nullptr),
            kOk);
  EXPECT_EQ(Count(PsamJournal(), HexBytes("80 2A 1B 61")) - tokensBefore, 2u);
  EXPECT_EQ(Count(PsamJournal(), HexBytes("00 4A 00 00")) - resetsThen, 2u);
  EXPECT_EQ(sim_->Carrier(uid_)->status, epcarrier::kRevoked);
}

TEST_F(OnlineE2e, RevocationLeavesASwappedCarrierUntouched) {
  InsertCarrier();
  InsertPsam();
  // While the server works on the revocation the carrier is swapped for
  // another one in the same reader.
  EpFault slow;
  // Holds back the revoke answer long enough for the other thread to change the cards while the
  // library waits.
  slow.delay = std::chrono::milliseconds(2500);
  sim_->SetFault(EpEndpoint::kRevoke, slow);
  testbed::SealCardImage image =
      scenario_.MakeSealCard(HexBytes("0A0B0C0D0E0F1011"), carrier_->slot.card().Atr());
  bool swapped = false;
  std::thread swap([&] {
    // Starts the swap only once the revoke request has arrived, so the first card was still
    // present when the call began. It waits at most 500 times 10 ms, about 5 seconds, and then
    // goes on, so the thread always ends.
    for (int i = 0; i < 500 && sim_->Hits(EpEndpoint::kRevoke) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    carrier_->vc.Remove();
    // The empty reader must be seen before the second card uses the same port, or the two cards
    // could be taken for one.
    swapped = testbed::vpcd::WaitForCard(Reader(0), false);
    other_ = std::make_unique<Inserted<testbed::SealCardEngine>>(std::move(image), entries_[0].Port(0));
    // TearDown then waits on the first reader, where this card is.
    otherEntry_ = 0;
    swapped = swapped && other_->vc.Insert() && testbed::vpcd::WaitForCard(Reader(0), true);
  });
  const uint32_t r = VOK_Revoke(url_.c_str(), Reader(1).c_str(), Reader(0).c_str(), kSealName.c_str(),
                                kSealCode.c_str(), kCause.c_str(), nullptr, nullptr);
  // swapped and other_ are written by the thread without a lock, so they may be read only after
  // the join.
  swap.join();
  // This card is already out. Without the reset, TearDown would remove it again and wait for an
  // empty reader while the second card is still in it.
  carrier_.reset();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(r, 0xE0170034u);
  // The revocation at the server stands even though the call fails; only the work on the card is
  // left out.
  EXPECT_EQ(sim_->Carrier(uid_)->status, epcarrier::kRevoked);
  const auto journal =
      other_->vc.WithEngine([&](testbed::CardEngine&) { return other_->slot.card().journal().Commands(); });
  // None of these three command heads may have reached the second card, which shows that it was
  // left alone.
  EXPECT_EQ(Count(journal, HexBytes("84 5E")), 0u);
  EXPECT_EQ(Count(journal, HexBytes("00 B5")), 0u);
  EXPECT_EQ(Count(journal, HexBytes("80 CC")), 0u);
}

// Signing through the stamp-sign server and the confirmation of the record,
// over HTTPS with the test authority trusted.
class SignOnlineE2e : public OnlineE2e {
 protected:
  void SetUp() override {
    // The base class starts a plain HTTP server and the library; the server is then replaced, and
    // url_ with it.
    OnlineE2e::SetUp();
    ca_ = std::make_unique<testbed::TestCa>(home_.path());
    ASSERT_TRUE(ca_->ok());
    sim_->Stop();
    sim_ = std::make_unique<testbed::EpServers>(scenario_, ca_->Issue("server"));
    ASSERT_TRUE(sim_->Start());
    url_ = sim_->BaseUrl();
    // Without this check the tests could run over plain HTTP and prove nothing about the trusted
    // authority.
    ASSERT_EQ(url_.rfind("https://127.0.0.1:", 0), 0u);
    std::filesystem::create_directories(Folder());
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the library reads it.
    std::ofstream(Folder() + "net.ini") << "[TLS]\nCAFile=" << ca_->caFile() << "\n";
    // Must follow the change of server, because the settings contain the new server's issuer key.
    // The host list starts empty.
    WriteSettings("");

    // The carrier's signature pair, its certificate from the servers'
    // authority.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(key, nullptr);
    // Null on entry, so OpenSSL allocates the number and BN_free below has to release it.
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    Bytes priv(32);
    // Always writes 32 bytes. A private value with leading zero bytes would otherwise come out
    // shorter and shift in the card file.
    BN_bn2binpad(d, priv.data(), 32);
    BN_free(d);
    // An uncompressed point: one leading byte 04, then 32 bytes each for X and Y.
    Bytes pub(65);
    size_t pubLength = 0;
    ASSERT_EQ(
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &pubLength), 1);
    EVP_PKEY_free(key);
    // Drops the leading 04, which leaves the 64 bytes used for both the certificate and the card.
    const Bytes xy(pub.begin() + 1, pub.end());
    const Bytes cert = sim_->IssueCertificate(xy, "01", kSealCode, kSealCode);
    InsertCarrier([&](testbed::SealCardImage& image) {
      image.files[0x2A01].content = priv;
      image.files[0x2A02].content = xy;
      // The certificate sits at the start of a zero-filled file of fixed size, so it must not be
      // longer than 2048 bytes.
      Bytes file(2048, 0);
      std::copy(cert.begin(), cert.end(), file.begin());
      image.files[0x2A03].content = file;
    });
    int tries = 0;
    // Sign passes no PIN, so it has to be verified here before a test signs.
    ASSERT_EQ(VOK_VerifyPIN(Reader(0).c_str(), "123456", &tries), kOk);
  }
  std::string Folder() const { return home_.path() + "/ZunClient/"; }
  // Replaces the whole file, so the issuer key is written again each time. A test may call this
  // between two library calls, and the next call is expected to follow the new host list.
  void WriteSettings(const std::string& allowedHosts) {
    std::ofstream(Folder() + "sigmora.ini")
        << "[IssuerKeys]\nOtherSign=" << testbed::HexText(sim_->IssuerPublicKey())
        << "\n[Confirmation]\nAllowedHosts=" << allowedHosts << "\n";
  }
  uint32_t Sign(SignResInfo* record, std::vector<int>* progress = nullptr) {
    const std::string data = "contract text";
    // Without a progress vector the callback is null too, so Record is never called with a null
    // target.
    return VOK_Sign(url_.c_str(), Reader(0).c_str(), reinterpret_cast<const uint8_t*>(data.data()),
                    static_cast<int>(data.size()), "caller text", record, progress ? &Record : nullptr,
                    progress, 0);
  }
  bool Logged(const std::string& part) {
    // Looks through all lines since the capture began, so an earlier call in the same test can
    // also supply the match.
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  std::unique_ptr<testbed::TestCa> ca_;
};

TEST_F(SignOnlineE2e, StampSignThenConfirmOnlyAtAllowedHttpsAddresses) {
  auto record = std::make_unique<SignResInfo>();
  std::vector<int> progress;
  ASSERT_EQ(Sign(record.get(), &progress), kOk);
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 12, 30, 60, 90, 100}));
  const std::string confirmation = SLOT(*record, confirmation);
  EXPECT_EQ(confirmation, "EpServers " + sim_->ConfirmationUrl());
  EXPECT_EQ(sim_->Hits(EpEndpoint::kStampSign), 1);
  const auto received = sim_->Received();
  // Base64 writes 3 bytes as 4 characters: 3660 / 3 = 1220 groups, 4880 characters.
  EXPECT_EQ(received.back().members.at("data_request").size(), 4880u);  // 3,660 bytes
  EXPECT_TRUE(Logged("电子印章数字签章成功消耗总时间为"));

  int verified = -1;
  ASSERT_EQ(VOK_VerifySignature(record.get(), &verified), kOk);
  EXPECT_EQ(verified, 1);
  // The host list is still empty here, and the confirmation is made: an empty list does not
  // restrict the hosts.
  EXPECT_EQ(sim_->Hits(EpEndpoint::kSignConfirm), 1);

  // A set allow-list without the server's host: no confirmation, as for a
  // record without one, and the log says why.
  WriteSettings("confirm.example");
  ASSERT_EQ(VOK_VerifySignature(record.get(), &verified), kOk);
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(sim_->Hits(EpEndpoint::kSignConfirm), 1);
  EXPECT_TRUE(Logged("允许的主机列表"));
  // Names are separated by commas and a blank after the comma is accepted. The server's host is
  // now in the list, so the count rises to 2.
  WriteSettings("confirm.example, 127.0.0.1");
  ASSERT_EQ(VOK_VerifySignature(record.get(), &verified), kOk);
  EXPECT_EQ(sim_->Hits(EpEndpoint::kSignConfirm), 2);

  // The confirmation server refuses: its status.
  EpFault refuse;
  // Decimal 57 is 0x39, hence 0xE0E00039 below.
  refuse.status = "57";
  sim_->SetFault(EpEndpoint::kSignConfirm, refuse);
  EXPECT_EQ(VOK_VerifySignature(record.get(), &verified), 0xE0E00039u);
  EXPECT_EQ(verified, 0);
  sim_->ClearFaults();

  // A record that names a plain http address is not confirmed there.
  sim_->SetConfirmationUrl("http://127.0.0.1:" + std::to_string(sim_->loopback().port()) + "/c");
  // The address is part of the record, so a new one has to be signed for the change to take
  // effect.
  ASSERT_EQ(Sign(record.get()), kOk);
  const int confirms = sim_->Hits(EpEndpoint::kSignConfirm);
  ASSERT_EQ(VOK_VerifySignature(record.get(), &verified), kOk);
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(sim_->Hits(EpEndpoint::kSignConfirm), confirms);
  // The last request the server saw is the signing itself, so nothing was sent after it.
  EXPECT_EQ(sim_->loopback().Requests().back().path, "/EpersonalVerify/seal/stamp_sign/json");
  EXPECT_TRUE(Logged("不是https"));

  // A changed signed part fails the signature before any server is asked.
  record->text[0] ^= 1;
  EXPECT_EQ(VOK_VerifySignature(record.get(), &verified), 0xE0170053u);
}

TEST_F(SignOnlineE2e, AServerRecordThatIsNotTheSignedOneIsRefused) {
  struct Row {
    const char* name;
    EpFault fault;
  } rows[3];
  rows[0].name = "signed part altered";
  // The signature starts at byte 2004 of the record, so byte 100 lies in front of it.
  rows[0].fault.recordBytes[100] = 0x55;
  rows[1].name = "signature altered";
  // Byte 2067 is 2004 + 63, the 64th byte of the signature field.
  rows[1].fault.recordBytes[2067] = 0x55;
  rows[2].name = "one byte short";
  // A whole record has 3668 bytes.
  rows[2].fault.oversize = {{"data_response", 3667}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_->SetFault(EpEndpoint::kStampSign, row.fault);
    auto record = std::make_unique<SignResInfo>();
    std::memset(record.get(), 0x77, sizeof *record);
    std::vector<int> progress;
    EXPECT_EQ(Sign(record.get(), &progress), 0xE0170032u);
    // The steps run up to 90 and 100 is missing: the record is checked after the server's answer
    // and before success is reported.
    EXPECT_EQ(progress, (std::vector<int>{1, 10, 12, 30, 60, 90}));
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.get());
    // The refused answer must not reach the caller's record, not even in part.
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof *record, [](uint8_t b) { return b == 0x77; }));
  }
}

}  // namespace
