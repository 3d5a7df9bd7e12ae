/*
 * Tests the RSA (type 1) and SM2 (type 2) calls of CTriAlg by crossing them with OpenSSL: what one
 * side signs or encrypts, the other verifies or decrypts. Generate makes a key pair through the
 * module, the oracle functions rebuild the same key for OpenSSL from the raw bytes, and Calc, Sign
 * and Verify wrap the module's pointer-and-length calls in vectors. Key fields are fixed-width and
 * big-endian, so the tests also look at leading zeros and exact lengths. The remaining cases pin
 * the result code for each kind of bad argument and the habit of reporting the needed size when a
 * buffer is absent or too small.
 */
#include <gtest/gtest.h>

#include <string>

#include "../src/rsa_key.h"
#include "core/result_codes.h"
#include "oracle.h"
#include "trialg/sm2.h"
#include "trialg/tri_alg.h"

namespace {

using oracle::Bytes;

struct KeyPair {
  Bytes pub, priv;
};

// Asks for the lengths with null buffers, then allocates and calls again to make the key. For RSA
// 2048 the first call gives 259 and 640. Failures are recorded with EXPECT because ASSERT cannot
// be used in a function that returns a value.
KeyPair Generate(int type, int bits) {
  int pubLen = 0;
  unsigned privLen = 0;
  EXPECT_EQ(CTriAlg::GenKeyPair(type, bits, nullptr, &pubLen, nullptr, &privLen), rc::kOk);
  KeyPair k{Bytes(static_cast<size_t>(pubLen)), Bytes(privLen)};
  EXPECT_EQ(CTriAlg::GenKeyPair(type, bits, k.pub.data(), &pubLen, k.priv.data(), &privLen), rc::kOk);
  return k;
}

struct Result {
  rc::Code code;
  Bytes out;
};

// Runs the size query first and returns its code with empty output if it fails, so most
// bad-argument tests see the error of that first call. Kind 1 encrypts with the public key and
// kind 2 decrypts with the private one.
Result Calc(int type, int kind, const Bytes& key, const Bytes& in) {
  unsigned n = 0;
  const auto keyLen = static_cast<unsigned>(key.size());
  const auto inLen = static_cast<unsigned>(in.size());
  rc::Code r = CTriAlg::AsymmetricKeyCalc(type, kind, key.data(), keyLen, in.data(), inLen, nullptr, &n);
  if (r != rc::kOk) return {r, {}};
  Bytes out(n);
  r = CTriAlg::AsymmetricKeyCalc(type, kind, key.data(), keyLen, in.data(), inLen, out.data(), &n);
  // The second call writes the actual length to n, so the vector is cut to it before any
  // comparison.
  out.resize(n);
  return {r, out};
}

// The data is a finished digest: 20 bytes in the RSA tests, 32 in the SM2 ones. The 512-byte
// buffer exceeds the largest signature used here, 256 bytes for RSA 2048. On failure the signature
// comes back empty.
Result Sign(int type, const Bytes& data, const KeyPair& k) {
  Bytes sig(512);
  unsigned n = static_cast<unsigned>(sig.size());
  const rc::Code r = CTriAlg::Sign(type, data.data(), static_cast<unsigned>(data.size()), k.priv.data(),
                                   static_cast<unsigned>(k.priv.size()), k.pub.data(),
                                   static_cast<unsigned>(k.pub.size()), nullptr, 0, sig.data(), &n);
  sig.resize(r == rc::kOk ? n : 0);
  return {r, sig};
}

rc::Code Verify(int type, const Bytes& data, const Bytes& sig, const Bytes& pub) {
  return CTriAlg::Verify(type, data.data(), static_cast<unsigned>(data.size()), sig.data(),
                         static_cast<unsigned>(sig.size()), pub.data(), static_cast<unsigned>(pub.size()),
                         nullptr, 0);
}

TEST(GenKeyPair, SizesAndArguments) {
  // An RSA public key is the modulus plus a 3-byte exponent, so 1024 bits give 128 + 3 = 131. The
  // private key is five fields of half the modulus, 5 x 64 = 320. SM2 uses 64 bytes for the point
  // and 32 for the scalar.
  const struct {
    int type, bits, pubLen;
    unsigned privLen;
  } sizes[] = {{1, 1024, 131, 320}, {1, 1280, 163, 400}, {1, 2048, 259, 640}, {2, 256, 64, 32}};
  unsigned char buf[8];
  for (const auto& s : sizes) {
    int pubLen = 0;
    unsigned privLen = 0;
    ASSERT_EQ(CTriAlg::GenKeyPair(s.type, s.bits, nullptr, &pubLen, nullptr, &privLen), rc::kOk);
    EXPECT_EQ(pubLen, s.pubLen);
    EXPECT_EQ(privLen, s.privLen);
    // Cleared so that the next check proves the call wrote it. One null buffer is enough to turn
    // the call into a size query; the 8-byte buf could not hold any of these keys.
    privLen = 0;
    ASSERT_EQ(CTriAlg::GenKeyPair(s.type, s.bits, buf, &pubLen, nullptr, &privLen), rc::kOk);  // nothing made
    EXPECT_EQ(privLen, s.privLen);
    // One byte short is refused, and the needed length is written back so that the caller can
    // allocate and retry.
    pubLen = s.pubLen - 1;
    Bytes pub(static_cast<size_t>(s.pubLen)), priv(s.privLen);
    EXPECT_EQ(CTriAlg::GenKeyPair(s.type, s.bits, pub.data(), &pubLen, priv.data(), &privLen),
              rc::kBufferTooSmall);
    EXPECT_EQ(pubLen, s.pubLen);
  }
  int pubLen = 0;
  unsigned privLen = 0;
  // An unsupported size of a known type, an unknown type and a null length pointer each have their
  // own code.
  EXPECT_EQ(CTriAlg::GenKeyPair(1, 512, nullptr, &pubLen, nullptr, &privLen), rc::kBadLength);
  EXPECT_EQ(CTriAlg::GenKeyPair(2, 384, nullptr, &pubLen, nullptr, &privLen), rc::kBadLength);
  EXPECT_EQ(CTriAlg::GenKeyPair(3, 256, nullptr, &pubLen, nullptr, &privLen), rc::kAlgorithm);
  EXPECT_EQ(CTriAlg::GenKeyPair(1, 1024, nullptr, nullptr, nullptr, &privLen), rc::kInvalidParam);
}

// Round trips at every size, each direction checked by OpenSSL's PKCS#1.
TEST(Rsa, InteroperatesWithOpenSsl) {
  for (int bits : {1024, 1280, 2048}) {
    const KeyPair k = Generate(1, bits);
    const unsigned modulus = static_cast<unsigned>(bits) / 8;
    ASSERT_EQ(k.pub.size(), modulus + 3u);
    EXPECT_EQ(oracle::ToHex(Bytes(k.pub.end() - 3, k.pub.end())), "010001");
    oracle::Pkey theirs = oracle::RsaPrivate(k.priv);
    // Both OpenSSL keys come from the private blob, not from k.pub. The modulus is recomputed
    // there as p x q, so the exchanges below fail if the module's public key does not belong to
    // its private key.
    oracle::Pkey theirsPub = oracle::RsaPublic(k.priv);

    const Bytes digest = oracle::Random(20);
    const Result sig = Sign(1, digest, k);
    ASSERT_EQ(sig.code, rc::kOk) << bits;
    EXPECT_EQ(sig.out.size(), modulus);
    EXPECT_TRUE(oracle::RsaVerifySha1(theirsPub.get(), digest, sig.out)) << bits;
    EXPECT_EQ(Verify(1, digest, oracle::RsaSignSha1(theirs.get(), digest), k.pub), rc::kOk) << bits;
    Bytes bad = sig.out;
    bad[modulus / 2] ^= 1;
    EXPECT_EQ(Verify(1, digest, bad, k.pub), rc::kVerifySignature);

    // PKCS#1 v1.5 encryption padding takes at least 11 bytes, so this is the longest message that
    // fits: 117 bytes for a 128-byte modulus. One byte more, 118, must give kPadding below.
    const Bytes m = oracle::Random(modulus - 11);
    const Result c = Calc(1, 1, k.pub, m);
    ASSERT_EQ(c.code, rc::kOk);
    EXPECT_EQ(c.out.size(), modulus);
    EXPECT_EQ(oracle::RsaDecryptPkcs1(theirs.get(), c.out), m);
    EXPECT_EQ(Calc(1, 2, k.priv, oracle::RsaEncryptPkcs1(theirsPub.get(), m)).out, m);
    EXPECT_EQ(Calc(1, 1, k.pub, oracle::Random(modulus - 10)).code, rc::kPadding);
  }
}

// A private key whose dP has a leading zero byte: the field keeps its width
// on the way in and out.
TEST(Rsa, LeadingZeroFieldsKeepTheirWidth) {
  const Bytes blob = oracle::Hex(
      "C7CF9D4DEA0FFCD186E273723C46AE757C437B9EDEAAFED773F2712971E29DFB04F05548E4A0C276099082454A21C4B7"
      "A36D8157C1FE8CAE016AFE10BB358F860305945D9641418E943391D7F85684CC63E6D50A2D4BFD926E59DB70FF7DFA3B"
      "3EA4F19C7B65C81608C0531045240686E171AF2BFD65CFB4EF3FF8C60100D987C72A27FE0A75FA91F8CE71C29E0A43DC"
      "9CEE2C82F38B23FBC70FE857818C5A48CBB512D1FEFCEFC8BF8A20DC26582C036B83D52A23FA5383AAE314B824E74356"
      "5C7BCB7AD40E8032C0AB7FE3F3F1AF82256F809679D79BDE8D8C66A70EF9ECDCCE2A53FC3732CE489C9E6CC921410E0F"
      "0B84BEE318F8096D40CF0239B13FA4AF00544B42119CAD21FB42EC45C7EBA5E5F3AA78CDAE3841EB40F9A94E142DF76C"
      "AE7966EA93D5DFFC29CFDF271614302ACD4E24E46C216B41EE26AAFC84127686160330576723FC63ABC2D9FEAD1E1761"
      "EED83689A9C1724D8779066F8D3C3BE955151880D583396D2FDE81448998A19A1F4CFCA8E9E5FD0DA3474BB5A7D2C489"
      "8FEDAE230F6A3D1F3A3FEEC42733E1E0CF63EBB4E2CD9DBE7917CCDF581696B45ECA47848C923BB2C680CAC86DC9705D"
      "34587C36CCF33D613CA0883B9F27A56906C2CBC4C2F48BBEA1B00E672CC66F004D8F6BCCD2D676A4F9840A37164294E2"
      "E8F67BE51BFAD24A752CA40F21C202A7EABA0EBCCD318A9672AC66BE4C9262AF51CA3F1B5BF4439EEA532EE0D9C8AE11"
      "5C4416E92F780DC6CE25EFB4CEEC61895CC4DFDCCDBA60036787B4F51D28B46E3FE13BCEBA5FF8BD637120A42046D25B"
      "E1F6AEDF653AA4B12623FA6E88EC09935190CA26A2A0F4DF51990539876EE3ECE54370E208D4373F3A30ABD619752937"
      "6EBD29DE5F3CAC4E4A59E32D0ACBBA19");
  ASSERT_EQ(blob.size(), 640u);
  ASSERT_EQ(blob[256], 0);  // dP begins at 2 x 128
  trialg::Pkey key = trialg::ReadRsaPrivate(blob.data(), 640);
  ASSERT_TRUE(key);
  Bytes pub(259), priv(640);
  // The second argument is the modulus length in bytes, 256 here, which sets the width of every
  // field written.
  ASSERT_TRUE(trialg::WriteRsaKey(key.get(), 256, pub.data(), priv.data()));
  // All 640 bytes must come back unchanged. A writer that dropped the zero at offset 256 would
  // shift the rest of dP or leave the field misaligned.
  EXPECT_EQ(priv, blob);
  const Bytes digest = oracle::Random(20);
  // Signing with the same blob shows that the padded field also computes correctly, beyond
  // surviving a copy.
  const Result sig = Sign(1, digest, {pub, blob});
  ASSERT_EQ(sig.code, rc::kOk);
  oracle::Pkey theirs = oracle::RsaPublic(blob);
  EXPECT_TRUE(oracle::RsaVerifySha1(theirs.get(), digest, sig.out));
}

TEST(Rsa, BadArguments) {
  const Bytes pub(131, 0x55), priv(320, 0x55), in(128, 1);
  // An unknown kind gives kBadKey for RSA, while SM2 answers kTypeError for the same mistake;
  // callers may depend on the difference.
  EXPECT_EQ(Calc(1, 3, pub, in).code, rc::kBadKey);
  // Key lengths must match a supported size exactly, so 130 is refused beside 131, and 319 and 321
  // beside 320. Ciphertexts and signatures must be as long as the modulus, hence the refusals at
  // 127 bytes.
  EXPECT_EQ(Calc(1, 1, Bytes(130), in).code, rc::kBadLength);
  unsigned n = 0;
  EXPECT_EQ(CTriAlg::AsymmetricKeyCalc(1, 1, pub.data(), 131, in.data(), 0, nullptr, &n), rc::kBadLength);
  EXPECT_EQ(Calc(1, 2, Bytes(321), in).code, rc::kBadLength);
  EXPECT_EQ(Calc(1, 2, priv, Bytes(127)).code, rc::kBadLength);
  EXPECT_EQ(Calc(3, 1, pub, in).code, rc::kAlgorithm);
  EXPECT_EQ(Sign(1, Bytes(20), {pub, Bytes(319)}).code, rc::kBadLength);
  EXPECT_EQ(Verify(1, Bytes(20), Bytes(127), pub), rc::kBadLength);
  Bytes zeroModulus(131, 0);
  EXPECT_EQ(Verify(1, Bytes(20), Bytes(128), zeroModulus), rc::kSoftAlgorithm);  // key cannot load
  EXPECT_EQ(CTriAlg::AsymmetricKeyCalc(1, 1, nullptr, 131, in.data(), 128, nullptr, &n), rc::kInvalidParam);
}

TEST(Sm2, SignaturesInteroperateWithOpenSsl) {
  for (int i = 0; i < 4; ++i) {
    const KeyPair k = Generate(2, 256);
    oracle::Pkey theirs = oracle::Sm2Private(k.priv);
    oracle::Pkey theirsPub = oracle::Sm2Public(k.pub);
    // The 32 bytes are signed as they are, without further hashing, so both sides work on the same
    // e.
    const Bytes e = oracle::Random(32);
    const Result sig = Sign(2, e, k);
    ASSERT_EQ(sig.code, rc::kOk);
    ASSERT_EQ(sig.out.size(), 64u);
    EXPECT_TRUE(oracle::Sm2Verify(theirsPub.get(), e, sig.out));
    EXPECT_EQ(Verify(2, e, oracle::Sm2Sign(theirs.get(), e), k.pub), rc::kOk);
    // Offset 0 lies in r and offset 40 in s, since each takes 32 bytes. Damage to either half must
    // be reported as a mismatch.
    for (size_t at : {size_t{0}, size_t{40}}) {
      Bytes bad = sig.out;
      bad[at] ^= 0x01;
      EXPECT_EQ(Verify(2, e, bad, k.pub), rc::kVerifySignature);
    }
  }
}

// About one signature in 256 has r below 2^248; it keeps 32 bytes with a
// leading zero.
TEST(Sm2, ShortRIsZeroPadded) {
  const KeyPair k = Generate(2, 256);
  oracle::Pkey theirs = oracle::Sm2Public(k.pub);
  const Bytes e = oracle::Random(32);
  bool found = false;
  // SM2 draws a fresh random number for each signature, so signing the same e again gives a new r.
  // With a chance of 1 in 256 per try, 8192 tries all miss with a probability of about 1 in 10^14.
  for (int i = 0; i < 8192 && !found; ++i) {
    const Result sig = Sign(2, e, k);
    ASSERT_EQ(sig.code, rc::kOk);
    if (sig.out[0] != 0) continue;
    found = true;
    ASSERT_EQ(sig.out.size(), 64u);
    EXPECT_TRUE(oracle::Sm2Verify(theirs.get(), e, sig.out));
    EXPECT_EQ(Verify(2, e, sig.out, k.pub), rc::kOk);
  }
  EXPECT_TRUE(found);
}

TEST(Sm2, EncryptionInteroperatesWithOpenSsl) {
  const KeyPair k = Generate(2, 256);
  oracle::Pkey theirs = oracle::Sm2Private(k.priv);
  // The key stream is made in 32-byte SM3 blocks, so 31, 32 and 33 fall just below, on and just
  // above a block edge, while 100 and 1000 need several blocks.
  for (size_t len : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{100}, size_t{1000}}) {
    const Bytes m = oracle::Random(len);
    const Result c = Calc(2, 1, k.pub, m);
    ASSERT_EQ(c.code, rc::kOk);
    // The overhead is 64 bytes for the point and 32 for the digest C3.
    ASSERT_EQ(c.out.size(), len + 96);
    EXPECT_EQ(oracle::Sm2Decrypt(theirs.get(), c.out), m) << len;
    EXPECT_EQ(Calc(2, 2, k.priv, oracle::Sm2Encrypt(theirs.get(), m)).out, m) << len;
  }
  Bytes c = Calc(2, 1, k.pub, oracle::Random(10)).out;
  c[70] ^= 1;  // C3
  EXPECT_EQ(Calc(2, 2, k.priv, c).code, rc::kSoftAlgorithm);
}

