// Faults in the middle of personalisation, through libKwApi.so, libPellDll.so
// and the Decard driver over the engines on vpcd, with the simulated servers:
// the carrier leaves the reader, or pcscd dies, while the picture is being
// written. The flow stops at once with the reader's code, leaving file 7
// written and file 9 partial; neither the online nor the offline check takes
// such a carrier for a seal; a second personalisation repairs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/callconv.h"
#include "kwapi/kwapi.h"
#include "pell/pell_api.h"
#include "test_png.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;
using testbed::SealEndpoint;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kOk = 0;
constexpr uint32_t kNoSealOnServer = 0xE0230000 | 54;  // verification status 54: no issued seal
constexpr uint32_t kInvalidData = 0xE0170032;
constexpr size_t kChunk = 192;  // the Decard driver's chip write chunk

void Put(char* slot, size_t size, const std::string& text) {
  std::memset(slot, 0, size);
  std::memcpy(slot, text.data(), std::min(text.size(), size - 1));
}
#define PUT(info, field, text) Put((info).field, sizeof((info).field), text)

// Bounded waits on a state, polled: pcscd offers no notice of these.
bool WaitUntil(const std::function<bool()>& reached,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!reached()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A process that has ended (a zombie until its parent, the harness, reaps it).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

// pcscd serves and lists every reader named.
bool PcscdLists(const std::vector<std::string>& readers) {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  char names[4096];
  DWORD len = sizeof names;
  bool all = SCardListReaders(ctx, nullptr, names, &len) == SCARD_S_SUCCESS;
  std::vector<std::string> listed;
  for (const char* p = names; all && *p != '\0'; p += std::strlen(p) + 1) listed.emplace_back(p);
  SCardReleaseContext(ctx);
  for (const auto& r : readers) all = all && std::find(listed.begin(), listed.end(), r) != listed.end();
  return all;
}

enum class Fault {
  kCarrierRemoved,      // lifted off between two commands
  kPulledMidCommand,    // the write of a chunk never happens
  kPulledAfterWriting,  // the chunk is written, its answer lost
  kPcscdKilled,
};

class KwFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 1u) << "run through pcscd_harness with one entry";
    entry_ = entries[0];
    psam_ = std::make_unique<testbed::PsamEngine>(scenario_.MakePsam(testbed::kRolePersonalisation));
    line_ = std::make_unique<testbed::T0Layer>(*psam_);
    chip_ = std::make_unique<testbed::SealChipEngine>(scenario_.MakeChip());
    psamCard_ = std::make_unique<testbed::vpcd::VirtualCard>(*line_, entry_.Port(0));
    chipCard_ = std::make_unique<testbed::vpcd::VirtualCard>(*chip_, entry_.Port(1));
    ASSERT_NO_FATAL_FAILURE(Insert(*psamCard_, 0));
    ASSERT_NO_FATAL_FAILURE(Insert(*chipCard_, 1));
    setenv("DCREADER_PAIRS", (entry_.ReaderName(0) + "|" + entry_.ReaderName(1)).c_str(), 1);
    servers_ = std::make_unique<testbed::SealServers>(scenario_);
    ASSERT_TRUE(servers_->Start());
    url_ = servers_->BaseUrl();
    png_ = testpng::WholePng(30, 20, 1888);  // about ten chip writes
    Fill();
  }

  void TearDown() override {
    if (restarted_ > 0) {
      kill(restarted_, SIGTERM);
      waitpid(restarted_, nullptr, 0);
    }
  }

  void Insert(testbed::vpcd::VirtualCard& card, int slot) {
    ASSERT_TRUE(card.Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(slot), true));
  }

  void Fill() {
    info_ = std::make_unique<PersonalizeInfo>();
    std::memset(info_.get(), 0, sizeof *info_);
    PUT(*info_, strSealSerial, "3201000012345");
    PUT(*info_, strSealName, "\xB2\xE2\xCA\xD4\xD3\xA1\xD5\xC2");
    PUT(*info_, strUserCompanyCode, "91320000MA1");
    PUT(*info_, strSealTypeCode, "01");
    PUT(*info_, strMaterialCode, "02");
    PUT(*info_, strProductDate, "20261221");
    PUT(*info_, strOperator, "\xD5\xC5\xC8\xFD");
    PUT(*info_, strOperatorID, "110101199001011234");
    PUT(*info_, strCompressLabel, "0");
    source_ = Bytes(300, 0x5A);
    info_->sourcePicture = source_.data();
    info_->sourcePictureCount = static_cast<uint32_t>(source_.size());
    std::memcpy(info_->picture, png_.data(), png_.size());
    info_->pictureCount = static_cast<uint32_t>(png_.size());
  }

  // Personalises; `fault`, when set, strikes once in the middle of the
  // picture write (after about half of its chunks).
  uint32_t Personalize(std::function<void()> fault = nullptr) {
    fault_ = std::move(fault);
    progress_.clear();
    registers_ = servers_->Hits(SealEndpoint::kRegister);
    confirms_ = servers_->Hits(SealEndpoint::kConfirm);
    return KW_SealPersonalize(url_.c_str(), info_.get(), &KwFaults::Progress, this, 0);
  }
  static void SEAL_STDCALL Progress(int percent, void* user) {
    auto* self = static_cast<KwFaults*>(user);
    self->progress_.push_back(percent);
    if (self->fault_ && percent >= 84 && percent < 90) {
      auto f = std::move(self->fault_);
      self->fault_ = nullptr;
      f();
    }
  }

  void Strike(Fault f) {
    switch (f) {
      case Fault::kCarrierRemoved:
        chipCard_->Remove();
        ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(1), false));
        break;
      case Fault::kPulledMidCommand:
      case Fault::kPulledAfterWriting:
        // The chunk's SELECT passes; its UPDATE BINARY meets the drop.
        chipCard_->WithEngine([&](testbed::CardEngine&) {
          chip_->faults().DropConnection(1, f == Fault::kPulledAfterWriting);
          return 0;
        });
        break;
      case Fault::kPcscdKilled:
        ASSERT_GT(pcscd_, 0);
        ASSERT_EQ(kill(pcscd_, SIGKILL), 0);
        ASSERT_TRUE(WaitUntil([&] { return Ended(pcscd_); }));
        break;
    }
  }

  // The harness's pcscd, and what restarting it takes.
  void NotePcscd() {
    std::ifstream pidFile("/run/pcscd/pcscd.pid");
    pidFile >> pcscd_;
    ASSERT_GT(pcscd_, 0) << "pcscd writes its PID into the harness's private /run/pcscd";
    char exe[4096] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(pcscd_) + "/exe").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    pcscdExe_ = std::string(exe, static_cast<size_t>(n));
    std::ifstream cmdline("/proc/" + std::to_string(pcscd_) + "/cmdline");
    std::string arg;
    pcscdArgs_.clear();
    while (std::getline(cmdline, arg, '\0')) pcscdArgs_.push_back(arg);
    ASSERT_FALSE(pcscdArgs_.empty());
  }

  // A new pcscd on the harness's configuration, then both cards again.
  void RestartPcscd() {
    // The dead one's files would make the new one believe it still runs.
    unlink("/run/pcscd/pcscd.pid");
    unlink("/run/pcscd/pcscd.comm");
    std::vector<char*> argv;
    for (auto& a : pcscdArgs_) argv.push_back(a.data());
    argv.push_back(nullptr);
    restarted_ = fork();
    ASSERT_GE(restarted_, 0);
    if (restarted_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int log = open("/run/pcscd/harness-pcscd.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
      execv(pcscdExe_.c_str(), argv.data());
      _exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] { return PcscdLists({entry_.ReaderName(0), entry_.ReaderName(1)}); }));
    ASSERT_NO_FATAL_FAILURE(Insert(*psamCard_, 0));
    ASSERT_NO_FATAL_FAILURE(Insert(*chipCard_, 1));
  }

  // The carrier back on the reader after it left.
  void PutCarrierBack() {
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(1), false));
    ASSERT_NO_FATAL_FAILURE(Insert(*chipCard_, 1));
  }

  Bytes ChipFile(uint16_t fid) {
    return chipCard_->WithEngine([&](testbed::CardEngine&) { return chip_->File(fid); });
  }
  // How many leading bytes of the file are what the issue writes; the rest
  // must be untouched (zero).
  size_t WrittenPrefix(uint16_t fid, const Bytes& want) {
    Bytes f = ChipFile(fid);
    size_t n = 0;
    while (n < want.size() && n < f.size() && f[n] == want[n]) ++n;
    EXPECT_TRUE(std::all_of(f.begin() + static_cast<long>(n), f.end(), [](uint8_t b) { return b == 0; }))
        << "file " << fid << " holds other bytes behind what was written";
    return n;
  }

  // Online and offline, the half-written carrier is no seal.
  void ExpectNoSealRead() {
    auto info = std::make_unique<SealInfo>();
    std::memset(info.get(), 0, sizeof *info);
    EXPECT_EQ(KW_SealVerify(url_.c_str(), nullptr, info.get(), nullptr, nullptr, KW_VERIFY_CLASSIFY),
              kNoSealOnServer);
    int withPicture = 1;
    EXPECT_EQ(KW_SealLocalCheck(&withPicture, info.get(), nullptr, nullptr), kInvalidData);
  }

  // Online and offline, the repaired carrier shows the whole picture.
  void ExpectSealRead() {
    auto online = std::make_unique<SealInfo>();
    ASSERT_EQ(KW_SealVerify(url_.c_str(), nullptr, online.get(), nullptr, nullptr, KW_VERIFY_CLASSIFY), kOk);
    EXPECT_EQ(Bytes(online->picture, online->picture + online->pictureCount), png_);
    auto offline = std::make_unique<SealInfo>();
    int withPicture = 1;
    ASSERT_EQ(KW_SealLocalCheck(&withPicture, offline.get(), nullptr, nullptr), kOk);
    const int32_t count = offline->pictureCount;
    ASSERT_GE(count, static_cast<int32_t>(png_.size()));
    EXPECT_EQ(Bytes(offline->picture, offline->picture + png_.size()), png_);
    EXPECT_EQ(+offline->width, 30);
    EXPECT_EQ(+offline->height, 20);
  }

  // What the interrupted issue left: file 7 whole, file 9 cut at a chunk
  // boundary, the server's seal applied but never registered.
  void ExpectHalfWritten(uint32_t result) {
    const Bytes uid = testbed::Scenario::DefaultChipSerial();
    EXPECT_EQ(result, PELL_E_EXCHANGE);
    ASSERT_FALSE(progress_.empty());
    EXPECT_LT(progress_.back(), 90) << "the flow stopped inside the picture write";
    const Bytes f7 = servers_->ChipSealFile(uid), f9 = servers_->ChipPictureFile(uid);
    EXPECT_EQ(WrittenPrefix(testbed::kFileSealData, f7), f7.size());
    size_t written9 = WrittenPrefix(testbed::kFileSealPicture, f9);
    EXPECT_GT(written9, 0u);
    EXPECT_LT(written9, f9.size());
    EXPECT_EQ(written9 % kChunk, 0u) << written9;
    EXPECT_EQ(servers_->Hits(SealEndpoint::kRegister), registers_);
    EXPECT_EQ(servers_->Hits(SealEndpoint::kConfirm), confirms_);
    EXPECT_EQ(servers_->Seal(uid)->stage, testbed::IssuedSeal::Stage::kApplied);
  }

  void ExpectIssued() {
    const Bytes uid = testbed::Scenario::DefaultChipSerial();
    const Bytes f7 = servers_->ChipSealFile(uid), f9 = servers_->ChipPictureFile(uid);
    EXPECT_EQ(WrittenPrefix(testbed::kFileSealData, f7), f7.size());
    EXPECT_EQ(WrittenPrefix(testbed::kFileSealPicture, f9), f9.size());
    EXPECT_EQ(servers_->Seal(uid)->stage, testbed::IssuedSeal::Stage::kConfirmed);
    EXPECT_EQ(progress_.back(), 100);
  }

  testbed::Scenario scenario_;
  testbed::vpcd::Entry entry_;
  std::unique_ptr<testbed::PsamEngine> psam_;
  std::unique_ptr<testbed::T0Layer> line_;
  std::unique_ptr<testbed::SealChipEngine> chip_;
  std::unique_ptr<testbed::vpcd::VirtualCard> psamCard_, chipCard_;
  std::unique_ptr<testbed::SealServers> servers_;
  std::string url_;
  std::unique_ptr<PersonalizeInfo> info_;
  Bytes source_, png_;
  std::vector<int> progress_;
  std::function<void()> fault_;
  int registers_ = 0, confirms_ = 0;
  pid_t pcscd_ = 0, restarted_ = 0;
  std::string pcscdExe_;
  std::vector<std::string> pcscdArgs_;
};

