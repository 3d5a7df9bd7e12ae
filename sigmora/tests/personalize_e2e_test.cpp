// VOK_Personalize end to end: libSigmora.so -> libQuorSeal.so -> pcscd ->
// vpcd -> the seal carrier (entry sgP) and the PC/SC security module (sgQ),
// against the simulated electronic-seal servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kwapi_test_text.h"
#include "sigmora/sigmora.h"
#include "testbed/bytes.h"
#include "testbed/ep_servers.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/temp_folder.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace {

using testbed::Bytes;
using testbed::EpEndpoint;
using testbed::EpFault;
using testbed::HexBytes;
using testbed::vpcd::VirtualCard;
namespace epcarrier = testbed::epcarrier;

constexpr uint32_t kOk = 0;
// The confirmation must deliver this 18-digit number to the servers whole, while the log may show
// only its last four digits, so one constant serves both checks.
constexpr const char* kIdentity = "110101199001011234";

// A 24-bit bottom-up BMP of w x h pixels, written from the file format.
Bytes Bmp(int w, int h) {
  // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and gets a stride of
  // 16, while the 64-pixel picture used here needs exactly 192 and gets no padding. At 64 x 48 the
  // pixel data is 192 * 48 = 9,216 bytes and the file 9,270.
  const uint32_t stride = (static_cast<uint32_t>(w) * 3 + 3) / 4 * 4;
  const uint32_t size = 54 + stride * static_cast<uint32_t>(h);
  Bytes b;
  // Appends the low n bytes of v, least significant first, as each BMP header number is stored.
  // The calls below must keep their order and widths, because together with the two letters they
  // add up to the 54 bytes that the header names as the start of the pixels.
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  b = {'B', 'M'};
  le(size, 4), le(0, 4), le(54, 4), le(40, 4), le(static_cast<uint32_t>(w), 4),
      le(static_cast<uint32_t>(h), 4);
  le(1, 2), le(24, 2), le(0, 4), le(stride * static_cast<uint32_t>(h), 4), le(3780, 4), le(3780, 4), le(0, 4),
      le(0, 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Ink is a disc around the centre. For a width of 64 the squared radius is 4096 / 5 = 819,
      // about 28 pixels, so at a height of 48 the disc is cut off at the top and bottom edges.
      const bool ink = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < w * w / 5;
      // Pixels are stored blue, green, red, so an ink pixel is 0, 0, D0, a dark red. The line
      // after it turns the three bytes just appended to FF, white, when the pixel lies outside the
      // disc.
      b.insert(b.end(), {0, 0, static_cast<uint8_t>(ink ? 0xD0 : 0xFF)});
      if (!ink) b.back() = 0xFF, b[b.size() - 2] = 0xFF, b[b.size() - 3] = 0xFF;
    }
    b.resize(b.size() + (stride - static_cast<uint32_t>(w) * 3), 0);
  }
  return b;
}

// Takes the slot by array reference so that N is its real size; a plain pointer would not compile.
// Clearing the whole slot first removes the tail of a longer earlier value, and copying at most N
// - 1 bytes keeps the terminating zero, so text that is too long is cut silently.
template <size_t N>
void Put(char (&slot)[N], const std::string& text) {
  std::memset(slot, 0, N);
  std::memcpy(slot, text.data(), std::min(text.size(), N - 1));
}

using sigtest::Capture;
using sigtest::Captured;
using sigtest::Inserted;
using sigtest::Record;

// Which elementary files a journal read ('R') and wrote ('W').
std::set<std::pair<uint16_t, char>> FileOps(const std::vector<Bytes>& journal) {
  // A set, so repeated reads or writes of one file collapse and count() answers 0 or 1, whether
  // the file was touched, not how often.
  std::set<std::pair<uint16_t, char>> ops;
  // The file last selected by its two-byte identifier. For example 00 A4 00 00 02 2A 03 makes it
  // 2A03, and reads or updates that follow are booked there. A select by name (third byte 04)
  // leaves it unchanged, and an operation before any matching select is booked under 0.
  uint16_t current = 0;
  for (const Bytes& c : journal) {
    if (c.size() == 7 && c[0] == 0x00 && c[1] == 0xA4 && c[2] != 0x04 && c[4] == 2)
      current = static_cast<uint16_t>(c[5] << 8 | c[6]);
    else if (c.size() >= 4 && c[0] == 0x00 && (c[1] & 0xF0) == 0xB0)
      ops.insert({current, 'R'});
    else if (c.size() >= 4 && c[0] == 0x00 && c[1] == 0xD6)
      ops.insert({current, 'W'});
  }
  return ops;
}

