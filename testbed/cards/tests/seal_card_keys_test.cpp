// The carrier's key, digest and seal commands, checked against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "test_util.h"
#include "testbed/seal_card_engine.h"

namespace {

using namespace cardtest;
using testbed::Concat;
using testbed::Scenario;
using testbed::SealCardEngine;

// 32 bytes of filler. In the SM2 write row they complete Lc 0x26: four bytes for the file id, two
// for tag and length, then these 32.
#define D32 "1111111111111111111111111111111111111111111111111111111111111111"

const char* const kVerifyPin = "00 20 00 00 03 12 34 56";
// A ready 32-byte digest. The card and the OpenSSL helpers both sign and verify it as it stands,
// without hashing it again.
const Bytes kE = HexBytes("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");

// --- OpenSSL oracles ---

Bytes Cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // ECB callers pass an empty iv, which is handed to OpenSSL as null.
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  // Without padding the output is as long as the input, as on the card, so the input must be a
  // multiple of the block size.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 32);
  int len = 0, tail = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

// Builds an OpenSSL key from the card's raw form. The leading 0x04 marks an uncompressed point,
// which is how the 64 bytes x || y are passed in. With d the result is a key pair, without it a
// public key. The caller frees it.
EVP_PKEY* Sm2Key(const Bytes& xy, const Bytes& d = {}) {
  Bytes pub = Concat({Bytes{0x04}, xy});
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  BIGNUM* priv = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  // The builder keeps only a reference to the number, so priv must live until
  // OSSL_PARAM_BLD_to_param has run. BN_free accepts null in the public-key case.
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return key;
}

Bytes DerItem(uint8_t tag, Bytes v) {
  // A DER INTEGER is signed. A 32-byte value that starts with 0x8F would read as negative, so it
  // gets a leading zero and becomes 02 21 00 8F and so on.
  if (tag == 0x02 && (v[0] & 0x80)) v.insert(v.begin(), 0x00);
  Bytes out{tag};
  // Up to 127 bytes the length is a single byte; from 128 on 0x81 goes in front. Values must not
  // exceed 255 bytes, as no longer form is written.
  if (v.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(v.size()));
  return Concat({out, v});
}

bool OsslSm2Verify(const Bytes& xy, const Bytes& e, const Bytes& rs) {
  // The card's signature is r || s, 32 bytes each; OpenSSL expects a SEQUENCE of two INTEGERs.
  Bytes der = DerItem(
      0x30, Concat({DerItem(0x02, oracle::Slice(rs, 0, 32)), DerItem(0x02, oracle::Slice(rs, 32, 32))}));
  EVP_PKEY* key = Sm2Key(xy);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_verify_init(ctx);
  // Only 1 means a good signature. OpenSSL returns 0 or a negative value otherwise, so a plain
  // truth test would take an error for success.
  bool ok = EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

Bytes OsslSm2Sign(const Bytes& xy, const Bytes& d, const Bytes& e) {
  EVP_PKEY* key = Sm2Key(xy, d);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_sign_init(ctx);
  Bytes der(128);
  size_t len = der.size();
  EVP_PKEY_sign(ctx, der.data(), &len, e.data(), e.size());
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  Bytes rs(64);
  // The padding keeps r and s at 32 bytes each. A shorter number with leading zeros would
  // otherwise shift, and the card would split the 64 bytes in the wrong place.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return rs;
}

// Decrypts C1 || C3 || C2 through OpenSSL's DER form.
Bytes OsslSm2Decrypt(const Bytes& xy, const Bytes& d, const Bytes& c) {
  // C1 is the point, x and y of 32 bytes each, followed by the 32-byte digest C3 and the encrypted
  // text C2 from offset 96. Anything shorter than 96 bytes can't be split this way.
  Bytes der = DerItem(
      0x30,
      Concat({DerItem(0x02, oracle::Slice(c, 0, 32)), DerItem(0x02, oracle::Slice(c, 32, 32)),
              DerItem(0x04, oracle::Slice(c, 64, 32)), DerItem(0x04, oracle::Slice(c, 96, c.size() - 96))}));
  EVP_PKEY* key = Sm2Key(xy, d);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  Bytes out(c.size());
  size_t len = out.size();
  // A failed decryption returns an empty result, which then differs from the expected message in
  // the caller's comparison.
  if (EVP_PKEY_decrypt(ctx, out.data(), &len, der.data(), der.size()) <= 0) len = 0;
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

// x^e mod n with BIGNUMs.
Bytes ModExp(const Bytes& x, const Bytes& e, const Bytes& n) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bx = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr),
         *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr),
         *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), *r = BN_new();
  BN_mod_exp(r, bx, be, bn, ctx);
  // The result is padded on the left to the modulus length, because the card answers with all the
  // bytes, leading zeros included.
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  BN_free(bx);
  BN_free(be);
  BN_free(bn);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

