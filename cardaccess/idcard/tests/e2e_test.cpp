// libQuorZun.so end to end: pcsc-lite -> pcscd -> vpcd -> the identity card
// engine, beside a foreign card. Entry zqA gives "zqA 00 00" (the identity
// card) and "zqA 00 01" (the foreign card).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorzun/quorzun.h"
#include "testbed/id_card_engine.h"
#include "testbed/scenario.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "zungui/zungui.h"

namespace {

using testbed::Bytes;

// Drives the exported functions against two virtual cards that pcscd serves, an identity card
// engine and a foreign one, and compares what the API returns with what the engines saw. The
// fixture inserts both cards and initialises the library; a test that needs a device calls Open(),
// which also clears the identity card's journal. From then on Commands() holds what the library
// sent since the device was opened or the journal was last cleared. Expected digests, signatures
// and keys are computed on the host with OpenSSL, so a library error cannot confirm itself.
std::string HexUpper(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Host-side reference for the card's digests. An SM3 digest has 32 bytes, which is why the buffer
// has a fixed size and the length in n is not used.
Bytes Sm3(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}

// Collects watcher events. The mutex guards the list because the callback and the waiting test can
// run on different threads.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, int>> seen;
  // Static, so that it fits a plain function pointer; the object comes back through the user
  // argument. The name is copied into a string, so the caller's buffer need not outlive the call.
  static void Record(const char* name, int event, void* user, int) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->seen.emplace_back(name, event);
    self->changed.notify_all();
  }
  // Waits until n events have arrived in total, not n new ones: after WaitFor(1), WaitFor(2) waits
  // for one more. The predicate is tested before sleeping, so an event that came early is not
  // missed. False means ten seconds passed without enough events.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
};

class QuorZunE2e : public ::testing::Test {
 protected:
  QuorZunE2e() : id(s.MakeIdCard()), line(id) {}

  // Runs once before the first test, so tests in one process share this folder, including card
  // types that earlier tests registered.
  static void SetUpTestSuite() {
    // A client folder of the test's own: the card-type store and the locks live there.
    static std::string home =
        std::filesystem::temp_directory_path() / ("quorzun_e2e_" + std::to_string(getpid()));
    // A process id can come round again, so a folder left by an earlier run is emptied first.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    // Set before the fixture first calls the library; the final 1 replaces a value the environment
    // already has.
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  }

  void SetUp() override {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 1u) << "run through the pcscd harness";
    entry = entries[0];
    idCard = std::make_unique<testbed::vpcd::VirtualCard>(line, entry.Port(0));
    foreignCard = std::make_unique<testbed::vpcd::VirtualCard>(foreign, entry.Port(1));
    // pcscd notices an inserted card with a delay. Waiting until both readers report a card keeps
    // the first listing or open from running against an empty reader.
    ASSERT_TRUE(idCard->Insert());
    ASSERT_TRUE(foreignCard->Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), true));
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(1), true));
    ASSERT_EQ(Quor_Initialize(0), 0u);
  }
  // Runs even when SetUp stopped at an assertion, hence the null checks. The device is closed
  // before the library is finalised, and the cards go last so that they are still present during
  // both calls.
  void TearDown() override {
    if (device != nullptr) Quor_CloseDevice(device, 0);
    Quor_Finalize(0);
    if (idCard) idCard->Remove();
    if (foreignCard) foreignCard->Remove();
  }
  void Open() {
    ASSERT_EQ(Quor_OpenDevice(entry.ReaderName(0).c_str(), &device, 0), 0u);
    // Opening may itself send commands; clearing here lets tests look at their own traffic only.
    id.journal().Clear();
  }
  std::vector<Bytes> Commands() { return id.journal().Commands(); }

  // Declaration order matters: s makes id, and line is built on id. The virtual cards come later,
  // so they are destroyed before the engines they serve.
  testbed::Scenario s;
  testbed::IdCardEngine id;
  testbed::T0Layer line;
  testbed::ForeignCardEngine foreign;
  std::unique_ptr<testbed::vpcd::VirtualCard> idCard;
  std::unique_ptr<testbed::vpcd::VirtualCard> foreignCard;
  testbed::vpcd::Entry entry;
  void* device = nullptr;
};