// A negative p2 matches any fourth byte. Commands shorter than four bytes never match, so indexing
// the header is valid for whatever the journal holds.
bool HasIns(const std::vector<Bytes>& journal, uint8_t cla, uint8_t ins, int p2 = -1) {
  return std::any_of(journal.begin(), journal.end(), [&](const Bytes& c) {
    return c.size() >= 4 && c[0] == cla && c[1] == ins && (p2 < 0 || c[3] == p2);
  });
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Gives each test its own servers, carrier, security module and request, then lets it watch a call
// from three sides: the requests the servers received, the commands in the two card journals and
// the captured log lines. State lasts within a test, so a second call finds the module's session
// key, the servers' record of the carrier and the files written by the first. Tests that call more
// than once clear the journals or remember the request count to look at one call alone.
class PersonalizeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both proxy variables point to loopback port 9 and not to the simulated servers, so a client
    // that obeyed them for these requests would miss the servers and the tests would fail.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    // Each of the two entries supplies one virtual reader: the first takes the carrier, the second
    // the security module. CardName and PsamName rely on the same order.
    ASSERT_EQ(entries_.size(), 2u) << "run through the pcscd harness";
    sim_ = std::make_unique<testbed::EpServers>(scenario_);
    ASSERT_TRUE(sim_->Start());
    url_ = sim_->BaseUrl();
    // The servers' authority is the issuer the carrier is given.
    const std::string issuer = testbed::HexText(sim_->IssuerPublicKey());
    ASSERT_FALSE(home_.path().empty());
    // The servers must be running before this point because their issuer key goes into the
    // configuration. The file is complete before VOK_Initialize, so the library can find the key
    // whenever it reads it.
    const std::filesystem::path folder = std::filesystem::path(home_.path()) / "ZunClient";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "sigmora.ini")
        << "[IssuerKeys]\nType50Sign=" << issuer << "\nType50Auth=" << issuer << "\nOtherSign=" << issuer
        << "\nOtherAuth=" << issuer << "\n";
    carrier_ =
        std::make_unique<Inserted<testbed::SealCardEngine>>(scenario_.MakeSealCard(), entries_[0].Port(0));
    psam_ = std::make_unique<Inserted<testbed::PsamEngine>>(scenario_.MakePcscPsam(), entries_[1].Port(0));
    ASSERT_TRUE(carrier_->vc.Insert());
    ASSERT_TRUE(psam_->vc.Insert());
    // Inserting a virtual card and seeing it in the reader are separate events, so the setup waits
    // for both cards before the library is initialized; otherwise a test could start on an empty
    // reader.
    ASSERT_TRUE(testbed::vpcd::WaitForCard(Card(), true));
    ASSERT_TRUE(testbed::vpcd::WaitForCard(Psam(), true));
    ASSERT_EQ(VOK_Initialize(), kOk);
    TriLogSetCapture(&Capture, &log_);
    request_ = Request();
  }
  void TearDown() override {
    // The capture is detached before the library shuts down, so later log output does not reach
    // log_.
    TriLogSetCapture(nullptr, nullptr);
    EXPECT_EQ(VOK_Finalize(), kOk);
    carrier_->vc.Remove();
    psam_->vc.Remove();
    // Waiting for the cards to leave keeps the next test's wait for presence from being met by a
    // card of this test.
    EXPECT_TRUE(testbed::vpcd::WaitForCard(Card(), false));
    EXPECT_TRUE(testbed::vpcd::WaitForCard(Psam(), false));
    sim_->Stop();
  }
  std::string CardName() const { return entries_[0].ReaderName(0); }
  std::string PsamName() const { return entries_[1].ReaderName(0); }
  // The name is built once and kept in a mutable member, because the library takes a C string: a
  // pointer into the temporary returned by CardName would dangle as soon as this function
  // returned.
  const char* Card() const { return card_.empty() ? (card_ = CardName()).c_str() : card_.c_str(); }
  const char* Psam() const {
    return psamName_.empty() ? (psamName_ = PsamName()).c_str() : psamName_.c_str();
  }

  // Builds a request that a blank carrier accepts; tests then change single members. All bytes
  // start at zero, so pngLength is 0 and the PNG slot is empty. With markCompress "1" the library
  // fills both during the call, which is why tests compare request_->png with the servers' copy
  // afterwards.
  std::unique_ptr<PersonalizeRequest> Request() {
    auto q = std::make_unique<PersonalizeRequest>();
    std::memset(q.get(), 0, sizeof *q);
    q->kind = 1;
    Put(q->sealCode, "1101000000001");
    Put(q->sealName, kwtest::Gbk("测试单位合同专用章"));
    Put(q->sealTypeCode, "01");
    Put(q->sealStatus, "1");
    Put(q->useUnitChinese, kwtest::Gbk("测试单位"));
    Put(q->sealOperator, "operator");
    Put(q->sealOperatorIdentity, kIdentity);
    Put(q->makeDate, "20261226");
    Put(q->sealSpec, "40x40");
    Put(q->markCompress, "1");
    // Index 4 is the field the servers receive as ext_field5. Its 199 characters must arrive
    // uncut.
    Put(q->extField[4], std::string(199, 'e'));
    bmp_ = Bmp(64, 48);
    std::memcpy(q->picture, bmp_.data(), bmp_.size());
    q->pictureLength = static_cast<uint32_t>(bmp_.size());
    return q;
  }
  uint32_t Personalize(std::vector<int>* progress = nullptr) {
    // The library gets a callback only when the caller wants progress; Record then receives the
    // vector as its context, in which the steps are collected.
    return VOK_Personalize(url_.c_str(), Psam(), Card(), request_.get(), progress ? &Record : nullptr,
                           progress);
  }
  template <class F>
  auto OnCarrier(F&& f) {
    // WithEngine hands over the engine as its base type, which is ignored in favour of the slot's
    // typed card, so that callers can use members such as File and SetFile. The callers return a
    // value even when they only act, hence the dummy zeros.
    return carrier_->vc.WithEngine([&](testbed::CardEngine&) { return f(carrier_->slot.card()); });
  }
  template <class F>
  auto OnPsam(F&& f) {
    return psam_->vc.WithEngine([&](testbed::CardEngine&) { return f(psam_->slot.card()); });
  }
  std::vector<Bytes> CarrierJournal() {
    return OnCarrier([](auto& e) { return e.journal().Commands(); });
  }
  void ClearJournals() {
    OnCarrier([](auto& e) { return e.journal().Clear(), 0; });
    OnPsam([](auto& e) { return e.journal().Clear(), 0; });
  }
  // Lists the requests from index from on. A test saves Received().size() before a call and passes
  // it here to see only what that call sent.
  std::vector<EpEndpoint> Endpoints(size_t from = 0) {
    std::vector<EpEndpoint> v;
    const auto received = sim_->Received();
    for (size_t i = from; i < received.size(); ++i) v.push_back(received[i].endpoint);
    return v;
  }
  std::vector<std::string> Lines() {
    // The copy is made under the lock, so a test can walk the lines, and hold iterators into them,
    // while logging continues.
    std::lock_guard<std::mutex> l(log_.lock);
    return log_.lines;
  }
  std::string Errors() {
    std::lock_guard<std::mutex> l(log_.lock);
    return ::testing::PrintToString(log_.errors);
  }
  // Back to a carrier the servers do not know, its marker byte and issuer
  // files as given.
  void Fresh(uint8_t marker, const Bytes& issuerFiles) {
    sim_->RemoveCarrier(uid_);
    OnCarrier([&](auto& e) {
      // The file is read, changed at offset 64 and written back whole, so its other bytes, the
      // serial among them, stay as they were. Certificates and other files from an earlier call
      // also remain.
      Bytes f5 = e.File(0x0005);
      f5[64] = marker;
      e.SetFile(0x0005, f5);
      e.SetFile(0x21D3, issuerFiles);
      e.SetFile(0x21E3, issuerFiles);
      return 0;
    });
  }

  testbed::TempFolderEnv home_{"sigmora-perso", "XDG_CONFIG_HOME"};
  // Members are destroyed in reverse order, so the cards and the servers go before the scenario
  // they were made from.
  testbed::Scenario scenario_;
  // The servers file each carrier under this serial; tests use it to look up, alter or remove the
  // record.
  Bytes uid_ = testbed::Scenario::DefaultCarrierSerial();
  std::vector<testbed::vpcd::Entry> entries_;
  std::unique_ptr<testbed::EpServers> sim_;
  std::string url_;
  std::unique_ptr<Inserted<testbed::SealCardEngine>> carrier_;
  std::unique_ptr<Inserted<testbed::PsamEngine>> psam_;
  std::unique_ptr<PersonalizeRequest> request_;
  Bytes bmp_;
  Captured log_;
  mutable std::string card_, psamName_;
};

