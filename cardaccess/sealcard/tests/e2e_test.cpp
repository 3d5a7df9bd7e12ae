// libQuorSeal.so through the real path: pcsc-lite -> pcscd -> vpcd -> the
// seal carrier engine (behind a T=0 line layer when its ATR offers only
// T=0). Entries qsA and qsB give readers "qsA 00 00", "qsA 00 01", ...
// The command set below the exports runs through the library's own layers
// over the same pcscd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library.h"
#include "quorseal/quorseal.h"
#include "testbed/bytes.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"
#include "testbed/vpcd.h"

// POSIX leaves the declaration to the program. It is handed to posix_spawn so that the peer runs
// in this process's environment.
extern char** environ;

namespace {

using testbed::Bytes;
using testbed::HexBytes;
using testbed::SealCardSlot;
using testbed::vpcd::VirtualCard;
namespace atr = testbed::carrier_atr;

// Written as numbers and not taken from the library's headers, so a changed return value shows up
// as a failure.
constexpr uint32_t kOk = 0;
constexpr uint32_t kPinWrong = 0xE0170044;
constexpr uint32_t kPinBlocked = 0xE0170043;

// The IV matters only with cbc set; the ECB form ignores it.
Bytes Sm4(const Bytes& key, const Bytes& in, bool cbc = false, const Bytes& iv = {}) {
  return cbc ? testbed::sm4::CbcEncrypt(key, iv, in) : testbed::sm4::EcbEncrypt(key, in);
}

// Starts with room for the largest digest and cuts it to the length OpenSSL reports: 32 bytes for
// SM3 and SHA-256, 20 for SHA-1.
Bytes Digest(const EVP_MD* md, const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// The steps used here are odd, so the pattern repeats only after 256 bytes, and a chunk stored at
// the wrong offset rarely matches. Different steps keep a test's buffers apart.
Bytes Counting(size_t n, uint8_t step = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * step + 3);
  return b;
}

// The first argument is taken by value, so the caller's buffer is unchanged.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reload scheme: K = SM4(Kreload, challenge); body = SM4_K(pad80(plain));
// MAC = the four words of the last block of SM4-CBC_K(challenge, pad80(cmd)) XORed.
uint32_t QUOR_CALL ReloadEncrypt(const uint8_t* challenge, uint32_t challengeLength, const uint8_t* plain,
                                 uint32_t plainLength, uint8_t* out, uint32_t* outLength, void* userData,
                                 uint32_t) {
  // The user data is the reload key itself, so the caller's Bytes object has to live until the
  // command returns.
  const Bytes& reloadKey = *static_cast<const Bytes*>(userData);
  // A 16-byte challenge is one cipher block, so the result has the size of an SM4 key.
  const Bytes k = Sm4(reloadKey, Bytes(challenge, challenge + challengeLength));
  const Bytes body = Sm4(k, testbed::sm4::Pad80(Bytes(plain, plain + plainLength)));
  // On entry *outLength is the capacity. A non-zero return makes the card command fail, and
  // nothing is written past the buffer.
  if (body.size() > *outLength) return 1;
  std::memcpy(out, body.data(), body.size());
  *outLength = static_cast<uint32_t>(body.size());
  return 0;
}

// Derives K again from the same challenge because the two callbacks share nothing but the reload
// key. The challenge also serves as the IV of the MAC.
uint32_t QUOR_CALL ReloadMac(const uint8_t* challenge, uint32_t challengeLength, const uint8_t* command,
                             uint32_t commandLength, uint8_t* mac, void* userData, uint32_t) {
  const Bytes& reloadKey = *static_cast<const Bytes*>(userData);
  const Bytes chal(challenge, challenge + challengeLength);
  const Bytes k = Sm4(reloadKey, chal);
  const Bytes last = testbed::sm4::CbcMac(k, chal, Bytes(command, command + commandLength));
  // Folds 16 bytes into 4: mac[0] is last[0] ^ last[4] ^ last[8] ^ last[12].
  for (int i = 0; i < 4; ++i) mac[i] = last[i] ^ last[4 + i] ^ last[8 + i] ^ last[12 + i];
  return 0;
}

// The host's proof for an external authentication: the challenge encrypted in ECB mode under the
// key in userData, as long as the challenge.
uint32_t QUOR_CALL Cryptogram(const uint8_t* challenge, uint32_t challengeLength, uint8_t* out,
                              uint32_t* outLength, void* userData, uint32_t) {
  const Bytes c = Sm4(*static_cast<const Bytes*>(userData), Bytes(challenge, challenge + challengeLength));
  std::memcpy(out, c.data(), c.size());
  *outLength = static_cast<uint32_t>(c.size());
  return 0;
}

// The member order is needed: members are constructed as declared, and the virtual card takes its
// line from the slot. Destruction runs the other way, so the card goes before the slot it uses.
struct Inserted {
  Inserted(testbed::SealCardImage image, uint16_t port) : slot(std::move(image)), vc(slot.line(), port) {}
  SealCardSlot slot;
  VirtualCard vc;
};

// Base of the tests here. It keeps each card added through Insert and takes it out again at the
// end, so a test need not clean up its carriers itself.
class QuorSealE2e : public ::testing::Test {
 protected:
  // Tests address entries 0 and 1 directly, so both must exist. A fatal failure in SetUp keeps the
  // test body from running.
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries_.size(), 2u) << "run through the pcscd harness";
  }
  // Removes the cards first and then waits for the readers to report empty. Without the wait, the
  // next test could still meet this test's card.
  void TearDown() override {
    for (auto& c : cards_) c->vc.Remove();
    for (const std::string& n : names_) EXPECT_TRUE(testbed::vpcd::WaitForCard(n, false));
  }
  // Returns only after the reader reports the card, so a device can be opened straight away. Names
  // and cards grow together: the same index means the same card.
  Inserted& Insert(int entry, const Bytes& cardAtr) {
    names_.push_back(entries_[entry].ReaderName(0));
    cards_.push_back(std::make_unique<Inserted>(
        scenario_.MakeSealCard(testbed::Scenario::DefaultCarrierSerial(), cardAtr), entries_[entry].Port(0)));
    EXPECT_TRUE(cards_.back()->vc.Insert());
    EXPECT_TRUE(testbed::vpcd::WaitForCard(names_.back(), true));
    return *cards_.back();
  }
  // Returned by value, so the list stays as it was while the card takes further commands.
  std::vector<Bytes> Journal(Inserted& c) {
    return c.vc.WithEngine([&](testbed::CardEngine&) { return c.slot.card().journal().Commands(); });
  }
  // Called before the step under test, so that the journal then holds nothing but that step's
  // commands.
  void ClearJournal(Inserted& c) {
    c.vc.WithEngine([&](testbed::CardEngine&) { c.slot.card().journal().Clear(); });
  }
  // Derived from the same serial that Insert gives the card, which is why host and card arrive at
  // the same key.
  Bytes ReloadKey() const {
    return scenario_.CarrierKey(testbed::kCarrierReloadMaster, testbed::Scenario::DefaultCarrierSerial());
  }

  testbed::Scenario scenario_;
  std::vector<testbed::vpcd::Entry> entries_;
  // Held by pointer so that the references from Insert stay valid when the vector grows.
  std::vector<std::unique_ptr<Inserted>> cards_;
  std::vector<std::string> names_;
};

