// The authentication, session-key, digest, cipher and key-container
// exports of libQuorSeal.so through pcscd and vpcd against the seal
// carrier engine and the PC/SC security module, with OpenSSL on the host
// as the oracle.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quorseal/quorseal.h"
#include "testbed/bytes.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;
using testbed::HexBytes;
using testbed::vpcd::VirtualCard;
namespace atr = testbed::carrier_atr;

// Every export returns its status as a number, and zero is success. The refusals checked below
// fall in two ranges: 0xE017xxxx, and 0xE018xxxx with the card's own status word in the low half,
// so 0xE0186982 carries 6982.
constexpr uint32_t kOk = 0;
// Container names are matched whole: the wrong-length test looks up "{CBB503C3}", the start of
// this one, and gets the no-container code.
constexpr const char* kSign = "{CBB503C3-E0C6-4ae9-95C9-2E7D39BEBCF4}";
constexpr const char* kAuth = "{229992D8-407B-4d75-AED7-0F4D34AE5F88}";
constexpr const char* kIssuer = "{A677D82B-35F5-4094-BC41-883EC0F67D79}";
constexpr const char* kRsa1024 = "{TESTBED-RSA-1024-CONTAINER}";

// Byte i is from + i * step, cut to eight bits, so Range(3) gives 1, 8, 15. The steps used here
// are odd, so no value repeats within 256 bytes and a swapped or shifted chunk shows up in a
// comparison.
Bytes Range(size_t n, uint8_t from = 1, uint8_t step = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i * step);
  return b;
}

// The first argument is taken by value, so the append works on a copy and the caller's bytes stay
// as they were.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The buffer starts at the largest digest size OpenSSL knows and is then cut to the length the
// algorithm reports, 20 bytes for SHA-1 and 32 for SHA-256 or SM3.
Bytes HostDigest(const EVP_MD* md, const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Test callbacks: SM4 of the challenge under the key in userData, and the
// reload-scheme MAC under the reload key in userData.
uint32_t QUOR_CALL HostCryptogram(const uint8_t* challenge, uint32_t challengeLength, uint8_t* out,
                                  uint32_t* outLength, void* userData, uint32_t) {
  // userData must point to a Bytes that holds the 16-byte SM4 key and outlives the export call. No
  // padding is added, so the challenge has to be whole 16-byte blocks.
  const Bytes c = testbed::sm4::EcbEncrypt(*static_cast<const Bytes*>(userData),
                                           Bytes(challenge, challenge + challengeLength));
  // outLength comes in as the room in out and goes back as the bytes written. A nonzero return
  // tells the library that the callback failed, and nothing has been copied then.
  if (c.size() > *outLength) return 1;
  std::memcpy(out, c.data(), c.size());
  *outLength = static_cast<uint32_t>(c.size());
  return 0;
}

uint32_t QUOR_CALL HostReloadMac(const uint8_t* challenge, uint32_t challengeLength, const uint8_t* command,
                                 uint32_t commandLength, uint8_t* mac, void* userData, uint32_t) {
  const Bytes chal(challenge, challenge + challengeLength);
  // The reload key never makes the MAC directly. It encrypts the challenge into a one-time key k,
  // and the CBC-MAC over the command runs under k with the same challenge as its IV.
  const Bytes k = testbed::sm4::EcbEncrypt(*static_cast<const Bytes*>(userData), chal);
  const Bytes last = testbed::sm4::CbcMac(k, chal, Bytes(command, command + commandLength));
  // The 16-byte result is folded to four by XOR of its four words: mac[0] is last[0] ^ last[4] ^
  // last[8] ^ last[12].
  for (int i = 0; i < 4; ++i) mac[i] = last[i] ^ last[4 + i] ^ last[8 + i] ^ last[12 + i];
  return 0;
}

// ---- host SM2 and RSA ----

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Takes over the builder and frees it on success and failure alike, so callers must not touch it
// again. A key that OpenSSL rejects comes back as a null Pkey.
Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  // The builder keeps pointers to pushed numbers and octet strings and copies them only here. What
  // the callers pushed must therefore stay alive until this call.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
    key = nullptr;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key, EVP_PKEY_free);
}