// Puts a one-byte Lc before the data, so the data can be at most 255 bytes. Leaving out le omits
// the Le byte, while 0 appends 00 to ask for an answer.
Bytes Header(const char* hex, const Bytes& data, int le = -1) {
  Bytes cmd = HexBytes(hex);
  cmd.push_back(static_cast<uint8_t>(data.size()));
  cmd.insert(cmd.end(), data.begin(), data.end());
  if (le >= 0) cmd.push_back(static_cast<uint8_t>(le));
  return cmd;
}

// Holds one card per test, so files, session keys, PIN state and key 4 authentication carry over
// from one command to the next within a test. s comes before card because card is built from it.
class CarrierKeys : public ::testing::Test {
 protected:
  Bytes Key(testbed::KeyRef master) const {
    return oracle::Div(s.Master(master), Scenario::DefaultCarrierSerial());
  }
  Bytes Ok(const Bytes& cmd) {
    Bytes a = Send(card, cmd);
    // A wrong status is reported but doesn't end the test; the data is returned without its two
    // status bytes either way.
    EXPECT_EQ(testbed::SwOf(a), 0x9000) << HexText(cmd) << " gave " << SwText(a);
    return testbed::DataOf(a);
  }
  Bytes Ok(std::string_view hex) { return Ok(HexBytes(hex)); }
  uint16_t Status(const Bytes& cmd) { return testbed::SwOf(Send(card, cmd)); }
  // Opens the writes that depend on key 4. The right lasts until a reset or a new application
  // selection, so one call serves several writes.
  void AuthenticateKey4() {
    Bytes challenge = Challenge(card);
    Ok(Concat({HexBytes("00 82 00 04 10"), oracle::Ecb(Key(testbed::kCarrierKey4Master), challenge)}));
  }
  // The RELOAD-scheme MAC appended to a plain body.
  Bytes Protected(const char* header, const Bytes& body) {
    // The command is bound to this challenge and must be sent before the next one is drawn. The
    // body stays readable, as the derived key serves only for the MAC.
    Bytes challenge = Challenge(card);
    Bytes k = oracle::Ecb(Key(testbed::kCarrierReloadMaster), challenge);
    Bytes cmd = HexBytes(header);
    // Lc includes the 4-byte MAC and is itself covered by it: a 10-byte body gives 0x0E.
    cmd.push_back(static_cast<uint8_t>(body.size() + 4));
    cmd.insert(cmd.end(), body.begin(), body.end());
    return Concat({cmd, FoldedMac(k, challenge, cmd)});
  }
  Bytes ImportPlain(uint8_t code, const Bytes& key) {
    Bytes cmd = Header("80 4A 00 10", Concat({Bytes{0xC1, static_cast<uint8_t>(key.size())}, key}), 0);
    // P1 selects the algorithm, so the template's zero is overwritten. The returned byte is the
    // index under which the card keeps the key.
    cmd[2] = code;
    return Ok(cmd);
  }

  Scenario s;
  SealCardEngine card{s.MakeSealCard()};
};