// Z over the user id, checked through OpenSSL signing the message with its own Z.
TEST(Sm2, ComputeZMatchesOpenSslMessageSignature) {
  const KeyPair k = Generate(2, 256);
  oracle::Pkey theirs = oracle::Sm2Private(k.priv);
  const Bytes message = oracle::Random(77);
  for (const std::string id : {"1234567812345678", "Alice", ""}) {
    const Bytes sig = oracle::Sm2SignMessage(theirs.get(), id, message);
    Bytes z(32);
    ASSERT_EQ(Sm2ComputeZ(reinterpret_cast<const unsigned char*>(id.data()), static_cast<unsigned>(id.size()),
                          k.pub.data(), z.data()),
              1);
    // z grows in place to Z followed by the message. Its SM3 digest is the e that OpenSSL signed,
    // so the signature verifies only if the module's Z is the same.
    z.insert(z.end(), message.begin(), message.end());
    EXPECT_EQ(Verify(2, oracle::Digest("SM3", z), sig, k.pub), rc::kOk) << id;
  }
  unsigned char z[32];
  // Z holds the id length in bits in a 16-bit field, so 8191 bytes (65528 bits) is the limit and
  // 8192 (65536 bits) overflows it. The literal has just two bytes, so the call must refuse before
  // it reads the id.
  EXPECT_EQ(Sm2ComputeZ(reinterpret_cast<const unsigned char*>("x"), 8192, k.pub.data(), z), 0);
}

