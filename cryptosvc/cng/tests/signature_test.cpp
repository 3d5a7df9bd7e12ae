// The SM2 table against OpenSSL's SM2: signatures of ours verified there,
// OpenSSL's signatures over messages verified here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "oracle.h"
#include "router.h"

namespace {

using router::Bytes;

// Direct calls into the provider go through this function table, from the library that
// router::Ternoc loads once per test program. OpenSSL, behind the oracle helpers, supplies the
// other side, so a mistake that our signing and verifying share would still show.
const CngSignatureFunctionTable& T() { return *router::Ternoc().signature; }

// The signer id goes into Z, which is hashed in front of the message. OpenSSL must sign with the
// id the provider assumes, or its signatures would cover another digest and fail here.
constexpr char kDefaultId[] = "1234567812345678";

// A fresh OpenSSL key pair in the raw forms.
struct KeyPair {
  // Both are fixed-width big-endian numbers: d is 32 bytes, xy is 64 bytes without the leading
  // byte of the point encoding.
  Bytes d, xy;
  oracle::Pkey key;
};

// The checks are EXPECTs because gtest's ASSERT macros return without a value and cannot be used
// in a function that returns one.
KeyPair NewKeyPair() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  EXPECT_NE(k, nullptr);
  KeyPair kp;
  kp.key.reset(k);
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, "priv", &d), 1);
  kp.d.resize(32);
  // The padded form keeps leading zero bytes. A plain conversion would give 31 bytes for a d below
  // 2^248, and the key would no longer fill its 32-byte field.
  BN_bn2binpad(d, kp.d.data(), 32);
  // The parameter call allocated d because it was passed in as null, so it is freed here, and
  // wiped since it is the private key.
  BN_clear_free(d);
  uint8_t oct[65];
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k, "pub", oct, sizeof oct, &n), 1);
  EXPECT_EQ(n, 65u);
  // Byte 0 marks the uncompressed point form; X is bytes 1 to 32 and Y bytes 33 to 64. The length
  // check of 65 above rules out the compressed form, which has 33 bytes.
  kp.xy.assign(oct + 1, oct + 65);
  return kp;
}

class Signature : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the keys go while alg_ is still open. Keys
  // that were never usable, such as those whose FinalizeKeyPair failed, must be destroyed without
  // error too.
  void TearDown() override {
    for (CngKeyHandle k : keys_) EXPECT_EQ(T().DestroyKey(k), CNG_STATUS_SUCCESS);
  }
  // Hands a key to TearDown. Pass each key once, since a second entry would destroy it twice; a
  // null key is recorded as a failure but not stored.
  CngKeyHandle Keep(CngKeyHandle k) {
    EXPECT_NE(k, nullptr);
    if (k) keys_.push_back(k);
    return k;
  }
  // Signs with 80 bytes of room, more than a signature needs, so that the reported length of 64
  // comes from the provider and not from the buffer size. Failure gives an empty result, with the
  // reason in *status if asked for. The by-value parameter gives the table entry writable bytes
  // without touching the caller's.
  Bytes Sign(CngKeyHandle key, Bytes e, CngStatus* status = nullptr) {
    Bytes sig(80, 0xAA);
    uint32_t result = 0;
    const CngStatus s = T().SignHash(key, nullptr, e.data(), static_cast<uint32_t>(e.size()), sig.data(),
                                     static_cast<uint32_t>(sig.size()), &result, 0);
    if (status) *status = s;
    if (s != CNG_STATUS_SUCCESS) return {};
    EXPECT_EQ(result, 64u);
    sig.resize(result);
    return sig;
  }
  // Passes the vectors' own sizes on, so a test can try a wrong length simply by cutting a vector.
  CngStatus Verify(CngKeyHandle key, Bytes hashValue, Bytes sig) {
    return T().VerifySignature(key, nullptr, hashValue.data(), static_cast<uint32_t>(hashValue.size()),
                               sig.data(), static_cast<uint32_t>(sig.size()), 0);
  }
  router::Sm2Algorithm alg_;
  std::vector<CngKeyHandle> keys_;
};