TEST_F(PersonalizeE2e, ABlankCarrierIsIssuedRegisteredAndConfirmed) {
  std::vector<int> progress;
  ASSERT_EQ(Personalize(&progress), kOk) << Errors();
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 12, 15, 20, 30, 35, 40, 50, 70, 80, 90, 100}));
  EXPECT_EQ(Endpoints(), (std::vector<EpEndpoint>{EpEndpoint::kConnect, EpEndpoint::kCarrierStatus,
                                                  EpEndpoint::kApproveNew, EpEndpoint::kApply,
                                                  EpEndpoint::kRegister, EpEndpoint::kConfirm}));
  // The servers decrypted what was sent: the caller's BMP, the PNG converted
  // here, the 36 fields.
  const auto carrier = sim_->Carrier(uid_);
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->status, epcarrier::kInUse);
  EXPECT_EQ(carrier->picture, bmp_);
  // The request started with no PNG, so a length above 8 shows that the conversion wrote one back,
  // longer than a bare PNG signature. The upper bound is the largest value that fits in two bytes.
  ASSERT_GT(request_->pngLength, 8u);
  ASSERT_LE(request_->pngLength, 0xFFFFu);
  EXPECT_EQ(carrier->png, Bytes(request_->png, request_->png + request_->pngLength));
  EXPECT_EQ(carrier->sealFields.size(), 36u);
  EXPECT_EQ(carrier->sealFields.at("seal_name"), kwtest::Gbk("测试单位合同专用章"));
  EXPECT_EQ(carrier->sealFields.at("ext_field5"), std::string(199, 'e'));
  EXPECT_EQ(carrier->confirmation.at("id_card_code"), kIdentity);

  // The carrier holds what the servers issued.
  const Bytes issuer = sim_->IssuerPublicKey();
  OnCarrier([&](auto& e) {
    EXPECT_EQ(e.File(0x21D3), issuer);
    EXPECT_EQ(e.File(0x21E3), issuer);
    const Bytes f7 = e.File(0x0007);
    // A card file may be longer than what was issued, so only the issued length is compared; what
    // lies behind it is not checked.
    EXPECT_EQ(Bytes(f7.begin(), f7.begin() + static_cast<long>(carrier->fileContent.size())),
              carrier->fileContent);
    const Bytes f9 = e.File(0x0009);
    EXPECT_EQ(Bytes(f9.begin(), f9.begin() + static_cast<long>(carrier->png.size())), carrier->png);
    const Bytes sign = e.File(0x2A03), auth = e.File(0x2B03);
    EXPECT_EQ(Bytes(sign.begin(), sign.begin() + static_cast<long>(carrier->signCertificate.size())),
              carrier->signCertificate);
    EXPECT_EQ(Bytes(auth.begin(), auth.begin() + static_cast<long>(carrier->authCertificate.size())),
              carrier->authCertificate);
    return 0;
  });

  // The log: the apply's long members shortened, the operator's identity
  // masked, the duration.
  const auto lines = Lines();
  auto starts = [&](const std::string& head) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  };
  const auto apply = starts("个人化申请请求地址：");
  ASSERT_NE(apply, lines.end());
  // The request carries a picture of 9,270 bytes, so a line below 1,000 is possible only if the
  // long members were shortened; the two dots mark the cut.
  EXPECT_LT(apply->size(), 1000u);
  EXPECT_NE(apply->find(" .. "), std::string::npos);
  const auto confirm = starts("个人化完成确认请求地址：");
  ASSERT_NE(confirm, lines.end());
  EXPECT_EQ(confirm->find(kIdentity), std::string::npos);
  EXPECT_NE(confirm->find("\"id_card_code\":\"**************1234\""), std::string::npos) << *confirm;
  EXPECT_NE(starts("电子印章个人化消耗总时间为"), lines.end());
  // The tokens of the key negotiation show by size only.
  const auto received = sim_->Received();
  // The first request of this test is the connect, because the module had no session key yet. The
  // servers' copy gives the token in full, which must not appear in the log.
  const std::string token1 = received.front().members.at("token1");
  for (const std::string& l : lines) EXPECT_EQ(l.find(token1), std::string::npos) << l;
  const auto connect = starts("个人化双向认证服务地址：");
  ASSERT_NE(connect, lines.end());
  EXPECT_NE(connect->find("\"token1\":\"(24 characters)\""), std::string::npos) << *connect;
  const auto connected = starts("个人化双向认证响应数据：");
  ASSERT_NE(connected, lines.end());
  EXPECT_NE(connected->find("\"token2\":\"(44 characters)\""), std::string::npos) << *connected;
  for (const std::string& l : lines) EXPECT_EQ(l.find("register"), std::string::npos) << l;

  // The module keeps its session key: the next call starts with the carrier
  // status, and a carrier in use is not written again.
  const size_t before = sim_->Received().size();
  ClearJournals();
  progress.clear();
  EXPECT_EQ(Personalize(&progress), 0xE0E00003u);
  EXPECT_EQ(Endpoints(before), std::vector<EpEndpoint>{EpEndpoint::kCarrierStatus});
  EXPECT_EQ(std::string(VOK_GetLastErrString(static_cast<int>(0xE0E00003))), kwtest::Gbk("载体个人化已确认"));
  // The steps stop at 30, where the carrier status is known, and jump to 100: the final step is
  // reported for a refused call too.
  EXPECT_EQ(progress, (std::vector<int>{1, 10, 12, 15, 20, 30, 100}));
  const auto journal = CarrierJournal();
  EXPECT_FALSE(HasIns(journal, 0x00, 0xD6));
  EXPECT_FALSE(HasIns(journal, 0x80, 0xCC));
}