TEST_F(KwFaults, TheCarrierLeavesTheReaderWhileThePictureIsWritten) {
  const Bytes uid = testbed::Scenario::DefaultChipSerial();
  for (Fault f : {Fault::kCarrierRemoved, Fault::kPulledMidCommand, Fault::kPulledAfterWriting}) {
    SCOPED_TRACE(static_cast<int>(f));
    servers_->RemoveSeal(uid);
    chipCard_->WithEngine([&](testbed::CardEngine&) {
      for (uint16_t fid : {testbed::kFileSealData, testbed::kFileSealPicture})
        chip_->SetFile(fid, Bytes(chip_->File(fid).size(), 0));
      return 0;
    });
    uint32_t r = Personalize([&] { Strike(f); });
    ASSERT_NO_FATAL_FAILURE(PutCarrierBack());
    ExpectHalfWritten(r);
    ExpectNoSealRead();

    ASSERT_EQ(Personalize(), kOk);
    ExpectIssued();
    ExpectSealRead();
  }
}

TEST_F(KwFaults, PcscdDiesWhileThePictureIsWritten) {
  ASSERT_NO_FATAL_FAILURE(NotePcscd());
  uint32_t r = Personalize([&] { Strike(Fault::kPcscdKilled); });
  ASSERT_NO_FATAL_FAILURE(RestartPcscd());
  ExpectHalfWritten(r);
  ExpectNoSealRead();

  ASSERT_EQ(Personalize(), kOk);
  ExpectIssued();
  ExpectSealRead();
}

}  // namespace
