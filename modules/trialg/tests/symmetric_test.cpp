/*
 * Checks CTriAlg's symmetric ciphers, MACs, paddings and byte helpers against fixed vectors and
 * against results built from OpenSSL through the oracle. Cipher tests mostly go through Calc,
 * which asks for the output size and then repeats the call with a buffer, while Mac does the same
 * job for 4-byte MACs in a single call. Where tests pass bare numbers, ciphers 1, 2, 3 are DES,
 * triple DES and SM4, and modes 1 to 4 are ECB, CBC, CFB and OFB. Paddings 0 to 3 are none, two
 * that append count bytes, and 0x80 followed by zeros; 4 and 5 build PKCS#1 blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/result_codes.h"
#include "oracle.h"
#include "trialg/tri_alg.h"

namespace {

using oracle::Bytes;
using oracle::Hex;

// `out` is meaningful only when `code` is rc::kOk: it is empty if the size query was refused, and
// unspecified for the tests if the second call failed.
struct Result {
  rc::Code code;
  Bytes out;
};

// The IV is the caller's copy: SM4-CBC moves it on.
Result Calc(int encrypt, int cipher, int mode, int pad, const Bytes& key, Bytes iv, const Bytes& in) {
  unsigned n = 0;
  // An empty IV is passed as a null pointer with length 0, which is how the ECB cases say they
  // have none.
  unsigned char* ivp = iv.empty() ? nullptr : iv.data();
  const auto ivLen = static_cast<unsigned>(iv.size());
  const auto inLen = static_cast<unsigned>(in.size());
  // The null output makes this a size query that sets `n`. Bad arguments already show up here, and
  // the refusal is returned without a second call.
  rc::Code r =
      CTriAlg::SymmetricKeyCalc(encrypt, cipher, mode, pad, key.data(), static_cast<unsigned>(key.size()),
                                ivp, ivLen, in.data(), inLen, nullptr, &n);
  if (r != rc::kOk) return {r, {}};
  Bytes out(n);
  // `n` goes in as the capacity and comes back as the length produced, so the buffer is cut to it
  // afterwards. Reusing `ivp` is right because the query leaves the IV alone, which
  // CbcLeavesTheLastCipherBlockInTheIv checks.
  r = CTriAlg::SymmetricKeyCalc(encrypt, cipher, mode, pad, key.data(), static_cast<unsigned>(key.size()),
                                ivp, ivLen, in.data(), inLen, out.data(), &n);
  out.resize(n);
  return {r, out};
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. After a failure
// the caller still gets four bytes, so its own comparison will usually fail too.
Bytes Mac(int type, const Bytes& key, const Bytes& iv, const Bytes& data) {
  Bytes mac(4);
  unsigned n = 4;
  EXPECT_EQ(CTriAlg::MacCalc(type, key.data(), static_cast<unsigned>(key.size()), iv.data(),
                             static_cast<unsigned>(iv.size()), data.data(),
                             static_cast<unsigned>(data.size()), mac.data(), &n),
            rc::kOk);
  return mac;
}

// The marker is added even to aligned data, so the result is always longer than the input: with
// block 8, 3 bytes become 8 and 8 bytes become 16.
Bytes Pad80(Bytes data, size_t block) {
  data.push_back(0x80);
  while (data.size() % block != 0) data.push_back(0);
  return data;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KnownAnswers, Sm4AndDes) {
  const Bytes k = Hex("0123456789ABCDEFFEDCBA9876543210");
  Result r = Calc(1, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, 0, k, {}, k);
  ASSERT_EQ(r.code, rc::kOk);
  EXPECT_EQ(oracle::ToHex(r.out), "681EDF34D206965E86B3E94F536E4246");
  r = Calc(0, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, 0, k, {}, r.out);
  EXPECT_EQ(r.out, k);

  // The same vector through the bare block function, which takes the round keys directly and
  // bypasses the mode and padding handling of SymmetricKeyCalc.
  Sm4Context ctx;
  CTriAlg::Sm4SetEncryptKey(&ctx, k.data());
  unsigned char block[16];
  CTriAlg::Sm4CryptBlock(ctx.rk, k.data(), block);
  EXPECT_EQ(oracle::ToHex(Bytes(block, block + 16)), "681EDF34D206965E86B3E94F536E4246");

  r = Calc(1, CTriAlg::kCipherDes, CTriAlg::kModeEcb, 0, Hex("133457799BBCDFF1"), {},
           Hex("0123456789ABCDEF"));
  ASSERT_EQ(r.code, rc::kOk);
  EXPECT_EQ(oracle::ToHex(r.out), "85E813540F0AB405");
}

// Our SM4 against OpenSSL's, random lengths, with the chaining value handed back.
TEST(Sm4, RandomLengthsMatchOpenSsl) {
  for (unsigned blocks : {1u, 2u, 3u, 16u, 65u}) {
    const Bytes key = oracle::Random(16), iv = oracle::Random(16), data = oracle::Random(16 * blocks);
    const Bytes ecb = oracle::Cipher("SM4-ECB", true, key, {}, data);
    const Bytes cbc = oracle::Cipher("SM4-CBC", true, key, iv, data);
    EXPECT_EQ(Calc(1, 3, 1, 0, key, {}, data).out, ecb) << blocks;
    // Calc works on its own copy of the IV, so `iv` still has its starting value for the
    // decryption two lines down.
    EXPECT_EQ(Calc(1, 3, 2, 0, key, iv, data).out, cbc) << blocks;
    EXPECT_EQ(Calc(0, 3, 1, 0, key, {}, ecb).out, data) << blocks;
    EXPECT_EQ(Calc(0, 3, 2, 0, key, iv, cbc).out, data) << blocks;

    Sm4Context enc, dec;
    CTriAlg::Sm4SetEncryptKey(&enc, key.data());
    CTriAlg::Sm4SetDecryptKey(&dec, key.data());
    Bytes out(data.size()), chain = iv;
    CTriAlg::Sm4CbcCrypt(&enc, 1, static_cast<unsigned>(data.size()), chain.data(), data.data(), out.data());
    EXPECT_EQ(out, cbc);
    EXPECT_EQ(chain, Bytes(cbc.end() - 16, cbc.end()));
    chain = iv;
    CTriAlg::Sm4CbcCrypt(&dec, 0, static_cast<unsigned>(out.size()), chain.data(), out.data(), out.data());
    EXPECT_EQ(out, data);  // in place
    EXPECT_EQ(chain, Bytes(cbc.end() - 16, cbc.end()));
  }
}

// SM4-CBC leaves the last cipher block in the caller's IV, so a message
// ciphered in pieces equals the whole; only delivered output moves the IV.
TEST(Sm4, CbcLeavesTheLastCipherBlockInTheIv) {
  const Bytes key = oracle::Random(16), iv = oracle::Random(16), data = oracle::Random(64);
  const Bytes cbc = oracle::Cipher("SM4-CBC", true, key, iv, data);
  // Ciphers 32 bytes starting at offset `at`. `chain` is a reference, so the IV left by one piece
  // is the one the next piece starts from.
  auto piece = [&](int encrypt, const Bytes& from, size_t at, Bytes& chain, unsigned char* out, unsigned* n) {
    return CTriAlg::SymmetricKeyCalc(encrypt, CTriAlg::kCipherSm4, CTriAlg::kModeCbc, CTriAlg::kPadNone,
                                     key.data(), 16, chain.data(), 16, from.data() + at, 32, out, n);
  };
  // The chaining value is ciphertext in both directions, so the checks on `chain` below compare
  // with `cbc` whether the pass encrypts or decrypts.
  for (int encrypt : {1, 0}) {
    SCOPED_TRACE(encrypt);
    const Bytes& from = encrypt ? data : cbc;
    const Bytes& want = encrypt ? cbc : data;
    Bytes chain = iv, out(32);
    unsigned n = 0;
    ASSERT_EQ(piece(encrypt, from, 0, chain, nullptr, &n), rc::kOk);
    EXPECT_EQ(n, 32u);
    // 16 bytes of room for 32 bytes of output is refused. `chain` must still equal `iv` after both
    // this call and the size query; otherwise a retry with a larger buffer would give a wrong
    // result.
    n = 16;
    EXPECT_EQ(piece(encrypt, from, 0, chain, out.data(), &n), rc::kBufferTooSmall);
    EXPECT_EQ(chain, iv);
    n = 32;
    ASSERT_EQ(piece(encrypt, from, 0, chain, out.data(), &n), rc::kOk);
    EXPECT_EQ(out, Bytes(want.begin(), want.begin() + 32));
    // The first piece covers cipher blocks 0 and 1, so the IV is now block 1, bytes 16 to 31 of
    // `cbc`.
    EXPECT_EQ(chain, Bytes(cbc.begin() + 16, cbc.begin() + 32));
    ASSERT_EQ(piece(encrypt, from, 32, chain, out.data(), &n), rc::kOk);
    EXPECT_EQ(out, Bytes(want.begin() + 32, want.end()));
    EXPECT_EQ(chain, Bytes(cbc.end() - 16, cbc.end()));
  }
  // Triple DES in CBC mode keeps the caller's IV.
  const Bytes desIv = oracle::Random(8);
  Bytes chain = desIv, out(16);
  unsigned n = 16;
  ASSERT_EQ(CTriAlg::SymmetricKeyCalc(1, CTriAlg::kCipher3Des, CTriAlg::kModeCbc, CTriAlg::kPadNone,
                                      key.data(), 16, chain.data(), 8, data.data(), 16, out.data(), &n),
            rc::kOk);
  EXPECT_EQ(chain, desIv);
}

// Single DES in every mode against the legacy provider's own DES.
TEST(Des, ModesMatchLegacyDes) {
  const struct {
    int mode;
    const char* name;
  } modes[] = {{1, "DES-ECB"}, {2, "DES-CBC"}, {3, "DES-CFB"}, {4, "DES-OFB"}};
  // 40 bytes are five whole DES blocks, since the cases run without padding and ECB and CBC then
  // take whole blocks only.
  const Bytes key = oracle::Random(8), iv = oracle::Random(8), data = oracle::Random(40);
  for (const auto& m : modes) {
    const Bytes ivm = m.mode == 1 ? Bytes{} : iv;
    const Bytes want = oracle::LegacyCipher(m.name, true, key, ivm, data);
    const Result r = Calc(1, CTriAlg::kCipherDes, m.mode, 0, key, ivm, data);
    ASSERT_EQ(r.code, rc::kOk) << m.name;
    EXPECT_EQ(r.out, want) << m.name;
    EXPECT_EQ(Calc(0, CTriAlg::kCipherDes, m.mode, 0, key, ivm, want).out, data) << m.name;
  }
}

TEST(TripleDes, TwoKeyFormEqualsK1K2K1AndOpenSsl) {
  const char* names[] = {"DES-EDE3-ECB", "DES-EDE3-CBC", "DES-EDE3-CFB", "DES-EDE3-OFB"};
  const Bytes k16 = oracle::Random(16), iv = oracle::Random(8), data = oracle::Random(48);
  // Repeating the first 8 bytes turns K1||K2 into K1||K2||K1, the 24-byte key OpenSSL's EDE3
  // ciphers need. The module must give the same result for the 16-byte and 24-byte forms.
  const Bytes k24 = Cat(k16, Bytes(k16.begin(), k16.begin() + 8));
  for (int mode = 1; mode <= 4; ++mode) {
    const Bytes ivm = mode == 1 ? Bytes{} : iv;
    const Result a = Calc(1, CTriAlg::kCipher3Des, mode, 0, k16, ivm, data);
    ASSERT_EQ(a.code, rc::kOk) << mode;
    EXPECT_EQ(a.out, Calc(1, CTriAlg::kCipher3Des, mode, 0, k24, ivm, data).out) << mode;
    EXPECT_EQ(a.out, oracle::Cipher(names[mode - 1], true, k24, ivm, data)) << mode;
  }
}

TEST(SymmetricKeyCalc, PaddedRoundTrips) {
  for (int cipher : {1, 2, 3}) {
    const size_t block = cipher == 3 ? 16 : 8;
    const Bytes key = oracle::Random(cipher == 1 ? 8 : 16), iv = oracle::Random(block);
    for (int pad : {1, 2, 3}) {
      // One byte, one short of a block, exactly a block, and several blocks with a tail: the
      // points where the amount of padding changes.
      for (size_t len : {size_t{1}, block - 1, block, 3 * block + 5}) {
        const Bytes data = oracle::Random(len);
        const Result e = Calc(1, cipher, 2, pad, key, iv, data);
        ASSERT_EQ(e.code, rc::kOk);
        // Padding adds at least one byte, so aligned data gains a whole block. With block 8, 7
        // bytes give 8, 8 give 16 and 29 give (3 + 1) * 8 = 32.
        EXPECT_EQ(e.out.size(), (len / block + 1) * block);
        EXPECT_EQ(Calc(0, cipher, 2, pad, key, iv, e.out).out, data) << cipher << pad << len;
      }
    }
  }
  // Padding type 3 as the card flows use it: 0x80 then zeros, then SM4-ECB.
  const Bytes key = oracle::Random(16), data = oracle::Random(16);
  EXPECT_EQ(Calc(1, 3, 1, 3, key, {}, data).out, oracle::Cipher("SM4-ECB", true, key, {}, Pad80(data, 16)));
}

TEST(SymmetricKeyCalc, BadArguments) {
  const Bytes k8 = oracle::Random(8), k16 = oracle::Random(16), iv8 = oracle::Random(8),
              iv16 = oracle::Random(16);
  const Bytes d10 = oracle::Random(10), d16 = oracle::Random(16), d20 = oracle::Random(20);
  // Each row breaks one rule and keeps the other arguments valid, so the expected code does not
  // depend on the order in which the checks are made.
  const struct {
    int encrypt, cipher, mode, pad;
    Bytes key, iv, in;
    rc::Code code;
  } cases[] = {
      {1, 1, 1, 0, k8, {}, {}, rc::kBadLength},
      {1, 1, 1, 0, k16, {}, d16, rc::kBadLength},  // DES with 16 bytes
      {1, 2, 1, 0, k8, {}, d16, rc::kBadLength},   // 3DES with 8
      {1, 3, 1, 0, k8, {}, d16, rc::kBadLength},   // SM4 with 8
      {1, 4, 1, 0, k16, {}, d16, rc::kAlgorithm},
      {1, 3, 3, 0, k16, iv16, d16, rc::kBadMode},  // SM4 has no CFB
      {1, 3, 4, 0, k16, iv16, d16, rc::kBadMode},
      {1, 1, 5, 0, k8, iv8, d16, rc::kBadMode},
      {1, 1, 2, 0, k8, {}, d16, rc::kBadIv},
      {1, 3, 2, 0, k16, iv8, d16, rc::kBadIv},
      {1, 3, 1, 4, k16, {}, d16, rc::kPadding},
      {1, 3, 1, 6, k16, {}, d16, rc::kPadding},
      {1, 1, 1, 0, k8, {}, d10, rc::kBadLength},   // whole blocks without padding
      {0, 3, 1, 1, k16, {}, d20, rc::kBadLength},  // partial cipher block, whatever the padding
      {0, 3, 2, 3, k16, iv16, d20, rc::kBadLength},
      {0, 2, 1, 1, k16, {}, d10, rc::kBadLength},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Calc(c.encrypt, c.cipher, c.mode, c.pad, c.key, c.iv, c.in).code, c.code)
        << c.encrypt << " " << c.cipher << " " << c.mode << " " << c.pad << " " << c.in.size();
  }
  // A plain block that decrypts to bad padding.
  const Bytes ct = Calc(1, 3, 1, 0, k16, {}, Bytes(16, 0x11)).out;
  // The decrypted block ends in 0x11, a pad count of 17, which is more than the 16-byte block and
  // so cannot be valid.
  EXPECT_EQ(Calc(0, 3, 1, 1, k16, {}, ct).code, rc::kPadding);

  unsigned n = 16;
  unsigned char out[16];
  EXPECT_EQ(CTriAlg::SymmetricKeyCalc(1, 3, 1, 0, nullptr, 16, nullptr, 0, d16.data(), 16, out, &n),
            rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::SymmetricKeyCalc(1, 3, 1, 0, k16.data(), 16, nullptr, 0, d16.data(), 16, out, nullptr),
            rc::kInvalidParam);
  // 16 bytes with padding need 32, one more than the room given. The refusal also stores the
  // needed size in `n`, so a caller can allocate and try again.
  n = 31;
  unsigned char big[32];
  EXPECT_EQ(CTriAlg::SymmetricKeyCalc(1, 3, 1, 1, k16.data(), 16, nullptr, 0, d16.data(), 16, big, &n),
            rc::kBufferTooSmall);
  EXPECT_EQ(n, 32u);
}

TEST(SymmetricKeyCalc, InPlaceRespectsCapacity) {
  const Bytes key = oracle::Random(16);
  Bytes buf = oracle::Random(20);
  // Keeps the 20 original bytes for the final comparison, taken before the buffer is grown to the
  // 32 bytes that the padded ciphertext needs.
  const Bytes data = buf;
  buf.resize(32);
  int len = 20;
  EXPECT_EQ(CTriAlg::SymmetricKeyCalcInPlace(1, 3, 1, 1, key.data(), 16, nullptr, 0, buf.data(), &len, 31),
            rc::kBufferTooSmall);
  EXPECT_EQ(len, 32);
  // The refused call replaced `len` with the required 32, so the input length has to be set again.
  // The buffer is not refilled: the final comparison holds only if the refusal left the plaintext
  // intact.
  len = 20;
  ASSERT_EQ(CTriAlg::SymmetricKeyCalcInPlace(1, 3, 1, 1, key.data(), 16, nullptr, 0, buf.data(), &len, 32),
            rc::kOk);
  ASSERT_EQ(len, 32);
  ASSERT_EQ(CTriAlg::SymmetricKeyCalcInPlace(0, 3, 1, 1, key.data(), 16, nullptr, 0, buf.data(), &len, 32),
            rc::kOk);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), data);
}

// The MACs against the same construction from OpenSSL's own DES and SM4.
TEST(MacCalc, MatchesMacsBuiltFromOpenSsl) {
  // Shorter than a block, one DES block, a partial last block for both block sizes, and whole
  // blocks for both. The aligned lengths matter because the 0x80 padding then adds a full block.
  for (size_t len : {size_t{3}, size_t{8}, size_t{21}, size_t{64}}) {
    const Bytes data = oracle::Random(len), iv8 = oracle::Random(8), iv16 = oracle::Random(16);
    const Bytes key = oracle::Random(16);
    const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.end());

    const Bytes p8 = Pad80(data, 8);
    const Bytes cbc = oracle::LegacyCipher("DES-CBC", true, k1, iv8, p8);
    // Type 1 is the first half of the last DES-CBC block: four bytes starting 8 from the end.
    EXPECT_EQ(Mac(1, k1, iv8, data), Bytes(cbc.end() - 8, cbc.end() - 4)) << len;

    // ANSI X9.19: DES-CBC under K1, then the last result decrypted under K2
    // and encrypted under K1 again.
    Bytes last(cbc.end() - 8, cbc.end());
    last = oracle::LegacyCipher("DES-ECB", false, k2, {}, last);
    last = oracle::LegacyCipher("DES-ECB", true, k1, {}, last);
    EXPECT_EQ(Mac(2, key, iv8, data), Bytes(last.begin(), last.begin() + 4)) << len;

    const Bytes sm4 = oracle::Cipher("SM4-CBC", true, key, iv16, Pad80(data, 16));
    Bytes folded(4);
    // XORs the last SM4 block down to four bytes column by column: byte 0 of the MAC is b0 ^ b4 ^
    // b8 ^ b12, byte 1 is b1 ^ b5 ^ b9 ^ b13, and so on.
    for (int i = 0; i < 16; ++i) folded[i % 4] ^= sm4[sm4.size() - 16 + i];
    const Bytes ivCopy = iv16;
    EXPECT_EQ(Mac(3, key, iv16, data), folded) << len;
    // Unlike SM4-CBC encryption through SymmetricKeyCalc, the MAC must leave the caller's IV as it
    // was.
    EXPECT_EQ(iv16, ivCopy);
  }
  // Three bytes are one padded block: one triple-DES CBC step with the caller's IV.
  const Bytes key = oracle::Random(16), iv = oracle::Random(8), data = oracle::Random(3);
  const Bytes k24 = Cat(key, Bytes(key.begin(), key.begin() + 8));
  // With one block, encrypting under K1, decrypting under K2 and encrypting under K1 is exactly
  // one EDE operation on the block XORed with the IV, so OpenSSL's triple DES gives the type 2 MAC
  // directly.
  const Bytes want = oracle::Cipher("DES-EDE3-CBC", true, k24, iv, Pad80(data, 8));
  EXPECT_EQ(Mac(2, key, iv, data), Bytes(want.begin(), want.begin() + 4));
}

TEST(MacCalc, BadArguments) {
  const Bytes k = oracle::Random(16), iv = oracle::Random(16), d = oracle::Random(5);
  unsigned char mac[4];
  unsigned n = 4;
  EXPECT_EQ(CTriAlg::MacCalc(2, nullptr, 16, iv.data(), 8, d.data(), 5, mac, &n), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::MacCalc(2, k.data(), 16, nullptr, 8, d.data(), 5, mac, &n), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::MacCalc(2, k.data(), 16, iv.data(), 8, nullptr, 5, mac, &n), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::MacCalc(2, k.data(), 16, iv.data(), 8, d.data(), 5, mac, nullptr), rc::kInvalidParam);
  // A null output is a size query: it succeeds with a capacity of 0 and reports 4. A real buffer
  // with room for 3 is refused.
  n = 0;
  EXPECT_EQ(CTriAlg::MacCalc(2, k.data(), 16, iv.data(), 8, d.data(), 5, nullptr, &n), rc::kOk);
  EXPECT_EQ(n, 4u);
  n = 3;
  EXPECT_EQ(CTriAlg::MacCalc(2, k.data(), 16, iv.data(), 8, d.data(), 5, mac, &n), rc::kBufferTooSmall);
  n = 4;
  EXPECT_EQ(CTriAlg::MacCalc(4, k.data(), 16, iv.data(), 8, d.data(), 5, mac, &n), rc::kAlgorithm);
  // Each row has either the key or the IV of the wrong length. Type 1 takes 8 and 8 bytes, type 2
  // takes 16 and 8, type 3 takes 16 and 16.
  const struct {
    int type;
    unsigned keyLen, ivLen;
  } lengths[] = {{1, 16, 8}, {1, 8, 16}, {2, 8, 8}, {2, 16, 16}, {3, 16, 8}, {3, 8, 16}};
  for (const auto& l : lengths)
    EXPECT_EQ(CTriAlg::MacCalc(l.type, k.data(), l.keyLen, iv.data(), l.ivLen, d.data(), 5, mac, &n),
              rc::kBadLength)
        << l.type << " " << l.keyLen << " " << l.ivLen;
}

TEST(Padding, Cases) {
  // The aligned inputs gain a whole block of padding, while type 0 copies the data unchanged. Each
  // row is also undone, so the expected output doubles as input for UnPadding.
  const struct {
    int type;
    unsigned block;
    std::string in, out;
  } cases[] = {
      {1, 8, "0102030405060708", "01020304050607080808080808080808"},
      {2, 8, "0102030405", "0102030405030303"},
      {3, 16, "00112233445566778899AABBCCDDEEFF",
       "00112233445566778899AABBCCDDEEFF80000000000000000000000000000000"},
      {3, 8, "01", "0180000000000000"},
      {0, 8, "0102", "0102"},
  };
  for (const auto& c : cases) {
    const Bytes in = Hex(c.in);
    Bytes out(64);
    unsigned n = 64;
    ASSERT_EQ(CTriAlg::Padding(c.type, c.block, in.data(), static_cast<unsigned>(in.size()), out.data(), &n),
              rc::kOk);
    out.resize(n);
    EXPECT_EQ(oracle::ToHex(out), c.out) << c.type << " " << c.in;
    // and back
    n = 64;
    // The 0xEE fill makes the zeroing visible: a byte that UnPadding left alone would still be
    // 0xEE. The longest input is 16 bytes, so index `n` lies well inside the 64-byte buffer.
    Bytes back(64, 0xEE);
    ASSERT_EQ(
        CTriAlg::UnPadding(c.type, c.block, out.data(), static_cast<unsigned>(out.size()), back.data(), &n),
        rc::kOk);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), in);
    EXPECT_EQ(back[n], 0);  // the rest of the caller's buffer is zeroed
    EXPECT_EQ(back[63], 0);
  }
  // In place, out equal to data.
  unsigned char buf[16] = {1, 2, 3};
  int len = 3;
  ASSERT_EQ(CTriAlg::PaddingInPlace(3, 8, buf, &len, sizeof buf), rc::kOk);
  EXPECT_EQ(len, 8);
  // The marker goes right after the three data bytes, and the zeros after it fill the block up to
  // 8.
  EXPECT_EQ(buf[3], 0x80);
  unsigned ulen = 8;
  ASSERT_EQ(CTriAlg::UnPaddingInPlace(3, 8, buf, &ulen), rc::kOk);
  EXPECT_EQ(ulen, 3u);

  const unsigned char d[4] = {};
  unsigned n = 16;
  unsigned char out[16];
  EXPECT_EQ(CTriAlg::Padding(1, 8, nullptr, 4, out, &n), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::Padding(1, 0, d, 4, out, &n), rc::kBadLength);
  EXPECT_EQ(CTriAlg::Padding(6, 8, d, 4, out, &n), rc::kPadding);
  // A pad count is stored in one byte, so a block of 256 could need a count that does not fit.
  EXPECT_EQ(CTriAlg::Padding(1, 256, d, 4, out, &n), rc::kBadLength);
  n = 0;
  EXPECT_EQ(CTriAlg::Padding(1, 8, d, 4, nullptr, &n), rc::kOk);
  EXPECT_EQ(n, 8u);
  n = 7;
  EXPECT_EQ(CTriAlg::Padding(1, 8, d, 4, out, &n), rc::kBufferTooSmall);
  EXPECT_EQ(n, 8u);
}

TEST(UnPadding, Cases) {
  // A count of 9 is more than the block of 8, and in "0303" a count of 3 is more than the two
  // bytes present. Type 3 input need not be whole blocks: "0102800000" is five bytes and gives
  // two. With block 4, the marker at index 1 is rejected because the last four bytes are all zero.
  const struct {
    int type;
    unsigned block;
    std::string in;
    rc::Code code;
    std::string out;
  } cases[] = {
      {1, 8, "0102030405060709", rc::kPadding, ""},             // count above the block
      {1, 8, "0102030405060700", rc::kOk, "0102030405060700"},  // 0 removes nothing
      {1, 8, "0102030405020302", rc::kPadding, ""},             // pad bytes differ
      {2, 8, "0102030405060202", rc::kOk, "010203040506"},
      {1, 8, "0303", rc::kPadding, ""},              // count beyond the data
      {3, 8, "0000000000000000", rc::kPadding, ""},  // no marker
      {3, 8, "0102800000", rc::kOk, "0102"},
      {3, 8, "0102030405060708", rc::kPadding, ""},
      {3, 4, "0180000000000000", rc::kPadding, ""},  // marker outside the last block
      {6, 8, "01", rc::kTypeError, ""},
  };
  for (const auto& c : cases) {
    const Bytes in = Hex(c.in);
    Bytes out(32);
    unsigned n = 32;
    EXPECT_EQ(
        CTriAlg::UnPadding(c.type, c.block, in.data(), static_cast<unsigned>(in.size()), out.data(), &n),
        c.code)
        << c.type << " " << c.in;
    // The output is compared only on success; for a refused row the test says nothing about what
    // the buffer holds.
    if (c.code == rc::kOk) {
      EXPECT_EQ(oracle::ToHex(Bytes(out.begin(), out.begin() + n)), c.out) << c.in;
    }
  }
  const unsigned char d[8] = {};
  unsigned n = 8;
  EXPECT_EQ(CTriAlg::UnPadding(1, 8, nullptr, 8, nullptr, &n), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::UnPadding(1, 8, d, 0, nullptr, &n), rc::kBadLength);
  EXPECT_EQ(CTriAlg::UnPadding(1, 0, d, 8, nullptr, &n), rc::kBadLength);
}

TEST(Pkcs1, BlocksRoundTripAndBadBlocks) {
  const Bytes data = oracle::Random(20);
  for (int type : {4, 5}) {
    Bytes block(128);
    unsigned n = 128;
    ASSERT_EQ(CTriAlg::Padding(type, 128, data.data(), 20, block.data(), &n), rc::kOk);
    // The block is 00, the type byte, filler, 00 and the data. For 20 bytes in 128 that leaves 128
    // - 3 - 20 = 105 filler bytes, and the last 21 bytes are the separator and the data.
    ASSERT_EQ(n, 128u);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], type == 4 ? 1 : 2);
    EXPECT_EQ(Bytes(block.end() - 21, block.end()), Cat({0}, data));
    if (type == 5) {
      // Type 2 filler must contain no zero byte, because unpadding takes the first zero after the
      // type byte as the separator and would cut the payload in the wrong place.
      EXPECT_EQ(std::count(block.begin() + 2, block.end() - 21, 0), 0);
    }
    Bytes out(128);
    n = 128;
    ASSERT_EQ(CTriAlg::UnPadding(type, 128, block.data(), 128, out.data(), &n), rc::kOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), data);
    // without the leading zero byte too
    const int m = type == 4 ? CTriAlg::Pkcs1Type1Unpad(out.data(), 128, block.data() + 1, 127, 128)
                            : CTriAlg::Pkcs1Type2Unpad(out.data(), 128, block.data() + 1, 127, 128);
    EXPECT_EQ(m, 20);
    // too small for the payload, or not a type 1 block
    EXPECT_EQ(CTriAlg::Pkcs1Type1Unpad(out.data(), 19, block.data(), 128, 128), -1);
  }
  Bytes big(118);
  unsigned n = 128;
  Bytes out(128);
  // The fixed bytes and the minimum filler of 8 take 11 bytes, so a 128-byte block holds at most
  // 117 bytes of data and 118 is refused.
  EXPECT_EQ(CTriAlg::Padding(4, 128, big.data(), 118, out.data(), &n), rc::kPadding);  // above k - 11

  const struct {
    std::string block;
    int type;
  } bad[] = {
      {"0002" + std::string(2 * 7, '1') + "00AA", 2},  // filler of 7 bytes
      {"0001FFFFFFFFFFFFFFFFFE00AA", 1},               // filler byte not FF
      {"0001FFFFFFFFFFFFFFFFFFFFFFFF", 1},             // no separator
      {"0101FFFFFFFFFFFFFFFFFF00AA", 1},               // leading byte not zero
      {"0002FFFFFFFFFFFFFFFFFF00AA", 1},               // wrong type
  };
  for (const auto& b : bad) {
    const Bytes block = Hex(b.block);
    // The block's own length is also passed as the expected block size, so no row is rejected for
    // a length mismatch.
    const auto len = static_cast<unsigned>(block.size());
    const int r = b.type == 1 ? CTriAlg::Pkcs1Type1Unpad(nullptr, 0, block.data(), len, len)
                              : CTriAlg::Pkcs1Type2Unpad(nullptr, 0, block.data(), len, len);
    EXPECT_EQ(r, -1) << b.block;
  }
}

TEST(Bytes, RandomAndHelpers) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(CTriAlg::GenRandom(32, a, 7), rc::kOk);
  ASSERT_EQ(CTriAlg::GenRandom(32, b, 7), rc::kOk);
  // Two independent 32-byte draws are equal with probability 2^-256, so a match means the
  // generator is repeating itself.
  EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
  EXPECT_EQ(CTriAlg::GenRandom(4, nullptr, 0), rc::kInvalidParam);

  unsigned char x[3] = {0x0F, 0xF0, 0xAA}, y[3] = {0xFF, 0xFF, 0x00};
  // The result goes into the first argument: 0F ^ FF = F0, F0 ^ FF = 0F, AA ^ 00 = AA. The return
  // value is the number of bytes handled.
  EXPECT_EQ(CTriAlg::XorBytes(x, y, 3), 3u);
  EXPECT_EQ(Bytes(x, x + 3), (Bytes{0xF0, 0x0F, 0xAA}));
  // Writes the complement of `x` into `y`, replacing its old contents: F0, 0F, AA become 0F, F0,
  // 55. `x` must stay unchanged for the reversal that follows.
  EXPECT_EQ(CTriAlg::NotBytes(y, x, 3), 3u);
  EXPECT_EQ(Bytes(y, y + 3), (Bytes{0x0F, 0xF0, 0x55}));
  // Source and destination are the same array, so the ends have to be swapped rather than copied
  // across; the middle byte of an odd length stays where it is.
  ASSERT_EQ(CTriAlg::ReverseBytes(x, x, 3), rc::kOk);
  EXPECT_EQ(Bytes(x, x + 3), (Bytes{0xAA, 0x0F, 0xF0}));
  EXPECT_EQ(CTriAlg::ReverseBytes(nullptr, x, 3), rc::kInvalidParam);
}

}  // namespace