TEST_F(PersonalizeE2e, TheIssuedCarrierVerifiesOnlineAndSigns) {
  // The servers obtain file contents through this callback. It reads the inserted carrier's
  // current file whatever serial is asked for, so the online verification sees what
  // personalization wrote.
  sim_->SetFileSource(
      [this](const Bytes&, uint16_t fid) { return std::optional<Bytes>(carrier_->slot.card().File(fid)); });
  ASSERT_EQ(Personalize(), kOk) << Errors();
  auto result = std::make_unique<SealVerifyResult>();
  int verified = 0;
  ASSERT_EQ(VOK_SealVerify(url_.c_str(), Card(), result.get(), &verified, nullptr, nullptr), kOk) << Errors();
  EXPECT_EQ(verified, 1);
  EXPECT_STREQ(result->sealCode, "1101000000001");
  EXPECT_EQ(std::string(result->sealName), kwtest::Gbk("测试单位合同专用章"));
  // The verification returns the converted PNG, not the BMP that the caller supplied.
  EXPECT_EQ(result->pictureLength, request_->pngLength);
  EXPECT_EQ(Bytes(result->picture, result->picture + result->pictureLength),
            Bytes(request_->png, request_->png + request_->pngLength));
  int tries = 0;
  ASSERT_EQ(VOK_VerifyPIN(Card(), "123456", &tries), kOk);
  auto record = std::make_unique<SignResInfo>();
  const std::string data = "contract";
  ASSERT_EQ(VOK_Sign(nullptr, Card(), reinterpret_cast<const unsigned char*>(data.data()),
                     static_cast<int>(data.size()), "t", record.get(), nullptr, nullptr, 0),
            kOk);
  // The issued certificate chains to the configured issuer: the servers'.
  int valid = 0;
  EXPECT_EQ(VOK_VerifySignature(record.get(), &valid), kOk) << Errors();
  EXPECT_EQ(valid, 1);
}

