// The personalisation flow through the real libPellDll.so and the Decard
// driver beside it, over the PSAM and seal-chip engines on vpcd, with the
// simulated personalisation server on loopback HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/export_guard.h"
#include "kwapi/kwapi.h"
#include "kwcore/dedicated_reader.h"
#include "kwcore/linked_reader.h"
#include "kwflows/personalize.h"
#include "sealpic/seal_picture.h"
#include "test_png.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace {

using testbed::Bytes;
using testbed::SealEndpoint;

// Server refusals are built by OR-ing the status number into a family code, so status 6 gives one
// value that can be compared whole. The already-issued test sees the same code in the error log as
// E0200006.
constexpr rc::Code kAlreadyIssued = rc::kFamilyPersonalServer | 6;
// Instruction byte of GET RESPONSE, with which the PSAM hands over its answer data in a separate
// command. ExpectCounts() filters the line's journal by it.
constexpr uint8_t kGetResponse = 0xC0;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fills one fixed text slot. The zero fill comes first and at most size - 1 bytes are copied, so
// the slot ends in a zero byte and longer text is cut without notice. The size must be at least 1,
// or size - 1 would wrap around.
void Put(char* slot, size_t size, const std::string& text) {
  std::memset(slot, 0, size);
  std::memcpy(slot, text.data(), std::min(text.size(), size - 1));
}
// Takes the slot's size from the member itself, so it works for char arrays only. On a pointer
// member sizeof would give the pointer's size.
#define PUT(info, field, text) Put((info).field, sizeof((info).field), text)

// A PNG-looking picture: signature, header chunk with the size, then bytes.
Bytes FakePng(uint32_t width, uint32_t height, size_t total) {
  // The signature is followed by the big-endian chunk length 13 and the chunk name, so width and
  // height land at offsets 16 and 20.
  Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(v >> s));
  // Bit depth 8, colour type 2, three zero method bytes, then four fixed bytes where the chunk's
  // checksum belongs; they are not computed. The picture is 33 bytes long by now, so a smaller
  // total still yields 33 bytes.
  for (uint8_t b : {8, 2, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}) png.push_back(b);
  while (png.size() < total) png.push_back(static_cast<uint8_t>(png.size() * 7));
  return png;
}