TEST_F(QuorZunE2e, EnumerationListsTheIdentityCardAndRegistersIt) {
  char** names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(Quor_GetDeviceList(&names, &count, 0), 0u);
  // Two readers hold a card, but the list leaves out the one with the foreign card.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::string(names[0]), entry.ReaderName(0));
  // The card type is in the user's card database, under its ATR.
  std::ifstream f(std::string(getenv("XDG_CONFIG_HOME")) + "/ZunClient/registry/HKCU.ini");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("Card_" + HexUpper(id.Atr())), std::string::npos) << text.str();
  // Later listings send the cards nothing.
  const size_t idCommands = id.journal().CommandCount();
  const size_t foreignCommands = foreign.journal().CommandCount();
  ASSERT_EQ(Quor_GetDeviceList(&names, &count, 0), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(id.journal().CommandCount(), idCommands);
  EXPECT_EQ(foreign.journal().CommandCount(), foreignCommands);
  // The foreign card cannot be opened; the identity card's reader is no known identity reader.
  void* other = nullptr;
  EXPECT_EQ(Quor_OpenDevice(entry.ReaderName(1).c_str(), &other, 0), 0xE0170018u);
  Open();
  // 9 is none of the expected states, so a call that succeeds without writing the result is
  // caught.
  uint32_t state = 9;
  EXPECT_EQ(Quor_GetState(device, 3, &state, 0), 0u);
  EXPECT_EQ(state, 0u);
}

TEST_F(QuorZunE2e, WatcherSeesRemovalAndArrival) {
  Events events;
  ASSERT_EQ(Quor_DetectDeviceChange(&Events::Record, &events, 0), 0u);
  // The first round is the baseline; rounds come every 30 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  idCard->Remove();
  // The removal must be seen before the card goes back. If both fell between two rounds, the
  // watcher would find the same state as before and report nothing.
  ASSERT_TRUE(events.WaitFor(1));
  ASSERT_TRUE(idCard->Insert());
  ASSERT_TRUE(events.WaitFor(2));
  // From a thread that started no watcher nothing stops.
  std::thread([] { EXPECT_EQ(Quor_CancelDetectDeviceChange(0), 0u); }).join();
  EXPECT_EQ(Quor_CancelDetectDeviceChange(0), 0u);
  std::lock_guard<std::mutex> lock(events.mutex);
  // Exactly two events, 0 for the removal and 1 for the arrival, both for the identity card's
  // reader; the untouched foreign card causes none.
  EXPECT_EQ(events.seen,
            (std::vector<std::pair<std::string, int>>{{entry.ReaderName(0), 0}, {entry.ReaderName(0), 1}}));
}

TEST_F(QuorZunE2e, PinFlows) {
  auto sw = id.Switches();
  // Makes the engine insist on P2 0x81 for VERIFY, so the library has to fall back from its first
  // form.
  sw.verifyWantsP281 = true;
  id.SetSwitches(sw);
  Open();
  uint32_t tries = 0;
  EXPECT_EQ(Quor_VerifyPIN(device, "123456", &tries, 0), 0u);
  auto commands = Commands();
  ASSERT_GE(commands.size(), 2u);
  // PIN digits travel two to a byte: "123456" becomes 12 34 56 with length 3. The first VERIFY has
  // P2 0x00, the next repeats the same PIN with P2 0x81.
  EXPECT_EQ(commands[commands.size() - 2], (Bytes{0x00, 0x20, 0x00, 0x00, 0x03, 0x12, 0x34, 0x56}));
  EXPECT_EQ(commands.back(), (Bytes{0x00, 0x20, 0x00, 0x81, 0x03, 0x12, 0x34, 0x56}));
  EXPECT_EQ(Quor_VerifyPIN(device, "111111", &tries, 0), 0xE0170044u);
  // Five tries remain, as in the dialog test where P2 0x00 is accepted, so the fallback costs no
  // additional try.
  EXPECT_EQ(tries, 5u);

  // Equal PINs: nothing is sent.
  const size_t before = id.journal().CommandCount();
  EXPECT_EQ(Quor_ChangePIN(device, "123456", "123456", &tries, 0), 0xE0170045u);
  EXPECT_EQ(id.journal().CommandCount(), before);

  uint32_t state = 9;
  ASSERT_EQ(Quor_GetState(device, 1, &state, 0), 0u);
  // State 1 tells whether the PIN has been changed: 0 here, and 1 after the successful change
  // below.
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(Quor_ChangePIN(device, "123456", "654321", &tries, 0), 0u);
  EXPECT_EQ(id.Pin(), "654321");
  ASSERT_EQ(Quor_GetState(device, 1, &state, 0), 0u);
  EXPECT_EQ(state, 1u);
}