Pkey Sm2PublicKey(const Bytes& xy) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The card stores a bare X || Y of 64 bytes. OpenSSL wants the encoded point, so 04 for
  // "uncompressed" goes in front and makes 65.
  const Bytes point = Join({0x04}, xy);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return FromParams("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

// The input is the card's layout: the big-endian modulus, then an exponent of exactly four bytes.
// For RSA-1024 that is 132 bytes, split at 128. An input under four bytes would make the
// subtraction wrap.
Pkey RsaPublicKey(const Bytes& modulusExponent) {
  BIGNUM* n = BN_bin2bn(modulusExponent.data(), static_cast<int>(modulusExponent.size() - 4), nullptr);
  BIGNUM* e = BN_bin2bn(modulusExponent.data() + modulusExponent.size() - 4, 4, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  Pkey key = FromParams("RSA", bld, EVP_PKEY_PUBLIC_KEY);
  // These can go only after FromParams has built the key, since the builder refers to both numbers
  // until then.
  BN_free(n);
  BN_free(e);
  return key;
}

// An SM2 pair made on the host: X || Y and d.
struct HostSm2 {
  // A unique_ptr with a function pointer as its deleter has no default constructor, so the deleter
  // is named here. MakeHostSm2 later calls reset, which keeps it.
  Pkey key{nullptr, EVP_PKEY_free};
  Bytes xy;
  Bytes d;
};

HostSm2 MakeHostSm2() {
  HostSm2 h;
  h.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  uint8_t point[65];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(h.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
  // OpenSSL gives 04 || X || Y. The leading byte is dropped, which leaves the 64 bytes that the
  // card's public key file holds.
  h.xy.assign(point + 1, point + n);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(h.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
  // BN_bn2binpad fills with zeros on the left, so a private value with a leading zero byte still
  // gives the 32 bytes that Quor_WritePrivateKey is called with.
  h.d.resize(32);
  BN_bn2binpad(d, h.d.data(), 32);
  BN_clear_free(d);
  return h;
}

// e is the finished 32-byte value that was signed; no identity or message is hashed here. rs is
// the card's raw r || s of 64 bytes, which has to become a DER signature before EVP_PKEY_verify
// accepts it.
bool HostSm2Verify(EVP_PKEY* key, const Bytes& e, const Bytes& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes ownership of both numbers, so ECDSA_SIG_free releases them and they
  // must not be freed on their own.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  const bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), e.data(), e.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// OpenSSL's SM2 ciphertext is DER; the card's is C1 (X || Y) || C3 || C2.
Bytes DerToC1C3C2(const Bytes& der) {
  // The decoder moves the pointer it is given, so it works on p. The sequence holds two INTEGERs
  // for X and Y, then two OCTET STRINGs for C3 and C2, which is already the card's order; only the
  // wrapping has to go.
  const unsigned char* p = der.data();
  STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  Bytes out;
  for (int i = 0; i < 2; ++i) {
    BIGNUM* v = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
    // A DER INTEGER drops leading zeros and may gain a sign byte, while the card needs fixed
    // widths. Each coordinate is padded to 32 bytes, or everything behind a short one would shift.
    Bytes coordinate(32);
    BN_bn2binpad(v, coordinate.data(), 32);
    BN_free(v);
    out = Join(out, coordinate);
  }
  for (int i = 2; i < 4; ++i) {
    const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
    out = Join(out, Bytes(s->data, s->data + s->length));
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

// The reverse of DerToC1C3C2. The input must hold at least the 96 bytes of C1 and C3, because the
// length of C2 is found by subtraction; the caller asserts the ciphertext's size first.
Bytes C1C3C2ToDer(const Bytes& c) {
  STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
  for (int i = 0; i < 2; ++i) {
    BIGNUM* v = BN_bin2bn(c.data() + 32 * i, 32, nullptr);
    ASN1_TYPE* t = ASN1_TYPE_new();
    // The ASN1_TYPE takes over the new integer, and the sequence takes over the ASN1_TYPE. Only
    // the temporary number is freed in the loop, and the pop_free at the end releases the rest.
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v, nullptr));
    BN_free(v);
    sk_ASN1_TYPE_push(seq, t);
  }
  // Offset and length of C3 and C2. A one-byte message gives 97 bytes of ciphertext, so C2 is the
  // single byte at 96.
  const std::pair<size_t, size_t> parts[2] = {{64, 32}, {96, c.size() - 96}};
  for (const auto& [at, n] : parts) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, c.data() + at, static_cast<int>(n));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    sk_ASN1_TYPE_push(seq, t);
  }
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_SEQUENCE_ANY(seq, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

// EVP encrypt or decrypt (RSA with PKCS#1 v1.5 padding, or SM2).
Bytes HostCrypt(EVP_PKEY* key, bool encrypt, const Bytes& in) {
  // An empty result stands for failure at either step, and callers notice it through the
  // comparison that follows.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return {};
  // Padding is an RSA setting, so it is left alone for an SM2 key.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  size_t n = 0;
  auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  // The first run, with no output buffer, gives only an upper bound. The second writes and reports
  // the true length, so a decrypted 20-byte digest is cut down from the modulus size.
  if (run(ctx.get(), nullptr, &n, in.data(), in.size()) != 1) return {};
  Bytes out(n);
  if (run(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
  out.resize(n);
  return out;
}

// The payload of an RSA signature block, recovered with the public key.
Bytes HostRsaRecover(EVP_PKEY* key, const Bytes& signature) {
  // No digest algorithm is set on the context, so OpenSSL strips the padding and returns the
  // payload as it is, without expecting a DigestInfo around it. The card signs the bare 20 bytes,
  // which this must give back.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_verify_recover_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  Bytes out(signature.size());
  size_t n = out.size();
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, signature.data(), signature.size()) != 1) return {};
  out.resize(n);
  return out;
}

// ---- the fixture: a carrier on entry 0, opened through the exports ----

struct Carrier {
  explicit Carrier(testbed::SealCardImage image, uint16_t port)
      : slot(std::move(image)), vc(slot.line(), port) {}
  // The order of these two members matters: the virtual card is built from the slot's line, so the
  // slot has to be constructed first and destroyed last.
  testbed::SealCardSlot slot;
  VirtualCard vc;
};

// A test calls Insert first, which puts the card in, waits for pcscd and opens dev_. VerifyPin and
// Authenticate then change the rights held on the card, so where they stand in a test decides
// which calls are refused. The security module test skips Insert, so it has no carrier and a null
// dev_.
class KeysE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    // One entry is for the carrier and one for the security module. The fatal check keeps the test
    // body from running outside the harness that supplies them.
    ASSERT_EQ(entries_.size(), 2u) << "run through the pcscd harness";
    ASSERT_EQ(Quor_Initialize(0), kOk);
  }
  void TearDown() override {
    // Devices are closed while the library is still initialised and the card still present; only
    // then is the library finalised and the card taken out.
    for (void* d : devices_) EXPECT_EQ(Quor_CloseDevice(d, 0), kOk);
    EXPECT_EQ(Quor_Finalize(0), kOk);
    if (carrier_) {
      carrier_->vc.Remove();
      // The tests share the reader, so each waits until pcscd reports it empty. Otherwise the next
      // one could still find this test's card.
      EXPECT_TRUE(testbed::vpcd::WaitForCard(entries_[0].ReaderName(0), false));
    }
  }
  // The ATR also decides the protocol: the RSA tests pass family 1 for T=0 and family 3 for T=1.
  // Tests that give no argument run with family 1.
  testbed::SealCardImage Image(const Bytes& cardAtr = atr::kFamily1) const {
    return scenario_.MakeSealCard(testbed::Scenario::DefaultCarrierSerial(), cardAtr);
  }
  void Insert(testbed::SealCardImage image) {
    carrier_ = std::make_unique<Carrier>(std::move(image), entries_[0].Port(0));
    ASSERT_TRUE(carrier_->vc.Insert());
    // The reader must report the card before the open below, since pcscd notices an insertion only
    // after a delay.
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entries_[0].ReaderName(0), true));
    dev_ = Open(entries_[0].ReaderName(0));
  }
  void* Open(const std::string& reader) {
    void* d = nullptr;
    EXPECT_EQ(Quor_OpenDevice(reader.c_str(), &d, 0), kOk);
    // Each handle is noted for TearDown to close. A test that closes one itself must take it out
    // of the list, as the security module test does.
    devices_.push_back(d);
    return d;
  }
  // Runs f on the carrier's own engine type from inside WithEngine, which hands over only the base
  // class. The plain auto return makes the result a copy, so files and journals that tests keep do
  // not change when the card handles later commands.
  template <class F>
  auto OnEngine(F&& f) {
    return carrier_->vc.WithEngine([&](testbed::CardEngine&) { return f(carrier_->slot.card()); });
  }
  std::vector<Bytes> Journal() {
    return OnEngine([](auto& e) { return e.journal().Commands(); });
  }
  void ClearJournal() {
    OnEngine([](auto& e) { e.journal().Clear(); });
  }
  // Derives the key from a master and the default serial, the same serial that Image gives the
  // card. A card with another serial would not accept these keys.
  Bytes CarrierKey(testbed::KeyRef master) const {
    return scenario_.CarrierKey(master, testbed::Scenario::DefaultCarrierSerial());
  }
  void VerifyPin() {
    uint32_t tries = 0;
    ASSERT_EQ(Quor_VerifyPIN(dev_, "123456", &tries, 0), kOk);
  }
  void Authenticate(uint32_t keyId) {
    // Any id but 3 selects the master of key 4. The key is a local, which suffices because its
    // address is used only for the callback during this call.
    Bytes k = CarrierKey(keyId == 3 ? testbed::kCarrierKey3Master : testbed::kCarrierKey4Master);
    uint32_t tries = 0;
    ASSERT_EQ(Quor_ExternalAuth(dev_, keyId, 16, HostCryptogram, &tries, &k, 0), kOk);
  }
  Bytes ExportPublicKey(const char* container, Bytes* first = nullptr) {
    // 300 bytes cover the longest key here, an RSA-2048 modulus with its exponent at 260. The
    // second output is small and separate; it is handed on only when the caller asks for it.
    uint8_t key[300], value[64];
    uint32_t keyLength = sizeof key, valueLength = sizeof value;
    EXPECT_EQ(Quor_ExportPublicKey(dev_, 0, container, 0, key, &keyLength, value, &valueLength, 0), kOk);
    if (first != nullptr) first->assign(value, value + valueLength);
    return Bytes(key, key + keyLength);
  }
  // One key operation; the output as the card gave it (empty on failure).
  uint32_t Calc(bool privateKey, const char* container, uint32_t flag, const Bytes& in, Bytes* out) {
    // The flag means different things for each half: with the private key 1 signs and 0 decrypts,
    // with the public key 1 encrypts and 0 verifies or recovers. The largest output in these tests
    // is 256 bytes.
    uint8_t buffer[512];
    uint32_t length = sizeof buffer;
    const uint32_t r = (privateKey ? Quor_PrivateKeyCalc : Quor_PublicKeyCalc)(
        dev_, container, flag, in.data(), static_cast<uint32_t>(in.size()), buffer, &length, 0);
    // The length is used only after success. After a refusal it may hold the size that would have
    // been needed, or the untouched buffer size.
    out->assign(buffer, buffer + (r == kOk ? length : 0));
    return r;
  }

  testbed::Scenario scenario_;
  // Index 0 is the carrier's reader and index 1 the security module's.
  std::vector<testbed::vpcd::Entry> entries_;
  std::unique_ptr<Carrier> carrier_;
  std::vector<void*> devices_;
  void* dev_ = nullptr;
};

TEST_F(KeysE2e, ExternalAuthenticationGoodWrongAndBlocked) {
  Insert(Image());
  Bytes k3 = CarrierKey(testbed::kCarrierKey3Master);
  Bytes wrong(16, 0x5A);
  uint32_t tries = 99;
  ASSERT_EQ(Quor_ExternalAuth(dev_, 3, 16, HostCryptogram, &tries, &k3, 0), kOk);
  EXPECT_TRUE(OnEngine([](auto& e) { return e.Authenticated(3); }));
  // The counter allows five wrong tries. The success above leaves it full, so the first four
  // failures report 4, 3, 2 and 1 left, and the fifth, after the loop, changes the code to
  // "blocked" with 0 left.
  for (uint32_t left = 4; left > 0; --left) {
    EXPECT_EQ(Quor_ExternalAuth(dev_, 3, 16, HostCryptogram, &tries, &wrong, 0), 0xE0170044u);
    EXPECT_EQ(tries, left);
  }
  EXPECT_EQ(Quor_ExternalAuth(dev_, 3, 16, HostCryptogram, &tries, &wrong, 0), 0xE0170043u);
  EXPECT_EQ(tries, 0u);
  // Once blocked, even the right key is refused with the same code, so the correct cryptogram does
  // not reset the counter.
  EXPECT_EQ(Quor_ExternalAuth(dev_, 3, 16, HostCryptogram, &tries, &k3, 0), 0xE0170043u);
  // Key 4 has its own counter; the callback's failure is the result.
  Bytes k4 = CarrierKey(testbed::kCarrierKey4Master);
  EXPECT_EQ(Quor_ExternalAuth(dev_, 4, 16, HostCryptogram, &tries, &k4, 0), kOk);
  // Challenge lengths of 5 and 0 are refused as lengths. An id of 256, which does not fit in one
  // byte, and a missing callback are refused as parameters.
  EXPECT_EQ(Quor_ExternalAuth(dev_, 4, 5, HostCryptogram, &tries, &k4, 0), 0xE0170006u);
  EXPECT_EQ(Quor_ExternalAuth(dev_, 4, 0, HostCryptogram, &tries, &k4, 0), 0xE0170006u);
  EXPECT_EQ(Quor_ExternalAuth(dev_, 256, 16, HostCryptogram, &tries, &k4, 0), 0xE0170005u);
  EXPECT_EQ(Quor_ExternalAuth(dev_, 4, 16, nullptr, &tries, &k4, 0), 0xE0170005u);
}

// Every algorithm id, padding and IV choice: the lengths and the round trip.
TEST_F(KeysE2e, SessionKeyRoundTrips) {
  Insert(Image());
  struct Alg {
    uint32_t id;
    uint32_t keyBytes;
    uint32_t block;
  };
  // The ids are single bits, and several share a key length but not a block size: 1 and 16 both
  // take 16-byte keys, with blocks of 16 and 8. The id also seeds the key bytes, so each algorithm
  // gets a different key.
  for (const Alg& alg :
       {Alg{1, 16, 16}, Alg{4, 16, 16}, Alg{8, 8, 8}, Alg{16, 16, 8}, Alg{32, 24, 8}, Alg{64, 16, 16}}) {
    const Bytes key = Range(alg.keyBytes, static_cast<uint8_t>(alg.id), 13);
    SessionKeyHandle* h = nullptr;
    ASSERT_EQ(Quor_ImportSessionKey(dev_, alg.id, key.data(), alg.keyBytes, nullptr, &h, 0), kOk) << alg.id;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->algorithmId, alg.id);
    uint8_t exported[32];
    uint32_t exportedLength = sizeof exported;
    ASSERT_EQ(Quor_ExportSessionKey(dev_, h, nullptr, exported, &exportedLength, 0), kOk);
    EXPECT_EQ(Bytes(exported, exported + exportedLength), key);
    const Bytes iv = Range(alg.block, 0x40);
    for (uint32_t padding : {0u, 1u, 2u}) {
      for (uint32_t useIv : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "alg " << alg.id << " padding " << padding << " iv " << useIv);
        // 304 bytes: two cipher commands; a multiple of both blocks.
        const Bytes plain = Range(padding == 0 ? 304 : 293, 3);
        // Padding always adds at least one byte, so the length goes up to the next whole block.
        // For 293 bytes a 16-byte block gives (18 + 1) * 16 = 304, and an 8-byte block gives (36 +
        // 1) * 8 = 296.
        const uint32_t expected =
            padding == 0 ? 304 : static_cast<uint32_t>((293 / alg.block + 1) * alg.block);
        uint32_t length = 0;
        // A null output asks only for the length. The real call follows with a buffer of exactly
        // that size, so an answer that was too large by one byte would be refused.
        ASSERT_EQ(Quor_SessionKeyEncrypt(dev_, h, useIv, padding, iv.data(), alg.block, plain.data(),
                                         static_cast<uint32_t>(plain.size()), nullptr, &length, 0),
                  kOk);
        EXPECT_EQ(length, expected);
        Bytes cipher(length);
        ASSERT_EQ(Quor_SessionKeyEncrypt(dev_, h, useIv, padding, iv.data(), alg.block, plain.data(),
                                         static_cast<uint32_t>(plain.size()), cipher.data(), &length, 0),
                  kOk);
        // Only SM4 without padding is compared with the host's own cipher. The other combinations
        // are held by the lengths and the round trip.
        if (alg.id == 1 && padding == 0) {
          EXPECT_EQ(cipher,
                    useIv ? testbed::sm4::CbcEncrypt(key, iv, plain) : testbed::sm4::EcbEncrypt(key, plain));
        }
        Bytes back(length);
        ASSERT_EQ(Quor_SessionKeyDecrypt(dev_, h, useIv, padding, iv.data(), alg.block, cipher.data(),
                                         static_cast<uint32_t>(cipher.size()), back.data(), &length, 0),
                  kOk);
        // The buffer has the ciphertext's size, and decrypting with padding leaves fewer bytes,
        // 293 out of 304 for example, so the tail is cut before comparing.
        back.resize(length);
        EXPECT_EQ(back, plain);
      }
    }
    // The IV must be one block; without padding the data too.
    uint8_t out[64];
    uint32_t length = sizeof out;
    // Three refusals with three codes: an IV one byte short, unpadded data one byte short of a
    // block, and the unknown padding number 3.
    EXPECT_EQ(Quor_SessionKeyEncrypt(dev_, h, 1, 0, iv.data(), alg.block - 1, iv.data(), alg.block, out,
                                     &length, 0),
              0xE0170009u);
    EXPECT_EQ(Quor_SessionKeyEncrypt(dev_, h, 0, 0, nullptr, 0, iv.data(), alg.block - 1, out, &length, 0),
              0xE0170006u);
    EXPECT_EQ(Quor_SessionKeyEncrypt(dev_, h, 0, 3, nullptr, 0, iv.data(), alg.block, out, &length, 0),
              0xE017003Cu);
    // A block that decrypts to no valid padding.
    const Bytes garbage = Range(alg.block, 0x11);
    Bytes plain;
    length = sizeof out;
    // Encrypting without padding puts chosen bytes at the end of the block, which the next step
    // then tries to read as padding.
    ASSERT_EQ(Quor_SessionKeyEncrypt(dev_, h, 0, 0, nullptr, 0, garbage.data(), alg.block, out, &length, 0),
              kOk);
    const Bytes cipher(out, out + length);
    // The last plaintext byte is 0x7A for a 16-byte block and 0x42 for an 8-byte one. Padding 1
    // would need 80 or 00 there, and 2 refuses the block as well. The length is reset each time
    // because the call may have changed it.
    for (uint32_t padding : {1u, 2u}) {
      length = sizeof out;
      EXPECT_EQ(
          Quor_SessionKeyDecrypt(dev_, h, 0, padding, nullptr, 0, cipher.data(), alg.block, out, &length, 0),
          0xE0170008u);
    }
    ASSERT_EQ(Quor_DelSessionKey(dev_, h, 0), kOk);
    // A deleted handle is recognised as unknown rather than used again.
    EXPECT_EQ(Quor_DelSessionKey(dev_, h, 0), 0xE017000Au);
  }
}