// Names and count start as null and 0, so a call that fails without setting them gives an empty
// list.
std::vector<std::string> List(int family, uint32_t* result) {
  char** names = nullptr;
  uint32_t count = 0;
  *result = Quor_GetDeviceList(&names, &count, family);
  return std::vector<std::string>(names, names + count);
}

// Puts a family-1 and a family-3 card into two readers and checks that each family filter finds
// exactly its own.
TEST_F(QuorSealE2e, ListingByFamilyOverTwoReaders) {
  Insert(0, atr::kFamily1);
  Insert(1, atr::kFamily3);
  ASSERT_EQ(Quor_Initialize(0), kOk);
  const std::string a = entries_[0].ReaderName(0), b = entries_[1].ReaderName(0);
  uint32_t r = 0;
  std::vector<std::string> all = List(0, &r);
  EXPECT_EQ(r, kOk);
  // Sorted before the comparison, so the test does not depend on the order in which the readers
  // are listed.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{a, b}));
  EXPECT_EQ(List(1, &r), std::vector<std::string>{a});
  EXPECT_EQ(List(3, &r), std::vector<std::string>{b});
  // No family-2 card is inserted, so the list is empty and the call reports an error code of its
  // own.
  EXPECT_EQ(List(2, &r), std::vector<std::string>{});
  EXPECT_EQ(r, 0xE0170019u);
  uint8_t buf[36];
  uint32_t len = sizeof buf;
  ASSERT_EQ(Quor_GetAtr(b.c_str(), buf, &len, 0), kOk);
  EXPECT_EQ(Bytes(buf, buf + len), atr::kFamily3);
  // Two bytes are too few: the call fails, and the length comes back as the full size of the ATR.
  len = 2;
  EXPECT_EQ(Quor_GetAtr(a.c_str(), buf, &len, 0), 0xE017003Bu);
  EXPECT_EQ(len, atr::kFamily1.size());
  // This is the PC/SC code for an unknown reader, passed through without being turned into an E017
  // code.
  EXPECT_EQ(Quor_GetAtr("no such reader", nullptr, &len, 0), 0x80100009u);
  EXPECT_EQ(Quor_Finalize(0), kOk);
}

TEST_F(QuorSealE2e, OpenLockResetUnlockClose) {
  Inserted& card = Insert(0, atr::kFamily1);
  ASSERT_EQ(Quor_Initialize(0), kOk);
  void* dev = nullptr;
  ASSERT_EQ(Quor_OpenDevice(names_[0].c_str(), &dev, 0), kOk);
  ASSERT_EQ(Quor_Lock(dev, 0), kOk);
  ASSERT_EQ(Quor_Reset(dev, 0), kOk);
  ASSERT_EQ(Quor_Unlock(dev, 0), kOk);
  ASSERT_EQ(Quor_CloseDevice(dev, 0), kOk);
  // The handle is no longer valid after the first close, and using it again is reported as an
  // error.
  EXPECT_EQ(Quor_CloseDevice(dev, 0), 0xE0170017u);
  EXPECT_EQ(Quor_Finalize(0), kOk);
  // The reset went out alone, with no selection before it.
  EXPECT_EQ(Journal(card), (std::vector<Bytes>{HexBytes("00 4A 00 00 00")}));
}

// A child process running quorseal_lock_peer with its output on a pipe.
class Peer {
 public:
  explicit Peer(const std::string& reader) {
    // The first pipe carries the peer's output to the test, the second the test's go-ahead to the
    // peer.
    int fds[2], in[2];
    // Close-on-exec keeps the original descriptors out of the child. Only the copies made as 0 and
    // 1 below survive, because dup2 clears the flag on them.
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // A string of its own, since argv needs a writable char pointer.
    std::string program = QUORSEAL_LOCK_PEER;
    char* argv[] = {program.data(), const_cast<char*>(reader.c_str()), nullptr};
    // With -1 kept as the pid, the destructor neither signals nor waits for a process that did not
    // start.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here. If this process kept the write end, reading would not see
    // the end of the output after the peer exits.
    close(fds[1]);
    close(in[0]);
    fd_ = fds[0];
    go_ = in[1];
  }
  // Lets the peer go on to its Quor_Lock.
  void Go() { EXPECT_EQ(write(go_, "go\n", 3), 3); }
  // A peer that was not waited for may still be blocked in its lock after a failed assertion, so
  // it is killed; the wait then collects it and leaves no zombie.
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (go_ >= 0) close(go_);
  }
  // The next line, or "" when none comes within `timeout`.
  std::string Line(std::chrono::milliseconds timeout) {
    // A fixed deadline, so the timeout covers the whole call even if a line arrives in several
    // pieces.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is looked at before the pipe, because one read can bring more than one line.
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[128];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      // The end of the output also gives "", so an empty result alone does not tell silence from a
      // peer that has exited.
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Blocks until the peer ends. Clearing pid_ stops the destructor from signalling a number that
  // may belong to another process by then. Death by a signal is returned as -1.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int go_ = -1;
  // Bytes read beyond the last line returned; they are used first by the next call.
  std::string buffer_;
};

// Runs two processes against one card: first the lock ends by an unlock, then by the library being
// finalized.
TEST_F(QuorSealE2e, LockHoldsOffAnotherProcessUntilUnlockOrTheLastFinalize) {
  using namespace std::chrono_literals;
  Insert(0, atr::kFamily1);
  const std::string reader = names_[0];
  ASSERT_EQ(Quor_Initialize(0), kOk);
  void* dev = nullptr;
  ASSERT_EQ(Quor_OpenDevice(reader.c_str(), &dev, 0), kOk);
  // The peer connects first: pcsc-lite also holds off a connect while
  // another process has the transaction.
  {
    Peer peer(reader);
    ASSERT_EQ(peer.Line(10s), "opened 00000000");
    ASSERT_EQ(Quor_Lock(dev, 0), kOk);
    peer.Go();
    // The absence of a lock can only be shown by waiting. The answer after the unlock then proves
    // that the peer was blocked and not merely slow.
    EXPECT_EQ(peer.Line(700ms), "") << "the peer took a transaction this process holds";
    ASSERT_EQ(Quor_Unlock(dev, 0), kOk);
    EXPECT_EQ(peer.Line(10s), "locked 00000000");
    EXPECT_EQ(peer.Wait(), 0);
  }
  // Held again, then given up by the last finalize without an unlock or close.
  ASSERT_EQ(Quor_Initialize(0), kOk);
  // A second peer, as the first has exited. Initialize has now succeeded twice, so two finalize
  // calls are needed.
  Peer peer(reader);
  ASSERT_EQ(peer.Line(10s), "opened 00000000");
  ASSERT_EQ(Quor_Lock(dev, 0), kOk);
  peer.Go();
  // Takes the count from two to one, so the transaction has to survive it.
  ASSERT_EQ(Quor_Finalize(0), kOk);
  EXPECT_EQ(peer.Line(700ms), "") << "only the last finalize ends the transaction";
  ASSERT_EQ(Quor_Finalize(0), kOk);
  EXPECT_EQ(peer.Line(10s), "locked 00000000");
  EXPECT_EQ(peer.Wait(), 0);
}

