// libZunDll.so's hash, signature and device events end to end: the real
// libQuorZun.so over pcscd, vpcd and the identity card engine, with OpenSSL
// checking digests and signatures against the card's keys. Entry zsA gives
// "zsA 00 00" (the identity card) and "zsA 00 01" (a foreign card).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/text.h"
#include "oracle.h"
#include "quorzun/quorzun.h"
#include "testbed/id_card_engine.h"
#include "testbed/scenario.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "zundll/zundll.h"

namespace {

using oracle::Bytes;

std::string Utf8(const CTriString& s) { return compat::GbkToUtf8(s.GetA()); }

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> codes;
  std::vector<std::vector<std::string>> fields;
  std::vector<int32_t> events;
  void Add(uint32_t code, std::vector<std::string> f, int32_t event = -1) {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
    fields.push_back(std::move(f));
    events.push_back(event);
    changed.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return codes.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return codes.size();
  }
};
Seen* g_seen = nullptr;

void OnHash(HashParam* p, uint32_t r) { g_seen->Add(r, {Utf8(p->result->hash), Utf8(p->result->cardId)}); }
void OnSign(SignParam* p, uint32_t r) {
  const SignResult& s = *p->result;
  g_seen->Add(r, {Utf8(s.signature), Utf8(s.cardId), Utf8(s.certificate), Utf8(s.issuerCN), Utf8(s.subjectCN),
                  Utf8(s.serialNumber), Utf8(s.issuerSerialNumber), std::to_string(s.certParsed)});
}
void OnCancel(void*, uint32_t r) { g_seen->Add(r, {}); }
// Set: the next arrival's callback cancels, on its worker's thread.
std::atomic<bool> g_cancelInside{false};
void OnDevice(DeviceRecord* record, ZunEventList* list, uint32_t r, int32_t*) {
  std::vector<std::string> texts;
  for (int i = 0; i < list->GetCount(); ++i) texts.push_back(Utf8(*list->GetAt(i)));
  g_seen->Add(r, texts, record->event);
  if (record->event == 1 && g_cancelInside.exchange(false)) {
    EXPECT_EQ(Zun_OnCancelDeviceChangeDll(nullptr, &OnCancel), 0u);
  }
}

class ZunDllSignE2e : public ::testing::Test {
 protected:
  ZunDllSignE2e() : id(s.MakeIdCard()), line(id) {}

  static void SetUpTestSuite() {
    static std::string home =
        std::filesystem::temp_directory_path() / ("zundll_sign_e2e_" + std::to_string(getpid()));
    std::filesystem::create_directories(home + "/ZunClient");
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    // The private keys need the PIN: the dialog answers it every time.
    setenv("ZUNGUI_BACKEND", "scripted", 1);
    std::ofstream(home + "/script") << "GUI_Zun_VerifyPin=123456\n";
    setenv("ZUNGUI_SCRIPT", (home + "/script").c_str(), 1);
  }
  void SetUp() override {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 1u) << "run through the pcscd harness";
    entry = entries[0];
    idCard = std::make_unique<testbed::vpcd::VirtualCard>(line, entry.Port(0));
    ASSERT_TRUE(idCard->Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), true));
    ASSERT_EQ(Quor_Initialize(0), 0u);
    g_seen = &seen;
  }
  void TearDown() override {
    Quor_Finalize(0);
    if (idCard) idCard->Remove();
  }
  std::vector<std::string> Hash(int32_t mode, int32_t algorithm, const Bytes& data) {
    HashParam p;
    p.readerName = compat::GbkToWide(entry.ReaderName(0));
    p.data = compat::GbkToWide(oracle::Base64(data));
    p.mode = mode;
    p.algorithm = algorithm;
    const size_t n = seen.Count();
    EXPECT_EQ(Zun_HashDll(&p, &OnHash), 0u);
    EXPECT_TRUE(seen.WaitFor(n + 1));
    EXPECT_EQ(seen.codes.back(), 0u);
    return seen.fields.back();
  }
  std::vector<std::string> Sign(int32_t mode, const Bytes& data, int32_t source, uint32_t expected = 0) {
    SignParam p;
    p.readerName = compat::GbkToWide(entry.ReaderName(0));
    p.data = compat::GbkToWide(oracle::Base64(data));
    p.mode = mode;
    p.userIdSource = source;
    p.useDialog = 1;
    const size_t n = seen.Count();
    EXPECT_EQ(Zun_SignDll(&p, &OnSign), 0u);
    EXPECT_TRUE(seen.WaitFor(n + 1));
    EXPECT_EQ(seen.codes.back(), expected);
    return seen.fields.back();
  }
  void Ability(uint8_t flags, uint8_t selector) {
    Bytes ability = id.File(testbed::kIdFileAbility);
    ability[24] = ability[25] = selector;
    ability[26] = flags;
    id.SetFile(testbed::kIdFileAbility, ability);
  }
  Bytes CardId() {
    const Bytes a = id.File(testbed::kIdFileAbility);
    return Bytes(a.begin() + 8, a.begin() + 16);
  }

  testbed::Scenario s;
  testbed::IdCardEngine id;
  testbed::T0Layer line;
  std::unique_ptr<testbed::vpcd::VirtualCard> idCard;
  testbed::vpcd::Entry entry;
  Seen seen;
};