TEST_F(KeysE2e, SessionKeyHandlesBelongToTheirDevice) {
  Insert(Image());
  // This is a second device on the same reader and the same card, so what separates the handles is
  // the library's record of their device, not the card.
  void* other = Open(entries_[0].ReaderName(0));
  const Bytes key = Range(16);
  SessionKeyHandle* h = nullptr;
  ASSERT_EQ(Quor_ImportSessionKey(other, 1, key.data(), 16, nullptr, &h, 0), kOk);
  uint8_t out[32];
  uint32_t length = sizeof out;
  EXPECT_EQ(Quor_SessionKeyEncrypt(dev_, h, 0, 0, nullptr, 0, key.data(), 16, out, &length, 0), 0xE017000Au);
  EXPECT_EQ(Quor_ExportSessionKey(dev_, h, nullptr, out, &length, 0), 0xE017000Au);
  EXPECT_EQ(Quor_DelSessionKey(dev_, h, 0), 0xE017000Au);
  // The owner can still use the key, which also shows that the refused delete through dev_ left it
  // in place.
  EXPECT_EQ(Quor_SessionKeyEncrypt(other, h, 0, 0, nullptr, 0, key.data(), 16, out, &length, 0), kOk);
  // The algorithm and key-length checks.
  EXPECT_EQ(Quor_ImportSessionKey(dev_, 8, key.data(), 16, nullptr, &h, 0), 0xE0170006u);
  // Id 2 is not a known algorithm and gets its own code. In the call before it the id is known,
  // but 8 takes 8-byte keys, so 16 bytes are refused as a wrong length.
  EXPECT_EQ(Quor_ImportSessionKey(dev_, 2, key.data(), 16, nullptr, &h, 0), 0xE0170007u);
  // The fixed key: a new handle each time, both index 6, SM4 under the card's key.
  SessionKeyHandle* fixed1 = nullptr;
  SessionKeyHandle* fixed2 = nullptr;
  ASSERT_EQ(Quor_GetEnDeKeyHandle(dev_, &fixed1, 0), kOk);
  ASSERT_EQ(Quor_GetEnDeKeyHandle(dev_, &fixed2, 0), kOk);
  EXPECT_NE(fixed1, fixed2);
  EXPECT_EQ(fixed1->keyIndex, 6u);
  EXPECT_EQ(fixed2->keyIndex, 6u);
  length = sizeof out;
  ASSERT_EQ(Quor_SessionKeyEncrypt(dev_, fixed1, 0, 1, nullptr, 0, key.data(), 16, out, &length, 0), kOk);
  // The input is already one whole block, so padding 1 adds another: 16 bytes become 32.
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(Bytes(out, out + length),
            testbed::sm4::EcbEncrypt(scenario_.carrierFixedKey, testbed::sm4::Pad80(key)));
  // The index travels in the first command's data; P2 40 goes with every key but 6.
  const Bytes last = Journal().back();
  // The data length 24 is 36 in decimal: four bytes of key index, here 6, then the 32 bytes
  // already padded by the library.
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 9), HexBytes("80 FA 00 00 24 00 00 00 06"));
}