// Files and PIN on carriers of both line kinds.
class CarrierE2e : public QuorSealE2e, public ::testing::WithParamInterface<const char*> {
 protected:
  // The base part comes first because Insert needs the entries it reads.
  void SetUp() override {
    QuorSealE2e::SetUp();
    // T0: the family-1 ATR, behind the T=0 line layer; T1: the family-3 ATR.
    card_ = &Insert(0, std::string(GetParam()) == "T0" ? atr::kFamily1 : atr::kFamily3);
    ASSERT_EQ(Quor_Initialize(0), kOk);
    ASSERT_EQ(Quor_OpenDevice(names_[0].c_str(), &dev_, 0), kOk);
  }
  // The device is closed and the library finalized before the base class pulls the card.
  void TearDown() override {
    EXPECT_EQ(Quor_CloseDevice(dev_, 0), kOk);
    EXPECT_EQ(Quor_Finalize(0), kOk);
    QuorSealE2e::TearDown();
  }
  testbed::SealCardEngine& Engine() { return card_->slot.card(); }
  // Hands the seal engine to f inside WithEngine. The plain auto return type drops references, so
  // callers get a copy of a file and not a view into the card.
  template <class F>
  auto OnEngine(F&& f) {
    return card_->vc.WithEngine([&](testbed::CardEngine&) { return f(Engine()); });
  }

  Inserted* card_ = nullptr;
  void* dev_ = nullptr;
};

TEST_P(CarrierE2e, ReadsAndWrites) {
  // The expected content comes from the card engine itself, so the test does not depend on how the
  // scenario fills the file.
  const Bytes file5 = OnEngine([](auto& e) { return e.File(0x0005); });
  Bytes buf(file5.size());
  ASSERT_EQ(Quor_ReadFile(dev_, 5, 0, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, nullptr, 0),
            kOk);
  EXPECT_EQ(buf, file5);
  // The file begins with a length byte of 08 and the eight bytes of the serial, nine in all.
  Bytes serialRecord{0x08};
  const Bytes serial = testbed::Scenario::DefaultCarrierSerial();
  serialRecord.insert(serialRecord.end(), serial.begin(), serial.end());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 9), serialRecord);
  // Near the end the card asks for a shorter Le; the short answer fails the read.
  buf.assign(10, 0);
  // Six bytes are left from this offset and ten are asked for.
  EXPECT_EQ(
      Quor_ReadFile(dev_, 5, static_cast<uint32_t>(file5.size()) - 6, buf.data(), 10, nullptr, nullptr, 0),
      0xE0170032u);
  // Offset bits 16 and up ride in INS: past the picture file's end.
  EXPECT_EQ(Quor_ReadFile(dev_, 9, 0x10000, buf.data(), 1, nullptr, nullptr, 0), 0xE0186B00u);
  // The offset still fits in 16 bits and lies inside the file, so the same one-byte read succeeds.
  EXPECT_EQ(Quor_ReadFile(dev_, 9, 0xFFFE, buf.data(), 1, nullptr, nullptr, 0), kOk);

  // File 1011 takes the PIN.
  Bytes data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  EXPECT_EQ(Quor_WriteFile(dev_, 0x1011, 0, data.data(), 600, 0, nullptr, nullptr, nullptr, nullptr, 0),
            0xE0186982u);
  uint32_t tries = 0;
  // The refusal before was the card's: its status word 6982 came back behind E018. After the PIN
  // the same write is accepted.
  ASSERT_EQ(Quor_VerifyPIN(dev_, "123456", &tries, 0), kOk);
  // The offsets lie on both sides of the carry out of the low offset byte, and 600 bytes need
  // several commands, so an error in computing a chunk's offset shows up in the data read back.
  for (uint32_t offset : {0u, 255u, 256u}) {
    ASSERT_EQ(
        Quor_WriteFile(dev_, 0x1011, offset, data.data(), 600, 0, nullptr, nullptr, nullptr, nullptr, 0),
        kOk);
    Bytes back(600);
    ASSERT_EQ(Quor_ReadFile(dev_, 0x1011, offset, back.data(), 600, nullptr, nullptr, 0), kOk);
    EXPECT_EQ(back, data) << offset;
  }
  // Past 0x10000: refused before anything is sent.
  ClearJournal(*card_);
  // FFF0 + 11 is 10001, one past the limit.
  EXPECT_EQ(Quor_WriteFile(dev_, 0x0009, 0xFFF0, data.data(), 0x11, 0, nullptr, nullptr, nullptr, nullptr, 0),
            0xE017001Eu);
  EXPECT_TRUE(Journal(*card_).empty());
  // A protected write in the reload scheme, then the file cleared.
  Bytes key = ReloadKey();
  // 230 bytes at offset 4: the length is no multiple of the cipher block, and the start is not
  // aligned to one either.
  ASSERT_EQ(Quor_WriteFile(dev_, 0x1311, 4, data.data(), 230, 16, ReloadEncrypt, ReloadMac, nullptr, &key, 0),
            kOk);
  const Bytes written = OnEngine([](auto& e) { return e.File(0x1311); });
  // Fatal, because the iterators below would run past the end of a shorter file.
  ASSERT_GE(written.size(), 234u);
  EXPECT_EQ(Bytes(written.begin() + 4, written.begin() + 234), Bytes(data.begin(), data.begin() + 230));
  ASSERT_EQ(Quor_ClearAppFile(dev_, 0x1311, 0), kOk);
  const Bytes cleared = OnEngine([](auto& e) { return e.File(0x1311); });
  // The comparison covers the whole file, not only the 230 bytes written.
  EXPECT_EQ(cleared, Bytes(cleared.size(), 0));
}