TEST_F(CarrierKeys, Refusals) {
  const Row rows[] = {
      {"security-module delivery key", {}, "80 1A 1B 21 08 0102030405060708", 0x6D00},
      {"security-module token1", {}, "80 2A 1B 61 10", 0x6D00},
      {"security-module session key", {}, "80 3A 1B 61 01", 0x6D00},
      {"application key export", {}, "80 D8 00 01 10", 0x6A86},
      {"import unknown code", {}, "80 4A 03 10 02 C1 00", 0x6A86},
      {"import plain of the wrong length", {}, "80 4A 01 10 04 C1 02 11 22 00", 0x6A80},
      {"import middle without first", {}, "80 4A 11 10 02 C1 00", 0x6985},
      {"delete missing", {}, "80 4A FF 01 00", 0x6A88},
      {"export missing", {}, "80 D8 01 00 12", 0x6A88},
      {"cipher middle without first", {}, "80 FA 02 00 10 00000000000000000000000000000000", 0x6985},
      {"cipher unknown key", {}, "80 FA 00 40 14 00000003 00000000000000000000000000000000", 0x6A88},
      {"cipher partial block", {}, "80 FA 00 00 0C 00000006 0011223344556677", 0x6700},
      {"hash bad algorithm", {}, "80 C4 41 04 04 C0 02 00 05 00", 0x6A86},
      {"hash missing file", {}, "80 C4 41 03 04 C0 02 77 77 00", 0x6A82},
      {"hash private key file", {}, "80 C4 41 03 04 C0 02 2A 01 00", 0x6982},
      {"generate bad size", {}, "80 42 03 00 08 C0 02 2C 02 C2 02 2C 01", 0x6A86},
      {"sign without PIN", {}, "80 4E 00 00 08 C2 02 2A 01 C1 82 00 00", 0x6982},
      {"SM2 write without key 4", {}, "80 C2 40 01 26 C2 02 2A 01 CB 20 " D32, 0x6982},
      {"RSA write without challenge", {}, "84 C6 00 01 0A C0 02 2C 02 C9 04 00 01 00 01", 0x6984},
      {"export second phase first", {}, "80 C9 E0 80 00", 0x6985},
      {"cert data before file ids", {}, "80 C8 81 80 05 C1 82 00 01 30", 0x6985},
      {"seal write without key 4", {}, "80 CC 00 00 02 11 22", 0x6982},
      {"seal close without a write", {}, "80 CC 00 00 00", 0x6982},
      {"seal sign without PIN", {}, "80 CD 00 01 0B C0 02 2A 01 C3 05 1122334455", 0x6982},
      {"seal picture of a missing file", {}, "80 CD 00 02 04 C1 02 77 77", 0x6A82},
  };
  // A separate engine per row means that no file selection, begun chain or session key from one
  // row can turn the next refusal into a success.
  for (const Row& row : rows) {
    SealCardEngine fresh(s.MakeSealCard());
    RunRow(fresh, row);
  }
}

TEST_F(CarrierKeys, SessionKeyImportCipherExportDelete) {
  Bytes key = HexBytes("000102030405060708090A0B0C0D0E0F");
  // The first imported key gets index 0, and the four leading bytes 00000000 in the cipher
  // commands below refer to it.
  EXPECT_EQ(ImportPlain(1, key), Bytes{0x00});
  Bytes plain = HexBytes("00112233445566778899AABBCCDDEEFF 0123456789ABCDEF0123456789ABCDEF");
  // ECB, one command.
  Bytes c = Ok(Header("80 FA 00 40", Concat({HexBytes("00000000"), plain}), 0));
  EXPECT_EQ(c, Cipher(EVP_sm4_ecb(), key, {}, plain, true));
  // 0x80 in P2 turns encryption (40) into decryption (C0).
  EXPECT_EQ(Ok(Header("80 FA 00 C0", Concat({HexBytes("00000000"), c}), 0)), plain);
  // CBC in two chained commands: the chaining carries over.
  Bytes iv = HexBytes("0F0E0D0C0B0A09080706050403020100");
  // The first part carries the key index, the IV and one block; the part that ends the chain, with
  // P1 03, carries data only.
  Bytes first = Ok(Header("80 FA 01 41", Concat({HexBytes("00000000"), iv, oracle::Slice(plain, 0, 16)})));
  Bytes last = Ok(Header("80 FA 03 00", oracle::Slice(plain, 16, 16), 0));
  // Both halves together must equal a single CBC run. Had the card started the second part from
  // the IV again, the second block would differ.
  EXPECT_EQ(Concat({first, last}), Cipher(EVP_sm4_cbc(), key, iv, plain, true));
  // The fixed key (index 6).
  EXPECT_EQ(Ok(Header("80 FA 00 00", Concat({HexBytes("00000006"), plain}), 0)),
            Cipher(EVP_sm4_ecb(), s.carrierFixedKey, {}, plain, true));

  EXPECT_EQ(Ok("80 D8 01 00 12"), Concat({HexBytes("C1 10"), key}));
  // The export is 18 bytes long, tag, length and 16 key bytes. Asking for 16 gives 6C 12, which
  // names the right length.
  EXPECT_EQ(Send(card, "80 D8 01 00 10"), HexBytes("6C 12"));
  EXPECT_EQ(Send(card, "80 D8 02 00 12"), HexBytes("6A 88"));  // another algorithm
  Ok("80 4A FF 01 00");
  EXPECT_EQ(Send(card, "80 D8 01 00 12"), HexBytes("6A 88"));
}