// A 24-bit bottom-up BMP file: a red disc on white.
Bytes MakeBmp(int w, int h) {
  // BMP rows are padded to a multiple of four bytes. Width 40 needs 120 bytes and no padding;
  // width 41 would need 123 and get 124.
  int stride = (w * 3 + 3) & ~3;
  // 54 is the 14-byte file header plus the 40-byte info header. The 40 x 30 picture that Fill()
  // makes comes to 54 + 120 * 30 = 3654 bytes.
  uint32_t size = 54 + static_cast<uint32_t>(stride * h);
  Bytes b(size, 0);
  auto le = [&](size_t o, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  le(2, size, 4);
  le(10, 54, 4);
  le(14, 40, 4);
  le(18, static_cast<uint32_t>(w), 4);
  // A positive height is what marks the rows as stored bottom-up.
  le(22, static_cast<uint32_t>(h), 4);
  le(26, 1, 2);
  le(28, 24, 2);
  le(34, size - 54, 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Compares squared distances, so no root is needed. For 40 x 30 the centre is (20, 15) and
      // the radius 40 / 3 = 13, so a pixel belongs to the disc while its squared distance is below
      // 169.
      bool in = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < (w / 3) * (w / 3);
      uint8_t* p = &b[54 + static_cast<size_t>(y * stride + x * 3)];
      // Pixels are stored blue, green, red. Red is full in both cases, so lowering only the other
      // two turns white into red.
      p[0] = in ? 0x20 : 0xFF;
      p[1] = in ? 0x20 : 0xFF;
      p[2] = 0xFF;
    }
  return b;
}

// Records the percentages in the order reported. The API takes a plain function pointer, so the
// static Take() gets its object back through the user argument, and the object has to outlive the
// call it is passed to.
struct Progress {
  std::vector<int> seen;
  static void SEAL_STDCALL Take(int percent, void* user) {
    static_cast<Progress*>(user)->seen.push_back(percent);
  }
};

// Collects log lines and errors for as long as the object lives. The logger holds its address, so
// it must stay where it was built. The destructor sets the capture to null and does not restore an
// earlier one, so two objects should not be alive at once.
struct CapturedLog {
  std::vector<std::string> lines;
  std::vector<std::string> errors;  // "source function code"
  CapturedLog() { TriLogSetCapture(&CapturedLog::Take, this); }
  ~CapturedLog() { TriLogSetCapture(nullptr, nullptr); }
  static void SEAL_CDECL Take(const TriLogRecord* r, void* user) {
    auto* self = static_cast<CapturedLog*>(user);
    if (r->kind == kTriLogLine) self->lines.emplace_back(r->text);
    if (r->kind == kTriLogError) {
      char code[16];
      // Eight hex digits with leading zeros and the terminator take 9 of the 16 bytes. Tests
      // compare this exact text.
      std::snprintf(code, sizeof code, "%08X", r->code);
      self->errors.push_back(std::string(r->sourceFile) + " " + r->function + " " + code);
    }
  }
  // rfind() with start position 0 can match only at the beginning of the line, so this is a prefix
  // test that does not search the rest.
  bool Has(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Searches the whole line, unlike Has(). It serves the check that a key is absent, where a hit
  // in the middle of a line counts too.
  bool Mentions(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// Describes one reader pair for Start(). The defaults are a personalisation PSAM with both cards
// inserted, so ReaderSpec{role} changes the role alone.
struct ReaderSpec {
  uint8_t role = testbed::kRolePersonalisation;
  bool chip = true;
  bool psam = true;
};

// The PSAM's line, which can make the PSAM lose its session keys just before
// the n-th probe of the personalisation key (80 3A 1B 61 01).
class KeyLoser : public testbed::CardEngine {
 public:
  KeyLoser(testbed::CardEngine& line, testbed::PsamEngine& psam) : line_(line), psam_(psam) {}
  Bytes Atr() const override { return line_.Atr(); }
  void PowerOn() override { line_.PowerOn(); }
  void PowerOff() override { line_.PowerOff(); }
  void Reset() override { line_.Reset(); }
  Bytes Transmit(const Bytes& command) override {
    // The counter moves only when the command is the probe, because && skips the increment
    // otherwise. It is 1 at the first probe, so loseAt = 0 never matches. The PSAM engine is reset
    // directly, without passing through the line, and the probe is still forwarded, so it meets a
    // PSAM that has just lost its keys.
    if (command == Bytes({0x80, 0x3A, 0x1B, 0x61, 0x01}) && ++probes_ == loseAt.load()) psam_.Reset();
    return line_.Transmit(command);
  }
  // Atomic because a test sets it directly while the card is already inserted, without going
  // through WithEngine().
  std::atomic<int> loseAt{0};

 private:
  testbed::CardEngine& line_;
  testbed::PsamEngine& psam_;
  int probes_ = 0;
};

// One reader pair. Each later object refers to earlier ones: the line to the PSAM, the loser to
// both, the cards to the loser and the chip. Members are destroyed in reverse order, so the cards
// go first and never outlive their engines. The unique_ptrs keep the addresses fixed when a Rig is
// moved into the vector.
struct Rig {
  std::unique_ptr<testbed::PsamEngine> psam;
  std::unique_ptr<testbed::T0Layer> line;
  std::unique_ptr<KeyLoser> loser;
  std::unique_ptr<testbed::SealChipEngine> chip;
  std::unique_ptr<testbed::vpcd::VirtualCard> psamCard, chipCard;
};

// Start() builds readers, cards and server and fills a valid record; a test then alters the record
// or the server, calls Run(), and compares the code, the progress, the chip files and the server's
// hits. Run() may be repeated on one fixture, but the chip and the server keep what an earlier run
// left, so a second issue needs RemoveSeal() and BlankChip() first.
class Personalisation : public ::testing::Test {
 protected:
  // The ASSERTs in here leave only this function: a test whose Start() failed carries on. An empty
  // list is allowed and gives a running server with no reader at all.
  void Start(std::vector<ReaderSpec> specs = {ReaderSpec{}}) {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_GE(entries.size(), specs.size()) << "run through pcscd_harness";
    std::string pairs;
    for (size_t i = 0; i < specs.size(); ++i) {
      const auto& e = entries[i];
      Rig rig;
      rig.psam = std::make_unique<testbed::PsamEngine>(scenario_.MakePsam(specs[i].role));
      rig.line = std::make_unique<testbed::T0Layer>(*rig.psam);
      rig.chip = std::make_unique<testbed::SealChipEngine>(scenario_.MakeChip());
      rig.loser = std::make_unique<KeyLoser>(*rig.line, *rig.psam);
      rig.psamCard = std::make_unique<testbed::vpcd::VirtualCard>(*rig.loser, e.Port(0));
      rig.chipCard = std::make_unique<testbed::vpcd::VirtualCard>(*rig.chip, e.Port(1));
      // A card that is not wanted is still built, only not inserted, so ChipFile() and ChipBlank()
      // work on such a reader as well. Waiting for the reader to report the card keeps Run() from
      // starting before it is visible.
      if (specs[i].psam) {
        ASSERT_TRUE(rig.psamCard->Insert());
        ASSERT_TRUE(testbed::vpcd::WaitForCard(e.ReaderName(0), true));
      }
      if (specs[i].chip) {
        ASSERT_TRUE(rig.chipCard->Insert());
        ASSERT_TRUE(testbed::vpcd::WaitForCard(e.ReaderName(1), true));
      }
      // Port 0 holds the PSAM and port 1 the chip. The variable lists the pairs as "psam
      // reader|chip reader", separated by semicolons.
      if (!pairs.empty()) pairs += ";";
      pairs += e.ReaderName(0) + "|" + e.ReaderName(1);
      rigs_.push_back(std::move(rig));
    }
    // Has to be set before Run(), since this is how the driver learns which two readers form one
    // device. An empty list leaves it empty.
    setenv("DCREADER_PAIRS", pairs.c_str(), 1);
    servers_ = std::make_unique<testbed::SealServers>(scenario_);
    ASSERT_TRUE(servers_->Start());
    url_ = servers_->BaseUrl();
    Fill();
  }

  // Makes a fresh record each time, so the loops over bad records call it again to undo the
  // previous case. The zero fill also leaves the slots not set below as empty, terminated texts.
  void Fill() {
    info_ = std::make_unique<PersonalizeInfo>();
    std::memset(info_.get(), 0, sizeof *info_);
    PUT(*info_, strSealSerial, "3201000012345");
    PUT(*info_, strSealName, "\xB2\xE2\xCA\xD4\xD3\xA1\xD5\xC2");  // GBK, passed on unchanged
    PUT(*info_, strUserCompanyNameChs, "\xB2\xE2\xCA\xD4\xB9\xAB\xCB\xBE");
    PUT(*info_, strUserCompanyNameMin, "\xE6\xB5\x8B\xE8\xAF\x95");  // UTF-8
    PUT(*info_, strSealTypeCode, "01");
    PUT(*info_, strMaterialCode, "02");
    PUT(*info_, strProductDate, "20261221");
    PUT(*info_, strOperator, "\xD5\xC5\xC8\xFD");
    PUT(*info_, strOperatorID, "110101199001011234");
    PUT(*info_, strUserCompanyCode, "91320000MA1");
    PUT(*info_, strApprover, "Li");
    PUT(*info_, strApproveNo, "A-0001");
    // The & and = would split a form body if they were not escaped. The first test expects this
    // text to arrive at the server unchanged.
    PUT(*info_, strExtension5, "ext&five=5");
    PUT(*info_, strCompressLabel, "0");
    // The record only points at these bytes and the fixture owns them. Whoever assigns source_
    // again must also set the pointer and the count again.
    source_ = MakeBmp(40, 30);
    info_->sourcePicture = source_.data();
    info_->sourcePictureCount = static_cast<uint32_t>(source_.size());
    SetPicture(FakePng(120, 90, 700));
  }
  // Keeps a copy in png_ for later comparison. The copy into the record stops at the end of its
  // picture area while the count is the full size given. Bytes of an earlier, longer picture stay
  // behind the new one, outside the count.
  void SetPicture(const Bytes& png) {
    png_ = png;
    std::memcpy(info_->picture, png.data(), std::min<size_t>(png.size(), sizeof info_->picture));
    info_->pictureCount = static_cast<uint32_t>(png.size());
  }

  // Progress is cleared first, so progress_.seen describes the latest run alone. With flag 0 the
  // PSAM is reset before the issue; with 1 it is not.
  uint32_t Run(int flag = 0) {
    progress_.seen.clear();
    return kw::SealPersonalize(url_.c_str(), info_.get(), &Progress::Take, &progress_, flag);
  }

  // The callback ignores the engine it is handed, because File() belongs to the chip engine's own
  // type. WithEngine() still has to wrap the access, as the card serves the same engine.
  Bytes ChipFile(size_t reader, uint16_t fid) {
    return rigs_[reader].chipCard->WithEngine(
        [&](testbed::CardEngine&) { return rigs_[reader].chip->File(fid); });
  }
  // The PSAM is journalled at its line, not at its engine, so the GET RESPONSE commands are
  // counted there. The chip is journalled at its engine.
  void ClearJournals(size_t reader = 0) {
    rigs_[reader].line->journal().Clear();
    rigs_[reader].chipCard->WithEngine([&](testbed::CardEngine&) {
      rigs_[reader].chip->journal().Clear();
      return 0;
    });
  }
  size_t ChipCommands(size_t reader = 0) {
    return rigs_[reader].chipCard->WithEngine(
        [&](testbed::CardEngine&) { return rigs_[reader].chip->journal().CommandCount(); });
  }
  // Commands on the first reader's PSAM line (GET RESPONSE among them) and
  // to its chip since ClearJournals(), requests since `requestsBefore`.
  void ExpectCounts(size_t psam, size_t getResponses, size_t chip, size_t requestsBefore, size_t requests) {
    // psam is the total and already contains getResponses. The four checks are EXPECTs, so one
    // wrong count does not hide the others.
    EXPECT_EQ(rigs_[0].line->journal().CommandCount(), psam);
    EXPECT_EQ(rigs_[0].line->journal().CommandCount(kGetResponse), getResponses);
    EXPECT_EQ(ChipCommands(), chip);
    // The server's request list keeps growing over the fixture's life, hence the difference to a
    // count taken before the run.
    EXPECT_EQ(servers_->loopback().Requests().size() - requestsBefore, requests);
  }
  // Blank means that both the seal data and the picture file hold nothing but zeros, so even a
  // partial write makes this false.
  bool ChipBlank(size_t reader = 0) {
    for (uint16_t fid : {testbed::kFileSealData, testbed::kFileSealPicture}) {
      Bytes f = ChipFile(reader, fid);
      if (std::any_of(f.begin(), f.end(), [](uint8_t b) { return b != 0; })) return false;
    }
    return true;
  }
  // Overwrites each file with zeros of its present length, so the file sizes stay as the scenario
  // made them.
  void BlankChip(size_t reader = 0) {
    rigs_[reader].chipCard->WithEngine([&](testbed::CardEngine&) {
      for (uint16_t fid : {testbed::kFileSealData, testbed::kFileSealPicture})
        rigs_[reader].chip->SetFile(fid, Bytes(rigs_[reader].chip->File(fid).size(), 0));
      return 0;
    });
  }
  std::optional<Bytes> PsamKey(size_t reader, testbed::KeyRef ref) {
    return rigs_[reader].psamCard->WithEngine(
        [&](testbed::CardEngine&) { return rigs_[reader].psam->SessionKey(ref); });
  }

  // File 7 and 9 of the chip as the simulator says the issue writes them.
  void ExpectIssuedChip(size_t reader = 0) {
    Bytes uid = testbed::Scenario::DefaultChipSerial();
    for (auto [fid, want] : {std::pair{testbed::kFileSealData, servers_->ChipSealFile(uid)},
                             std::pair{testbed::kFileSealPicture, servers_->ChipPictureFile(uid)}}) {
      // The expected bytes must stand at the start and the rest of the file must be zero, so
      // leftovers of a longer write are caught too. The size is asserted first because the
      // iterators below would otherwise run past the end.
      Bytes f = ChipFile(reader, fid);
      ASSERT_GE(f.size(), want.size());
      EXPECT_EQ(Bytes(f.begin(), f.begin() + static_cast<long>(want.size())), want) << "file " << fid;
      EXPECT_TRUE(
          std::all_of(f.begin() + static_cast<long>(want.size()), f.end(), [](uint8_t b) { return b == 0; }))
          << "file " << fid;
    }
  }

  // Declared first and therefore destroyed last: the engines and the server are built from it.
  testbed::Scenario scenario_;
  std::vector<Rig> rigs_;
  std::unique_ptr<testbed::SealServers> servers_;
  std::string url_;
  std::unique_ptr<PersonalizeInfo> info_;
  Bytes source_, png_;
  Progress progress_;
};

// Both ends are included: Range(1, 6) gives six values. It is empty when from is above to.
std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// The milestones around the two rescaled writes, with the writes' own values
// checked apart.
void ExpectMilestones(const std::vector<int>& seen, bool negotiated, int examined) {
  // With one examined reader the list begins 1 to 6, 7, 8. With two, a second 7 stands before the
  // flow's own, giving 6, 7, 7, 8.
  std::vector<int> want = Range(1, 6);
  if (examined == 2) want.push_back(7);
  for (int p : {7, 8, 9, 10, 11, 13, 13, 16}) want.push_back(p);
  if (negotiated)
    for (int p : {20, 23, 26, 27, 28, 29, 31}) want.push_back(p);
  for (int p : {32, 33, 34, 35, 39, 41, 46, 48, 49, 50, 51, 52, 57, 58, 63, 64, 66}) want.push_back(p);
  // Guards the slice in the next check, which would run past the end if a flow stopped early.
  ASSERT_GE(seen.size(), want.size());
  ASSERT_EQ(std::vector<int>(seen.begin(), seen.begin() + static_cast<long>(want.size())), want);
  // File 7: 66 to 76, then 78, 80; file 9: 80 to 90, then 91 and the requests.
  size_t i = want.size();
  // The number of values a write reports is left open, so they are collected up to the next fixed
  // milestone instead of being listed.
  std::vector<int> write7, write9;
  while (i < seen.size() && seen[i] != 78) write7.push_back(seen[i++]);
  // Both 78 and its successor must exist before they are read; this also fails when 78 never came.
  ASSERT_LT(i + 1, seen.size());
  EXPECT_EQ(seen[i + 1], 80);
  // Skips 78 and the 80 that follows it. An 80 after that belongs to the picture write, whose
  // range starts there as well.
  i += 2;
  while (i < seen.size() && seen[i] != 91) write9.push_back(seen[i++]);
  EXPECT_EQ(std::vector<int>(seen.begin() + static_cast<long>(i), seen.end()),
            (std::vector<int>{91, 95, 96, 99, 100}));
  // Each write must rise without falling back, start no lower than its base and end exactly ten
  // above it: 66 to 76 for file 7, 80 to 90 for file 9. Repeated values are accepted.
  for (auto [values, base] : {std::pair{write7, 66}, std::pair{write9, 80}}) {
    ASSERT_FALSE(values.empty());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_GE(values.front(), base);
    EXPECT_EQ(values.back(), base + 10);
  }
}

TEST_F(Personalisation, IssuesASealOntoABlankChip) {
  Start();
  CapturedLog log;
  ClearJournals();
  // Taken after Start(), so the counts cover the run alone. The PSAM total is 3 * 2 for the SAM
  // id, 4 for the negotiation, 4 * 3 for the calculations and 3 for the write authentication: 25,
  // of which 1 + 4 + 1 = 6 are GET RESPONSE. On the chip, reading the serial takes two commands: 2
  // + 2 + 4 + 2 + 8 = 18.
  const size_t requestsBefore = servers_->loopback().Requests().size();
  ASSERT_EQ(Run(0), rc::kOk);
  // Exactly the commands and requests an issue needs: one more fails here.
  // PSAM: the SAM id (select, read) for the listing, the classification and
  // the negotiation; the negotiation (probe, token1, token2 and its GET
  // RESPONSE); four session-key calculations (LV, data key, items A and B),
  // each a probe and one 80 FA with its GET RESPONSE; the write
  // authentication (cipher init, 80 FA, GET RESPONSE). Chip: the UID at both
  // connects, the serial, the authentication (serial, challenge, 00 82), and
  // every chunk of at most 192 bytes a select and a write: file 7 in one,
  // file 9 (17 + 704 bytes) in four.
  ExpectCounts(25, 6, 18, requestsBefore, 5);
  Bytes uid = testbed::Scenario::DefaultChipSerial();
  Bytes samId = testbed::Scenario::DefaultSamId(testbed::kRolePersonalisation);

  ExpectIssuedChip();
  auto seal = servers_->Seal(uid);
  ASSERT_TRUE(seal.has_value());
  EXPECT_EQ(seal->stage, testbed::IssuedSeal::Stage::kConfirmed);
  EXPECT_EQ(seal->samId, samId);
  // Asserted before indexing. The indexes below fix the order in which the fields enter the list:
  // 0 is the serial, 1 the name, 3 the UTF-8 company name and 27, the last, the fifth extension.
  ASSERT_EQ(seal->items.size(), 28u);
  EXPECT_EQ(seal->items[0], Text("3201000012345"));
  EXPECT_EQ(seal->items[1], Text("\xB2\xE2\xCA\xD4\xD3\xA1\xD5\xC2"));
  EXPECT_EQ(seal->items[3], Text("\xE6\xB5\x8B\xE8\xAF\x95"));
  EXPECT_EQ(seal->items[27], Text("ext&five=5"));
  // The company code and the compress label travel outside the 28 items, in a second list.
  EXPECT_EQ(seal->extraItems[0], Text("91320000MA1"));
  EXPECT_EQ(seal->extraItems[5], Text("0"));
  EXPECT_EQ(seal->png, png_);
  EXPECT_EQ(seal->sourcePicture, source_);
  EXPECT_EQ(seal->confirmation["signet_code_new"], "3201000012345");
  EXPECT_EQ(seal->confirmation["Id_card_code"], "110101199001011234");
  EXPECT_EQ(seal->confirmation["confirm_user_name"], "\xD5\xC5\xC8\xFD");
  EXPECT_EQ(seal->confirmation["confirm_date"], "20261221");
  auto approvals = servers_->Approvals();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].sealCode, "3201000012345");
  EXPECT_EQ(approvals[0].sealName, Text("\xB2\xE2\xCA\xD4\xD3\xA1\xD5\xC2"));
  // Five endpoints with one hit each account for the five requests counted above.
  for (SealEndpoint e : {SealEndpoint::kApproveNew, SealEndpoint::kPersonalConnect, SealEndpoint::kApply,
                         SealEndpoint::kRegister, SealEndpoint::kConfirm})
    EXPECT_EQ(servers_->Hits(e), 1);

  ExpectMilestones(progress_.seen, /*negotiated=*/true, 1);
  // The picture block spans several chunks: its write reports in between.
  EXPECT_TRUE(
      std::any_of(progress_.seen.begin(), progress_.seen.end(), [](int p) { return p > 80 && p < 90; }));

  EXPECT_TRUE(log.Has("接口szUrl参数为" + url_));
  EXPECT_TRUE(log.Has("当前人化读卡器SamID为：" + testbed::HexText(samId)));
  EXPECT_TRUE(log.Has("读取CardID为" + testbed::HexText(uid)));
  for (const char* step :
       {"不压缩方式,原图为", "构造和填充个人化lv数据成功", "SK加密个人化lv数据成功",
        "压缩原图文件为zip执行成功", "apply接口响应成功", "获取后台加密的印章数据和印章图片成功",
        "SK解密印章验证数据成功", "SK解密印章验证以外数据成功", "完成构造待写入芯片卡的LV数据",
        "CardWriteAuth写认证执行成功", "CardFileWriteEx写入芯片卡印章个人化数据执行成功",
        "CardFileWriteEx写入芯片卡图像数据执行成功", "Register接口:result_status=0",
        "确认接口：result_status=0", "实物芯片个人化执行完成", "个人化成功耗时为"})
    EXPECT_TRUE(log.Has(step)) << step;
  EXPECT_TRUE(log.errors.empty());
  // Neither the session key nor the data key reaches the log.
  auto sk = servers_->SessionKey(testbed::kPersoSessionMaster, samId);
  ASSERT_TRUE(sk.has_value());
  // Rebuilds the data key independently: the chip's UID followed by its bitwise complement,
  // encrypted under the session key. A UID byte 0x3A, for instance, appears again as 0xC5 in the
  // second half.
  Bytes seed = uid;
  for (uint8_t b : uid) seed.push_back(static_cast<uint8_t>(~b));
  Bytes dataKey = testbed::sm4::EcbEncrypt(*sk, seed);
  // Searches for the hex form in which the log prints the SAM id and the card id.
  EXPECT_FALSE(log.Mentions(testbed::HexText(*sk)));
  EXPECT_FALSE(log.Mentions(testbed::HexText(dataKey)));
}

TEST_F(Personalisation, IssuesThroughTheExportedApi) {
  Start();
  // With label 1 the flow makes the PNG from the source picture and stores it in the record. The
  // result is therefore compared with info_->picture and not with png_.
  PUT(*info_, strCompressLabel, "1");
  ASSERT_EQ(KW_SealPersonalize(url_.c_str(), info_.get(), &Progress::Take, &progress_, 0), rc::kOk);
  ExpectIssuedChip();
  auto seal = servers_->Seal(testbed::Scenario::DefaultChipSerial());
  ASSERT_TRUE(seal.has_value());
  EXPECT_EQ(seal->stage, testbed::IssuedSeal::Stage::kConfirmed);
  EXPECT_EQ(seal->png, Bytes(info_->picture, info_->picture + info_->pictureCount));
  ExpectMilestones(progress_.seen, /*negotiated=*/true, 1);
}

// A seal as large as the carrier takes: the largest picture whose block
// fits file 9's 51,200-byte area and a source whose compressed form almost
// fills its buffer, so the apply body is some 270 KB. It is verified online
// and offline afterwards on the same reader.
TEST_F(Personalisation, AFullSizeSealIsIssuedAndVerifiedOnlineAndOffline) {
  Start();
  source_ = testbed::sm4::Random(150000);  // noise: deflate cannot shrink it
  // Assigning source_ replaced its buffer, so the pointer set by Fill() no longer holds.
  info_->sourcePicture = source_.data();
  info_->sourcePictureCount = static_cast<uint32_t>(source_.size());
  // 17 header bytes and the picture padded to whole blocks: 51,185 bytes.
  SetPicture(testpng::WholePng(480, 360, 51167));
  // The picture just set is the limit: 51167 bytes and one padding byte make 51168 = 3198 * 16,
  // and 17 header bytes bring that to 51185. One more block would need 51201 bytes, one above the
  // area.
  ClearJournals();
  size_t requests = servers_->loopback().Requests().size();
  ASSERT_EQ(Run(0), rc::kOk);
  ExpectIssuedChip();
  auto seal = servers_->Seal(testbed::Scenario::DefaultChipSerial());
  ASSERT_TRUE(seal.has_value());
  EXPECT_EQ(seal->png, png_);
  EXPECT_EQ(seal->sourcePicture, source_);
  // As in IssuesASealOntoABlankChip but for file 9: 51,185 bytes in 267
  // chunks, each a select and a write.
  ExpectCounts(25, 6, 544, requests, 5);

  auto online = std::make_unique<SealInfo>();
  ClearJournals();
  requests = servers_->loopback().Requests().size();
  ASSERT_EQ(KW_SealVerify(url_.c_str(), nullptr, online.get(), nullptr, nullptr, KW_VERIFY_CLASSIFY),
            rc::kOk);
  EXPECT_EQ(std::string(online->record.strSealSerial), "3201000012345");
  // The unary plus turns the member into a plain value, so EXPECT_EQ does not bind a reference to
  // a field of the record.
  EXPECT_EQ(+online->width, 480);
  EXPECT_EQ(+online->height, 360);
  // Asserted, because the next line reads as many bytes as png_ has.
  ASSERT_EQ(+online->pictureCount, static_cast<int32_t>(png_.size()));
  EXPECT_EQ(Bytes(online->picture, online->picture + png_.size()), png_);
  // The SAM id three times, the negotiation, the seal answer in two pieces;
  // the UID at three connects and the serial.
  ExpectCounts(15, 3, 5, requests, 2);

  // Offline the carrier's picture keeps its padding.
  auto offline = std::make_unique<SealInfo>();
  ClearJournals();
  requests = servers_->loopback().Requests().size();
  // Passed by address; the value 1 asks for the picture along with the record.
  int withPicture = 1;
  ASSERT_EQ(KW_SealLocalCheck(&withPicture, offline.get(), nullptr, nullptr), rc::kOk);
  // Compares whole slots, bytes behind the text ends included, so the online and the offline path
  // must fill the record identically.
  EXPECT_EQ(std::memcmp(&offline->record, &online->record, sizeof(SealRecord)), 0);
  Bytes padded = png_;
  // The padding is 0x80 and then zeros up to a whole block. Here the one byte already reaches
  // 51168, so the resize adds nothing.
  padded.push_back(0x80);
  padded.resize(51168, 0);
  ASSERT_EQ(+offline->pictureCount, static_cast<int32_t>(padded.size()));
  EXPECT_EQ(Bytes(offline->picture, offline->picture + padded.size()), padded);
  // PSAM: the SAM id, the read authentication, the seal data in one piece.
  // Chip: the UID at both connects, the authentication, file 7 in 2 and 250
  // bytes (three chunks), the serial, file 9 in 250 bytes and the 50,935
  // after them (2 + 266 chunks); each chunk a select and a read.
  ExpectCounts(8, 2, 550, requests, 0);
}

TEST_F(Personalisation, ConvertsTheSourcePictureWhenAsked) {
  Start();
  PUT(*info_, strCompressLabel, "1");
  // Emptied, so a picture found afterwards can only come from the conversion.
  std::memset(info_->picture, 0, sizeof info_->picture);
  info_->pictureCount = 0;
  CapturedLog log;
  ASSERT_EQ(Run(0), rc::kOk);
  // The signature and the size fields end at byte 24, so more than that must have been made; it
  // also covers the slice below.
  ASSERT_GT(info_->pictureCount, 24u);
  Bytes made(info_->picture, info_->picture + info_->pictureCount);
  EXPECT_EQ(Bytes(made.begin(), made.begin() + 8), Bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
  auto seal = servers_->Seal(testbed::Scenario::DefaultChipSerial());
  ASSERT_TRUE(seal.has_value());
  EXPECT_EQ(seal->png, made);
  EXPECT_EQ(seal->sourcePicture, source_);
  EXPECT_EQ(seal->extraItems[5], Text("1"));
  ExpectIssuedChip();
  // The header of file 9 carries the picture's own size.
  Bytes f9 = ChipFile(0, testbed::kFileSealPicture);
  // Width and height are each written as 0x04 and four little-endian bytes. 40 and 30 are the
  // BMP's own dimensions, so the conversion did not scale the picture.
  EXPECT_EQ(Bytes(f9.begin(), f9.begin() + 10), Bytes({0x04, 40, 0, 0, 0, 0x04, 30, 0, 0, 0}));
  EXPECT_TRUE(log.Has("压缩方式,传入原图图片大小为" + std::to_string(source_.size()) + " BYTE"));
}

TEST_F(Personalisation, FlagZeroResetsThePsamFirstOtherFlagsDoNot) {
  Start();
  // Counts the PSAM's resets since the previous call and clears the journal, so each call covers
  // one interval.
  auto resets = [&] {
    return rigs_[0].psamCard->WithEngine([&](testbed::CardEngine&) {
      auto entries = rigs_[0].psam->journal().Entries();
      rigs_[0].psam->journal().Clear();
      return std::count_if(entries.begin(), entries.end(),
                           [](const auto& e) { return e.kind == testbed::JournalEntry::Kind::kReset; });
    });
  };
  // Called only to drop the resets that inserting the card may have caused.
  resets();
  // The run without the flag sets the baseline. Resets that belong to connecting appear in both
  // runs, so only the difference of one is attributed to flag 0.
  ASSERT_EQ(Run(1), rc::kOk);
  long withoutReset = resets();
  ExpectIssuedChip();
  ExpectMilestones(progress_.seen, /*negotiated=*/true, 1);

  // Without this the server would refuse the second run as already issued, and the old chip
  // contents would hide a missing write.
  servers_->RemoveSeal(testbed::Scenario::DefaultChipSerial());
  BlankChip();
  ASSERT_EQ(Run(0), rc::kOk);
  EXPECT_EQ(resets(), withoutReset + 1);
  ExpectIssuedChip();
}

TEST_F(Personalisation, AChipTheServerKnowsAsIssuedStaysUntouched) {
  Start();
  Bytes uid = testbed::Scenario::DefaultChipSerial();
  std::vector<Bytes> items(28, Text("x"));
  // The seal is known to the server while the chip itself is still blank, so the refusal can only
  // come from the server.
  servers_->IssueSeal(uid, items, FakePng(10, 10, 100));
  CapturedLog log;
  EXPECT_EQ(Run(0), kAlreadyIssued);
  EXPECT_TRUE(ChipBlank());
  EXPECT_EQ(servers_->Hits(SealEndpoint::kRegister), 0);
  // The refused run must not have replaced the stored items with its own.
  EXPECT_EQ(servers_->Seal(uid)->items[0], Text("x"));
  EXPECT_TRUE(log.Has("个人化失败耗时为"));
  EXPECT_NE(std::find(log.errors.begin(), log.errors.end(), "KwPersonalize WriteCardDataProc E0200006"),
            log.errors.end());
}

TEST_F(Personalisation, WithoutAReaderNothingIsAsked) {
  Start({});
  // Replaces the empty list Start() left behind with two names that no reader carries.
  setenv("DCREADER_PAIRS", "absent 00|absent 01", 1);
  EXPECT_EQ(Run(0), PELL_E_NO_READER);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kApproveNew), 0);
  EXPECT_EQ(progress_.seen, (std::vector<int>{1, 2}));
}

TEST_F(Personalisation, AChipOnAVerificationReaderIsRefused) {
  Start({ReaderSpec{testbed::kRoleVerification}});
  CapturedLog log;
  EXPECT_EQ(Run(0), rc::kChipNotOnPersoReader);
  EXPECT_TRUE(log.Has("芯片未放置于个人化读卡器上"));
  EXPECT_EQ(servers_->Hits(SealEndpoint::kApproveNew), 0);
  EXPECT_TRUE(ChipBlank());
  // The classification's milestone comes before the refusal.
  EXPECT_EQ(progress_.seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Personalisation, AReaderOfNoRoleIsNoPersonalisationReader) {
  Start({ReaderSpec{0x20}});
  // Milestones are the same as on a verification reader, but the code differs: the reader's role
  // decides which refusal is returned.
  EXPECT_EQ(Run(0), rc::kInsertPersonalReader);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kApproveNew), 0);
  EXPECT_EQ(progress_.seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

// A text slot without its end would be read into the next field: the record
// is refused before any reader or server is asked.
TEST_F(Personalisation, AnUnterminatedSlotIsRefusedBeforeAnyRequest) {
  Start();
// Turns a field name into its text, offset and size, so that one loop can overrun any slot without
// naming it.
#define KW_SLOT_CASE(field) \
  Case { #field, offsetof(PersonalizeInfo, field), sizeof(PersonalizeInfo::field) }
  struct Case {
    const char* name;
    size_t offset;
    size_t size;
  } cases[] = {KW_SLOT_CASE(strSealSerial), KW_SLOT_CASE(strSealName), KW_SLOT_CASE(strCompressLabel),
               KW_SLOT_CASE(strExtension5)};
#undef KW_SLOT_CASE
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the slot spoilt by the previous case, so exactly one slot is bad at a time.
    Fill();
    // Fills the slot to its last byte and so leaves no terminator. The neighbouring field stays
    // intact.
    std::memset(reinterpret_cast<char*>(info_.get()) + c.offset, '7', c.size);
    CapturedLog log;
    EXPECT_EQ(Run(0), rc::kInvalidParam);
    // Not even the first milestone is reported, which shows that the check comes before any step
    // of the flow.
    EXPECT_TRUE(progress_.seen.empty());
    EXPECT_EQ(log.errors, (std::vector<std::string>{"KwPersonalize SealPersonalize E0170005"}));
  }
  for (SealEndpoint e : {SealEndpoint::kApproveNew, SealEndpoint::kPersonalConnect, SealEndpoint::kApply})
    EXPECT_EQ(servers_->Hits(e), 0);
  EXPECT_TRUE(ChipBlank());
}

// A transport that runs out of memory at the first request.
class OutOfMemoryPoster : public kwcore::HttpPoster {
 public:
  rc::Code Post(const kwcore::HttpRequest&, std::string*) override { throw std::bad_alloc(); }
};

// A global, because the driver table takes a bare function pointer that has no user argument to
// carry a counter.
int g_disconnects = 0;
uint32_t SEAL_STDCALL CountedDisconnect(const uint8_t* id) {
  ++g_disconnects;
  // Passes the call on, so the reader is really closed and later tests find it free.
  return kwcore::LinkedReaderTable()->DisconnectDev(id);
}

TEST_F(Personalisation, AnExceptionStillReleasesTheReaderAndFlushesTheLog) {
  Start();
  // A copy: only this test's context sees the replaced entry, and the linked table keeps its own.
  PellDriverTable table = *kwcore::LinkedReaderTable();
  table.DisconnectDev = &CountedDisconnect;
  OutOfMemoryPoster poster;
  kwcore::ReaderContext ctx;
  ctx.pell = &table;
  ctx.http = &poster;
  std::vector<int32_t> kinds;
  // The order of the record kinds is all that matters here, so a lambda without captures is used
  // in place of CapturedLog; it reaches the vector through the user argument.
  TriLogSetCapture(
      [](const TriLogRecord* r, void* user) { static_cast<std::vector<int32_t>*>(user)->push_back(r->kind); },
      &kinds);
  g_disconnects = 0;
  // As the export runs it: its guard turns the exception into a code.
  uint32_t r = guard::Run(
      [&] { return kwflows::SealPersonalizeWith(ctx, url_.c_str(), info_.get(), nullptr, nullptr, 0); });
  TriLogSetCapture(nullptr, nullptr);
  EXPECT_EQ(r, rc::kOutOfMemory);
  // Exactly one: zero would mean the exception left the reader open, two that it was released
  // twice.
  EXPECT_EQ(g_disconnects, 1);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), kTriLogHead);
  // The flush has to be the last record even though the flow was left by an exception.
  EXPECT_EQ(kinds.back(), kTriLogFlush);
  EXPECT_TRUE(ChipBlank());
}