TEST_F(KeysE2e, SessionKeysWrappedUnderAContainer) {
  Insert(Image());
  VerifyPin();
  ASSERT_EQ(Quor_GenKeyPair(dev_, kAuth, 4, 0), kOk);
  const Bytes key = Range(16, 9);
  SessionKeyHandle* h = nullptr;
  ASSERT_EQ(Quor_ImportSessionKey(dev_, 1, key.data(), 16, nullptr, &h, 0), kOk);
  // Exported under the container's public key, decrypted by the host would
  // need the private key: imported again under its private key instead.
  uint8_t wrapped[200];
  uint32_t length = sizeof wrapped;
  ASSERT_EQ(Quor_ExportSessionKey(dev_, h, kAuth, wrapped, &length, 0), kOk);
  // 64 bytes of C1, 32 of C3 and as many bytes of C2 as the key has: 112 in all.
  EXPECT_EQ(length, 64u + 32u + 16u);
  SessionKeyHandle* again = nullptr;
  // Unwrapping uses the container's private key, which stays in the card. The plain export below
  // then shows that the same key came out.
  ASSERT_EQ(Quor_ImportSessionKey(dev_, 1, wrapped, length, kAuth, &again, 0), kOk);
  uint8_t plain[32];
  uint32_t plainLength = sizeof plain;
  ASSERT_EQ(Quor_ExportSessionKey(dev_, again, nullptr, plain, &plainLength, 0), kOk);
  EXPECT_EQ(Bytes(plain, plain + plainLength), key);
  // Host SM2 encryption under the exported public key goes in too.
  Pkey pub = Sm2PublicKey(ExportPublicKey(kAuth));
  // The wrapping is made by OpenSSL this time. The card's own export and import could agree on a
  // wrong layout, but not with an independent encryption.
  const Bytes hostWrapped = DerToC1C3C2(HostCrypt(pub.get(), true, key));
  ASSERT_EQ(Quor_ImportSessionKey(dev_, 1, hostWrapped.data(), static_cast<uint32_t>(hostWrapped.size()),
                                  kAuth, &again, 0),
            kOk);
  // The last export left the key's length in here, so the full buffer size has to be set again.
  plainLength = sizeof plain;
  ASSERT_EQ(Quor_ExportSessionKey(dev_, again, nullptr, plain, &plainLength, 0), kOk);
  EXPECT_EQ(Bytes(plain, plain + plainLength), key);
  EXPECT_EQ(Quor_ImportSessionKey(dev_, 1, key.data(), 16, "{NO-SUCH-CONTAINER}", &again, 0), 0xE0170013u);
}