TEST(Sm2, KdfAndKeys) {
  // The length is given in bits. With no output buffer the call returns the byte count, 800 / 8 =
  // 100, in place of 1 for success.
  EXPECT_EQ(Sm2Kdf(nullptr, 0, 8 * 100, nullptr), 100);
  // Counter blocks: SM3(z || 00000001) then SM3(z || 00000002), cut to length.
  const Bytes z = oracle::Random(64);
  // 320 bits are 40 bytes: one whole 32-byte block and the first 8 bytes of the second, which
  // tests the cut as well as the counter.
  Bytes out(40);
  ASSERT_EQ(Sm2Kdf(z.data(), 64, 320, out.data()), 1);
  Bytes b1 = z, b2 = z;
  b1.insert(b1.end(), {0, 0, 0, 1});
  b2.insert(b2.end(), {0, 0, 0, 2});
  Bytes want = oracle::Digest("SM3", b1);
  const Bytes second = oracle::Digest("SM3", b2);
  want.insert(want.end(), second.begin(), second.begin() + 8);
  EXPECT_EQ(out, want);

  const KeyPair k = Generate(2, 256);
  Bytes pub(64);
  ASSERT_EQ(Sm2CalcPublicKey(k.priv.data(), pub.data()), 1);
  EXPECT_EQ(pub, k.pub);
  Sm2Key key;
  EXPECT_EQ(Sm2SetKey(Bytes(32, 0).data(), 32, 0, 256, &key), 0);  // d = 0
  EXPECT_EQ(Sm2SetKey(Bytes(64, 1).data(), 64, 1, 256, &key), 0);  // not on the curve
  // The point itself is valid here, so the refusal comes from the 384-bit size alone.
  EXPECT_EQ(Sm2SetKey(k.pub.data(), 64, 1, 384, &key), 0);
}