TEST_F(QuorZunE2e, RandomHashesAndFiles) {
  Open();
  uint8_t random[20] = {};
  // Challenges are fetched eight bytes at a time, so 20 bytes take 8 + 8 + 4. The last request
  // still asks for eight and the surplus is dropped.
  ASSERT_EQ(Quor_GenRandom(device, random, 20, 0), 0u);
  size_t challenges = 0;
  for (const Bytes& c : Commands())
    if (c.size() == 5 && c[1] == 0x84) {
      EXPECT_EQ(c, (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
      ++challenges;
    }
  EXPECT_EQ(challenges, 3u);

  // The try counter is optional; null is accepted when the caller does not want it.
  ASSERT_EQ(Quor_VerifyPIN(device, "123456", nullptr, 0), 0u);
  const Bytes file = id.File(testbed::kIdFileHash);
  uint8_t digest[32];
  uint32_t length = sizeof digest;
  ASSERT_EQ(Quor_Hash(device, 1, 3, nullptr, 0, digest, &length, 0), 0u);
  EXPECT_EQ(Bytes(digest, digest + length), Sm3(file));
  const Bytes data(300, 0x5C);
  // The length is both input and output. It must be set back to the buffer's capacity before each
  // call, because the previous one left the result's length in it.
  length = sizeof digest;
  // 300 bytes exceed the 255 data bytes of a short command, so this input cannot travel in a
  // single one.
  ASSERT_EQ(Quor_Hash(device, 2, 3, data.data(), 300, digest, &length, 0), 0u);
  // The card digests its file followed by the data.
  Bytes both = file;
  both.insert(both.end(), data.begin(), data.end());
  EXPECT_EQ(Bytes(digest, digest + length), Sm3(both));

  // READ of 500 bytes at offset 10 of file 1011.
  id.journal().Clear();
  uint8_t buffer[500];
  ASSERT_EQ(Quor_ReadFile(device, 0x1011, 10, buffer, 500, 0), 0u);
  const Bytes marker = id.File(testbed::kIdFileMarker);
  EXPECT_EQ(Bytes(buffer, buffer + 500), Bytes(marker.begin() + 10, marker.begin() + 510));
  const auto reads = Commands();
  // Commands that come before the reads, such as selecting the file, are left open; only the last
  // three are fixed.
  ASSERT_GE(reads.size(), 3u);
  // Reads go in blocks of 240 (0xF0) bytes: offset 10 is 0x000A, 250 is 0x00FA, and 490 is 0x01EA
  // with the remaining 20 (0x14) bytes. 240 + 240 + 20 makes 500.
  EXPECT_EQ(reads[reads.size() - 3], (Bytes{0x00, 0xB0, 0x00, 0x0A, 0xF0}));
  EXPECT_EQ(reads[reads.size() - 2], (Bytes{0x00, 0xB0, 0x00, 0xFA, 0xF0}));
  EXPECT_EQ(reads.back(), (Bytes{0x00, 0xB0, 0x01, 0xEA, 0x14}));

  // Transmit hands the status word back.
  const uint8_t select[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x77, 0x77};
  uint8_t answer[64];
  length = sizeof answer;
  uint32_t statusWord = 0;
  // The call succeeds although the card refuses the file: a card error in raw access shows in the
  // status word, not in the return code.
  EXPECT_EQ(Quor_Transmit(device, select, 7, answer, &length, &statusWord, 0), 0u);
  EXPECT_EQ(statusWord, 0x6A82u);

  // The debit application.
  uint32_t state = 0;
  EXPECT_EQ(Quor_GetState(device, 4, &state, 0), 0u);
  EXPECT_EQ(state, 1u);
}

TEST_F(QuorZunE2e, SignaturesVerifyOnTheHost) {
  Open();
  ASSERT_EQ(Quor_VerifyPIN(device, "123456", nullptr, 0), 0u);
  // RSA-1024 in the first container: PKCS#1 v1.5 signature of a digest.
  const Bytes digest = Sm3(Bytes{'a', 'b', 'c'});
  uint8_t signature[256];
  uint32_t length = sizeof signature;
  ASSERT_EQ(
      Quor_PrivateKeyCalc(device, testbed::kIdFirstContainer, 1, digest.data(), 32, signature, &length, 0),
      0u);
  // A 1024-bit modulus gives a signature of 128 bytes.
  ASSERT_EQ(length, 128u);
  const Bytes spki = id.PublicKeyDer(0x1013);
  // d2i_PUBKEY moves the pointer past what it parsed, so it gets a copy rather than the vector's
  // own.
  const uint8_t* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(key, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  uint8_t recovered[128];
  size_t recoveredLength = sizeof recovered;
  // With no digest algorithm set on the context, OpenSSL strips only the PKCS#1 padding. The match
  // below therefore shows that the padded block holds the bare 32-byte digest, without a
  // DigestInfo around it.
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered, &recoveredLength, signature, length), 1);
  EXPECT_EQ(Bytes(recovered, recovered + recoveredLength), digest);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  // The public operation recovers it as well.
  uint8_t back[128];
  uint32_t backLength = sizeof back;
  ASSERT_EQ(Quor_PublicKeyCalc(device, testbed::kIdFirstContainer, 0, signature, 128, back, &backLength, 0),
            0u);
  EXPECT_EQ(Bytes(back, back + backLength), digest);

  // SM2 in the second container: the card signs a digest, the card verifies e ‖ r ‖ s.
  length = sizeof signature;
  ASSERT_EQ(
      Quor_PrivateKeyCalc(device, testbed::kIdSecondContainer, 1, digest.data(), 32, signature, &length, 0),
      0u);
  // An SM2 signature comes as raw r and s of 32 bytes each, not as a DER sequence.
  ASSERT_EQ(length, 64u);
  // Builds the 96 bytes to verify: the digest at 0 to 31, r at 32 to 63 and s at 64 to 95.
  Bytes check = digest;
  check.insert(check.end(), signature, signature + 64);
  // Verification yields only a return code, so the output buffer is null and its length zero.
  uint32_t none = 0;
  EXPECT_EQ(Quor_PublicKeyCalc(device, testbed::kIdSecondContainer, 0, check.data(), 96, nullptr, &none, 0),
            0u);
  // Byte 40 lies inside r. Flipping one bit must make the check fail, otherwise the success above
  // would prove nothing.
  check[40] ^= 1;
  EXPECT_NE(Quor_PublicKeyCalc(device, testbed::kIdSecondContainer, 0, check.data(), 96, nullptr, &none, 0),
            0u);

  // The SM2 public key comes out as the card holds it.
  uint8_t first[64];
  uint32_t firstLength = sizeof first;
  uint8_t sm2Key[128];
  uint32_t keyLength = sizeof sm2Key;
  ASSERT_EQ(Quor_ExportPublicKey(device, 0, testbed::kIdSecondContainer, testbed::kIdFirstContainer, 0,
                                 sm2Key, &keyLength, first, &firstLength, 0),
            0u);
  const Bytes sm2Spki = id.PublicKeyDer(0x1213);
  ASSERT_EQ(keyLength, 64u);
  // The encoded public key ends with the uncompressed point, 04 followed by X and Y, so its last
  // 64 bytes are the two coordinates that the export returns.
  EXPECT_EQ(Bytes(sm2Key, sm2Key + 64), Bytes(sm2Spki.end() - 64, sm2Spki.end()));

  char** names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(Quor_GetContainerList(device, &names, &count, 0), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(names[0], testbed::kIdFirstContainer);
}

TEST_F(QuorZunE2e, CertificateDataKeepsThePinMarker) {
  Open();
  ASSERT_EQ(Quor_VerifyPIN(device, "123456", nullptr, 0), 0u);
  // Refused because the PINs are equal, so this call does not set the marker; the test writes it
  // directly instead.
  ASSERT_EQ(Quor_ChangePIN(device, "123456", "123456", nullptr, 0), 0xE0170045u);
  Bytes marker = id.File(testbed::kIdFileMarker);
  // Offset 999 of this file is where a PIN change is recorded. Writing certificate data must leave
  // that byte alone.
  marker[999] = 0x01;
  id.SetFile(testbed::kIdFileMarker, marker);
  // A DER sequence header whose length field 0x0100 announces 256 bytes; with the four header
  // bytes that makes the 260 of the resize.
  Bytes certificate = {0x30, 0x82, 0x01, 0x00};
  certificate.resize(260, 0xAB);
  EXPECT_EQ(Quor_VerifyCertData(device, testbed::kIdFirstContainer, testbed::kIdSecondContainer,
                                testbed::kIdSecondContainer, 1, certificate.data(),
                                static_cast<uint32_t>(certificate.size()), 0),
            0u);
  EXPECT_EQ(id.File(testbed::kIdFileMarker)[999], 0x01);
  uint32_t length = 0;
  // A null buffer asks for the size alone; the second call then reads into a buffer of exactly
  // that size.
  ASSERT_EQ(Quor_ReadCert(device, testbed::kIdSecondContainer, nullptr, &length, 0), 0u);
  EXPECT_EQ(length, 260u);
  Bytes back(length);
  ASSERT_EQ(Quor_ReadCert(device, testbed::kIdSecondContainer, back.data(), &length, 0), 0u);
  EXPECT_EQ(back, certificate);
  // The same data with 2 in place of 1 is refused.
  EXPECT_EQ(Quor_VerifyCertData(device, testbed::kIdFirstContainer, testbed::kIdSecondContainer,
                                testbed::kIdSecondContainer, 2, certificate.data(), 260, 0),
            0xE0170007u);
}

// The authentication callback has no user argument, so its key is passed through this global,
// which must hold 16 bytes before Quor_ExternalAuth runs.
Bytes g_authKey;

// Encrypts the challenge as one SM4 block. A shorter challenge is filled up with zero bytes, so 8
// bytes become 16, and anything past 16 is cut off. The out buffer needs room for 16 bytes; 1
// reports success and 0 failure.
int Cryptogram(const uint8_t* challenge, uint32_t length, uint8_t* out, uint32_t* outLength) {
  uint8_t block[16] = {};
  std::memcpy(block, challenge, std::min<uint32_t>(length, 16));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // With padding off, the single full block comes out of EVP_EncryptUpdate and no final call is
  // needed.
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, g_authKey.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, block, 16) == 1;
  EVP_CIPHER_CTX_free(ctx);
  *outLength = 16;
  return ok ? 1 : 0;
}

TEST_F(QuorZunE2e, CardInformationAuthenticationAndSessionKeys) {
  Open();
  char number[64];
  uint32_t length = sizeof number;
  ASSERT_EQ(Quor_GetCardNumber(device, number, &length, 0), 0u);
  EXPECT_STREQ(number, "6228480012345678901");
  // 19 digits plus the terminating zero.
  EXPECT_EQ(length, 20u);

  uint8_t ability[64];
  ASSERT_EQ(Quor_GetAbilityInfo(device, ability, 0), 0u);
  EXPECT_EQ(ability[7], 0x0A);  // the issuer code at 6 stays as stored
  uint16_t first = 0;
  // Copied instead of cast, since a byte buffer need not be aligned for a 16-bit read.
  std::memcpy(&first, ability, 2);
  EXPECT_EQ(first, 0x0001);  // big-endian on the card, host order here

  g_authKey = s.idCardAuthKey;
  uint32_t tries = 0;
  EXPECT_EQ(Quor_ExternalAuth(device, 8, &Cryptogram, &tries, 0), 0u);
  g_authKey.assign(16, 0x00);
  EXPECT_EQ(Quor_ExternalAuth(device, 8, &Cryptogram, &tries, 0), 0xE0170044u);
  EXPECT_EQ(tries, 2u);

  // A plain session key: padding 1 on 16 bytes gives 32, and back.
  const Bytes key(16, 0x3C);
  ZunSessionKeyHandle* handle = nullptr;
  ASSERT_EQ(Quor_ImportSessionKey(device, 1, key.data(), 16, nullptr, &handle, 0), 0u);
  const Bytes plain(16, 0x71);
  uint8_t cipher[64];
  uint32_t cipherLength = sizeof cipher;
  ASSERT_EQ(
      Quor_SessionKeyEncrypt(device, handle, 0, 1, nullptr, 0, plain.data(), 16, cipher, &cipherLength, 0),
      0u);
  // The input already fills a block, so the padding adds a whole further block of 16 bytes.
  EXPECT_EQ(cipherLength, 32u);
  uint8_t back[64];
  uint32_t backLength = sizeof back;
  ASSERT_EQ(
      Quor_SessionKeyDecrypt(device, handle, 0, 1, nullptr, 0, cipher, cipherLength, back, &backLength, 0),
      0u);
  EXPECT_EQ(Bytes(back, back + backLength), plain);
  EXPECT_EQ(Quor_DelSessionKey(device, handle, 0), 0u);
  // A deleted handle is no longer accepted and gets an error code of its own.
  EXPECT_EQ(Quor_DelSessionKey(device, handle, 0), 0xE017000Au);
}

// The PIN dialog library finds QuorZun's verification, not QuorSeal's of the
// same name, with both libraries in the process.
TEST_F(QuorZunE2e, PinDialogReachesQuorZunBesideQuorSeal) {
  // RTLD_GLOBAL puts QuorSeal's symbols where lookups by name can find them, which creates the
  // very clash under test.
  void* seal = dlopen(QUORSEAL_FILE, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(seal, nullptr) << dlerror();
  const std::string script = std::string(getenv("XDG_CONFIG_HOME")) + "/pins";
  // The temporary stream closes at the end of this statement, so the script is on disk before a
  // dialog reads it. Each call takes the next line: first the right PIN, then a wrong one.
  std::ofstream(script) << "GUI_Zun_VerifyPin=123456\nGUI_Zun_VerifyPin=111111\n";
  setenv("ZUNGUI_BACKEND", "scripted", 1);
  setenv("ZUNGUI_SCRIPT", script.c_str(), 1);
  Open();
  EXPECT_EQ(GUI_Zun_VerifyPin(device, 1), 0u);
  // The command in the identity card's journal proves that the dialog reached this library's
  // verification.
  EXPECT_EQ(Commands().back(), (Bytes{0x00, 0x20, 0x00, 0x00, 0x03, 0x12, 0x34, 0x56}));
  EXPECT_EQ(GUI_Zun_VerifyPin(device, 1), 0xE0170044u);
  EXPECT_EQ(id.PinTriesLeft(), 5);
  // The environment belongs to the whole process; without this, later tests would inherit the
  // scripted dialogs.
  unsetenv("ZUNGUI_BACKEND");
  unsetenv("ZUNGUI_SCRIPT");
  dlclose(seal);
}

}  // namespace