TEST_F(Personalisation, TwoReadersTheChipLiesOnTheSecondPersonalisationReader) {
  Start({ReaderSpec{testbed::kRoleVerification, /*chip=*/false}, ReaderSpec{testbed::kRolePersonalisation}});
  ASSERT_EQ(Run(0), rc::kOk);
  // The chip under test is the second rig's, hence index 1.
  ExpectIssuedChip(1);
  // Only the reader holding the chip was examined: one 6, then the flow's 7.
  ExpectMilestones(progress_.seen, true, 1);
}

TEST_F(Personalisation, TwoReadersTheChipLiesOnTheVerificationReader) {
  Start({ReaderSpec{testbed::kRoleVerification}, ReaderSpec{testbed::kRolePersonalisation, /*chip=*/false}});
  EXPECT_EQ(Run(0), rc::kChipNotOnPersoReader);
  EXPECT_TRUE(ChipBlank(0));
}

// Refusals of the reader set itself leave no reader open (LeakSanitizer sees
// a reader context that was never released).
TEST_F(Personalisation, TwoPersonalisationReadersWithChipsLeaveNoReaderOpen) {
  Start({ReaderSpec{testbed::kRolePersonalisation}, ReaderSpec{testbed::kRolePersonalisation}});
  EXPECT_EQ(Run(0), rc::kManyPersonalReaders);
  EXPECT_TRUE(ChipBlank(0));
  EXPECT_TRUE(ChipBlank(1));
}