TEST_F(Signature, OursVerifyInOpenSslAlsoWithALeadingZero) {
  const KeyPair kp = NewKeyPair();
  CngKeyHandle key = Keep(alg_.ImportPrivate(kp.d));
  // Sign until r or s starts with a zero byte (about one in 128 draws).
  bool sawShort = false;
  // With a chance of about 1 in 128 per draw, 4000 draws without a hit have a probability of
  // roughly e^-31, so the loop's limit does not make the test flaky. The zero byte matters because
  // a signer that dropped it would shift the rest of r or s.
  for (int i = 0; i < 4000 && !sawShort; ++i) {
    const Bytes e = oracle::Random(32);
    const Bytes sig = Sign(key, e);
    ASSERT_EQ(sig.size(), 64u);
    ASSERT_TRUE(oracle::Sm2Verify(kp.key.get(), e, sig)) << i;
    // r fills bytes 0 to 31 and s bytes 32 to 63, so these two are their most significant bytes.
    sawShort = sig[0] == 0 || sig[32] == 0;
  }
  EXPECT_TRUE(sawShort);
}

TEST_F(Signature, OpenSslMessageSignaturesVerifyHere) {
  const KeyPair kp = NewKeyPair();
  CngKeyHandle key = Keep(alg_.ImportPublic(kp.xy));
  const Bytes m = oracle::Random(1000);
  const Bytes sig = oracle::Sm2SignMessage(kp.key.get(), kDefaultId, m);
  // Hashing in pieces of 300 and 700 bytes must give the value of the whole message. The signature
  // covers SM3(Z || M), which cannot be derived from the plain digest, so verification depends on
  // the provider's joined copy of the message.
  const Bytes value = router::HashValue({Bytes(m.begin(), m.begin() + 300), Bytes(m.begin() + 300, m.end())});
  ASSERT_EQ(value.size(), 40u);
  EXPECT_EQ(Verify(key, value, sig), CNG_STATUS_SUCCESS);

  Bytes bad = sig;
  bad[10] ^= 1;
  EXPECT_EQ(Verify(key, value, bad), CNG_STATUS_UNSUCCESSFUL);
  // Another message's value, and hash values that were tampered with.
  EXPECT_EQ(Verify(key, router::HashValue({router::Text("other")}), sig), CNG_STATUS_UNSUCCESSFUL);
  // One offset in the digest, one in messageLength and two in messageRef. On a little-endian
  // machine, offset 32 turns the length 1000 (0x3E8) into 936 (0x3A8). The digest, length and
  // reference must all match the kept copy, so each change has to fail.
  for (size_t at : {0u, 32u, 36u, 39u}) {
    Bytes v = value;
    v[at] ^= 0x40;
    EXPECT_EQ(Verify(key, v, sig), CNG_STATUS_UNSUCCESSFUL) << at;
  }
  EXPECT_EQ(Verify(key, oracle::Random(40), sig), CNG_STATUS_UNSUCCESSFUL);
  // The bare digest lacks the length and reference, so there is no message to look up.
  EXPECT_EQ(Verify(key, Bytes(value.begin(), value.begin() + 32), sig), CNG_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Verify(key, value, Bytes(sig.begin(), sig.begin() + 63)), CNG_STATUS_UNSUCCESSFUL);
  // Another key.
  CngKeyHandle other = Keep(alg_.ImportPublic(NewKeyPair().xy));
  EXPECT_EQ(Verify(other, value, sig), CNG_STATUS_UNSUCCESSFUL);
  // A key with only d cannot verify.
  CngKeyHandle priv = Keep(alg_.ImportPrivate(kp.d));
  EXPECT_EQ(Verify(priv, value, sig), CNG_STATUS_UNSUCCESSFUL);

  uint8_t b[64] = {};
  // Null pointers and zero lengths are argument errors with their own status, while the wrong but
  // nonzero lengths above count as a failed verification.
  EXPECT_EQ(T().VerifySignature(nullptr, nullptr, b, 40, b, 64, 0), CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().VerifySignature(key, nullptr, nullptr, 40, b, 64, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().VerifySignature(key, nullptr, b, 40, nullptr, 64, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().VerifySignature(key, nullptr, b, 0, b, 64, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().VerifySignature(key, nullptr, b, 40, b, 0, 0), CNG_STATUS_INVALID_PARAMETER);
}

TEST_F(Signature, GeneratedPairSignsAndExports) {
  CngKeyHandle key = nullptr;
  EXPECT_EQ(T().GenerateKeyPair(alg_.handle(), nullptr, 256, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().GenerateKeyPair(alg_.handle(), &key, 0, 0), CNG_STATUS_INVALID_PARAMETER);
  // Generation accepts the size and FinalizeKeyPair refuses it. The key object exists in between,
  // so it goes to Keep before the next call overwrites the variable.
  ASSERT_EQ(T().GenerateKeyPair(alg_.handle(), &key, 512, 0), CNG_STATUS_SUCCESS);
  Keep(key);
  EXPECT_EQ(T().FinalizeKeyPair(key, 0), CNG_STATUS_UNSUCCESSFUL);
  // Even an absurd size costs nothing before it is refused.
  ASSERT_EQ(T().GenerateKeyPair(alg_.handle(), &key, 0xFFFFFFF0u, 0), CNG_STATUS_SUCCESS);
  Keep(key);
  EXPECT_EQ(T().FinalizeKeyPair(key, 0), CNG_STATUS_UNSUCCESSFUL);

  ASSERT_EQ(T().GenerateKeyPair(alg_.handle(), &key, 256, 0), CNG_STATUS_SUCCESS);
  Keep(key);
  ASSERT_EQ(T().FinalizeKeyPair(key, 0), CNG_STATUS_SUCCESS);
  Bytes pub(80), priv(32);
  uint32_t result = 0;
  // Export gives the raw X||Y, 64 bytes without the 8-byte header that an import blob carries, so
  // it must be wrapped again before it can be imported.
  ASSERT_EQ(T().ExportKey(key, nullptr, CNG_ECCPUBLIC_BLOB, pub.data(), 80, &result, 0), CNG_STATUS_SUCCESS);
  EXPECT_EQ(result, 64u);
  pub.resize(64);
  ASSERT_EQ(T().ExportKey(key, nullptr, CNG_ECCPRIVATE_BLOB, priv.data(), 32, &result, 0),
            CNG_STATUS_SUCCESS);
  EXPECT_EQ(result, 32u);

  const oracle::Pkey pkey = oracle::Sm2Public(pub);
  const Bytes e = oracle::Random(32);
  EXPECT_TRUE(oracle::Sm2Verify(pkey.get(), e, Sign(key, e)));
  // The exported d is the key's: its public point is the exported one.
  const oracle::Pkey fromD = oracle::Sm2Private(priv);
  // OpenSSL signs with the exported d and checks with the exported point, which succeeds only if
  // the two halves belong together.
  EXPECT_TRUE(oracle::Sm2Verify(pkey.get(), e, oracle::Sm2Sign(fromD.get(), e)));
}

TEST_F(Signature, SignHashArguments) {
  const KeyPair kp = NewKeyPair();
  CngKeyHandle key = Keep(alg_.ImportPrivate(kp.d));
  uint8_t e[40] = {1};
  uint8_t out[64];
  uint32_t result = 7;
  // A null buffer together with size 0 asks for the length. The starting value of 7 shows that
  // result is really written. The next two calls give only one half of that pair and are refused.
  EXPECT_EQ(T().SignHash(key, nullptr, e, 32, nullptr, 0, &result, 0), CNG_STATUS_SUCCESS);
  EXPECT_EQ(result, 64u);
  EXPECT_EQ(T().SignHash(key, nullptr, e, 32, nullptr, 64, &result, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().SignHash(key, nullptr, e, 32, out, 0, &result, 0), CNG_STATUS_INVALID_PARAMETER);
  // SignHash takes the 32-byte digest, not the 40-byte hash value that VerifySignature wants. A
  // buffer one byte short gives the general failure status, unlike ExportKey, which reports a
  // small buffer as such.
  EXPECT_EQ(T().SignHash(key, nullptr, e, 40, out, 64, &result, 0), CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().SignHash(key, nullptr, e, 32, out, 63, &result, 0), CNG_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(T().SignHash(key, nullptr, e, 32, out, 64, nullptr, 0), CNG_STATUS_INVALID_PARAMETER);

  CngStatus status = 0;
  CngKeyHandle pubOnly = Keep(alg_.ImportPublic(kp.xy));
  EXPECT_TRUE(Sign(pubOnly, Bytes(32, 1), &status).empty());
  EXPECT_EQ(status, CNG_STATUS_UNSUCCESSFUL);
  // d = 0 and d = n are no keys.
  for (const Bytes& d :
       {Bytes(32, 0), oracle::Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123")}) {
    // Import does not check the range of d: Keep expects a key here, and the refusal comes only
    // from SignHash.
    CngKeyHandle k = Keep(alg_.ImportPrivate(d));
    EXPECT_TRUE(Sign(k, Bytes(32, 1), &status).empty());
    EXPECT_EQ(status, CNG_STATUS_UNSUCCESSFUL);
  }
  // d of another length imports but cannot sign.
  CngKeyHandle odd = Keep(alg_.ImportPrivate(Bytes(31, 5)));
  EXPECT_TRUE(Sign(odd, Bytes(32, 1), &status).empty());
  EXPECT_EQ(status, CNG_STATUS_UNSUCCESSFUL);
}

TEST_F(Signature, ImportBlobs) {
  CngKeyHandle key = nullptr;
  const KeyPair kp = NewKeyPair();
  // An empty blob is passed as a null pointer, which is what the "empty" case expects to see
  // answered with an invalid handle.
  auto import = [&](CngStr type, const Bytes& blob) {
    Bytes b = blob;
    return T().ImportKeyPair(alg_.handle(), nullptr, type, &key, b.empty() ? nullptr : b.data(),
                             static_cast<uint32_t>(b.size()), 0);
  };
  struct Case {
    const char* what;
    CngStr type;
    Bytes blob;
    CngStatus want;
  } cases[] = {
      {"public", CNG_ECCPUBLIC_BLOB, router::Blob(TERNOC_MAGIC_PUBLIC, 32, kp.xy), CNG_STATUS_SUCCESS},
      {"private", CNG_ECCPRIVATE_BLOB, router::Blob(TERNOC_MAGIC_PRIVATE, 32, kp.d), CNG_STATUS_SUCCESS},
      {"public magic on private", CNG_ECCPRIVATE_BLOB, router::Blob(TERNOC_MAGIC_PUBLIC, 32, kp.d),
       CNG_STATUS_INVALID_HANDLE},
      {"private magic on public", CNG_ECCPUBLIC_BLOB, router::Blob(TERNOC_MAGIC_PRIVATE, 32, kp.xy),
       CNG_STATUS_INVALID_HANDLE},
      {"short key", CNG_ECCPUBLIC_BLOB, router::Blob(TERNOC_MAGIC_PUBLIC, 32, Bytes(63)),
       CNG_STATUS_INVALID_PARAMETER},
      {"huge cbKey", CNG_ECCPUBLIC_BLOB, router::Blob(TERNOC_MAGIC_PUBLIC, 0x80000000u, Bytes(64)),
       CNG_STATUS_INVALID_PARAMETER},
      {"header cut", CNG_ECCPRIVATE_BLOB, Bytes(7, 0x52), CNG_STATUS_INVALID_PARAMETER},
      {"empty", CNG_ECCPRIVATE_BLOB, Bytes(), CNG_STATUS_INVALID_HANDLE},
      {"other type", u"RSAPUBLICBLOB", router::Blob(TERNOC_MAGIC_PUBLIC, 32, kp.xy),
       CNG_STATUS_NOT_SUPPORTED},
      {"no type", nullptr, router::Blob(TERNOC_MAGIC_PUBLIC, 32, kp.xy), CNG_STATUS_NOT_SUPPORTED},
  };
  // Among the cases, "short key" promises 2 * 32 = 64 bytes but brings 63. For "huge cbKey", 2 *
  // 0x80000000 wraps to 0 in 32 bits, so a length check done in that width could let it through.
  for (const auto& c : cases) {
    // Cleared so that a key from an earlier case cannot be kept, and later destroyed, a second
    // time.
    key = nullptr;
    EXPECT_EQ(import(c.type, c.blob), c.want) << c.what;
    if (c.want == CNG_STATUS_SUCCESS) Keep(key);
  }
  uint8_t blob[8];
  EXPECT_EQ(T().ImportKeyPair(alg_.handle(), nullptr, CNG_ECCPUBLIC_BLOB, nullptr, blob, 8, 0),
            CNG_STATUS_INVALID_PARAMETER);
}

TEST_F(Signature, ExportSizes) {
  const KeyPair kp = NewKeyPair();
  CngKeyHandle key = Keep(alg_.ImportPublic(kp.xy));
  Bytes out(80);
  uint32_t result = 0;
  EXPECT_EQ(T().ExportKey(key, nullptr, CNG_ECCPUBLIC_BLOB, out.data(), 80, &result, 0), CNG_STATUS_SUCCESS);
  EXPECT_EQ(result, 64u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), kp.xy);
  result = 0;
  // Even when the room is too small, the needed size of 64 is reported, so the caller can retry.
  EXPECT_EQ(T().ExportKey(key, nullptr, CNG_ECCPUBLIC_BLOB, out.data(), 32, &result, 0),
            CNG_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 64u);
  result = 0;
  EXPECT_EQ(T().ExportKey(key, nullptr, CNG_ECCPUBLIC_BLOB, nullptr, 0, &result, 0), CNG_STATUS_SUCCESS);
  EXPECT_EQ(result, 64u);
  // A pointer and size that do not go together give the invalid handle status here, where SignHash
  // answers with an invalid parameter.
  EXPECT_EQ(T().ExportKey(key, nullptr, CNG_ECCPUBLIC_BLOB, nullptr, 64, &result, 0),
            CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().ExportKey(key, nullptr, CNG_ECCPUBLIC_BLOB, out.data(), 0, &result, 0),
            CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().ExportKey(key, nullptr, nullptr, out.data(), 80, &result, 0), CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().ExportKey(key, nullptr, CNG_ECCPUBLIC_BLOB, out.data(), 80, nullptr, 0),
            CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().ExportKey(nullptr, nullptr, CNG_ECCPUBLIC_BLOB, out.data(), 80, &result, 0),
            CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().ExportKey(key, nullptr, u"RSAPUBLICBLOB", out.data(), 80, &result, 0),
            CNG_STATUS_NOT_SUPPORTED);
  // A public key has no private half to give.
  EXPECT_EQ(T().ExportKey(key, nullptr, CNG_ECCPRIVATE_BLOB, out.data(), 80, &result, 0),
            CNG_STATUS_NOT_SUPPORTED);
}

TEST_F(Signature, Properties) {
  const KeyPair kp = NewKeyPair();
  CngKeyHandle key = Keep(alg_.ImportPublic(kp.xy));
  // Reads a 32-bit property. The value starts at 0, so a call that writes nothing cannot pass for
  // the expected 1 or 256.
  auto word = [&](CngHandle object, CngStr property, CngStatus* status) {
    uint32_t v = 0, result = 0;
    *status = T().GetProperty(object, property, reinterpret_cast<uint8_t*>(&v), 4, &result, 0);
    if (*status == CNG_STATUS_SUCCESS) {
      EXPECT_EQ(result, 4u);
    }
    return v;
  };
  CngStatus s = 0;
  EXPECT_EQ(word(alg_.handle(), CNG_PROP_PADDING_SCHEMES, &s), 1u);
  EXPECT_EQ(s, CNG_STATUS_SUCCESS);
  EXPECT_EQ(word(key, CNG_PROP_PADDING_SCHEMES, &s), 1u);
  EXPECT_EQ(word(alg_.handle(), CNG_PROP_KEY_LENGTH, &s), 256u);
  EXPECT_EQ(word(key, CNG_PROP_KEY_LENGTH, &s), 256u);
  EXPECT_EQ(word(alg_.handle(), CNG_PROP_KEY_STRENGTH, &s), 256u);
  EXPECT_EQ(s, CNG_STATUS_SUCCESS);
  // Key strength can be read from the algorithm but not from a key.
  word(key, CNG_PROP_KEY_STRENGTH, &s);
  EXPECT_EQ(s, CNG_STATUS_NOT_SUPPORTED);
  word(alg_.handle(), CNG_PROP_BLOCK_LENGTH, &s);
  EXPECT_EQ(s, CNG_STATUS_NOT_SUPPORTED);
  uint32_t result = 0;
  EXPECT_EQ(T().GetProperty(alg_.handle(), CNG_PROP_KEY_LENGTH, nullptr, 0, nullptr, 0),
            CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().GetProperty(alg_.handle(), CNG_PROP_KEY_LENGTH, nullptr, 0, &result, 0), CNG_STATUS_SUCCESS);
  EXPECT_EQ(result, 4u);
  EXPECT_EQ(T().SetProperty(key, CNG_PROP_KEY_LENGTH, nullptr, 0, 0), CNG_STATUS_NOT_IMPLEMENTED);

  CngAlgHandle alg = nullptr;
  EXPECT_EQ(T().OpenAlgorithmProvider(&alg, u"SM3", 0), CNG_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(T().OpenAlgorithmProvider(&alg, u"SM2", CNG_ALG_HANDLE_HMAC_FLAG), CNG_STATUS_HMAC_NOT_SUPPORTED);
  EXPECT_EQ(T().OpenAlgorithmProvider(nullptr, u"SM2", 0), CNG_STATUS_INVALID_PARAMETER);
}

TEST_F(Signature, WrongObjectsAreInvalidHandles) {
  router::FakeObject fake;
  auto make = [&](uint32_t size, uint32_t tag) { return fake.Make(size, tag); };
  // A key-sized object with the algorithm tag, and a hash object (same tag
  // as keys, another size).
  uint8_t buf[80] = {};
  uint32_t result = 0;
  CngKeyHandle key = nullptr;
  const Bytes blob = router::Blob(TERNOC_MAGIC_PRIVATE, 32, Bytes(32, 1));
  // In turn: a key's size with the wrong tag, the shared object tag with a hash object's size, and
  // a key's size with no tag. Checking only the size or only the tag would let one of them
  // through.
  for (auto [size, tag] : std::vector<std::pair<uint32_t, uint32_t>>{
           {40, TERNOC_TAG_ALGORITHM}, {24, TERNOC_TAG_OBJECT}, {40, 0}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(T().FinalizeKeyPair(make(size, tag), 0), CNG_STATUS_INVALID_HANDLE);
    EXPECT_EQ(T().SignHash(make(size, tag), nullptr, buf, 32, buf, 64, &result, 0),
              CNG_STATUS_INVALID_HANDLE);
    EXPECT_EQ(T().VerifySignature(make(size, tag), nullptr, buf, 40, buf, 64, 0), CNG_STATUS_INVALID_HANDLE);
    EXPECT_EQ(T().ExportKey(make(size, tag), nullptr, CNG_ECCPUBLIC_BLOB, buf, 80, &result, 0),
              CNG_STATUS_INVALID_HANDLE);
    EXPECT_EQ(T().GetProperty(make(size, tag), CNG_PROP_KEY_LENGTH, buf, 4, &result, 0),
              CNG_STATUS_INVALID_HANDLE);
  }
  for (auto [size, tag] :
       std::vector<std::pair<uint32_t, uint32_t>>{{544, TERNOC_TAG_OBJECT}, {540, TERNOC_TAG_ALGORITHM}}) {
    // 544 is the SM2 algorithm's size with the wrong tag; 540 with the right tag is the SM3
    // algorithm. The import blob is well formed, 8 + 32 = 40 bytes, so the handle alone causes the
    // refusal.
    EXPECT_EQ(T().GenerateKeyPair(make(size, tag), &key, 256, 0), CNG_STATUS_INVALID_HANDLE);
    Bytes b = blob;
    EXPECT_EQ(T().ImportKeyPair(make(size, tag), nullptr, CNG_ECCPRIVATE_BLOB, &key, b.data(), 40, 0),
              CNG_STATUS_INVALID_HANDLE);
  }
  EXPECT_EQ(T().DestroyKey(make(40, TERNOC_TAG_ALGORITHM)), CNG_STATUS_INVALID_HANDLE);
}

TEST_F(Signature, OldMessagesAreReleasedWithinTheBudget) {
  const KeyPair kp = NewKeyPair();
  CngKeyHandle key = Keep(alg_.ImportPublic(kp.xy));
  const Bytes first = router::Text("message 0");
  const Bytes firstValue = router::HashValue({first});
  const Bytes sig = oracle::Sm2SignMessage(kp.key.get(), kDefaultId, first);
  ASSERT_EQ(Verify(key, firstValue, sig), CNG_STATUS_SUCCESS);
  // The same message again keeps one copy and the same reference.
  EXPECT_EQ(router::HashValue({first}), firstValue);

  router::Hash h;
  Bytes last;
  // Message 0 and these 4096 make 4097 copies, one more than the count limit, so the oldest is
  // dropped. The texts are far too short to reach the byte budget.
  for (int i = 1; i <= 4096; ++i) {
    ASSERT_EQ(h.Add("message " + std::to_string(i)), CNG_STATUS_SUCCESS);
    // The same hash object is used again without a reset. That the last value verifies as "message
    // 4096" alone shows that Finish starts a new message.
    last = h.Finish();
  }
  // The signature is still the valid one from above; it fails only because the message is no
  // longer kept.
  EXPECT_EQ(Verify(key, firstValue, sig), CNG_STATUS_UNSUCCESSFUL);
  const Bytes lastSig = oracle::Sm2SignMessage(kp.key.get(), kDefaultId, router::Text("message 4096"));
  EXPECT_EQ(Verify(key, last, lastSig), CNG_STATUS_SUCCESS);
}

// Hashing a message again makes its copy the newest: the fresh hash value
// still verifies after newer messages push the oldest out.
TEST_F(Signature, AMessageHashedAgainIsKeptAsTheNewest) {
  const KeyPair kp = NewKeyPair();
  CngKeyHandle key = Keep(alg_.ImportPublic(kp.xy));
  const Bytes first = router::Text("message 0");
  const Bytes firstValue = router::HashValue({first});
  router::Hash h;
  Bytes second;
  // Stops at 4095, so with message 0 exactly 4096 copies are kept and nothing of this test has
  // been pushed out yet.
  for (int i = 1; i < 4096; ++i) {
    ASSERT_EQ(h.Add("message " + std::to_string(i)), CNG_STATUS_SUCCESS);
    Bytes value = h.Finish();
    if (i == 1) second = value;
  }
  // Message 0 moves from oldest to newest without adding a copy, which leaves message 1 as the
  // next to go when message 4096 arrives.
  ASSERT_EQ(router::HashValue({first}), firstValue);
  ASSERT_EQ(h.Add("message 4096"), CNG_STATUS_SUCCESS);
  h.Finish();

  EXPECT_EQ(Verify(key, firstValue, oracle::Sm2SignMessage(kp.key.get(), kDefaultId, first)),
            CNG_STATUS_SUCCESS);
  EXPECT_EQ(Verify(key, second, oracle::Sm2SignMessage(kp.key.get(), kDefaultId, router::Text("message 1"))),
            CNG_STATUS_UNSUCCESSFUL);
}

}  // namespace