TEST_F(KeysE2e, DigestsOfDataAndCardFiles) {
  Insert(Image());
  const Bytes data = Range(300, 5);
  // Read from the engine before hashing, so the expected digests use the bytes that the card
  // holds.
  const Bytes file7 = OnEngine([](auto& e) { return e.File(0x0007); });
  const EVP_MD* mds[] = {EVP_sha1(), EVP_sha256(), EVP_sm3()};
  for (uint32_t alg = 1; alg <= 3; ++alg) {
    const EVP_MD* md = mds[alg - 1];
    // One expected value for each mode: 0 hashes the caller's data, 1 the card file, and 2 the
    // file followed by the data. The order in mode 2 matters, since data before file would give
    // another digest.
    const Bytes expected[3] = {HostDigest(md, data), HostDigest(md, file7),
                               HostDigest(md, Join(file7, data))};
    for (uint32_t mode = 0; mode <= 2; ++mode) {
      uint8_t out[64];
      uint32_t length = sizeof out;
      // The last argument is the file id. Mode 0 gets it and mode 1 gets the data as well, and the
      // results show that neither uses the part it does not need.
      ASSERT_EQ(Quor_Hash(dev_, mode, alg, data.data(), 300, out, &length, 0x0007), kOk) << mode;
      EXPECT_EQ(Bytes(out, out + length), expected[mode]) << alg << " " << mode;
    }
  }
  uint8_t out[64];
  uint32_t length = 10;
  EXPECT_EQ(Quor_Hash(dev_, 0, 3, data.data(), 300, out, &length, 0), 0xE017003Bu);
  // A buffer that is too small still reports the size needed, 32 for SM3, so the caller can try
  // again.
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(Quor_Hash(dev_, 3, 3, data.data(), 300, out, &length, 0), 0xE017003Cu);
  EXPECT_EQ(Quor_Hash(dev_, 0, 4, data.data(), 300, out, &length, 0), 0xE0170007u);
  // In mode 2 the data may not be empty. The next call gives a file id of 0x10000, which does not
  // fit in 16 bits.
  EXPECT_EQ(Quor_Hash(dev_, 2, 3, data.data(), 0, out, &length, 7), 0xE0170006u);
  EXPECT_EQ(Quor_Hash(dev_, 1, 3, nullptr, 0, out, &length, 0x10000), 0xE017000Du);
}

TEST_F(KeysE2e, ContainerListsAndAnEmptyCard) {
  Insert(Image());
  char** names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(Quor_GetContainerList(dev_, &names, &count, 0), kOk);
  ASSERT_EQ(count, 7u);
  EXPECT_STREQ(names[0], kSign);
  EXPECT_STREQ(names[6], kRsa1024);
  // A second list does not free the first: both belong to the device.
  char** again = nullptr;
  ASSERT_EQ(Quor_GetContainerList(dev_, &again, &count, 0), kOk);
  // The fifth names are compared through both lists after the second call, so a first list freed
  // or overwritten by it would show.
  EXPECT_STREQ(names[4], again[4]);
  EXPECT_EQ(Quor_GetContainerList(dev_, nullptr, &count, 0), 0xE0170005u);
  // A card whose count is 0.
  OnEngine([](auto& e) { e.SetFile(0x3001, Bytes{0x00}); });
  ASSERT_EQ(Quor_GetContainerList(dev_, &names, &count, 0), kOk);
  EXPECT_EQ(count, 0u);
  // An empty card is a success with a list that is not null, so callers can tell it from a failed
  // call.
  EXPECT_NE(names, nullptr);
  // The container was in the list a moment ago. That it is now missing shows that the lookup reads
  // the card again and does not rely on an earlier list.
  EXPECT_EQ(Quor_GenKeyPair(dev_, kSign, 4, 0), 0xE0170013u);
}

TEST_F(KeysE2e, Sm2GenerateExportSignVerifyEncryptDecrypt) {
  Insert(Image());
  // The pair is made before any PIN is given; the PIN is needed only when the private key is used
  // below.
  ASSERT_EQ(Quor_GenKeyPair(dev_, kSign, 4, 0), kOk);
  Bytes first;
  const Bytes xy = ExportPublicKey(kSign, &first);
  ASSERT_EQ(xy.size(), 64u);
  EXPECT_EQ(xy, OnEngine([](auto& e) { return e.File(0x2A02); }));
  EXPECT_EQ(first.size(), 4u);
  Pkey pub = Sm2PublicKey(xy);
  ASSERT_NE(pub, nullptr);

  // Stands in for a digest. The card signs these 32 bytes as they are, and the host verifies
  // against the same value.
  const Bytes e = Range(32, 0x21, 3);
  Bytes rs, none;
  EXPECT_EQ(Calc(true, kSign, 1, e, &rs), 0xE0186982u) << "signing needs the PIN";
  VerifyPin();
  ASSERT_EQ(Calc(true, kSign, 1, e, &rs), kOk);
  ASSERT_EQ(rs.size(), 64u);
  EXPECT_TRUE(HostSm2Verify(pub.get(), e, rs));
  // Verification takes the value and the signature in one input, 32 + 64 bytes, and gives only a
  // status.
  EXPECT_EQ(Calc(false, kSign, 0, Join(e, rs), &none), kOk);
  Bytes forged = Join(e, rs);
  // Byte 40 lies in r, which fills bytes 32 to 63, so the value stays right and only the signature
  // is wrong.
  forged[40] ^= 1;
  EXPECT_NE(Calc(false, kSign, 0, forged, &none), kOk);

  // Host encrypt, card decrypt; up to the largest input one answer carries.
  for (size_t n : {size_t{1}, size_t{40}, size_t{151}}) {
    const Bytes message = Range(n, 0x30);
    const Bytes cipher = DerToC1C3C2(HostCrypt(pub.get(), true, message));
    Bytes plain;
    ASSERT_EQ(Calc(true, kSign, 0, cipher, &plain), kOk) << n;
    EXPECT_EQ(plain, message);
  }
  // The reverse needs a pair the host knows: written into the card with key 4.
  HostSm2 host = MakeHostSm2();
  // Writing keys needs authentication with key 4. The PIN given above stays valid for the private
  // key operations at the end.
  Authenticate(4);
  Bytes reloadKey =
      scenario_.CarrierKey(testbed::kCarrierReloadMaster, testbed::Scenario::DefaultCarrierSerial());
  ASSERT_EQ(
      Quor_WritePublicKey(dev_, kAuth, 4, 1, host.xy.data(), 64, nullptr, 16, HostReloadMac, &reloadKey, 0),
      kOk);
  // The private value goes in without a MAC, with challenge length 0 and no callback, while the
  // public key above is written with both.
  ASSERT_EQ(Quor_WritePrivateKey(dev_, kAuth, 4, 1, host.d.data(), 32, nullptr, 0, nullptr, nullptr, 0), kOk);
  EXPECT_EQ(OnEngine([](auto& e) { return e.File(0x2B02); }), host.xy);
  // 160 is the longest message for encryption: with the 96 bytes of C1 and C3 it makes 256, the
  // most that one answer carries.
  for (size_t n : {size_t{1}, size_t{160}}) {
    const Bytes message = Range(n, 0x50);
    Bytes cipher;
    ASSERT_EQ(Calc(false, kAuth, 1, message, &cipher), kOk) << n;
    ASSERT_EQ(cipher.size(), n + 96);
    EXPECT_EQ(HostCrypt(host.key.get(), false, C1C3C2ToDer(cipher)), message) << n;
  }
  Bytes hostSigned;
  ASSERT_EQ(Calc(true, kAuth, 1, e, &hostSigned), kOk);
  // The card signs with the written private value and the host verifies with its own public key,
  // so this fails if the value reached the card altered.
  EXPECT_TRUE(HostSm2Verify(host.key.get(), e, hostSigned));
}