TEST_F(PersonalizeE2e, ACertificateAboveItsSlotCountsAsAnotherAndIsNotRead) {
  // The carrier's signature certificate file claims 1,604 bytes.
  OnCarrier([](auto& e) {
    Bytes file = e.File(0x2A03);
    std::fill(file.begin(), file.end(), 0x41);
    // This is a DER header: 30 opens a sequence, 82 says that two length bytes follow, and 06 40
    // is 1,600, which with the four header bytes makes 1,604. The filler 41 keeps the rest of the
    // file from looking empty.
    file[0] = 0x30, file[1] = 0x82, file[2] = 0x06, file[3] = 0x40;
    e.SetFile(0x2A03, file);
    return 0;
  });
  ClearJournals();
  ASSERT_EQ(Personalize(), kOk) << Errors();
  const auto carrier = sim_->Carrier(uid_);
  OnCarrier([&](auto& e) {
    const Bytes sign = e.File(0x2A03);
    EXPECT_EQ(Bytes(sign.begin(), sign.begin() + static_cast<long>(carrier->signCertificate.size())),
              carrier->signCertificate);
    return 0;
  });
  // Only its 8-byte head was read.
  uint16_t current = 0;
  for (const Bytes& c : CarrierJournal()) {
    // The commands are walked in order to know which file each read belongs to. In a five-byte
    // read the last byte is the requested length, which must be 8 for this file.
    if (c.size() == 7 && c[1] == 0xA4 && c[4] == 2) current = static_cast<uint16_t>(c[5] << 8 | c[6]);
    if (current == 0x2A03 && c.size() == 5 && c[1] == 0xB0) {
      EXPECT_EQ(c[4], 8) << testbed::HexText(c);
    }
  }
}

TEST_F(PersonalizeE2e, MarkerAndIssuerFilesDecideWhatIsReadAndWritten) {
  const Bytes issuer = sim_->IssuerPublicKey();
  const Bytes other(64, 0x11);
  // The rows hold references to issuer and other, which therefore have to outlive them. With
  // marker 0 the files are read, and written only if they differ; with marker 1 neither happens.
  // So {0, other} ends with the issuer's key on the carrier, while {1, other} keeps its 64 bytes
  // of 11.
  struct Row {
    uint8_t marker;
    const Bytes& files;
  } rows[] = {{0, issuer}, {0, other}, {1, issuer}, {1, other}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "marker " << int(r.marker) << (r.files == issuer ? " right" : " other"));
    Fresh(r.marker, r.files);
    ClearJournals();
    ASSERT_EQ(Personalize(), kOk) << Errors();
    const auto journal = CarrierJournal();
    const auto ops = FileOps(journal);
    const bool read = r.marker == 0;
    const bool write = r.marker == 0 && r.files != issuer;
    EXPECT_EQ(ops.count({0x21D3, 'R'}) + ops.count({0x21E3, 'R'}), read ? 2u : 0u);
    EXPECT_EQ(ops.count({0x21D3, 'W'}) + ops.count({0x21E3, 'W'}), write ? 2u : 0u);
    EXPECT_EQ(HasIns(journal, 0x00, 0x82, 3), read) << "key 3 only for an unprepared carrier";
    EXPECT_TRUE(HasIns(journal, 0x00, 0x82, 4));
    EXPECT_EQ(ops.count({0x0007, 'W'}), 1u);
    OnCarrier([&](auto& e) {
      EXPECT_EQ(e.File(0x21D3), r.marker == 0 ? issuer : r.files);
      return 0;
    });
  }
}