TEST(Sm2, SizesAndBadInputs) {
  const KeyPair k = Generate(2, 256);
  const Bytes ten(10, 7);
  unsigned n = 0;
  ASSERT_EQ(CTriAlg::AsymmetricKeyCalc(2, 1, k.pub.data(), 64, ten.data(), 10, nullptr, &n), rc::kOk);
  EXPECT_EQ(n, 106u);
  EXPECT_EQ(Calc(2, 2, k.priv, Bytes(95)).code, rc::kBadLength);
  EXPECT_EQ(Calc(2, 1, Bytes(65), ten).code, rc::kBadLength);
  EXPECT_EQ(Calc(2, 3, k.pub, ten).code, rc::kTypeError);
  // One byte less than the 10 + 96 needed; the call fails but still raises n to 106.
  n = 105;
  Bytes out(105);
  EXPECT_EQ(CTriAlg::AsymmetricKeyCalc(2, 1, k.pub.data(), 64, ten.data(), 10, out.data(), &n),
            rc::kBufferTooSmall);
  EXPECT_EQ(n, 106u);

  const Bytes e = oracle::Random(32);
  const Bytes sig = Sign(2, e, k).out;
  EXPECT_EQ(Verify(2, e, Bytes(sig.begin(), sig.end() - 1), k.pub), rc::kBadLength);
  EXPECT_EQ(Verify(2, Bytes(31), sig, k.pub), rc::kBadLength);
  EXPECT_EQ(Verify(2, e, sig, Bytes(64, 1)), rc::kSoftAlgorithm);  // key cannot load
  // The length is right, so this passes the length check and fails as a signature: r and s must
  // both be at least 1.
  EXPECT_EQ(Verify(2, e, Bytes(64, 0), k.pub), rc::kVerifySignature);
  EXPECT_EQ(Sign(2, Bytes(31), k).code, rc::kBadLength);
  EXPECT_EQ(Sign(2, e, {Bytes(64), Bytes(31)}).code, rc::kBadLength);
  unsigned sigLen = 64;
  unsigned char s[64];
  // Signing with SM2 needs the public key too, so a null pointer for it is refused even though the
  // private key is present.
  EXPECT_EQ(CTriAlg::Sign(2, e.data(), 32, k.priv.data(), 32, nullptr, 64, nullptr, 0, s, &sigLen),
            rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::Sign(2, e.data(), 0, k.priv.data(), 32, k.pub.data(), 64, nullptr, 0, s, &sigLen),
            rc::kBadLength);
}

}  // namespace