// Lengths refused before the key command goes out.
TEST_F(KeysE2e, WrongLengthsAndTypes) {
  testbed::SealCardImage image = Image();
  // Each record has the name, the key type and three file ids, the last two for the private and
  // the public key. Zeros give a container that is found but has no files, which has its own code
  // apart from a missing one.
  image.SetContainers({{kSign, 4, 0x2A03, 0x2A01, 0x2A02},
                       {kRsa1024, 1, 0x2C03, 0x2C01, 0x2C02},
                       {"{NO-FILES}", 4, 0, 0, 0}});
  Insert(std::move(image));
  VerifyPin();
  ASSERT_EQ(Quor_GenKeyPair(dev_, kRsa1024, 1, 0), kOk);
  ASSERT_EQ(Quor_GenKeyPair(dev_, kSign, 4, 0), kOk);
  // This is not the card's reload key. It does not matter, because these calls have to fail before
  // a MAC is checked.
  Bytes reloadKey(16, 0x33);
  const Bytes big = Range(300);
  struct Case {
    const char* what;
    uint32_t expected;
    std::function<uint32_t()> call;
  };
  Bytes out;
  // Most limits are tested one byte past the edge. RSA-1024 can sign at most 128 - 11 = 117 bytes,
  // since the padding takes eleven, so 118 is refused, and with another code than a wrong block
  // length.
  const std::vector<Case> cases = {
      {"RSA-1024 recover of 127 bytes", 0xE0170006,
       [&] { return Calc(false, kRsa1024, 0, Range(127), &out); }},
      {"RSA-1024 decrypt of 129 bytes", 0xE0170006,
       [&] { return Calc(true, kRsa1024, 0, Range(129), &out); }},
      {"RSA-1024 sign of 118 bytes", 0xE0170008, [&] { return Calc(true, kRsa1024, 1, Range(118), &out); }},
      {"SM2 verify of 95 bytes", 0xE0170006, [&] { return Calc(false, kSign, 0, Range(95), &out); }},
      {"SM2 sign of 31 bytes", 0xE0170006, [&] { return Calc(true, kSign, 1, Range(31), &out); }},
      {"SM2 encrypt of 161 bytes", 0xE0170006, [&] { return Calc(false, kSign, 1, Range(161), &out); }},
      {"SM2 decrypt of 248 bytes", 0xE0170006, [&] { return Calc(true, kSign, 0, Range(248), &out); }},
      {"empty input", 0xE0170006,
       [&] {
         uint32_t l = 8;
         uint8_t sink[8];
         return Quor_PrivateKeyCalc(dev_, kSign, 0, big.data(), 0, sink, &l, 0);
       }},
      {"no key file", 0xE0170010, [&] { return Calc(true, "{NO-FILES}", 1, Range(32), &out); }},
      {"no container", 0xE0170013, [&] { return Calc(true, "{CBB503C3}", 1, Range(32), &out); }},
      {"RSA write of part 8", 0xE0170006,
       [&] {
         return Quor_WritePublicKey(dev_, kRsa1024, 1, 8, big.data(), 64, nullptr, 16, HostReloadMac,
                                    &reloadKey, 0);
       }},
      {"RSA write of a short modulus", 0xE0170006,
       [&] {
         return Quor_WritePublicKey(dev_, kRsa1024, 1, 1, big.data(), 127, nullptr, 16, HostReloadMac,
                                    &reloadKey, 0);
       }},
      {"RSA write without a MAC", 0xE0170005,
       [&] {
         return Quor_WritePublicKey(dev_, kRsa1024, 1, 1, big.data(), 128, nullptr, 16, nullptr, nullptr, 0);
       }},
      {"SM2 write of 63 bytes", 0xE0170006,
       [&] {
         return Quor_WritePublicKey(dev_, kSign, 4, 1, big.data(), 63, nullptr, 0, nullptr, nullptr, 0);
       }},
      {"key pair of another type than the record's", 0xE0170007,
       [&] { return Quor_GenKeyPair(dev_, kSign, 1, 0); }},
      {"key pair of an unknown type", 0xE0170007, [&] { return Quor_GenKeyPair(dev_, kSign, 3, 0); }},
      {"key pair without key files", 0xE0170010, [&] { return Quor_GenKeyPair(dev_, "{NO-FILES}", 4, 0); }},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the check below sees only this call's commands.
    ClearJournal();
    EXPECT_EQ(c.call(), c.expected) << c.what;
    // Finding the container may still read the card, so class 00 commands and the SELECT and READ
    // BINARY instructions, A4 and B0, are allowed. Anything else would be a key command sent in
    // spite of the bad input.
    for (const Bytes& command : Journal())
      EXPECT_TRUE(command[0] == 0x00 || command[1] == 0xB0 || command[1] == 0xA4) << c.what;
  }
  // A short output buffer gets the length.
  uint8_t small[4];
  uint32_t length = sizeof small;
  const Bytes digest = Range(20);
  EXPECT_EQ(Quor_PrivateKeyCalc(dev_, kRsa1024, 1, digest.data(), 20, small, &length, 0), 0xE017003Bu);
  // The length reported is that of the whole signature, 128 for RSA-1024 and 64 for SM2 below,
  // even though only four bytes were offered.
  EXPECT_EQ(length, 128u);
  length = sizeof small;
  EXPECT_EQ(Quor_PrivateKeyCalc(dev_, kSign, 1, Range(32).data(), 32, small, &length, 0), 0xE017003Bu);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(Quor_PublicKeyCalc(dev_, kSign, 1, digest.data(), 20, small, nullptr, 0), 0xE0170005u);
}

// RSA under both line kinds: T=0 fetches the 256-byte answers and the
// 266-byte public-key answer through GET RESPONSE.
class RsaE2e : public KeysE2e, public ::testing::WithParamInterface<std::tuple<uint32_t, const char*>> {};