TEST_F(PersonalizeE2e, ACarrierHoldingItsSignatureCertificateGetsAZeroedMarker) {
  ASSERT_EQ(Personalize(), kOk) << Errors();
  const Bytes signCert = OnCarrier([](auto& e) { return e.File(0x2A03); });
  // The signature pair is kept (its marker not zero), the authentication
  // pair is made anew; the servers issue again for a pending carrier.
  OnCarrier([](auto& e) { return e.SetFile(0xA0F3, Bytes(64, 0x01)), 0; });
  sim_->SetCarrierStatus(uid_, epcarrier::kPending);
  ClearJournals();
  ASSERT_EQ(Personalize(), kOk) << Errors();
  const auto journal = CarrierJournal();
  OnCarrier([&](auto& e) {
    EXPECT_EQ(e.File(0xA0F3), Bytes(64, 0));
    EXPECT_EQ(e.File(0x2A03), signCert);
    return 0;
  });
  bool signChecked = false, authChecked = false;
  for (const Bytes& c : journal) {
    // The file identifier sits somewhere inside a longer command, so the whole command is searched
    // for the bytes CF 06 followed by 2A 03 or 2B 03.
    if (c.size() < 2 || c[1] != 0xC8) continue;
    signChecked |= Contains(c, HexBytes("CF 06 2A 03"));
    authChecked |= Contains(c, HexBytes("CF 06 2B 03"));
  }
  EXPECT_FALSE(signChecked) << "no certificate command for the slot it holds";
  EXPECT_TRUE(authChecked);
  EXPECT_EQ(FileOps(journal).count({0xA0F3, 'W'}), 1u);
}