// Follows the counter from a full count through blocking to the reload. The steps depend on each
// other, so their order cannot be changed.
TEST_P(CarrierE2e, PinCounterWalkAndReload) {
  uint32_t tries = 99;
  EXPECT_EQ(Quor_VerifyPIN(dev_, "000000", &tries, 0), kPinWrong);
  // The counter starts at 6, so one wrong PIN leaves 5. The correct PIN on the next call restores
  // it, as the query for 6 further down confirms.
  EXPECT_EQ(tries, 5u);
  ASSERT_EQ(Quor_VerifyPIN(dev_, "123456", &tries, 0), kOk);
  EXPECT_TRUE(OnEngine([](auto& e) { return e.PinVerified(); }));
  // Verified: the query answers 9000 and leaves the count alone.
  tries = 99;
  EXPECT_EQ(Quor_VerifyPIN(dev_, nullptr, &tries, 1), kOk);
  EXPECT_EQ(tries, 99u);
  // The re-selection clears the security state.
  ASSERT_EQ(Quor_ClearSecureState(dev_, 0), kOk);
  EXPECT_FALSE(OnEngine([](auto& e) { return e.PinVerified(); }));
  // Once the security state is cleared, the query reports the count under kPinWrong and uses up no
  // try.
  EXPECT_EQ(Quor_VerifyPIN(dev_, nullptr, &tries, 1), kPinWrong);
  EXPECT_EQ(tries, 6u);
  ASSERT_EQ(Quor_ChangePIN(dev_, "123456", "2468", &tries, 0), kOk);
  // The old PIN is correct here; the call fails because the new one equals it.
  EXPECT_EQ(Quor_ChangePIN(dev_, "2468", "2468", &tries, 0), 0xE0170045u);
  // Wrong until blocked: 63C0 is "blocked" for VERIFY, then 6983.
  for (uint32_t left = 5; left > 0; --left) {
    // Runs from 5 down to 1. The sixth wrong PIN after the loop brings the count to 0.
    EXPECT_EQ(Quor_VerifyPIN(dev_, "1111", &tries, 0), kPinWrong);
    EXPECT_EQ(tries, left);
  }
  EXPECT_EQ(Quor_VerifyPIN(dev_, "1111", &tries, 0), kPinBlocked);
  EXPECT_EQ(tries, 0u);
  // Even the correct PIN is refused now, and so is a change that gives it.
  EXPECT_EQ(Quor_VerifyPIN(dev_, "2468", &tries, 0), kPinBlocked);
  EXPECT_EQ(Quor_ChangePIN(dev_, "2468", "1357", &tries, 0), kPinBlocked);
  // The reload sets a new PIN and unblocks it.
  Bytes key = ReloadKey();
  ASSERT_EQ(Quor_ReloadPIN(dev_, 16, ReloadEncrypt, ReloadMac, "97531", &tries, &key, 0), kOk);
  // The reload restores the full count of 6, and the verification with the new PIN shows that the
  // old one was replaced.
  EXPECT_EQ(OnEngine([](auto& e) { return e.PinTriesLeft(); }), 6);
  EXPECT_EQ(Quor_VerifyPIN(dev_, "97531", &tries, 0), kOk);
  // A MAC under another key is refused by the card.
  Bytes wrong(16, 0x11);
  // The card's own status 6988 comes back, not a PIN error, since the command fails on its MAC.
  EXPECT_EQ(Quor_ReloadPIN(dev_, 16, ReloadEncrypt, ReloadMac, "1234", &tries, &wrong, 0), 0xE0186988u);
}

// A result of kOk means that the exchange took place. What the card thought of the command is in
// sw, so a missing file gives kOk with 6A82.
TEST_P(CarrierE2e, TransmitPassesTheCardsAnswer) {
  uint8_t resp[300];
  uint32_t len = sizeof resp;
  uint32_t sw = 0;
  const Bytes missing = HexBytes("00 A4 00 00 02 77 77");
  ASSERT_EQ(Quor_Transmit(dev_, missing.data(), static_cast<uint32_t>(missing.size()), resp, &len, &sw, 0),
            kOk);
  EXPECT_EQ(sw, 0x6A82u);
  const Bytes challenge = HexBytes("00 84 00 00 08");
  // The length is both capacity and result, so it has to be set again before each call; otherwise
  // the previous answer's length would be the new capacity.
  len = sizeof resp;
  ASSERT_EQ(Quor_Transmit(dev_, challenge.data(), 5, resp, &len, &sw, 0), kOk);
  EXPECT_EQ(sw, 0x9000u);
  EXPECT_EQ(len, 8u);
  // A case-4 command: under T=0 the answer comes by GET RESPONSE.
  const Bytes select = HexBytes("00 A4 04 00 08 A0 00 00 04 4B 57 4D 50");
  len = sizeof resp;
  ASSERT_EQ(Quor_Transmit(dev_, select.data(), static_cast<uint32_t>(select.size()), resp, &len, &sw, 0),
            kOk);
  EXPECT_EQ(sw, 0x9000u);
  // The same bytes are expected on both lines, so the caller does not see whether the answer was
  // fetched by a second command.
  EXPECT_EQ(Bytes(resp, resp + len), HexBytes("6F 05 A5 03 97 01 02"));
}

TEST_P(CarrierE2e, RandomAndInternalAuthentication) {
  ClearJournal(*card_);
  Bytes random(20);
  // Twenty bytes need two challenges of 16, from which 32 bytes come and 12 are dropped.
  ASSERT_EQ(Quor_GenRandom(dev_, random.data(), 20, 1), kOk);
  const Bytes challenge = HexBytes("00 84 00 00 10");
  EXPECT_EQ(Journal(*card_), (std::vector<Bytes>{challenge, challenge}));
  EXPECT_NE(random, Bytes(20, 0));

  // The card answers only a host that authenticated itself with the key;
  // the answer is SM4 of the data under key 1.
  const Bytes k1 =
      scenario_.CarrierKey(testbed::kCarrierKey1Master, testbed::Scenario::DefaultCarrierSerial());
  const Bytes x = Counting(16, 5);
  Bytes out(16);
  uint32_t len = 16;
  // Refused with 6982, as the host has not proved that it knows key 1 yet.
  EXPECT_EQ(Quor_InternalAuth(dev_, 1, x.data(), 16, out.data(), &len, 0), 0xE0186982u);
  uint8_t resp[32];
  uint32_t respLen = sizeof resp;
  uint32_t sw = 0;
  // The host authentication is built by hand from raw commands: fetch a challenge, encrypt it
  // under key 1, and return it with INS 82.
  ASSERT_EQ(Quor_Transmit(dev_, challenge.data(), 5, resp, &respLen, &sw, 0), kOk);
  ASSERT_EQ(respLen, 16u);
  const Bytes auth = Cat(HexBytes("00 82 00 01 10"), Sm4(k1, Bytes(resp, resp + 16)));
  respLen = sizeof resp;
  ASSERT_EQ(Quor_Transmit(dev_, auth.data(), static_cast<uint32_t>(auth.size()), resp, &respLen, &sw, 0),
            kOk);
  ASSERT_EQ(sw, 0x9000u);
  // The same call as before the authentication now succeeds, so the difference lies in the card's
  // security state.
  ASSERT_EQ(Quor_InternalAuth(dev_, 1, x.data(), 16, out.data(), &len, 1), kOk);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(out, Sm4(k1, x));
}

// Runs each CarrierE2e test once per line kind and uses the parameter as the name suffix, which
// therefore has to be a valid test name.
INSTANTIATE_TEST_SUITE_P(Lines, CarrierE2e, ::testing::Values("T0", "T1"),
                         [](const auto& info) { return std::string(info.param); });