TEST_F(Personalisation, AReaderWithoutItsPsamLeavesNoReaderOpen) {
  Start({ReaderSpec{}, ReaderSpec{testbed::kRolePersonalisation, true, /*psam=*/false}});
  // One reader without its PSAM ends the flow, although the first reader is complete and holds a
  // chip.
  EXPECT_EQ(Run(0), PELL_E_NO_PSAM);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kApproveNew), 0);
}

TEST_F(Personalisation, ServerStatusesEndTheFlowWithTheirCodes) {
  Start();
  Bytes uid = testbed::Scenario::DefaultChipSerial();
  // Statuses become codes in different ways. Connect, apply and register put the number into a
  // family code, as 9 becomes kFamilyPersonalServer | 9, while approve and confirm have one code
  // of their own for a refusal. Apply's 103002 goes into the server text family instead. A missing
  // status reads as kFileNotFound.
  struct Case {
    SealEndpoint endpoint;
    std::string status;  // empty: drop result_status
    std::optional<int> http;
    rc::Code want;
    bool written;  // the carrier was written before the failure
  } cases[] = {
      {SealEndpoint::kApproveNew, "7", {}, rc::kApproveRefused, false},
      {SealEndpoint::kApproveNew, "", {}, rc::kFileNotFound, false},
      {SealEndpoint::kPersonalConnect, "9", {}, rc::kFamilyPersonalServer | 9, false},
      {SealEndpoint::kApply, "103002", {}, rc::kFamilyServerText | 103002, false},
      {SealEndpoint::kApply, "5", {}, rc::kFamilyPersonalServer | 5, false},
      {SealEndpoint::kApply, "0", 500, rc::kFamilyHttpStatus | 500, false},
      {SealEndpoint::kRegister, "4", {}, rc::kFamilyPersonalServer | 4, true},
      {SealEndpoint::kConfirm, "9", {}, rc::kConfirmRefused, true},
      {SealEndpoint::kConfirm, "", {}, rc::kFileNotFound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(testbed::SealEndpointPath(c.endpoint)) + " " + c.status);
    // Cases that reach the carrier leave a seal and a written chip behind. All three resets are
    // needed for the next case to start like the first.
    servers_->ClearFaults();
    servers_->RemoveSeal(uid);
    BlankChip();
    testbed::SealFault f;
    // An HTTP status takes precedence, so the "0" in that row is never applied. An empty status
    // removes the member from the answer instead of sending it empty.
    if (c.http) {
      f.httpStatus = *c.http;
    } else if (c.status.empty()) {
      f.members["result_status"] = std::nullopt;
    } else {
      f.status = c.status;
    }
    servers_->SetFault(c.endpoint, f);
    EXPECT_EQ(Run(0), c.want);
    // Failures up to the apply must leave the chip blank. After register or confirm the data is
    // already on it and stays there.
    EXPECT_EQ(ChipBlank(), !c.written);
    EXPECT_NE(progress_.seen.back(), 100);
  }
  // The stored text of a status that carries one.
  servers_->ClearFaults();
}