TEST_F(PersonalizeE2e, EveryCarrierStatusOfTheMachine) {
  const std::vector<EpEndpoint> stop = {EpEndpoint::kCarrierStatus};
  // Type "50" takes a different way from "01" when the servers do not know the carrier: it goes
  // straight to the apply, whereas the first test shows an approval in between. A pending carrier,
  // status 1, is approved even with type "50". Status 6 is no known state and gives the same code
  // as a request of kind 0.
  struct Row {
    int status;
    const char* type;
    uint32_t result;
    std::vector<EpEndpoint> after;  // the requests from the carrier status on
    const char* text;
  } rows[] = {
      {-4, "01", 0xE0E00003, stop, "载体个人化已确认挂起"},
      {-3, "01", 0xE0E00003, stop, "载体个人化完成挂起"},
      {-2, "01", 0xE0E00003, stop, "载体个人化未完成挂起"},
      {-1, "01", 0xE0E00003, stop, "载体已注册挂起"},
      {4, "01", 0xE0E00003, stop, "载体个人化已确认"},
      {5, "01", 0xE0E00003, stop, "载体已注销"},
      {0,
       "50",
       0,
       {EpEndpoint::kCarrierStatus, EpEndpoint::kApply, EpEndpoint::kRegister, EpEndpoint::kConfirm},
       nullptr},
      {1,
       "50",
       0,
       {EpEndpoint::kCarrierStatus, EpEndpoint::kApproveNew, EpEndpoint::kApply, EpEndpoint::kRegister,
        EpEndpoint::kConfirm},
       nullptr},
      {3, "01", 0, {EpEndpoint::kCarrierStatus, EpEndpoint::kConfirm}, nullptr},
      {6, "01", 0xE0170032, stop, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    Put(request_->sealTypeCode, r.type);
    sim_->RemoveCarrier(uid_);
    EpFault status;
    // The fault replaces a single status answer; after that the servers answer from their own
    // records again.
    status.count = 1;
    if (r.status == 3) {
      // Written and registered earlier; only the confirmation is missing.
      ASSERT_EQ(Personalize(), kOk) << Errors();
      sim_->SetCarrierStatus(uid_, 3);
      ClearJournals();
    } else if (r.status == 1 || r.status == 6) {
      // Answered by a server that knows the carrier as pending (or in no
      // state the machine has).
      status.members["carrier_status"] = std::to_string(r.status);
      sim_->SetFault(EpEndpoint::kCarrierStatus, status);
    } else if (r.status != 0) {
      // Puts the carrier on the servers' side only, in the wanted state, without touching the
      // card. Status 0 needs no preparation, since the record was just removed.
      sim_->IssueCarrier(uid_, r.status, {{"seal_code", "1101000000001"}}, {});
    }
    const size_t before = sim_->Received().size();
    std::vector<int> progress;
    EXPECT_EQ(Personalize(&progress), r.result) << Errors();
    auto got = Endpoints(before);
    // Only a call that finds no session key in the module begins with a connect. Dropping it lets
    // the same expected list fit the first row and the later ones.
    if (!got.empty() && got.front() == EpEndpoint::kConnect) got.erase(got.begin());
    EXPECT_EQ(got, r.after);
    if (r.text != nullptr) {
      EXPECT_EQ(std::string(VOK_GetLastErrString(static_cast<int>(0xE0E00003))), kwtest::Gbk(r.text))
          << "each carrier shows its own state";
    }
    if (r.status == 3) {
      EXPECT_EQ(progress, (std::vector<int>{1, 10, 12, 15, 20, 30, 35, 40, 50, 70, 80, 90, 100}));
      // The confirmation alone: nothing beyond the serial reaches the carrier.
      for (const Bytes& c : CarrierJournal())
        EXPECT_TRUE(c.size() > 1 && (c[1] == 0xA4 || c[1] == 0xB0)) << testbed::HexText(c);
      // The double negative demands that file 0005 was read at least once, so the loop above
      // cannot pass on an empty journal.
      EXPECT_FALSE(FileOps(CarrierJournal()).count({0x0005, 'R'}) == 0);
    }
    sim_->ClearFaults();
  }
}

TEST_F(PersonalizeE2e, AStatusTwoCarrierIsWrittenFromTheStatusAnswer) {
  // The registration fails once: the carrier stays with its seal data issued.
  EpFault refuse;
  // The servers' status is put into the low bits of the result: "12" is 0C, giving E0E0000C. The
  // info text becomes the error string.
  refuse.status = "12";
  refuse.info = "registration closed";
  refuse.count = 1;
  sim_->SetFault(EpEndpoint::kRegister, refuse);
  EXPECT_EQ(Personalize(), 0xE0E0000Cu);
  EXPECT_EQ(std::string(VOK_GetLastErrString(static_cast<int>(0xE0E0000C))), "registration closed");
  ASSERT_EQ(sim_->Carrier(uid_)->status, epcarrier::kIssued);
  OnCarrier([](auto& e) {
    // With the file blanked at its full size, the content found at the end must come from the
    // second call and cannot be left over from the first. That call sends no apply, so the data
    // can come only from the status answer.
    e.SetFile(0x0007, Bytes(e.File(0x0007).size(), 0));
    return 0;
  });
  const size_t before = sim_->Received().size();
  ASSERT_EQ(Personalize(), kOk) << Errors();
  EXPECT_EQ(Endpoints(before), (std::vector<EpEndpoint>{EpEndpoint::kCarrierStatus, EpEndpoint::kRegister,
                                                        EpEndpoint::kConfirm}));
  const auto carrier = sim_->Carrier(uid_);
  EXPECT_EQ(carrier->status, epcarrier::kInUse);
  OnCarrier([&](auto& e) {
    const Bytes f7 = e.File(0x0007);
    EXPECT_EQ(Bytes(f7.begin(), f7.begin() + static_cast<long>(carrier->fileContent.size())),
              carrier->fileContent);
    return 0;
  });
}

TEST_F(PersonalizeE2e, ResetStatusesRenegotiateAThirdTimeAtMost) {
  // The servers forgot the module's key: one reset, a new key, then on.
  ASSERT_EQ(Personalize(), kOk) << Errors();
  sim_->RemoveCarrier(uid_);
  sim_->ExpireSessions();
  size_t before = sim_->Received().size();
  ClearJournals();
  std::vector<int> progress;
  ASSERT_EQ(Personalize(&progress), kOk) << Errors();
  const auto once = Endpoints(before);
  ASSERT_GE(once.size(), 3u);
  // The size check above makes begin() + 3 valid. The status request is refused, a connect makes a
  // new key, and the status is asked again, which is why step 30 is reported twice.
  EXPECT_EQ(std::vector<EpEndpoint>(once.begin(), once.begin() + 3),
            (std::vector<EpEndpoint>{EpEndpoint::kCarrierStatus, EpEndpoint::kConnect,
                                     EpEndpoint::kCarrierStatus}));
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 30), 2);
  const auto serialReads = [&] {
    const auto journal = CarrierJournal();
    // Counts reads of nine bytes from offset 0, matching the whole command. The journal is fetched
    // anew at each use, so ClearJournals restarts the count.
    return std::count(journal.begin(), journal.end(), HexBytes("00 B0 00 00 09"));
  };
  EXPECT_EQ(serialReads(), 1) << "the carrier stays open with its serial";

  // A server that never stops asking: three rounds, then its status.
  EpFault reset;
  reset.status = "210302";
  reset.info = "session expired";
  sim_->SetFault(EpEndpoint::kCarrierStatus, reset);
  sim_->RemoveCarrier(uid_);
  before = sim_->Received().size();
  ClearJournals();
  // 210302 is 3357E in hexadecimal, so the result is E0E3357E; the two parts share no bits and the
  // OR loses nothing.
  EXPECT_EQ(Personalize(), 0xE0E00000u | 210302u);
  EXPECT_EQ(std::string(VOK_GetLastErrString(static_cast<int>(0xE0E00000u | 210302u))), "session expired");
  const auto endless = Endpoints(before);
  // The module still holds a key from the call before, so the first status request needs no
  // connect. Three renegotiations follow, each with a connect and another status request: four and
  // three.
  EXPECT_EQ(std::count(endless.begin(), endless.end(), EpEndpoint::kCarrierStatus), 4);
  EXPECT_EQ(std::count(endless.begin(), endless.end(), EpEndpoint::kConnect), 3);
  const auto psamJournal = OnPsam([](auto& e) { return e.journal().Commands(); });
  EXPECT_EQ(std::count(psamJournal.begin(), psamJournal.end(), HexBytes("00 4A 00 00 00")), 4);
  EXPECT_EQ(serialReads(), 1);
}