// The command set below the exports, through the library's own layers.
class CommandsE2e : public QuorSealE2e {
 protected:
  // Each test has a library object of its own, so the exported Quor_Initialize is not called here.
  void SetUp() override {
    QuorSealE2e::SetUp();
    card_ = &Insert(0, atr::kFamily1);
    ASSERT_EQ(lib_.Initialize(), kOk);
    ASSERT_EQ(lib_.OpenDevice(names_[0].c_str(), &dev_), kOk);
  }
  // The device is not closed separately; finalizing the library has to be enough before the card
  // is removed.
  void TearDown() override {
    EXPECT_EQ(lib_.Finalize(), kOk);
    QuorSealE2e::TearDown();
  }
  // Runs f on the card inside WithDevice and returns the command's result code, so a test can call
  // commands that have no export.
  template <class F>
  uint32_t OnCard(F&& f) {
    return lib_.WithDevice(dev_, [&](quorseal::QuorDevice& d) { return f(d.card); });
  }
  // Uses the serial the card was made with, which makes the result equal to the card's own key.
  Bytes Key(testbed::KeyRef master) const {
    return scenario_.CarrierKey(master, testbed::Scenario::DefaultCarrierSerial());
  }
  // External authentication with key 3 or 4 (the rights of key writes).
  void Authenticate(uint32_t keyId) {
    // Any id other than 3 selects the master of key 4, so the helper is fit for these two ids
    // only.
    Bytes k = Key(keyId == 3 ? testbed::kCarrierKey3Master : testbed::kCarrierKey4Master);
    uint32_t tries = 0;
    // A failed assertion leaves only this helper; the calling test goes on and fails at its next
    // step. The key is a local, which is enough because the callback runs before the call returns.
    ASSERT_EQ(OnCard([&](auto& c) { return c.ExternalAuthenticate(keyId, 16, Cryptogram, &tries, &k, 0); }),
              kOk);
  }
  void VerifyPin() {
    uint32_t tries = 0;
    ASSERT_EQ(OnCard([&](auto& c) { return c.VerifyPin("123456", &tries); }), kOk);
  }
  // Reads the file from the engine and not through the library, so a read error in the library
  // cannot hide a write error.
  Bytes File(uint16_t fid) {
    return card_->vc.WithEngine([&](testbed::CardEngine&) { return card_->slot.card().File(fid); });
  }

  quorseal::Library lib_;
  Inserted* card_ = nullptr;
  void* dev_ = nullptr;
};

// Checks the selection, the challenge lengths and both directions of authentication with key 3.
TEST_F(CommandsE2e, SelectionChallengeAndAuthentication) {
  ASSERT_EQ(lib_.WithDevice(dev_, [&](quorseal::QuorDevice& d) { return lib_.SelectSealApp(d, false); }),
            kOk);
  uint8_t fci[64];
  uint32_t len = sizeof fci;
  ASSERT_EQ(OnCard([&](auto& c) { return c.Select(1, quorseal::kSealAid, 8, 0, fci, &len, false); }), kOk);
  EXPECT_EQ(Bytes(fci, fci + len), HexBytes("6F 05 A5 03 97 01 02"));
  uint8_t random[16];
  // Only the lengths 4, 8 and 16 are accepted; 5 is refused with an E017 code, which does not come
  // from the card.
  for (uint32_t n : {4u, 8u, 16u}) EXPECT_EQ(OnCard([&](auto& c) { return c.GetChallenge(n, random); }), kOk);
  EXPECT_EQ(OnCard([&](auto& c) { return c.GetChallenge(5, random); }), 0xE0170006u);

  Bytes k3 = Key(testbed::kCarrierKey3Master);
  Bytes wrong(16, 0x22);
  uint32_t tries = 99;
  // A wrong key is reported like a wrong PIN, with the tries left: 4 after one failure, so this
  // counter starts at 5.
  EXPECT_EQ(OnCard([&](auto& c) { return c.ExternalAuthenticate(3, 16, Cryptogram, &tries, &wrong, 0); }),
            kPinWrong);
  EXPECT_EQ(tries, 4u);
  ASSERT_EQ(OnCard([&](auto& c) { return c.ExternalAuthenticate(3, 16, Cryptogram, &tries, &k3, 0); }), kOk);
  const Bytes x(16, 0x5C);
  uint8_t out[16];
  // The card now proves itself to the host with the same key 3, which the authentication before
  // has opened.
  ASSERT_EQ(OnCard([&](auto& c) { return c.InternalAuthenticate(3, x.data(), 16, out); }), kOk);
  EXPECT_EQ(Bytes(out, out + 16), Sm4(k3, x));
  // The reset drops the authentication.
  ASSERT_EQ(OnCard([](auto& c) { return c.ResetCard(); }), kOk);
  EXPECT_NE(OnCard([&](auto& c) { return c.InternalAuthenticate(3, x.data(), 16, out); }), kOk);
}