TEST_F(Personalisation, AnExpiredSessionIsRenegotiatedAndTheCarrierWrittenAgain) {
  Start();
  Bytes uid = testbed::Scenario::DefaultChipSerial();
  // Register says the session expired once: the PSAM is reset, a new key is
  // negotiated and the whole issue runs again.
  testbed::SealFault expired;
  expired.status = "2";
  // The fault answers one request and is then used up, so the second round gets a normal answer.
  expired.count = 1;
  servers_->SetFault(SealEndpoint::kRegister, expired);
  CapturedLog log;
  ASSERT_EQ(Run(0), rc::kOk);
  // Register fails only after the carrier was written, so the repeat covers connect, apply, write
  // and register. Confirm had not been reached and runs once.
  EXPECT_EQ(servers_->Hits(SealEndpoint::kPersonalConnect), 2);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kApply), 2);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kRegister), 2);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kConfirm), 1);
  EXPECT_TRUE(log.Has("服务器会话密钥已过期，重新尝试协商会话密钥"));
  EXPECT_EQ(servers_->Seal(uid)->stage, testbed::IssuedSeal::Stage::kConfirmed);
  ExpectIssuedChip();
  EXPECT_EQ(progress_.seen.back(), 100);

  // The server forgot its key: apply says 2 and the issue starts again.
  servers_->RemoveSeal(uid);
  BlankChip();
  servers_->ClearFaults();
  testbed::SealFault forgot;
  forgot.status = "2";
  forgot.count = 1;
  servers_->SetFault(SealEndpoint::kApply, forgot);
  // The hit counters keep running through ClearFaults(), so 4 means two more for this run: one at
  // its start, despite flag 1, and one after the refusal.
  ASSERT_EQ(Run(1), rc::kOk);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kPersonalConnect), 4);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kApply), 4);
  ExpectIssuedChip();

  // A server that always says so: three issue rounds, then its code.
  servers_->RemoveSeal(uid);
  BlankChip();
  testbed::SealFault always;
  always.status = "2";
  servers_->SetFault(SealEndpoint::kApply, always);
  // The totals already include the rounds above, so this part compares differences.
  int applies = servers_->Hits(SealEndpoint::kApply);
  int connects = servers_->Hits(SealEndpoint::kPersonalConnect);
  EXPECT_EQ(Run(1), rc::kSessionExpired);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kApply) - applies, kwcore::kMaxSessionRounds);
  // The first negotiation and one after each of the first two rounds.
  EXPECT_EQ(servers_->Hits(SealEndpoint::kPersonalConnect) - connects, kwcore::kMaxSessionRounds);
  EXPECT_TRUE(ChipBlank());
}