TEST_P(RsaE2e, SignRecoverEncryptDecrypt) {
  const auto [keyType, line] = GetParam();
  // The modulus size in bytes: type 2 is 2048 bits, type 32 is 1280 and type 1 is 1024.
  const uint32_t n = keyType == 2 ? 256 : keyType == 32 ? 160 : 128;
  testbed::SealCardImage image = Image(std::string(line) == "T0" ? atr::kFamily1 : atr::kFamily3);
  image.SetContainers({{"{RSA}", static_cast<uint8_t>(keyType), 0x2C03, 0x2C01, 0x2C02}});
  Insert(std::move(image));
  VerifyPin();
  ASSERT_EQ(Quor_GenKeyPair(dev_, "{RSA}", keyType, 0), kOk);
  ClearJournal();
  const Bytes pubKey = ExportPublicKey("{RSA}");
  // The export gives the modulus and a four-byte exponent, the layout that RsaPublicKey splits.
  ASSERT_EQ(pubKey.size(), n + 4);
  Pkey pub = RsaPublicKey(pubKey);
  ASSERT_NE(pub, nullptr);

  const Bytes digest = Range(20, 0x61);
  Bytes signature, recovered, cipher, plain;
  // The command search below has to see only the signing, not the export before it.
  ClearJournal();
  ASSERT_EQ(Calc(true, "{RSA}", 1, digest, &signature), kOk);
  ASSERT_EQ(signature.size(), n);
  EXPECT_EQ(HostRsaRecover(pub.get(), signature), digest);
  // The BER length of the block: sizes from 128 to 255 take 81 and one byte, and 256 needs 82 and
  // two bytes.
  const Bytes c1Length = n == 256 ? HexBytes("82 01 00") : n == 160 ? HexBytes("81 A0") : HexBytes("81 80");
  Bytes firstChunk;
  for (const Bytes& c : Journal())
    if (c[1] == 0x48 && firstChunk.empty()) firstChunk = c;
  // The comparison reads up to byte 16 at most, 13 plus a three-byte length, so a shorter command
  // must stop the test here.
  ASSERT_GT(firstChunk.size(), 16u);
  // Behind the five header bytes come the private key file 2C01, the length and the start of the
  // block. The 00 01 FF shows that the library adds the signature padding itself and the card gets
  // a full block.
  EXPECT_EQ(Bytes(firstChunk.begin() + 5, firstChunk.begin() + 13 + static_cast<long>(c1Length.size())),
            Join(Join(HexBytes("C2 02 2C 01 C1"), c1Length), HexBytes("00 01 FF")));
  ASSERT_EQ(Calc(false, "{RSA}", 0, signature, &recovered), kOk);
  EXPECT_EQ(recovered, digest);
  // Host encryption, card decryption; card encryption, card decryption.
  ASSERT_EQ(Calc(true, "{RSA}", 0, HostCrypt(pub.get(), true, digest), &plain), kOk);
  EXPECT_EQ(plain, digest);
  ASSERT_EQ(Calc(false, "{RSA}", 1, digest, &cipher), kOk);
  ASSERT_EQ(cipher.size(), n);
  ASSERT_EQ(Calc(true, "{RSA}", 0, cipher, &plain), kOk);
  EXPECT_EQ(plain, digest);
  // The bytes behind an unpadded output are zeroed.
  Bytes buffer(n, 0xEE);
  uint32_t length = n;
  ASSERT_EQ(Quor_PublicKeyCalc(dev_, "{RSA}", 0, signature.data(), n, buffer.data(), &length, 0), kOk);
  // The 20 digest bytes are what remains once the padding is off. All n - 20 bytes after them must
  // be zero, 108 for RSA-1024.
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(Bytes(buffer.begin() + 20, buffer.end()), Bytes(n - 20, 0));
}

// Three key types on two protocols make six tests, with names such as Type32T1. The names are
// built from letters and digits because the framework accepts no other punctuation.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaE2e,
                         ::testing::Combine(::testing::Values(1u, 32u, 2u), ::testing::Values("T0", "T1")),
                         [](const auto& info) {
                           return "Type" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param);
                         });

TEST_F(KeysE2e, RsaKeyWritesUnderTheMac) {
  Insert(Image());
  Authenticate(4);
  Bytes reloadKey =
      scenario_.CarrierKey(testbed::kCarrierReloadMaster, testbed::Scenario::DefaultCarrierSerial());
  // The top bit of C5 is set, so the number fills all 1024 bits. It need not be a real modulus,
  // because the test only stores it and reads it back.
  const Bytes modulus = Join({0xC5}, Range(127, 3));
  const Bytes exponent = HexBytes("00 01 00 01");
  ASSERT_EQ(Quor_WritePublicKey(dev_, kRsa1024, 1, 1, modulus.data(), 128, nullptr, 16, HostReloadMac,
                                &reloadKey, 0),
            kOk);
  // Part 1 is the modulus and part 2 the exponent. They go in by separate calls, each with its own
  // MAC, and must end up next to each other in one file of 132 bytes.
  ASSERT_EQ(Quor_WritePublicKey(dev_, kRsa1024, 1, 2, exponent.data(), 4, nullptr, 16, HostReloadMac,
                                &reloadKey, 0),
            kOk);
  EXPECT_EQ(OnEngine([](auto& e) { return e.File(0x2C02); }), Join(modulus, exponent));
  // A MAC under another key is refused by the card.
  Bytes wrong(16, 0x44);
  // The same write succeeded just before, so the MAC key alone causes the refusal. The card's
  // status 6988 is passed on in the low half of the code.
  EXPECT_EQ(
      Quor_WritePublicKey(dev_, kRsa1024, 1, 2, exponent.data(), 4, nullptr, 16, HostReloadMac, &wrong, 0),
      0xE0186988u);
}

TEST_F(KeysE2e, CertificateCheckedThenReadBack) {
  Insert(Image());
  // A DER certificate body of 1,500 bytes: 30 82 05 D8 and the rest.
  Bytes certificate = Join(HexBytes("30 82 05 D8"), Range(1496, 9, 3));
  // 05 D8 is 1,496, and with the four header bytes the certificate is 1,500 long. Quor_ReadCert
  // has to find this number again from the header.
  const uint32_t total = static_cast<uint32_t>(certificate.size());
  // The certificate file still holds zeros: no certificate, length 0.
  uint32_t length = 99;
  EXPECT_EQ(Quor_ReadCert(dev_, kSign, nullptr, &length, 0), kOk);
  EXPECT_EQ(length, 0u);
  uint8_t none[16];
  length = sizeof none;
  EXPECT_EQ(Quor_ReadCert(dev_, kSign, none, &length, 0), kOk);
  EXPECT_EQ(length, 0u);
  // Without key 4 the card itself refuses. After authentication the unknown type 2 is refused with
  // a code of the library's own range.
  EXPECT_EQ(Quor_VerifyCertData(dev_, kAuth, kIssuer, kSign, 1, certificate.data(), total, 0), 0xE0186982u);
  Authenticate(4);
  EXPECT_EQ(Quor_VerifyCertData(dev_, kAuth, kIssuer, kSign, 2, certificate.data(), total, 0), 0xE0170007u);
  ClearJournal();
  ASSERT_EQ(Quor_VerifyCertData(dev_, kAuth, kIssuer, kSign, 1, certificate.data(), total, 0), kOk);
  std::vector<Bytes> checks;
  for (const Bytes& c : Journal())
    if (c[1] == 0xC8) checks.push_back(c);
  // The certificate goes out behind the four bytes C1 82 05 DC, which makes 1,504. Six chunks of
  // 250 carry 1,500, so a seventh is needed for the last four bytes.
  ASSERT_EQ(checks.size(), 1u + 7u);  // the file ids, then 1,504 bytes in chunks of 250
  // The 14 is the data length, 20 bytes. CD and CE carry the public and private key files of
  // kAuth, 2B02 and 2B01, and CF lists the three files of kSign.
  EXPECT_EQ(checks[0],
            HexBytes("80 C8 01 01 14 CC 02 21 D3 CD 02 2B 02 CE 02 2B 01 CF 06 2A 03 2A 02 2A 01"));
  // FA is the full chunk of 250 bytes, and 05 DC is the certificate's 1,500. P2 shows the place in
  // the chain: 01 here on the first chunk, 41 on the next and 81 on the last.
  EXPECT_EQ(Bytes(checks[1].begin(), checks[1].begin() + 9), HexBytes("80 C8 81 01 FA C1 82 05 DC"));
  EXPECT_EQ(Bytes(checks[2].begin(), checks[2].begin() + 4), HexBytes("80 C8 81 41"));
  EXPECT_EQ(Bytes(checks[7].begin(), checks[7].begin() + 4), HexBytes("80 C8 81 81"));

  ASSERT_EQ(Quor_ReadCert(dev_, kSign, nullptr, &length, 0), kOk);
  EXPECT_EQ(length, total);
  Bytes buffer(total + 10, 0xEE);
  // One byte too few must give the short-buffer code and the full length, not a cut certificate.
  length = total - 1;
  EXPECT_EQ(Quor_ReadCert(dev_, kSign, buffer.data(), &length, 0), 0xE017003Bu);
  EXPECT_EQ(length, total);
  length = static_cast<uint32_t>(buffer.size());
  ClearJournal();
  ASSERT_EQ(Quor_ReadCert(dev_, kSign, buffer.data(), &length, 0), kOk);
  EXPECT_EQ(length, total);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + total), certificate);
  // The buffer is ten bytes longer than the certificate. The EE right behind it must survive, so
  // the read stops at the length in the header and not at the end of the buffer or file.
  EXPECT_EQ(buffer[total], 0xEE) << "nothing past the certificate is read";
  // The container {4A7A26B1...} shares the file.
  length = static_cast<uint32_t>(buffer.size());
  ASSERT_EQ(Quor_ReadCert(dev_, "{4A7A26B1-ABA5-48ef-8B6A-24A4BA42E787}", buffer.data(), &length, 0), kOk);
  EXPECT_EQ(length, total);
}