// Takes one session key through its life: import, use, export in clear and wrapped form, import
// again and deletion.
TEST_F(CommandsE2e, SessionKeysAndTheFixedKey) {
  const Bytes key = Counting(16, 11);
  // The key is passed as an item: tag C1, length 10, then 16 bytes.
  quorseal::Bytes encoding = Cat(HexBytes("C1 10"), key);
  uint32_t index = 99;
  ASSERT_EQ(OnCard([&](auto& c) { return c.ImportSessionKey(0x01, 0x00, encoding, &index); }), kOk);
  EXPECT_LE(index, 4u);
  // 300 bytes go in two chunks; the answers land at their chunks' offsets.
  const Bytes plain = Counting(304);
  // 304 is 19 whole blocks, so the ECB result is as long as the input and can be compared
  // directly.
  Bytes cipher(304);
  uint32_t len = 304;
  ASSERT_EQ(OnCard([&](auto& c) {
              return c.SessionKeyCipher(false, index, 0, nullptr, 0, plain.data(), 304, cipher.data(), &len);
            }),
            kOk);
  EXPECT_EQ(cipher, Sm4(key, plain));
  Bytes back(304);
  // Set again because the call before used the variable for its output length.
  len = 304;
  ASSERT_EQ(OnCard([&](auto& c) {
              return c.SessionKeyCipher(true, index, 0, nullptr, 0, cipher.data(), 304, back.data(), &len);
            }),
            kOk);
  EXPECT_EQ(back, plain);
  const Bytes iv = Counting(16, 3);
  len = 32;
  ASSERT_EQ(OnCard([&](auto& c) {
              return c.SessionKeyCipher(false, index, 1, iv.data(), 16, plain.data(), 32, cipher.data(),
                                        &len);
            }),
            kOk);
  // Only the first 32 bytes are compared; the rest of the buffer still holds the ECB result. The
  // IV and mode 1 give CBC.
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 32),
            Sm4(key, Bytes(plain.begin(), plain.begin() + 32), true, iv));
  quorseal::Bytes exported;
  ASSERT_EQ(OnCard([&](auto& c) { return c.ExportSessionKey(0x01, index, 0, 0, 16, &exported); }), kOk);
  EXPECT_EQ(exported, key);
  // Wrapped under an SM2 key pair of the card and imported again.
  VerifyPin();
  // The public key goes to 2C02 and the private key to 2C01. The PIN comes first for this step.
  ASSERT_EQ(OnCard([](auto& c) { return c.Sm2GenerateKeyPair(0, 0x2C02, 0x2C01, nullptr); }), kOk);
  quorseal::Bytes wrapped;
  ASSERT_EQ(OnCard([&](auto& c) { return c.ExportSessionKey(0x01, index, 0xA0, 0x2C02, 16, &wrapped); }),
            kOk);
  // An SM2 ciphertext is a 64-byte point, a 32-byte hash and as many bytes as the plaintext, here
  // 16: 112 in all.
  EXPECT_EQ(wrapped.size(), 64u + 32u + 16u);
  // Names the private key file 2C01 for unwrapping, then the ciphertext behind a two-byte length.
  // The high length byte is fixed at 00, which holds because 112 is below 256.
  quorseal::Bytes wrappedItems = HexBytes("C2 02 2C01 C1 82 00");
  wrappedItems.push_back(static_cast<uint8_t>(wrapped.size()));
  wrappedItems.insert(wrappedItems.end(), wrapped.begin(), wrapped.end());
  uint32_t second = 99;
  ASSERT_EQ(OnCard([&](auto& c) { return c.ImportSessionKey(0x01, 0xA0, wrappedItems, &second); }), kOk);
  // A clear export of the second key proves that wrapping and unwrapping returned the original
  // value.
  ASSERT_EQ(OnCard([&](auto& c) { return c.ExportSessionKey(0x01, second, 0, 0, 16, &exported); }), kOk);
  EXPECT_EQ(exported, key);
  ASSERT_EQ(OnCard([&](auto& c) { return c.DeleteSessionKey(second); }), kOk);
  ASSERT_EQ(OnCard([&](auto& c) { return c.DeleteSessionKey(index); }), kOk);
  // The deleted index has to be refused. Which error it gives is left open.
  EXPECT_NE(OnCard([&](auto& c) { return c.ExportSessionKey(0x01, index, 0, 0, 16, &exported); }), kOk);
  // Index 6 is the card's fixed key.
  len = 16;
  ASSERT_EQ(OnCard([&](auto& c) {
              return c.SessionKeyCipher(false, 6, 0, nullptr, 0, plain.data(), 16, cipher.data(), &len);
            }),
            kOk);
  // The fixed key was not imported, so the expected value comes from the scenario's copy of it.
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 16),
            Sm4(scenario_.carrierFixedKey, Bytes(plain.begin(), plain.begin() + 16)));
}

// The second argument chooses the algorithm: 3 is SM3, 2 SHA-256 and 1 SHA-1. The first chooses
// the input: data, a file, or both.
TEST_F(CommandsE2e, Digests) {
  const Bytes data = Counting(300);
  quorseal::Bytes digest;
  ASSERT_EQ(OnCard([&](auto& c) { return c.Hash(0, 3, data.data(), 300, 0, &digest); }), kOk);
  EXPECT_EQ(digest, Digest(EVP_sm3(), data));
  ASSERT_EQ(OnCard([&](auto& c) { return c.Hash(0, 2, data.data(), 50, 0, &digest); }), kOk);
  EXPECT_EQ(digest, Digest(EVP_sha256(), Bytes(data.begin(), data.begin() + 50)));
  // 127 bytes is the most one hash chunk carries, so this input ends exactly on the limit, while
  // the 300 above need three chunks.
  ASSERT_EQ(OnCard([&](auto& c) { return c.Hash(0, 1, data.data(), 127, 0, &digest); }), kOk);
  EXPECT_EQ(digest, Digest(EVP_sha1(), Bytes(data.begin(), data.begin() + 127)));
  const Bytes file5 = File(0x0005);
  ASSERT_EQ(OnCard([&](auto& c) { return c.Hash(1, 3, nullptr, 0, 0x0005, &digest); }), kOk);
  EXPECT_EQ(digest, Digest(EVP_sm3(), file5));
  // The digest covers the file first and the data after it, although the file id travels only in
  // the last chunk.
  ASSERT_EQ(OnCard([&](auto& c) { return c.Hash(2, 3, data.data(), 200, 0x0005, &digest); }), kOk);
  EXPECT_EQ(digest, Digest(EVP_sm3(), Cat(file5, Bytes(data.begin(), data.begin() + 200))));
}

TEST_F(CommandsE2e, Sm2KeyPairs) {
  VerifyPin();
  ASSERT_EQ(OnCard([](auto& c) { return c.Sm2GenerateKeyPair(0, 0x2C02, 0x2C01, nullptr); }), kOk);
  quorseal::Bytes first, pub;
  // The export takes two steps. Only the first names the key file, so the second depends on it
  // having been called just before.
  ASSERT_EQ(OnCard([&](auto& c) { return c.ExportPublicKeyFirst(true, 0, false, 0x2C02, &first); }), kOk);
  EXPECT_EQ(first.size(), 4u);
  ASSERT_EQ(OnCard([&](auto& c) { return c.ExportPublicKeySecond(true, 0, false, &pub); }), kOk);
  EXPECT_EQ(pub, File(0x2C02));
  // Without a public-key file the pair's public key comes back.
  quorseal::Bytes answered;
  // File id 0 for the public key means that none is written; the 64 bytes come back in the answer
  // and are used for the key writes below.
  ASSERT_EQ(OnCard([&](auto& c) { return c.Sm2GenerateKeyPair(0, 0, 0x2B01, &answered); }), kOk);
  EXPECT_EQ(answered.size(), 64u);

  const Bytes e = Counting(32, 5);
  quorseal::Bytes signature, none;
  ASSERT_EQ(OnCard([&](auto& c) { return c.Sm2PrivateKeyCalc(0, 0x2C01, e, &signature); }), kOk);
  ASSERT_EQ(signature.size(), 64u);
  // The input is the 32-byte hash followed by the 64-byte signature, and a valid signature returns
  // kOk with no data to check.
  EXPECT_EQ(OnCard([&](auto& c) { return c.Sm2PublicKeyCalc(0, 0x2C02, Cat(e, signature), &none); }), kOk);
  Bytes forged = signature;
  // One flipped bit is enough for the card to answer 6A80.
  forged[10] ^= 1;
  EXPECT_EQ(OnCard([&](auto& c) { return c.Sm2PublicKeyCalc(0, 0x2C02, Cat(e, forged), &none); }),
            0xE0186A80u);
  const Bytes message = Counting(40);
  quorseal::Bytes cipher, plain;
  ASSERT_EQ(OnCard([&](auto& c) { return c.Sm2PublicKeyCalc(1, 0x2C02, message, &cipher); }), kOk);
  // The point, the hash and the message: 64 + 32 + 40 = 136 bytes.
  EXPECT_EQ(cipher.size(), 64u + 32u + 40u);
  ASSERT_EQ(OnCard([&](auto& c) { return c.Sm2PrivateKeyCalc(1, 0x2C01, cipher, &plain); }), kOk);
  EXPECT_EQ(plain, message);

  // Key writes take key 4; the protected form carries the reload-scheme MAC.
  Authenticate(4);
  // Overwrites the first pair's public key with the second pair's, so the write shows in the file.
  ASSERT_EQ(OnCard([&](auto& c) { return c.Sm2WriteKey(0, false, 0x2C02, answered, -1, nullptr); }), kOk);
  EXPECT_EQ(File(0x2C02), answered);
  Bytes reloadKey = ReloadKey();
  // With no encrypt callback, the key goes out in clear and only the MAC protects the command.
  const quorseal::Protection mac{16, nullptr, ReloadMac, &reloadKey, 0};
  // Restores the first public key. The file held another value before, so the check cannot pass
  // unless the protected write worked.
  ASSERT_EQ(OnCard([&](auto& c) { return c.Sm2WriteKey(0, false, 0x2C02, pub, -1, &mac); }), kOk);
  EXPECT_EQ(File(0x2C02), pub);
}