TEST_F(CarrierKeys, DesCodesRoundTripAndFiveSlots) {
  Bytes plain = HexBytes("0011223344556677 8899AABBCCDDEEFF");
  struct Case {
    uint8_t code;
    size_t keyBytes;
    const EVP_CIPHER* cipher;  // nullptr: round trip only
  } cases[] = {
      {4, 8, nullptr}, {5, 16, EVP_des_ede_ecb()}, {6, 24, EVP_des_ede3_ecb()}, {7, 16, EVP_sm4_ecb()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    Bytes key(c.keyBytes);
    // The bytes depend on the code as well as the position, so the four keys differ and using the
    // wrong slot would show. For code 4 the first byte is 0x31 * 4 = 0xC4.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x31 * (i + c.code));
    Bytes index = ImportPlain(c.code, key);
    ASSERT_EQ(index.size(), 1u);
    Bytes enc = Ok(Header("80 FA 00 40", Concat({Bytes{0, 0, 0, index[0]}, plain}), 0));
    if (c.cipher) {
      EXPECT_EQ(enc, Cipher(c.cipher, key, {}, plain, true));
    }
    // Decrypting back to the plain text would also succeed on a card that changed nothing, and
    // code 4 has no OpenSSL cipher to compare with.
    EXPECT_NE(enc, plain);
    EXPECT_EQ(Ok(Header("80 FA 00 C0", Concat({Bytes{0, 0, 0, index[0]}, enc}), 0)), plain);
  }
  // The loop has filled four slots and this key takes the fifth, so the import after it has
  // nowhere to go.
  ImportPlain(1, Bytes(16, 0x42));
  // Built by hand because ImportPlain expects 9000.
  Bytes cmd = Header("80 4A 01 10", Concat({HexBytes("C1 10"), Bytes(16, 0x43)}), 0);
  EXPECT_EQ(Status(cmd), 0x6A84);  // five slots
  card.Reset();
  EXPECT_EQ(ImportPlain(1, Bytes(16, 0x44)), Bytes{0x00});  // a reset drops them
}

TEST_F(CarrierKeys, ChainedImport) {
  Bytes key = HexBytes("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  Bytes tlv = Concat({HexBytes("C1 10"), key});
  // The 18 bytes go out as 5, 5 and 8, so the cuts fall inside the key. P1 keeps algorithm 1 in
  // its low bits and adds 08 for the first part, 10 for a middle one and 20 for the last, which
  // alone returns the index.
  Ok(Header("80 4A 09 10", oracle::Slice(tlv, 0, 5)));
  Ok(Header("80 4A 11 10", oracle::Slice(tlv, 5, 5)));
  EXPECT_EQ(Ok(Header("80 4A 21 10", oracle::Slice(tlv, 10, 8), 0)), Bytes{0x00});
  EXPECT_EQ(Ok("80 D8 01 00 12"), tlv);
}

TEST_F(CarrierKeys, HashOfFilesAndData) {
  EXPECT_EQ(Ok("80 C4 41 03 04 C0 02 00 05 00"), Digest(EVP_sm3(), card.File(0x0005)));
  EXPECT_EQ(Ok("80 C4 41 01 04 C0 02 40 00 00"), Digest(EVP_sha1(), card.File(0x4000)));
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Wraps one slice of data in a C1 item, after an optional prefix, and returns the card's answer.
  // Slices below 128 bytes use the one-byte length, longer ones 81 and a length byte.
  auto chunk = [&](const char* header, size_t from, size_t n, const Bytes& prefix = {}) {
    Bytes part = oracle::Slice(data, from, n);
    Bytes tlv = Concat({prefix, Bytes{0xC1, 0x81, static_cast<uint8_t>(n)}, part});
    if (n < 0x80) tlv = Concat({prefix, Bytes{0xC1, static_cast<uint8_t>(n)}, part});
    return Ok(Header(header, tlv, 0));
  };
  // 127 + 127 + 46 covers the 300 bytes. The first two parts return no data; the digest comes with
  // P1 03.
  EXPECT_TRUE(chunk("80 C4 00 02", 0, 127).empty());
  EXPECT_TRUE(chunk("80 C4 02 02", 127, 127).empty());
  EXPECT_EQ(chunk("80 C4 03 02", 254, 46), Digest(EVP_sha256(), data));
  // Mode 2: the file's content, then the data.
  EXPECT_EQ(chunk("80 C4 81 03", 0, 100, HexBytes("C0 02 13 11")),
            Digest(EVP_sm3(), Concat({card.File(0x1311), oracle::Slice(data, 0, 100)})));
}

TEST_F(CarrierKeys, Sm2KeysSignVerifyEncryptDecrypt) {
  Ok("80 40 00 00 08 C0 02 2A 02 C2 02 2A 01");
  // File() reads the image directly. Through the card's own commands the private key file can't be
  // read.
  Bytes xy = card.File(0x2A02), d = card.File(0x2A01);
  ASSERT_EQ(xy.size(), 64u);
  ASSERT_EQ(d.size(), 32u);

  Ok(kVerifyPin);
  // Lc 0x28 is four bytes for the key file, four for the C1 header with its long length, and the
  // 32-byte digest.
  Bytes rs = Ok(Concat({HexBytes("80 4E 00 00 28 C2 02 2A 01 C1 82 00 20"), kE, HexBytes("00")}));
  ASSERT_EQ(rs.size(), 64u);
  EXPECT_TRUE(OsslSm2Verify(xy, kE, rs));

  // Now OpenSSL signs and the card verifies, so a mistake shared by the card's own signing and
  // verifying can't go unnoticed. The C1 item holds the digest followed by the signature, 32 + 64
  // = 0x60 bytes.
  Bytes theirs = OsslSm2Sign(xy, d, kE);
  Bytes verify = Concat({HexBytes("80 4C 00 00 68 C0 02 2A 02 C1 82 00 60"), kE, theirs});
  EXPECT_EQ(Status(verify), 0x9000);
  // Changes the last byte of s. The command stays well formed, so 6A80 comes from the signature
  // check itself.
  verify.back() ^= 0x01;
  EXPECT_EQ(Status(verify), 0x6A80);

  Bytes message = HexBytes("48656C6C6F2C2063617272696572");
  Bytes c = Ok(Concat({HexBytes("80 4C 00 01 16 C0 02 2A 02 C1 82 00 0E"), message, HexBytes("00")}));
  // SM2 adds 96 bytes to the message, 64 for the point and 32 for the digest.
  ASSERT_EQ(c.size(), 96 + message.size());
  EXPECT_EQ(OsslSm2Decrypt(xy, d, c), message);
  Bytes dec =
      Concat({HexBytes("80 4E 00 01"), Bytes{static_cast<uint8_t>(c.size() + 8)},
              HexBytes("C2 02 2A 01 C1 82 00"), Bytes{static_cast<uint8_t>(c.size())}, c, HexBytes("00")});
  EXPECT_EQ(Ok(dec), message);

  // Without a public-key file the key comes back.
  Bytes answer = Ok("80 40 00 01 08 C0 02 00 00 C2 02 2B 01 00");
  ASSERT_EQ(answer.size(), 66u);
  // Naming file 0000 for the public key means that none is written; the answer is CA 40 and the 64
  // bytes of x || y, 66 in all.
  EXPECT_EQ(oracle::Slice(answer, 0, 2), HexBytes("CA 40"));
}

TEST_F(CarrierKeys, RsaGenerateAndRawOperations) {
  Ok("80 42 00 00 08 C0 02 2C 02 C2 02 2C 01");
  Bytes pub = card.File(0x2C02);
  // The public file is the 128-byte modulus followed by a 4-byte exponent.
  ASSERT_EQ(pub.size(), 132u);
  Bytes n = oracle::Slice(pub, 0, 128), e = oracle::Slice(pub, 128, 4);
  // The raw operation works on numbers below the modulus. The leading zero byte keeps m smaller
  // than any modulus that fills all 128 bytes.
  Bytes m(128, 0x00);
  m[1] = 0x01;
  for (size_t i = 2; i < 128; ++i) m[i] = static_cast<uint8_t>(i);
  Bytes pubCmd = Concat({HexBytes("80 46 C0 00 87 C0 02 2C 02 C1 81 80"), m, HexBytes("00")});
  EXPECT_EQ(Ok(pubCmd), ModExp(m, e, n));
  Bytes privCmd = Concat({HexBytes("80 48 C0 00 87 C2 02 2C 01 C1 81 80"), m, HexBytes("00")});
  // The same command is sent before and after the PIN, so the missing PIN is the only reason for
  // the first refusal.
  EXPECT_EQ(Status(privCmd), 0x6982);
  Ok(kVerifyPin);
  Bytes sig = Ok(privCmd);
  // Raising the result to the public exponent must give m back, which checks the private operation
  // without knowing the private key.
  EXPECT_EQ(ModExp(sig, e, n), m);

  // Without a public-key file: C3 n C9 e.
  Bytes answer = Ok("80 42 00 00 08 C0 02 00 00 C2 02 2C 01 00");
  EXPECT_EQ(answer.size(), 3u + 128 + 6);
  EXPECT_EQ(oracle::Slice(answer, 0, 3), HexBytes("C3 81 80"));
}

TEST_F(CarrierKeys, Rsa2048PrivateOperationInChunksThroughT0) {
  testbed::SealCardSlot slot(s.MakeSealCard());
  ASSERT_NE(slot.t0(), nullptr);
  auto line = [&](const Bytes& cmd) { return Send(slot.line(), cmd); };
  ASSERT_EQ(testbed::SwOf(line(HexBytes("80 42 02 00 08 C0 02 2C 02 C2 02 2C 01"))), 0x9000);
  ASSERT_EQ(testbed::SwOf(line(HexBytes(kVerifyPin))), 0x9000);
  Bytes pub = slot.card().File(0x2C02);
  ASSERT_EQ(pub.size(), 260u);
  Bytes m(256, 0x5A);
  // A zero top byte keeps m below the 2048-bit modulus.
  m[0] = 0x00;
  Bytes tlv = Concat({HexBytes("C2 02 2C 01 C1 82 01 00"), m});  // 264 bytes: two chunks
  // P1 C1 opens the chain and C3 ends it. The first 250 bytes are only collected, which is why
  // they answer 90 00 without data.
  EXPECT_EQ(line(Header("80 48 C1 02", oracle::Slice(tlv, 0, 250))), HexBytes("90 00"));
  // The result is 256 bytes, one more than the count byte can express, so it is announced as 61 00
  // and fetched with Le 00.
  EXPECT_EQ(line(Header("80 48 C3 02", oracle::Slice(tlv, 250, 14))), HexBytes("61 00"));
  Bytes sig = line(HexBytes("00 C0 00 00 00"));
  ASSERT_EQ(sig.size(), 258u);
  EXPECT_EQ(testbed::SwOf(sig), 0x9000);
  EXPECT_EQ(ModExp(testbed::DataOf(sig), oracle::Slice(pub, 256, 4), oracle::Slice(pub, 0, 256)), m);
}

TEST_F(CarrierKeys, KeyWritesAreProtectedAndNeedKey4) {
  AuthenticateKey4();
  // RSA: modulus in two protected chunks, then the exponent.
  Bytes modulus(128, 0xC5);
  Bytes tlv = Concat({HexBytes("C0 02 2C 02 C3 81 80"), modulus});
  // The item is 7 + 128 = 135 bytes and goes out as 100 and 35. Each part is a command of its own,
  // with its own challenge and MAC.
  EXPECT_EQ(Status(Protected("84 C6 20 01", oracle::Slice(tlv, 0, 100))), 0x9000);
  EXPECT_EQ(Status(Protected("84 C6 60 01", oracle::Slice(tlv, 100, tlv.size() - 100))), 0x9000);
  EXPECT_EQ(Status(Protected("84 C6 00 01", HexBytes("C0 02 2C 02 C9 04 00 01 00 01"))), 0x9000);
  // Modulus and exponent arrived in separate commands but end up side by side in one file.
  EXPECT_EQ(card.File(0x2C02), Concat({modulus, HexBytes("00 01 00 01")}));
  Bytes bad = Protected("84 C6 00 01", HexBytes("C0 02 2C 02 C9 04 00 01 00 01"));
  // Index 8 is the low byte of the file id, after five header bytes and C0 02 2C. Changing it once
  // the MAC is in place must give 6988, so a write can't be moved to another file.
  bad[8] ^= 1;
  EXPECT_EQ(Status(bad), 0x6988);
  // The MAC is right here; the refusal is for the exponent, which must be four bytes long with its
  // leading zero.
  EXPECT_EQ(Status(Protected("84 C6 00 01", HexBytes("C0 02 2C 02 C9 03 01 00 01"))), 0x6700);
  // A part sent under session key 0 (P1 80 | index << 2).
  Bytes sk = HexBytes("00112233445566778899AABBCCDDEEFF");
  ImportPlain(1, sk);
  Bytes other(128, 0x3C);
  // ECB without padding keeps 128 bytes at 128, so the C3 length of 0x80 holds for the wrapped
  // modulus too. The card must unwrap it before storing.
  Bytes wrapped = Concat({HexBytes("C0 02 2C 02 C3 81 80"), oracle::Ecb(sk, other)});
  EXPECT_EQ(Status(Protected("84 C6 80 01", wrapped)), 0x9000);
  EXPECT_EQ(oracle::Slice(card.File(0x2C02), 0, 128), other);

  // SM2: plain and protected.
  Bytes xy(64, 0x21), d(32, 0x07);
  Ok(Concat({HexBytes("80 C2 40 00 46 C0 02 21 D3 CA 40"), xy}));
  EXPECT_EQ(card.File(0x21D3), xy);
  EXPECT_EQ(Status(Protected("84 C2 40 01", Concat({HexBytes("C2 02 21 D1 CB 20"), d}))), 0x9000);
  EXPECT_EQ(card.File(0x21D1), d);
}

TEST_F(CarrierKeys, ExportPublicKeyWithItsMac) {
  Ok("80 40 00 00 08 C0 02 2A 02 C2 02 2A 01");
  Bytes xy = card.File(0x2A02);
  // The challenge goes into the MAC over the exported key, so it has to be drawn before the first
  // phase.
  Bytes challenge = Challenge(card);
  Ok("00 A4 00 00 02 40 00");  // the application selection in between keeps it
  Bytes first = Ok("80 C9 E0 00 04 C0 02 2A 02 00");
  // The first phase returns only the MAC. It is made with key 4 itself, not with a key derived
  // from the challenge as in Protected(). The key that it covers follows in the second phase.
  EXPECT_EQ(first, Concat({HexBytes("C1 04"), FoldedMac(Key(testbed::kCarrierKey4Master), challenge, xy)}));
  EXPECT_EQ(Ok("80 C9 E0 80 00"), Concat({HexBytes("CA 40"), xy}));

  Ok("80 42 00 00 08 C0 02 2C 02 C2 02 2C 01");
  Bytes pub = card.File(0x2C02);
  Ok("80 C9 60 00 04 C0 02 2C 02 00");
  // For RSA the stored 132 bytes are split again into a C3 item with the modulus and a C9 item
  // with the exponent.
  EXPECT_EQ(Ok("80 C9 60 80 00"), Concat({HexBytes("C3 81 80"), oracle::Slice(pub, 0, 128), HexBytes("C9 04"),
                                          oracle::Slice(pub, 128, 4)}));
}

TEST_F(CarrierKeys, VerifyCertDataStoresTheCertificate) {
  Bytes cert(600);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i ^ 0x5A);
  Bytes ids = HexBytes("CC 02 2A 02 CD 02 2A 02 CE 02 2A 01 CF 06 2A 03 21 D3 21 D1");
  // The header adds four bytes, so 604 bytes go out as 250, 250 and 104, with P2 00 for the first,
  // 40 for a middle and 80 for the last part.
  Bytes tlv = Concat({HexBytes("C1 82 02 58"), cert});
  EXPECT_EQ(Status(Header("80 C8 01 00", ids)), 0x9000);
  EXPECT_EQ(Status(Header("80 C8 81 00", oracle::Slice(tlv, 0, 250))), 0x9000);
  EXPECT_EQ(Status(Header("80 C8 81 40", oracle::Slice(tlv, 250, 250))), 0x9000);
  // Without key 4 the earlier parts are accepted and only the last one, which would store the
  // certificate, is refused.
  EXPECT_EQ(Status(Header("80 C8 81 80", oracle::Slice(tlv, 500, tlv.size() - 500))), 0x6982);
  AuthenticateKey4();
  // The sequence starts again from the file ids after the refusal.
  EXPECT_EQ(Status(Header("80 C8 01 00", ids)), 0x9000);
  EXPECT_EQ(Status(Header("80 C8 81 00", oracle::Slice(tlv, 0, 250))), 0x9000);
  EXPECT_EQ(Status(Header("80 C8 81 40", oracle::Slice(tlv, 250, 250))), 0x9000);
  EXPECT_EQ(Status(Header("80 C8 81 80", oracle::Slice(tlv, 500, tlv.size() - 500))), 0x9000);
  Bytes stored = card.File(0x2A03);
  EXPECT_EQ(oracle::Slice(stored, 0, 600), cert);
  // A short certificate in one chunk, marked last or not.
  for (const char* p2 : {"80 C8 81 80", "80 C8 81 00"}) {
    EXPECT_EQ(Status(Header("80 C8 01 80", ids)), 0x9000);
    EXPECT_EQ(Status(Header(p2, HexBytes("C1 03 30 01 00"))), 0x9000);
    // The fourth byte was 0x59 in the 600-byte certificate (3 ^ 0x5A). Finding zero there shows
    // that the shorter certificate doesn't leave the old one's bytes behind it.
    EXPECT_EQ(oracle::Slice(card.File(0x2A03), 0, 4), HexBytes("30 01 00 00"));
  }
}

TEST_F(CarrierKeys, SealWriteConfirmsWithSm3AndSealOperations) {
  AuthenticateKey4();
  Bytes data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  Ok(Header("80 CC 00 00", oracle::Slice(data, 0, 250)));
  // Offset 0 drops the 250 bytes already written, so the picture now stands at 10 bytes and the
  // next part has to begin at 0x0A.
  EXPECT_EQ(Status(Header("80 CC 00 00", oracle::Slice(data, 0, 10))), 0x9000);  // starts again
  Ok(Header("80 CC 00 0A", oracle::Slice(data, 10, 240)));
  // P1 P2 is the offset. 0x0100 is 256 while the write stands at 250, so it is refused without
  // losing its place, and 0x00FA continues.
  EXPECT_EQ(Status(Header("80 CC 01 00", oracle::Slice(data, 250, 250))), 0x6B00);  // not where it stands
  Ok(Header("80 CC 00 FA", oracle::Slice(data, 250, 250)));
  Ok(Header("80 CC 01 F4", oracle::Slice(data, 500, 100)));
  // An empty command closes the write and returns the SM3 digest of the 600 bytes. The part sent
  // before the restart isn't in it.
  EXPECT_EQ(Ok("80 CC 00 00 00"), Digest(EVP_sm3(), data));
  EXPECT_EQ(oracle::Slice(card.File(0x0009), 0, 600), data);
  EXPECT_EQ(card.PictureLength(), 600);
  // CA repeats the file id and CB gives the length written, 0x0258 = 600.
  EXPECT_EQ(Ok("80 CD 00 02 04 C1 02 00 09"), HexBytes("CA 02 00 09 CB 02 02 58"));

  Ok("80 40 00 00 08 C0 02 2A 02 C2 02 2A 01");
  Ok(kVerifyPin);
  Bytes sign = Concat({HexBytes("80 CD 00 01 2C C0 02 2A 01 C3 20"), kE, HexBytes("C7 04 54 45 53 54")});
  Bytes answer = Ok(sign);
  ASSERT_EQ(answer.size(), 66u);
  EXPECT_EQ(oracle::Slice(answer, 0, 2), HexBytes("C1 40"));
  // The signature verifies over kE alone, so the C7 bytes sent along with it are not part of what
  // is signed.
  EXPECT_TRUE(OsslSm2Verify(card.File(0x2A02), kE, oracle::Slice(answer, 2, 64)));
  EXPECT_EQ(Ok("80 CD 00 00 0E C0 02 2A 01 C1 02 00 09 C3 04 01 02 03 04"),
            HexBytes("CA 02 00 09 CB 02 02 58"));
}

TEST_F(CarrierKeys, WrappedSessionKeys) {
  Ok("80 42 00 00 08 C0 02 2C 02 C2 02 2C 01");
  Ok("80 40 00 00 08 C0 02 2A 02 C2 02 2A 01");
  // The PIN is needed because both imports below unwrap with a private key file.
  Ok(kVerifyPin);
  Bytes key = HexBytes("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  ImportPlain(1, key);
  // Out under SM2 and RSA, back in under the private keys.
  Bytes sm2 = Ok("80 D8 01 A0 04 C0 02 2A 02 00");
  // Two bytes of header, then 96 bytes that SM2 adds and the 16-byte key: 112 = 0x70.
  ASSERT_EQ(sm2.size(), 2u + 96 + 16);
  EXPECT_EQ(oracle::Slice(sm2, 0, 2), HexBytes("C1 70"));
  Bytes in = Concat({HexBytes("C2 02 2A 01 C1 82 00 70"), oracle::Slice(sm2, 2, 112)});
  // The original key still holds slot 0, so the unwrapped copy gets index 1, and the RSA copy
  // below gets 2.
  EXPECT_EQ(Ok(Header("80 4A 01 B0", in, 0)), Bytes{0x01});
  Bytes rsa = Ok("80 D8 01 80 04 C0 02 2C 02 00");
  ASSERT_EQ(rsa.size(), 3u + 128);
  in = Concat({HexBytes("C2 02 2C 01 C1 81 80"), oracle::Slice(rsa, 3, 128)});
  EXPECT_EQ(Ok(Header("80 4A 01 90", in, 0)), Bytes{0x02});
  // A plain export of slot 2 must give the original key, which shows that the RSA round trip
  // preserved it.
  EXPECT_EQ(Ok("80 D8 01 02 12"), Concat({HexBytes("C1 10"), key}));
}

}  // namespace