TEST_F(PersonalizeE2e, PictureLimitsAndKindAreCheckedBeforeAnyDevice) {
  // The limits are exceeded by one: 2,097,153 is 2 MiB plus 1 and 65,537 is 64 KiB plus 1. Only
  // the lengths are changed, not the buffers, so the call has to refuse before it copies by them.
  // The one step reported is the final 100.
  struct Row {
    const char* mark;
    uint32_t picture, png;
    uint32_t expected;
  } rows[] = {
      {"0", 2097153, 16, 0xE0170006},
      {"0", 16, 65537, 0xE0170006},
      {"1", 2097153, 16, 0xE0170006},
  };
  for (const Row& r : rows) {
    Put(request_->markCompress, r.mark);
    request_->pictureLength = r.picture;
    request_->pngLength = r.png;
    std::vector<int> progress;
    ClearJournals();
    EXPECT_EQ(Personalize(&progress), r.expected) << r.picture << " " << r.png;
    EXPECT_EQ(progress, std::vector<int>{100});
    EXPECT_TRUE(CarrierJournal().empty());
  }
  // The picture length is still too large from the last row, yet the result is the one for the
  // kind, so the kind takes precedence over the lengths.
  request_->kind = 0;
  std::vector<int> progress;
  EXPECT_EQ(Personalize(&progress), 0xE0170032u);
  EXPECT_EQ(progress, std::vector<int>{100});
  EXPECT_TRUE(sim_->Received().empty());
}

TEST_F(PersonalizeE2e, PicturesAtTheirLimits) {
  // A whole picture slot (zeros compress well) and a caller's PNG.
  Put(request_->markCompress, "0");
  std::memset(request_->picture, 0, sizeof request_->picture);
  request_->pictureLength = sizeof request_->picture;
  // Sixteen bytes of PNG signature and chunk head plus 4,000 filler bytes make 4,016. With
  // markCompress "0" nothing is converted, so the servers must receive exactly these bytes, and
  // the picture need not be a real BMP.
  const Bytes png = testbed::Concat({HexBytes("89504E470D0A1A0A 0000000D 49484452"), Bytes(4000, 0x5A)});
  std::memcpy(request_->png, png.data(), png.size());
  request_->pngLength = static_cast<uint32_t>(png.size());
  ASSERT_EQ(Personalize(), kOk) << Errors();
  const auto carrier = sim_->Carrier(uid_);
  EXPECT_EQ(carrier->picture, Bytes(sizeof request_->picture, 0));
  EXPECT_EQ(carrier->png, png);
  // A PNG that fills its slot cannot be sent: its ciphertext passes 65,535.
  sim_->RemoveCarrier(uid_);
  request_->pngLength = sizeof request_->png;
  EXPECT_EQ(Personalize(), 0xE017003Bu);
  // The one apply belongs to the successful call above. The full slot passes the length check that
  // refuses 65,537 with another code, but the call fails before its own apply is sent.
  EXPECT_EQ(sim_->Hits(EpEndpoint::kApply), 1);
}

TEST_F(PersonalizeE2e, AHostileApplyAnswerLeavesTheCarrierUnwritten) {
  EpFault hostile;
  // The second item claims 16 MiB.
  hostile.contentPlain = HexBytes("82 00 10 03 01 02 03 83 FF FF FF 00 00 00 00 00 00 00 00");
  sim_->SetFault(EpEndpoint::kApply, hostile);
  ClearJournals();
  EXPECT_EQ(Personalize(), 0xE0170057u);
  const auto journal = CarrierJournal();
  EXPECT_FALSE(HasIns(journal, 0x00, 0xD6));
  EXPECT_FALSE(HasIns(journal, 0x80, 0xCC));
  EXPECT_FALSE(HasIns(journal, 0x80, 0xC8));
  // The absence of 00 82 as well shows that the answer is parsed before the carrier is
  // authenticated to, not merely before the first write. A normal call does send it, with key 4.
  EXPECT_FALSE(HasIns(journal, 0x00, 0x82));
  EXPECT_EQ(sim_->Hits(EpEndpoint::kRegister), 0);
}

}  // namespace