// n and e from modulus || exponent: block^e mod n.
Bytes RsaPublic(const Bytes& key, const Bytes& block) {
  // The last four bytes are the exponent and everything before them the modulus, so the same code
  // serves both key sizes.
  BIGNUM* n = BN_bin2bn(key.data(), static_cast<int>(key.size() - 4), nullptr);
  BIGNUM* e = BN_bin2bn(key.data() + key.size() - 4, 4, nullptr);
  BIGNUM* x = BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
  BIGNUM* y = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(y, x, e, n, ctx);
  Bytes out(block.size());
  // The padded form keeps leading zero bytes. The expected block begins with 00, and the plain
  // conversion would return it one byte short.
  BN_bn2binpad(y, out.data(), static_cast<int>(out.size()));
  BN_free(n);
  BN_free(e);
  BN_free(x);
  BN_free(y);
  BN_CTX_free(ctx);
  return out;
}

TEST_F(CommandsE2e, RsaKeyPairsUpTo2048Bits) {
  VerifyPin();
  // Both sizes use the same two files, so the second pass replaces the first pair.
  for (uint32_t bits : {1024u, 2048u}) {
    const uint32_t n = bits / 8;
    ASSERT_EQ(OnCard([&](auto& c) { return c.RsaGenerateKeyPair(bits, 0x2C02, 0x2C01, nullptr); }), kOk)
        << bits;
    // Modulus and exponent: 266 bytes for RSA-2048, fetched through chained 61xx.
    quorseal::Bytes first, pub;
    ASSERT_EQ(OnCard([&](auto& c) { return c.ExportPublicKeyFirst(false, 0, false, 0x2C02, &first); }), kOk);
    ASSERT_EQ(OnCard([&](auto& c) { return c.ExportPublicKeySecond(false, 0, false, &pub); }), kOk) << bits;
    // 132 bytes for RSA-1024 and 260 for RSA-2048.
    ASSERT_EQ(pub.size(), n + 4);
    Bytes block = Counting(n, 3);
    // The leading zero keeps the block's value below the modulus; a larger value would come back
    // reduced and not equal to the block.
    block[0] = 0x00;
    block[1] = 0x01;
    quorseal::Bytes signature, recovered;
    ASSERT_EQ(OnCard([&](auto& c) { return c.RsaPrivateKeyCalc(0x2C01, bits, block, &signature); }), kOk)
        << bits;
    ASSERT_EQ(signature.size(), n);
    // The card's signature is undone with OpenSSL first, so the two card operations cannot agree
    // on a shared mistake. Only then does the card's own public operation follow.
    EXPECT_EQ(RsaPublic(pub, signature), block) << bits;
    ASSERT_EQ(OnCard([&](auto& c) { return c.RsaPublicKeyCalc(0x2C02, bits, signature, &recovered); }), kOk);
    EXPECT_EQ(recovered, block) << bits;
  }
  quorseal::Bytes answered;
  ASSERT_EQ(OnCard([&](auto& c) { return c.RsaGenerateKeyPair(1024, 0, 0x2B01, &answered); }), kOk);
  EXPECT_EQ(answered.size(), 128u + 4u);
  // Writing the modulus and exponent back, protected, with key 4.
  Authenticate(4);
  Bytes reloadKey = ReloadKey();
  const quorseal::Protection mac{16, nullptr, ReloadMac, &reloadKey, 0};
  // Splits the 132-byte answer into a modulus of 128 bytes and an exponent of 4, because they are
  // written as separate parts.
  const Bytes modulus(answered.begin(), answered.begin() + 128), exponent(answered.end() - 4, answered.end());
  ASSERT_EQ(OnCard([&](auto& c) { return c.RsaWriteKey(0x2C02, 1024, 1, modulus, -1, mac); }), kOk);
  ASSERT_EQ(OnCard([&](auto& c) { return c.RsaWriteKey(0x2C02, 1024, 2, exponent, -1, mac); }), kOk);
  // Part 1 is the modulus and part 2 the exponent; part 8 is refused with an E017 code.
  EXPECT_EQ(OnCard([&](auto& c) { return c.RsaWriteKey(0x2C02, 1024, 8, exponent, -1, mac); }), 0xE0170006u);
}

// Covers certificate storage and the seal commands, for which both the PIN and key 4 are presented
// first.
TEST_F(CommandsE2e, CertificatesAndSealCommands) {
  VerifyPin();
  Authenticate(4);
  const Bytes certificate = Counting(300, 9);
  ASSERT_EQ(OnCard([&](auto& c) {
              return c.VerifyCertData(
                  false, 1, HexBytes("CC 02 2A02 CD 02 2B02 CE 02 2B01 CF 06 2A03 2A02 2A01"), certificate);
            }),
            kOk);
  const Bytes stored = File(0x2A03);
  // Only the first 300 bytes are compared, as the stored file may be longer than the certificate.
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 300), certificate);

  // 600 bytes of seal data: chunks at 0, 250 and 500, then the close with SM3.
  const Bytes sealData = Counting(600, 13);
  quorseal::Bytes confirmation;
  ASSERT_EQ(OnCard([&](auto& c) { return c.SealWrite(sealData, &confirmation); }), kOk);
  // The closing answer is the digest over all 600 bytes, which would differ if a chunk were lost
  // or out of order.
  EXPECT_EQ(confirmation, Digest(EVP_sm3(), sealData));
  quorseal::Bytes answer;
  ASSERT_EQ(OnCard([&](auto& c) { return c.SealOperation(2, HexBytes("C1 02 0009"), &answer); }), kOk);
  // The answer repeats the file id 0009 and adds 0258, which is 600, the number of bytes written.
  EXPECT_EQ(answer, HexBytes("CA 02 0009 CB 02 0258"));
  ASSERT_EQ(OnCard([](auto& c) { return c.Sm2GenerateKeyPair(0, 0x2A02, 0x2A01, nullptr); }), kOk);
  const Bytes e = Counting(32, 5);
  ASSERT_EQ(
      OnCard([&](auto& c) { return c.SealOperation(1, Cat(HexBytes("C0 02 2A01 C3 20"), e), &answer); }),
      kOk);
  // The signature comes as an item: C1, length 40, then 64 bytes, 66 in all.
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 2), HexBytes("C1 40"));
  EXPECT_EQ(answer.size(), 66u);
}