TEST_F(ZunDllSignE2e, HashesAgainstOpenSsl) {
  const Bytes data{'s', 'e', 'a', 'l', ' ', 'd', 'a', 't', 'a'};
  const Bytes file = id.File(testbed::kIdFileHash);
  Bytes fileAndData = file;
  fileAndData.insert(fileAndData.end(), data.begin(), data.end());
  const EVP_MD* mds[] = {EVP_sha1(), EVP_sha256(), EVP_sm3()};
  for (int32_t algorithm = 1; algorithm <= 3; ++algorithm) {
    const EVP_MD* md = mds[algorithm - 1];
    EXPECT_EQ(Hash(1, algorithm, data)[0], oracle::Base64(oracle::Digest(md, data))) << algorithm;
    EXPECT_EQ(Hash(2, algorithm, {})[0], oracle::Base64(oracle::Digest(md, file))) << algorithm;
    EXPECT_EQ(
        Hash(3, algorithm, data),
        (std::vector<std::string>{oracle::Base64(oracle::Digest(md, fileAndData)), oracle::Base64(CardId())}))
        << algorithm;
  }
}

// RSA PKCS#1 v1.5 with SHA-1 is deterministic: the card's signature equals
// OpenSSL's with the same key; the certificate's fields are OpenSSL's.
TEST_F(ZunDllSignE2e, RsaSignatureEqualsOpenSsls) {
  const Bytes message{'c', 'o', 'n', 't', 'r', 'a', 'c', 't'};
  const Bytes der = id.PrivateKeyDer(0x1012);
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Bytes expected(128);
  size_t n = expected.size();
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha1(), nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(md.get(), expected.data(), &n, message.data(), message.size()), 1);
  for (int32_t mode : {0, 20}) EXPECT_EQ(Sign(mode, message, 2)[0], oracle::Base64(expected)) << mode;
  const std::vector<std::string> fields = Sign(22, oracle::Digest(EVP_sha1(), message), 2);
  EXPECT_EQ(fields[0], oracle::Base64(expected));
  EXPECT_EQ(fields[1], oracle::Base64(CardId()));
  Bytes cert = id.File(testbed::kIdFirstCertificate);
  const unsigned char* c = cert.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &c, static_cast<long>(cert.size())),
                                                &X509_free);
  ASSERT_TRUE(x);
  cert.resize(static_cast<size_t>(c - cert.data()));
  EXPECT_EQ(fields[2], oracle::Base64(cert));
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 3, fields.end()),
            (std::vector<std::string>{testbed::kIdCertIssuer, "Zun Holder One", "5A01020304050607",
                                      std::string(testbed::kIdCertIssuerSerial) + "p", "1"}));
  // Without file 3002 the issuer's serial number has no "p".
  auto sw = id.Switches();
  sw.missingFiles = {testbed::kIdFileNumber};
  id.SetSwitches(sw);
  EXPECT_EQ(Sign(0, message, 2)[6], testbed::kIdCertIssuerSerial);
}