// The PC/SC security module on entry 1 as a device of its own.
TEST_F(KeysE2e, SecurityModuleHandshakeAndCiphers) {
  // The slot comes before the card that uses its line, for the same reason as in Carrier. TearDown
  // knows nothing of this card, so the test has to remove it itself.
  testbed::LineSlot<testbed::PsamEngine> psamSlot(scenario_.MakePcscPsam());
  VirtualCard psamCard(psamSlot.line(), entries_[1].Port(0));
  ASSERT_TRUE(psamCard.Insert());
  const std::string reader = entries_[1].ReaderName(0);
  ASSERT_TRUE(testbed::vpcd::WaitForCard(reader, true));
  {
    void* psam = Open(reader);
    // Token1, token2 as the server makes it, the session key, then a cipher
    // under the key the test derived itself.
    uint8_t token1[16];
    uint32_t length = sizeof token1;
    ASSERT_EQ(Quor_GenerateToken1(psam, 0x1B, 0x61, token1, &length, 0), kOk);
    EXPECT_EQ(length, 16u);
    // The test plays the server: from the master key and token1 it works out token2 and the
    // session key. Matching ciphertexts later prove that the module reached the same key.
    const auto answer = testbed::sessionkey::AnswerToken1(scenario_.Master(testbed::kPersoSessionMaster),
                                                          Bytes(token1, token1 + 16));
    ASSERT_EQ(Quor_GenerateSK(psam, 0x1B, 0x61, answer.token2.data(), 32, 0), kOk);
    const Bytes data = Range(480, 7);
    Bytes cipher(480);
    length = 480;
    // No key is passed, so the module uses the session key it has just agreed. The mode argument
    // is 0 for ECB and 1 for CBC, where the IV is given too.
    ASSERT_EQ(
        Quor_CipherDataEncrypt(psam, nullptr, 0, nullptr, 0, 0, data.data(), 480, cipher.data(), &length, 0),
        kOk);
    EXPECT_EQ(length, 480u);
    EXPECT_EQ(cipher, testbed::sm4::EcbEncrypt(answer.sessionKey, data));
    const Bytes iv = Range(16, 0x70);
    Bytes plain(480);
    length = 480;
    ASSERT_EQ(Quor_CipherDataEncrypt(psam, nullptr, 0, iv.data(), 16, 1, data.data(), 480, cipher.data(),
                                     &length, 0),
              kOk);
    EXPECT_EQ(cipher, testbed::sm4::CbcEncrypt(answer.sessionKey, iv, data));
    ASSERT_EQ(Quor_CipherDataDecrypt(psam, nullptr, 0, iv.data(), 16, 1, cipher.data(), 480, plain.data(),
                                     &length, 0),
              kOk);
    EXPECT_EQ(plain, data);
    uint8_t mac[4];
    length = sizeof mac;
    ASSERT_EQ(Quor_CipherDataMac(psam, nullptr, 0, iv.data(), 16, data.data(), 480, mac, &length, 0), kOk);
    const Bytes last = testbed::sm4::CbcMac(answer.sessionKey, iv, data);
    // The four MAC bytes are the CBC-MAC block folded by XOR, the same way as in HostReloadMac.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mac[i], last[i] ^ last[4 + i] ^ last[8 + i] ^ last[12 + i]);
    // With no token the call only reports whether a session key exists. It succeeds here and fails
    // with 0xE0170010 after the reset.
    EXPECT_EQ(Quor_GenerateSK(psam, 0x1B, 0x61, nullptr, 0, 0), kOk);
    // The reset drops the session key.
    ASSERT_EQ(Quor_Reset(psam, 0), kOk);
    EXPECT_EQ(Quor_GenerateSK(psam, 0x1B, 0x61, nullptr, 0, 0), 0xE0170010u);

    // The carrier's key 4 through DELIVERY KEY with the serial.
    const Bytes serial = testbed::Scenario::DefaultCarrierSerial();
    // The module derives the carrier's key from its own master and the eight-byte serial. The
    // cipher that follows must match key 4 as the test derives it, so both sides agree on the
    // derivation.
    ASSERT_EQ(Quor_DeliveryKey(psam, 0x1B, 0x31, serial.data(), 8, 0), kOk);
    const Bytes challenge = Range(16, 0x90);
    length = 16;
    ASSERT_EQ(Quor_CipherDataEncrypt(psam, nullptr, 0, nullptr, 0, 0, challenge.data(), 16, cipher.data(),
                                     &length, 0),
              kOk);
    EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 16),
              testbed::sm4::EcbEncrypt(CarrierKey(testbed::kCarrierKey4Master), challenge));
    // No diversifier: refused, not a silent success under the old key.
    EXPECT_EQ(Quor_DeliveryKey(psam, 0x1B, 0x31, nullptr, 8, 0), 0xE0170005u);
    EXPECT_EQ(Quor_DeliveryKey(psam, 0x1B, 0x31, serial.data(), 12, 0), 0xE0170006u);
    // 0x100 does not fit in one byte. The next call gives 0x1C, a value that fits but is refused
    // with the same code.
    EXPECT_EQ(Quor_DeliveryKey(psam, 0x100, 0x31, serial.data(), 8, 0), 0xE017000Au);
    EXPECT_EQ(Quor_GenerateToken1(psam, 0x1C, 0x61, token1, &length, 0), 0xE017000Au);
    EXPECT_EQ(Quor_GenerateSK(psam, 0x1B, 0x61, answer.token2.data(), 31, 0), 0xE0170006u);
    uint8_t appKey[16];
    length = sizeof appKey;
    // Index 15 is refused, while index 1 gives a 16-byte key. Only its length is checked.
    EXPECT_EQ(Quor_ExportAppAuthKey(psam, 15, appKey, &length, 0), 0xE017001Fu);
    ASSERT_EQ(Quor_ExportAppAuthKey(psam, 1, appKey, &length, 0), kOk);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(Quor_CloseDevice(psam, 0), kOk);
    // The device was closed just above, so it leaves the list; TearDown would otherwise close it a
    // second time and report a failure.
    devices_.clear();
  }
  // Taken out only after the device is closed, and before the slot goes out of scope. The wait
  // leaves the second reader empty for the next test.
  psamCard.Remove();
  EXPECT_TRUE(testbed::vpcd::WaitForCard(reader, false));
}

}  // namespace