// What the picture converter itself says of a text that is no picture.
rc::Code NotAPicture() {
  static const uint8_t text[] = "not a picture at all";
  unsigned char png[64];
  // Holds the buffer's capacity going in. The text matches the label 1 case further down, so its
  // expected code is taken from the converter and not written out by hand.
  unsigned n = sizeof png;
  return SealPictureToPng(text, sizeof text, png, &n, sizeof png);
}

TEST_F(Personalisation, APsamThatLostItsKeyBeforeTheApplyGetsANewOne) {
  Start();
  // Probe 1 is the negotiation's; probe 2 comes with the encryption of the LV.
  rigs_[0].loser->loseAt = 2;
  CapturedLog log;
  ASSERT_EQ(Run(0), rc::kOk);
  EXPECT_TRUE(log.Has("读卡器SK不存在，重新尝试协商会话密钥"));
  EXPECT_EQ(servers_->Hits(SealEndpoint::kPersonalConnect), 2);
  // The lost key is noticed before anything is sent, so the second negotiation is not followed by
  // a second apply.
  EXPECT_EQ(servers_->Hits(SealEndpoint::kApply), 1);
  ExpectIssuedChip();
}

TEST_F(Personalisation, PicturesThatDoNotFitAreRefusedBeforeTheApply) {
  Start();
  // Each case gets a freshly filled record and spoils one thing in it. The expected code tells
  // which check caught it.
  struct Case {
    const char* name;
    std::function<void(PersonalizeInfo&)> change;
    rc::Code want;
  } cases[] = {
      {"count beyond the picture area", [](PersonalizeInfo& i) { i.pictureCount = 60000; },
       rc::kBufferTooSmall},
      {"a full area grows past it when encrypted",
       [](PersonalizeInfo& i) {
         Bytes png = FakePng(100, 100, KW_PICTURE_BYTES);
         std::memcpy(i.picture, png.data(), png.size());
         i.pictureCount = KW_PICTURE_BYTES;
       },
       rc::kBufferTooSmall},
      {"no PNG", [](PersonalizeInfo& i) { i.picture[0] = 'G'; }, rc::kInvalidData},
      {"shorter than a signature", [](PersonalizeInfo& i) { i.pictureCount = 5; }, rc::kInvalidData},
      {"no source picture", [](PersonalizeInfo& i) { i.sourcePicture = nullptr; }, rc::kCompress},
      {"an empty source picture", [](PersonalizeInfo& i) { i.sourcePictureCount = 0; }, rc::kCompress},
      {"a source picture that does not compress into its buffer",
       [](PersonalizeInfo& i) {
         // Static, because the record keeps only the pointer and the flow reads it after this
         // function has returned. 150000 bytes of noise still fit in the full-size test; 200000 do
         // not.
         static Bytes noise = testbed::sm4::Random(200000);
         i.sourcePicture = noise.data();
         i.sourcePictureCount = static_cast<uint32_t>(noise.size());
       },
       rc::kCompress},
      {"a label 1 source that is no picture",
       [](PersonalizeInfo& i) {
         Put(i.strCompressLabel, sizeof i.strCompressLabel, "1");
         static const uint8_t text[] = "not a picture at all";
         i.sourcePicture = text;
         i.sourcePictureCount = sizeof text;
       },
       NotAPicture()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill();
    c.change(*info_);
    int applies = servers_->Hits(SealEndpoint::kApply);
    EXPECT_EQ(Run(0), c.want);
    // The counter runs on over the cases, so an unchanged value shows that this record was never
    // sent to apply.
    EXPECT_EQ(servers_->Hits(SealEndpoint::kApply), applies);
    EXPECT_TRUE(ChipBlank());
  }
}

TEST_F(Personalisation, HostileApplyAnswersNeverReachTheCarrier) {
  Start();
  Bytes uid = testbed::Scenario::DefaultChipSerial();
  // Three ways to spoil an answer: enlarge one member, replace or drop one member, or send a body
  // of its own in place of the whole answer.
  auto oversize = [](const char* member, size_t bytes) {
    testbed::SealFault f;
    f.oversize = std::make_pair(std::string(member), bytes);
    return f;
  };
  auto member = [](const char* name, std::optional<std::string> value) {
    testbed::SealFault f;
    f.members[name] = std::move(value);
    return f;
  };
  auto raw = [](std::string body) {
    testbed::SealFault f;
    f.rawBody = std::move(body);
    return f;
  };
  // lastProgress: the milestone of the last check that passed (48 status,
  // 49 content, 50 picture there).
  struct Case {
    const char* name;
    testbed::SealFault fault;
    rc::Code want;
    // Tells apart failures that share a code. Picture faults end at 64, when the seal data has
    // already been handled, but the first write reports from 66 on, so the chip is still
    // untouched.
    int lastProgress;
  } cases[] = {
      {"seal data longer than file 7 holds", oversize("content_encryption", 1600), rc::kBufferTooSmall, 51},
      {"a picture beyond the picture area", oversize("pic_black_white", 60000), rc::kBufferTooSmall, 64},
      {"a picture whose block does not fit", oversize("pic_black_white", KW_PICTURE_BYTES - 20),
       rc::kBufferTooSmall, 64},
      {"content that is no LV", member("content_encryption", "QUJDRA%3D%3D"), rc::kInvalidData, 51},
      {"content that is no Base64", member("content_encryption", "%%%%"), rc::kInvalidData, 50},
      {"an item of no whole blocks", member("content_encryption", "BQQBAgMEAA%3D%3D"), rc::kInvalidData, 51},
      {"a picture of no whole blocks", member("pic_black_white", "AQIDBAU%3D"), rc::kInvalidData, 64},
      {"an empty picture", member("pic_black_white", ""), rc::kInvalidData, 64},
      {"no picture", member("pic_black_white", std::nullopt), rc::kFileNotFound, 49},
      {"no content", member("content_encryption", std::nullopt), rc::kFileNotFound, 48},
      {"a body of noise", raw(std::string("\x01\xFF&&==", 6)), rc::kFileNotFound, 46},
      {"a status that is no number", raw("result_status=zero"), rc::kInvalidData, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server may have recorded a seal before its answer was spoilt, and the next case would
    // then meet it.
    servers_->RemoveSeal(uid);
    servers_->SetFault(SealEndpoint::kApply, c.fault);
    EXPECT_EQ(Run(1), c.want);
    ASSERT_FALSE(progress_.seen.empty());
    EXPECT_EQ(progress_.seen.back(), c.lastProgress);
    EXPECT_TRUE(ChipBlank());
    // The count is never reset, so zero here holds for all cases run so far.
    EXPECT_EQ(servers_->Hits(SealEndpoint::kRegister), 0);
  }
}

}  // namespace