// SM2 is randomised: OpenSSL verifies SM3(Z || message) with Z over the card
// id or the certificate's serial number, in either container.
TEST_F(ZunDllSignE2e, Sm2SignaturesVerifyWithTheirUserId) {
  const Bytes message{'s', 'm', '2'};
  struct Case {
    uint8_t selector;
    uint16_t publicFid;
    int32_t mode;
    int32_t source;
    Bytes id;
  } cases[] = {
      {0x00, testbed::kIdSecondPublicKey, 0, 2, CardId()},
      {0x00, testbed::kIdSecondPublicKey, 21, 1, {0x5A, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
  };
  Ability(0x02, 0x00);
  for (const Case& c : cases) {
    const std::vector<std::string> fields = Sign(c.mode, message, c.source);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(oracle::PublicKey(id.PublicKeyDer(c.publicFid)),
                                                            &EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_TRUE(oracle::Sm2Verifies(key.get(), c.id, message, oracle::RsToDer(oracle::Unbase64(fields[0]))))
        << c.mode << " " << c.source;
    EXPECT_EQ(fields[4], "Zun Holder Two");
  }
  // A digest the host made: signed as it is.
  Bytes e(32, 0x42);
  const std::vector<std::string> fields = Sign(23, e, 2);
  EXPECT_EQ(oracle::Unbase64(fields[0]).size(), 64u);
  // The public-key file cannot be read: the request ends with that code.
  auto sw = id.Switches();
  sw.missingFiles = {testbed::kIdSecondPublicKey};
  id.SetSwitches(sw);
  EXPECT_EQ(Sign(0, message, 2, 0xE0186A82)[0], "");
}

// Inserting the card gives one arrival with its carrier's texts, removing
// it one removal with the name alone; cancelling inside a callback (another
// thread) leaves the watch running, on the starting thread it ends it.
TEST_F(ZunDllSignE2e, DeviceEventsThroughVpcd) {
  int host = 0;
  ASSERT_EQ(Zun_OnDeviceChangeDll(&host, &OnDevice), 0u);
  // The watcher's first round is its baseline, and cannot be seen from here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  idCard->Remove();
  ASSERT_TRUE(seen.WaitFor(1));
  g_cancelInside = true;
  ASSERT_TRUE(idCard->Insert());
  ASSERT_TRUE(seen.WaitFor(3));  // the arrival, then its cancel
  idCard->Remove();
  ASSERT_TRUE(seen.WaitFor(4));  // still watching
  EXPECT_EQ(Zun_OnCancelDeviceChangeDll(&host, &OnCancel), 0u);
  ASSERT_TRUE(idCard->Insert());
  ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), true));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_EQ(seen.codes.size(), 5u);  // nothing after the cancel
  EXPECT_EQ(seen.events[0], 0);
  EXPECT_EQ(seen.fields[0], std::vector<std::string>{entry.ReaderName(0)});
  EXPECT_EQ(seen.events[1], 1);
  ASSERT_EQ(seen.fields[1].size(), 5u);
  EXPECT_EQ(seen.fields[1][0], entry.ReaderName(0));
  EXPECT_EQ(seen.fields[1][1], "8901");
  EXPECT_EQ(seen.events[3], 0);
}

// An arrival whose ability file cannot be read is not reported; its removal is.
TEST_F(ZunDllSignE2e, UnreadableArrivalIsLeftOut) {
  int host = 0;
  ASSERT_EQ(Zun_OnDeviceChangeDll(&host, &OnDevice), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  idCard->Remove();
  ASSERT_TRUE(seen.WaitFor(1));
  auto sw = id.Switches();
  sw.missingFiles = {testbed::kIdFileAbility};
  id.SetSwitches(sw);
  ASSERT_TRUE(idCard->Insert());
  ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  idCard->Remove();
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(Zun_OnCancelDeviceChangeDll(&host, &OnCancel), 0u);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.events, (std::vector<int32_t>{0, 0, -1}));
  ASSERT_TRUE(idCard->Insert());
}

}  // namespace