// The security module on a second reader, opened as a device of its own:
// the carrier's cryptogram computed by it inside the carrier's command (a
// callback calling into the library), its MAC, ciphers, token and session key.
struct PsamBridge {
  // The library is passed along because the callback gets nothing but userData and has to open a
  // second device's context through it.
  quorseal::Library* lib;
  void* psam;
};

// Runs while the library is still inside the carrier's command and enters WithDevice for the
// module. The library must therefore allow one device's call within another's. The module's result
// code becomes the callback's, so its failure also ends the authentication.
uint32_t QUOR_CALL PsamCryptogram(const uint8_t* challenge, uint32_t challengeLength, uint8_t* out,
                                  uint32_t* outLength, void* userData, uint32_t) {
  PsamBridge& b = *static_cast<PsamBridge*>(userData);
  return b.lib->WithDevice(b.psam, [&](quorseal::QuorDevice& d) {
    return d.card.CipherData(quorseal::CCardSeal::CipherKind::kEncrypt, nullptr, 0, nullptr, 0, 0, challenge,
                             challengeLength, out, outLength);
  });
}

// Lets the module do the host's part. A key has to be delivered first, since the cipher calls name
// no key and work with the one delivered last.
TEST_F(CommandsE2e, SecurityModuleOnASecondReader) {
  testbed::LineSlot<testbed::PsamEngine> psamSlot(scenario_.MakePcscPsam());
  // Declared after the slot whose line it uses, so it is also destroyed first.
  VirtualCard psamCard(psamSlot.line(), entries_[1].Port(0));
  ASSERT_TRUE(psamCard.Insert());
  const std::string psamReader = entries_[1].ReaderName(0);
  ASSERT_TRUE(testbed::vpcd::WaitForCard(psamReader, true));
  void* psam = nullptr;
  ASSERT_EQ(lib_.OpenDevice(psamReader.c_str(), &psam), kOk);
  // The counterpart of OnCard for the module's handle; two devices are open in one library object
  // here.
  auto onPsam = [&](auto&& f) {
    return lib_.WithDevice(psam, [&](quorseal::QuorDevice& d) { return f(d.card); });
  };
  const Bytes serial = testbed::Scenario::DefaultCarrierSerial();

  // Key 4 of the carrier through the module: DELIVERY KEY 1B 31 with the serial.
  ASSERT_EQ(onPsam([&](auto& c) { return c.DeliveryKey(0x1B, 0x31, serial.data(), 8); }), kOk);
  PsamBridge bridge{&lib_, psam};
  uint32_t tries = 0;
  // The carrier's challenge goes to the module and the cryptogram back to the carrier, all within
  // this one call.
  ASSERT_EQ(
      OnCard([&](auto& c) { return c.ExternalAuthenticate(4, 16, PsamCryptogram, &tries, &bridge, 0); }),
      kOk);
  // Asks the engine directly, so the success does not rest on the library's return code alone.
  EXPECT_TRUE(
      card_->vc.WithEngine([&](testbed::CardEngine&) { return card_->slot.card().Authenticated(4); }));

  // The reload key: its MAC and a cipher round trip.
  ASSERT_EQ(onPsam([&](auto& c) { return c.DeliveryKey(0x1B, 0x71, serial.data(), 8); }), kOk);
  const Bytes iv = Counting(16, 17), data = Counting(32, 3);
  uint8_t mac[4];
  uint32_t len = sizeof mac;
  ASSERT_EQ(onPsam([&](auto& c) {
              return c.CipherData(quorseal::CCardSeal::CipherKind::kMac, nullptr, 0, iv.data(), 16, 1,
                                  data.data(), 32, mac, &len);
            }),
            kOk);
  const Bytes last = testbed::sm4::CbcMac(ReloadKey(), iv, data);
  // The same folding of the last block as in ReloadMac, so the module's MAC would also be accepted
  // for a reload.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mac[i], last[i] ^ last[4 + i] ^ last[8 + i] ^ last[12 + i]);
  Bytes cipher(32), plain(32);
  len = 32;
  ASSERT_EQ(onPsam([&](auto& c) {
              return c.CipherData(quorseal::CCardSeal::CipherKind::kEncrypt, nullptr, 0, iv.data(), 16, 1,
                                  data.data(), 32, cipher.data(), &len);
            }),
            kOk);
  // The module's delivered key has to equal the key derived here for the same serial; otherwise
  // this comparison fails.
  EXPECT_EQ(cipher, Sm4(ReloadKey(), data, true, iv));
  len = 32;
  ASSERT_EQ(onPsam([&](auto& c) {
              return c.CipherData(quorseal::CCardSeal::CipherKind::kDecrypt, nullptr, 0, iv.data(), 16, 1,
                                  cipher.data(), 32, plain.data(), &len);
            }),
            kOk);
  EXPECT_EQ(plain, data);

  // Token1, then the session key from the server's token2.
  EXPECT_EQ(onPsam([](auto& c) { return c.GenerateSk(0x1B, 0x61, nullptr, 0); }), 0xE0170010u);
  uint8_t token1[16];
  ASSERT_EQ(onPsam([&](auto& c) { return c.GenerateToken1(0x1B, 0x61, token1); }), kOk);
  // Plays the server's part: token2 is computed from the master key and the token1 just received,
  // so a fixed value could not be used.
  const auto answer = testbed::sessionkey::AnswerToken1(scenario_.Master(testbed::kPersoSessionMaster),
                                                        Bytes(token1, token1 + 16));
  ASSERT_EQ(onPsam([&](auto& c) { return c.GenerateSk(0x1B, 0x61, answer.token2.data(), 32); }), kOk);
  // The query without data failed before the exchange and succeeds now that the session key
  // exists.
  EXPECT_EQ(onPsam([](auto& c) { return c.GenerateSk(0x1B, 0x61, nullptr, 0); }), kOk);
  uint8_t appKey[16];
  len = sizeof appKey;
  ASSERT_EQ(onPsam([&](auto& c) { return c.ExportAppAuthKey(1, appKey, &len); }), kOk);
  EXPECT_EQ(len, 16u);
  // The reset drops the session key.
  ASSERT_EQ(onPsam([](auto& c) { return c.ResetCard(); }), kOk);
  EXPECT_EQ(onPsam([](auto& c) { return c.GenerateSk(0x1B, 0x61, nullptr, 0); }), 0xE0170010u);

  // This card is a local of the test and not in the fixture's list, so TearDown does not remove
  // it. It is closed, pulled and waited for here.
  ASSERT_EQ(lib_.CloseDevice(psam), kOk);
  psamCard.Remove();
  EXPECT_TRUE(testbed::vpcd::WaitForCard(psamReader, false));
}

}  // namespace
