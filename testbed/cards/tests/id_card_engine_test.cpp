/*
 * Drives the simulated ID card with raw command bytes and checks status words, returned data and
 * the engine's own state. Signatures, digests and ciphertexts are recomputed with OpenSSL or the
 * test oracle from keys read back through the engine, so the card is not its own judge. Small
 * helpers build TLVs, plain commands and MACed commands; the fixture sends them and strips the
 * status word. Within a test the commands share one card, so their order matters: PIN state,
 * pending challenge, selected file and open chunk chains all carry over from one command to the
 * next.
 */
#include "testbed/id_card_engine.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "test_util.h"
#include "testbed/scenario.h"
#include "testbed/t0_layer.h"

namespace {

using namespace cardtest;
using testbed::Concat;
using testbed::IdCardEngine;
using testbed::Scenario;

const char* const kSelectId = "00 A4 04 00 08 A0 00 00 00 03 5A 55 4E";
const char* const kVerify = "00 20 00 00 03 12 34 56";  // the default PIN 123456
const char* const kSelect4000 = "00 A4 00 00 02 40 00";

// OpenSSL as the oracle, on the keys the card reports.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// d2i functions advance the pointer they are given, hence the local copy of data(). Bytes that do
// not parse give an empty Pkey, which callers catch with ASSERT_TRUE.
Pkey PublicKey(const Bytes& spki) {
  const unsigned char* p = spki.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

Pkey PrivateKey(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// Checks a raw r‖s signature over a finished 32-byte digest e; EVP_PKEY_verify does no hashing of
// its own. The length of rs is not checked here, so it must hold at least 64 bytes.
bool Sm2SignatureValid(EVP_PKEY* key, const Bytes& e, const Bytes& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both BIGNUMs to sig, so ECDSA_SIG_free releases them and they must not be freed
  // separately. The DER form is needed because EVP_PKEY_verify does not take bare r‖s.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(len), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// The payload of a PKCS#1 v1.5 type-1 signature block, recovered with the public key.
Bytes RsaRecover(EVP_PKEY* key, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // 512 bytes hold the result for keys up to 4096 bits. len goes in as the capacity and comes back
  // as the payload length.
  Bytes out(512);
  size_t len = out.size();
  bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // A failed recovery yields an empty result, which cannot match the non-empty payloads the tests
  // expect.
  out.resize(ok ? len : 0);
  return out;
}

// Picks the shortest length form: 127 bytes give 7F, 128 give 81 80, 300 give 82 01 2C. Tests that
// need the longer form for a small value write the length by hand. Two length bytes are the most
// it emits, so values must stay below 65536 bytes.
Bytes Tlv(uint8_t tag, const Bytes& v) {
  Bytes out{tag};
  if (v.size() >= 0x100) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())});
  } else if (v.size() >= 0x80) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(v.size())});
  } else {
    out.push_back(static_cast<uint8_t>(v.size()));
  }
  return Concat({out, v});
}

// Header, Lc and data, with an optional Le.
Bytes Cmd(const char* header, const Bytes& data, int le = -1) {
  // Lc is one byte, so data may hold at most 255 bytes; longer input has to be split by the
  // caller. Empty data leaves Lc out altogether. An le of 0 appends a 00 byte, which differs from
  // the default -1 that appends nothing.
  Bytes c = HexBytes(header);
  if (!data.empty()) {
    c.push_back(static_cast<uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
  }
  if (le >= 0) c.push_back(static_cast<uint8_t>(le));
  return c;
}

// High byte first, so 0x1213 becomes 12 13.
Bytes Fid(uint16_t fid) { return Bytes{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}; }

// Secured command: the data then the first 4 bytes of the SM4 CBC-MAC
// (80-padded) over header, Lc counting the MAC and the data, IV = the
// challenge zero-padded to 16 bytes.
Bytes Secured(const Bytes& lineKey, Bytes challenge, const char* header, const Bytes& data) {
  Bytes cmd = HexBytes(header);
  // Lc has to be final before the MAC is taken, since the MAC covers it: 16 bytes of data give Lc
  // 14, which is 16 + 4.
  cmd.push_back(static_cast<uint8_t>(data.size() + 4));
  cmd.insert(cmd.end(), data.begin(), data.end());
  // An 8-byte challenge gains eight zero bytes and a 16-byte one is left as it is. The parameter
  // is taken by value, so the caller's copy keeps its length.
  challenge.resize(16, 0x00);
  Bytes mac = oracle::Mac(lineKey, challenge, cmd, 4);
  return Concat({cmd, mac});
}

class IdCard : public ::testing::Test {
 protected:
  // The card is built from s, so s must stay declared before card: members are initialised in
  // declaration order. GoogleTest creates a new fixture for each test, so tests do not inherit PIN
  // counters or files from one another.
  IdCard() : card(s.MakeIdCard()) {}
  // Sends a command that should succeed and returns its data without the status word. EXPECT does
  // not stop the test, so after a mismatch the caller goes on with whatever data came back.
  Bytes Ok(const Bytes& command) {
    Bytes a = card.Transmit(command);
    EXPECT_EQ(testbed::SwOf(a), 0x9000) << HexText(command) << " gave " << SwText(a);
    return testbed::DataOf(a);
  }
  Bytes Ok(const char* hex) { return Ok(HexBytes(hex)); }
  uint16_t SwFor(const Bytes& command) { return testbed::SwOf(card.Transmit(command)); }
  uint16_t SwFor(const char* hex) { return SwFor(HexBytes(hex)); }

  Scenario s;
  IdCardEngine card;
};

// Each row on a fresh card.
const Row kRows[] = {
    {"probe", {}, kSelectId, 0x9000, 0},
    {"other application", {}, "00 A4 04 00 08 A0 00 00 04 4B 57 4D 50", 0x6A82},
    {"select 4000", {}, kSelect4000, 0x9000, 0},
    {"select MF", {}, "00 A4 00 00 02 3F 00", 0x9000, 0},
    {"select a key file", {}, "00 A4 00 00 02 10 12", 0x9000, 0},
    {"select missing", {}, "00 A4 00 00 02 99 99", 0x6A82},
    {"read ability record", {kSelect4000}, "00 B0 00 00 40", 0x9000, 64},
    {"read in chunk of F0", {"00 A4 00 00 02 10 11"}, "00 B0 00 0A F0", 0x9000, 240},
    {"length query", {kSelect4000}, "00 B0 00 00 00", 0x6C40},
    {"read past the end", {kSelect4000}, "00 B0 00 30 20", 0x6C10},
    {"read at the end", {kSelect4000}, "00 B0 00 40 01", 0x6B00},
    {"read without a file", {}, "00 B0 00 00 01", 0x6986},
    {"read a key file", {"00 A4 00 00 02 10 12"}, "00 B0 00 00 10", 0x6982},
    {"write without the PIN", {"00 A4 00 00 02 10 11"}, "00 D6 03 E7 01 01", 0x6982},
    {"challenge 4", {}, "00 84 00 00 04", 0x9000, 4},
    {"challenge 8", {}, "00 84 00 00 08", 0x9000, 8},
    {"challenge 16", {}, "00 84 00 00 10", 0x9000, 16},
    {"tries query", {}, "00 20 00 00", 0x63C6},
    {"change tries query", {}, "80 5E 01 00", 0x63C6},
    {"verify then query", {kVerify}, "00 20 00 00", 0x9000},
    {"verify P2 81", {}, "00 20 00 81 03 12 34 56", 0x9000},
    {"verify bad P2", {}, "00 20 00 01 03 12 34 56", 0x6A86},
    {"sign without the PIN", {}, "80 4E 00 00 0B C2 02 12 12 C1 82 00 03 00 00 00", 0x6982},
    {"RSA private without the PIN", {}, "80 48 40 00 07 C2 02 10 12 C1 01 00", 0x6982},
    {"generate without the PIN", {}, "80 40 00 00 08 C0 02 12 13 C2 02 12 12", 0x6982},
    {"hash bad algorithm", {}, "80 C4 41 04 04 C0 02 30 00", 0x6A86},
    {"hash middle without first", {}, "80 C4 02 03 03 C1 01 00", 0x6985},
    {"export key without phase 1", {}, "80 C9 80 80 42", 0x6985},
    {"record without application", {}, "00 B2 01 0C 00", 0x6A82},
    {"pin pad poll without start", {}, "F0 F2 10 00 00", 0x6985},
    {"unknown instruction", {}, "00 CA 00 00 00", 0x6D00},
    {"unknown class", {}, "A0 A4 00 00 02 40 00", 0x6E00},
};

TEST_F(IdCard, CommandTable) {
  for (const Row& row : kRows) {
    // With a card per row, a PIN verified or a file selected by one row cannot alter the status of
    // the next, and rows can be added in any order.
    IdCardEngine fresh(s.MakeIdCard());
    RunRow(fresh, row);
  }
}

TEST_F(IdCard, ForeignCardRefusesTheProbe) {
  testbed::ForeignCardEngine foreign;
  EXPECT_EQ(testbed::SwOf(foreign.Transmit(HexBytes(kSelectId))), 0x6A82);
  EXPECT_NE(foreign.Atr(), card.Atr());
  // The second argument replaces the status given to the refused selection, here 6D00 where the
  // default card above answers 6A82.
  testbed::ForeignCardEngine other(testbed::ForeignCardEngine::DefaultAtr(), 0x6D00);
  EXPECT_EQ(testbed::SwOf(other.Transmit(HexBytes(kSelectId))), 0x6D00);
}

TEST_F(IdCard, PinCountersThenBlocked) {
  // The low digit of 63Cx is the number of tries left. Six wrong PINs count down from 5 to 0, and
  // the sixth still answers 63C0; 6983 starts with the seventh.
  for (uint16_t expected : {0x63C5, 0x63C4, 0x63C3, 0x63C2, 0x63C1, 0x63C0, 0x6983, 0x6983}) {
    EXPECT_EQ(SwFor("00 20 00 00 03 65 43 21"), expected);
  }
  EXPECT_EQ(SwFor(kVerify), 0x6983);  // the right PIN no longer helps
  EXPECT_EQ(SwFor("00 20 00 00"), 0x6983);
  // The old PIN in this change command is the right one, so the refusal shows that the block
  // covers CHANGE as well as VERIFY.
  EXPECT_EQ(SwFor("80 5E 01 00 07 12 34 56 FF 65 43 21"), 0x6983);
}

TEST_F(IdCard, RightPinRestoresTheCounterAndChangeSharesIt) {
  EXPECT_EQ(SwFor("00 20 00 00 02 11 11"), 0x63C5);
  // The data is the old PIN, an FF separator and the new PIN. The wrong old PIN takes the count
  // from 5 to 4, one below what the failed VERIFY left.
  EXPECT_EQ(SwFor("80 5E 01 00 05 11 11 FF 22 22"), 0x63C4);  // CHANGE spends the same tries
  Ok(kVerify);
  EXPECT_EQ(card.PinTriesLeft(), 6);
  Ok("80 5E 01 00 07 12 34 56 FF 98 76 5F");  // five-digit new PIN with its F nibble
  EXPECT_EQ(card.Pin(), "98765");
  Ok("00 20 00 00 03 98 76 5F");
  // A fresh selection of the application, and 00 4A, end the PIN state.
  Ok(kSelectId);
  EXPECT_FALSE(card.PinVerified());
  // The PIN state has to be set again before the next command can be seen to end it. The changed
  // PIN is used because 123456 was replaced above.
  Ok("00 20 00 00 03 98 76 5F");
  Ok("00 4A 00 00");
  EXPECT_FALSE(card.PinVerified());
  Ok("00 20 00 00 03 98 76 5F");
  card.Reset();
  EXPECT_FALSE(card.PinVerified());
}

TEST_F(IdCard, VerifyWantsP281WhenSwitchedOn) {
  testbed::IdCardSwitches sw;
  sw.verifyWantsP281 = true;
  card.SetSwitches(sw);
  EXPECT_EQ(SwFor(kVerify), 0x6A86);
  // The 6A86 refusal is about P2, not the PIN, so it must not cost a try.
  EXPECT_EQ(card.PinTriesLeft(), 6);
  Ok("00 20 00 81 03 12 34 56");
  EXPECT_EQ(SwFor("80 5E 01 00 07 12 34 56 FF 11 22 33"), 0x6A86);
  Ok("80 5E 01 81 07 12 34 56 FF 11 22 33");
}

TEST_F(IdCard, MarkerWriteAfterVerify) {
  Ok(kVerify);
  Ok("00 A4 00 00 02 10 11");
  // P1 P2 carry the offset: 03E7 is 999, the index checked in the file below. The single data byte
  // is 01.
  Ok("00 D6 03 E7 01 01");
  EXPECT_EQ(card.File(testbed::kIdFileMarker)[999], 0x01);
  Ok("00 A4 00 00 02 10 11");
  EXPECT_EQ(Ok("00 B0 03 E7 01"), HexBytes("01"));
}

TEST_F(IdCard, SecuredUpdateBinary) {
  Ok("00 A4 00 00 02 A0 F3");
  Bytes challenge = Ok("00 84 00 00 08");
  // The body is SM4-ECB under the line key of len ‖ data, zero-padded.
  Bytes plain = HexBytes("03 AA BB CC");
  plain.resize(16, 0x00);
  // The plain block starts with its data length, 03, so the card can drop the zero padding after
  // decryption. Encrypted it is 16 bytes, which makes Lc 14 with the MAC.
  Bytes cmd = Secured(s.idCardLineKey, challenge, "04 D6 00 01", oracle::Ecb(s.idCardLineKey, plain));
  Ok(cmd);
  // P2 is 01, so the three bytes land at offset 1 and byte 0 keeps its 00.
  EXPECT_EQ(card.File(testbed::kIdFileState), HexBytes("00 AA BB CC"));
  // The challenge served that command only; a wrong MAC is refused.
  EXPECT_EQ(SwFor(cmd), 0x6984);
  // A challenge must be pending before the MAC is judged: the command sent without one gave 6984,
  // while with one pending a wrong MAC gives 6988.
  Ok("00 84 00 00 08");
  cmd.back() ^= 0x01;
  EXPECT_EQ(SwFor(cmd), 0x6988);
}

TEST_F(IdCard, ExternalAuthCounters) {
  Bytes challenge = Ok("00 84 00 00 08");
  Bytes padded = challenge;
  padded.resize(16, 0x00);
  // The cryptogram is the 8-byte challenge, zero-padded to one block and encrypted under the
  // authentication key.
  Ok(Cmd("00 82 00 00", oracle::Ecb(s.idCardAuthKey, padded)));
  Bytes wrong(16, 0x11);
  // Three tries here, and the last failure already answers 6983, so unlike the PIN counter there
  // is no 63C0 step.
  for (uint16_t expected : {0x63C2, 0x63C1, 0x6983}) {
    Ok("00 84 00 00 08");
    EXPECT_EQ(SwFor(Cmd("00 82 00 00", wrong)), expected);
  }
  // No new challenge is requested, yet the answer remains 6983 because the key is blocked.
  EXPECT_EQ(SwFor(Cmd("00 82 00 00", wrong)), 0x6983);

  IdCardEngine other(s.MakeIdCard());
  testbed::IdCardSwitches sw;
  sw.authFailure6300 = true;
  other.SetSwitches(sw);
  other.Transmit(HexBytes("00 84 00 00 08"));
  // The switch changes the status word and not the counting: 6300 hides the number, but the tries
  // still drop from 3 to 2.
  EXPECT_EQ(testbed::SwOf(other.Transmit(Cmd("00 82 00 00", wrong))), 0x6300);
  EXPECT_EQ(other.AuthTriesLeft(), 2);
}

// Pairs the algorithm code sent in P2 with the OpenSSL digest that must give the same result.
struct HashCase {
  uint8_t alg;
  const EVP_MD* (*md)();
};

TEST_F(IdCard, HashKindsAgainstOpenSsl) {
  const HashCase cases[] = {{1, EVP_sha1}, {2, EVP_sha256}, {3, EVP_sm3}};
  Bytes file = card.File(testbed::kIdFileHash);
  // 300 bytes exceed what a single command with a one-byte Lc can carry, so this input must be
  // chained.
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto chunk = [&](size_t from, size_t n) { return Bytes(data.begin() + from, data.begin() + from + n); };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.alg);
    char header[16];
    // Each call overwrites the shared buffer, so a returned pointer is good until the next call;
    // Cmd turns it into bytes at once. The low two bits of P1 place the chunk: 0 first, 2 middle,
    // 3 last, 1 for a single one. 40 selects the file alone and 80 the file followed by data.
    auto hdr = [&](uint8_t p1) {
      snprintf(header, sizeof header, "80 C4 %02X %02X", p1, c.alg);
      return header;
    };
    // Kind 1: the whole file.
    EXPECT_EQ(Ok(Cmd(hdr(0x41), Tlv(0xC0, Fid(0x3000)), 0)), Digest(c.md(), file));
    // Kind 0: 300 bytes as 127, 127, 46.
    EXPECT_TRUE(Ok(Cmd(hdr(0x00), Tlv(0xC1, chunk(0, 127)))).empty());
    Ok(Cmd(hdr(0x02), Tlv(0xC1, chunk(127, 127))));
    EXPECT_EQ(Ok(Cmd(hdr(0x03), Tlv(0xC1, chunk(254, 46)), 0)), Digest(c.md(), data));
    // Kind 2: file ‖ data, the file named on the last chunk.
    Ok(Cmd(hdr(0x00), Tlv(0xC1, chunk(0, 127))));
    // The file's content comes first in the digest although its id arrives after 127 data bytes
    // have been sent. The expected input is the file and then 127 + 10 = 137 bytes.
    Bytes last = Concat({Tlv(0xC0, Fid(0x3000)), Tlv(0xC1, chunk(127, 10))});
    EXPECT_EQ(Ok(Cmd(hdr(0x83), last, 0)), Digest(c.md(), Concat({file, chunk(0, 137)})));
    // A single chunk with the file.
    EXPECT_EQ(Ok(Cmd(hdr(0x81), Concat({Tlv(0xC0, Fid(0x3000)), Tlv(0xC1, chunk(0, 5))}), 0)),
              Digest(c.md(), Concat({file, chunk(0, 5)})));
  }
}

TEST_F(IdCard, Sm2SignVerifyEncryptDecrypt) {
  Ok(kVerify);
  Pkey pub = PublicKey(card.PublicKeyDer(0x1213));
  ASSERT_TRUE(pub);
  // 61 62 63 is "abc". The card signs this digest as given, so the host does all the hashing.
  Bytes e = Digest(EVP_sm3(), HexBytes("61 62 63"));
  // The C1 length is written as 82 00 20 by hand, because Tlv would shorten 32 to the single byte
  // 20.
  Bytes rs = Ok(Cmd("80 4E 00 00", Concat({Tlv(0xC2, Fid(0x1212)), HexBytes("C1 82 00 20"), e}), 0));
  ASSERT_EQ(rs.size(), 64u);
  EXPECT_TRUE(Sm2SignatureValid(pub.get(), e, rs));
  // The card's own check: 9000 for e‖r‖s, 6A80 once a byte changes.
  Bytes input = Concat({e, rs});
  Ok(Cmd("80 4C 00 00", Concat({Tlv(0xC0, Fid(0x1213)), HexBytes("C1 82 00 60"), input})));
  // The first 32 bytes are e, so index 40 is the ninth byte of r and the digest itself stays
  // intact.
  input[40] ^= 0x01;
  EXPECT_EQ(SwFor(Cmd("80 4C 00 00", Concat({Tlv(0xC0, Fid(0x1213)), HexBytes("C1 82 00 60"), input}))),
            0x6A80);
  // The sign input is exactly 32 bytes.
  EXPECT_EQ(SwFor(Cmd("80 4E 00 00", Concat({Tlv(0xC2, Fid(0x1212)), Tlv(0xC1, Bytes(31, 1))}), 0)), 0x6700);

  Bytes message = HexBytes("01 02 03 04 05 06 07 08 09");
  Bytes c = Ok(Cmd("80 4C 00 01", Concat({Tlv(0xC0, Fid(0x1213)), HexBytes("C1 82 00 09"), message}), 0));
  // 64 bytes of point and 32 of hash make 96; the nine-byte message is encrypted without padding,
  // giving 105.
  ASSERT_EQ(c.size(), 96u + message.size());  // C1 (X‖Y) ‖ C3 ‖ C2
  EXPECT_EQ(Ok(Cmd("80 4E 00 01", Concat({Tlv(0xC2, Fid(0x1212)), Tlv(0xC1, c)}), 0)), message);

  // The public file shows the key: 2 bytes, then X‖Y.
  Bytes file = card.File(0x1213);
  uint8_t point[65];
  size_t len = 0;
  // The exported point is a format byte followed by X‖Y, 65 bytes in all, so the comparison starts
  // at point + 1.
  EVP_PKEY_get_octet_string_param(pub.get(), "pub", point, sizeof point, &len);
  EXPECT_EQ(Bytes(file.begin() + 2, file.begin() + 66), Bytes(point + 1, point + 65));
}

TEST_F(IdCard, RsaPrivateOperationInTwoChunksVerifiedByOpenSsl) {
  Ok(kVerify);
  Pkey pub = PublicKey(card.PublicKeyDer(0x1013));
  ASSERT_TRUE(pub);
  ASSERT_EQ(EVP_PKEY_get_bits(pub.get()), 1024);
  Bytes payload = Digest(EVP_sha1(), HexBytes("61 62 63"));
  // The host builds the whole padded block and the card performs the bare RSA operation on it.
  // With a 20-byte digest the filler is 128 - 3 - 20 = 105 bytes of FF.
  Bytes block = Concat({HexBytes("00 01"), Bytes(128 - 3 - payload.size(), 0xFF), HexBytes("00"), payload});
  Bytes data = Concat({Tlv(0xC2, Fid(0x1012)), Tlv(0xC1, block)});
  // The data is 4 + 3 + 128 = 135 bytes. The cut at 100 falls 93 bytes into the C1 value, so the
  // card has to join the chunks before it can parse the TLV. P1 41 opens the chain and returns
  // nothing; 43 closes it and returns the result.
  EXPECT_TRUE(Ok(Cmd("80 48 41 00", Bytes(data.begin(), data.begin() + 100))).empty());
  Bytes sig = Ok(Cmd("80 48 43 00", Bytes(data.begin() + 100, data.end()), 0));
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_EQ(RsaRecover(pub.get(), sig), payload);
  // The public operation undoes it.
  EXPECT_EQ(Ok(Cmd("80 46 40 00", Concat({Tlv(0xC0, Fid(0x1013)), Tlv(0xC1, sig)}), 0)), block);
  // A size that is not the key's is refused.
  EXPECT_EQ(SwFor(Cmd("80 46 40 02", Concat({Tlv(0xC0, Fid(0x1013)), Tlv(0xC1, sig)}), 0)), 0x6700);
}

TEST_F(IdCard, KeyGenerationAndExport) {
  Ok(kVerify);
  // SM2 into the second container's files, then EXPORT PUBLIC KEY.
  Ok(Cmd("80 40 00 00", Concat({Tlv(0xC0, Fid(0x1213)), Tlv(0xC2, Fid(0x1212))})));
  // Read after the generation, so the export below is compared with the new key and not the one
  // the card started with.
  Pkey pub = PublicKey(card.PublicKeyDer(0x1213));
  uint8_t point[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(pub.get(), "pub", point, sizeof point, &len);
  Bytes xy(point + 1, point + 65);
  // Export has two phases. This one names the key file and returns the SM3 digest of X‖Y; the
  // next, with 80 set in P2, returns the key itself. Its Le of 42 is 66 bytes: CA 40 and 64 of
  // key.
  Bytes first = Ok(Cmd("80 C9 80 00", Concat({Tlv(0xC0, Fid(0x1213)), Tlv(0xC2, Fid(0x1013))}), 0));
  EXPECT_EQ(first, Tlv(0xC1, Digest(EVP_sm3(), xy)));
  EXPECT_EQ(Ok("80 C9 80 80 42"), Tlv(0xCA, xy));
  // Without a public file the key comes back.
  Bytes answer = Ok(Cmd("80 40 00 00", Concat({Tlv(0xC0, Fid(0)), Tlv(0xC2, Fid(0x2212))}), 0));
  EXPECT_EQ(answer.size(), 66u);
  EXPECT_EQ(answer[0], 0xCA);

  // RSA-1024: the second export command's Le 00 gives C3 ‖ C9 (137 bytes);
  // a shorter Le gets 6C 89.
  Ok(Cmd("80 42 00 00", Concat({Tlv(0xC0, Fid(0x2013)), Tlv(0xC2, Fid(0x2012))})));
  Ok(Cmd("80 C9 20 00", Concat({Tlv(0xC0, Fid(0x2013)), Tlv(0xC2, Fid(0x1013))}), 0));
  EXPECT_EQ(SwFor("80 C9 20 80 10"), 0x6C89);
  // The 6C89 answer leaves the export open, so repeating the command with the stated length works.
  Bytes rsa = Ok("80 C9 20 80 89");
  // 137 is C3 81 80 with the 128-byte modulus, 131 bytes, plus C9 04 with a four-byte exponent, 6
  // more.
  ASSERT_EQ(rsa.size(), 0x89u);
  EXPECT_EQ(Bytes(rsa.begin(), rsa.begin() + 3), HexBytes("C3 81 80"));
  EXPECT_EQ(Bytes(rsa.end() - 6, rsa.end()), HexBytes("C9 04 00 01 00 01"));
  answer = Ok(Cmd("80 42 00 00", Concat({Tlv(0xC0, Fid(0)), Tlv(0xC2, Fid(0x2012))}), 0));
  EXPECT_EQ(answer.size(), 137u);
}

TEST_F(IdCard, RsaKeyWriteWithMacsThenSign) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  auto part = [&](const char* name, size_t width) {
    // Passing a null BIGNUM makes OpenSSL allocate one, which this lambda must free. BN_bn2binpad
    // fills the full width with leading zeros, so a component that happens to be short still has
    // the length sent to the card.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &b);
    Bytes out(width);
    BN_bn2binpad(b, out.data(), static_cast<int>(width));
    BN_free(b);
    return out;
  };
  // One component of the key: the tag and id of the file it goes to, then the tag and bytes of the
  // component itself. C0 goes with the public file and C2 with the private one.
  struct Part {
    uint8_t fidTag;
    uint16_t fid;
    uint8_t tag;
    Bytes value;
  };
  const Part parts[] = {
      {0xC0, 0x3013, 0xC3, part("n", 128)},
      {0xC0, 0x3013, 0xC9, part("e", 4)},
      {0xC2, 0x3012, 0xC4, part("rsa-factor1", 64)},
      {0xC2, 0x3012, 0xC5, part("rsa-factor2", 64)},
      {0xC2, 0x3012, 0xC6, part("rsa-exponent1", 64)},
      {0xC2, 0x3012, 0xC7, part("rsa-exponent2", 64)},
      {0xC2, 0x3012, 0xC8, part("rsa-coefficient1", 64)},
  };
  for (const Part& p : parts) {
    Bytes data = Concat({Tlv(p.fidTag, Fid(p.fid)), Tlv(p.tag, p.value)});
    // The modulus goes in two chunks, each with a fresh challenge and MAC.
    if (data.size() > 100) {
      // The modulus data is 4 + 3 + 128 = 135 bytes and goes as 100 and 35; the others are 70 or
      // 10 bytes and go whole. P1 is 20 for the first chunk, 60 for the last and 00 for a whole
      // part.
      Ok(Secured(s.idCardLineKey, Ok("00 84 00 00 08"), "84 C6 20 01",
                 Bytes(data.begin(), data.begin() + 100)));
      Ok(Secured(s.idCardLineKey, Ok("00 84 00 00 08"), "84 C6 60 01",
                 Bytes(data.begin() + 100, data.end())));
    } else {
      Ok(Secured(s.idCardLineKey, Ok("00 84 00 00 08"), "84 C6 00 01", data));
    }
  }
  // The MACs alone authorised the writes; the private-key operation that follows needs the PIN.
  Ok(kVerify);
  Bytes block = Concat({HexBytes("00 01"), Bytes(128 - 3 - 4, 0xFF), HexBytes("00 DE AD BE EF")});
  Bytes sig = Ok(Cmd("80 48 40 00", Concat({Tlv(0xC2, Fid(0x3012)), Tlv(0xC1, block)}), 0));
  EXPECT_EQ(RsaRecover(key.get(), sig), HexBytes("DE AD BE EF"));
  Bytes plainSig = Ok(Cmd("80 46 40 00", Concat({Tlv(0xC0, Fid(0x3013)), Tlv(0xC1, sig)}), 0));
  EXPECT_EQ(plainSig, block);
  // Without a MAC the part is refused.
  Ok("00 84 00 00 08");
  // Four zero bytes take the place of the MAC and are counted in Lc, so the command has the right
  // shape and is refused for the MAC value.
  EXPECT_EQ(SwFor(Cmd("84 C6 00 01", Concat({Tlv(0xC0, Fid(0x3013)), Tlv(0xC9, part("e", 4)), Bytes(4, 0)}))),
            0x6988);
}

TEST_F(IdCard, Sm2KeyWriteThenSign) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key.get(), "priv", &d);
  Bytes priv(32);
  // A private value with leading zero bytes would otherwise come out shorter than the 32 bytes the
  // card is sent.
  BN_bn2binpad(d, priv.data(), 32);
  BN_free(d);
  Ok(kVerify);
  Ok(Cmd("80 C2 40 01", Concat({Tlv(0xC2, Fid(0x4012)), Tlv(0xCB, priv)})));
  Bytes e(32, 0x5A);
  Bytes rs = Ok(Cmd("80 4E 00 00", Concat({Tlv(0xC2, Fid(0x4012)), HexBytes("C1 82 00 20"), e}), 0));
  EXPECT_TRUE(Sm2SignatureValid(key.get(), e, rs));
  // 84 C2 carries a MAC instead of needing the PIN.
  card.Reset();
  uint8_t point[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key.get(), "pub", point, sizeof point, &len);
  Bytes data = Concat({Tlv(0xC0, Fid(0x4013)), Tlv(0xCA, Bytes(point + 1, point + 65))});
  // The reset ended the PIN state, so the unsecured form is refused.
  EXPECT_EQ(SwFor(Cmd("80 C2 40 00", data)), 0x6982);
  // This challenge has 16 bytes and fills the MAC's IV without padding.
  Ok(Secured(s.idCardLineKey, Ok("00 84 00 00 10"), "84 C2 40 00", data));
  Bytes input = Concat({e, rs});
  // The signature made with the private half earlier passes under the public half just written,
  // which shows that both files hold the same pair.
  Ok(Cmd("80 4C 00 00", Concat({Tlv(0xC0, Fid(0x4013)), HexBytes("C1 82 00 60"), input})));
}

TEST_F(IdCard, SessionKeysPlain) {
  Bytes key = HexBytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  // The answer is one byte, the number of the slot that took the key.
  EXPECT_EQ(Ok(Cmd("80 4A 01 00", Tlv(0xC1, key), 0)), HexBytes("00"));
  EXPECT_EQ(Ok(Cmd("80 4A 07 03", Tlv(0xC1, key), 0)), HexBytes("02"));  // into slot 2
  EXPECT_EQ(card.SessionKey(2), key);
  EXPECT_EQ(SwFor(Cmd("80 4A 04 00", Tlv(0xC1, key))), 0x6700);  // code 4 keys have 8 bytes
  // ECB in one command.
  Bytes block = HexBytes("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  Bytes two = Concat({block, block});
  EXPECT_EQ(Ok(Cmd("80 FA 00 40", Concat({HexBytes("00 00 00 00"), two}))), oracle::Ecb(key, two));
  // CBC with an IV over two chunks; decrypting gives the input back.
  Bytes iv(16, 0xA5);
  Bytes c1 = Ok(Cmd("80 FA 01 41", Concat({HexBytes("00 00 00 00"), iv, block})));
  // The closing chunk has no IV or prefix: mode and chaining value carry over from the first
  // chunk.
  Bytes c2 = Ok(Cmd("80 FA 03 00", block));
  Bytes x(16);
  for (size_t i = 0; i < 16; ++i) x[i] = static_cast<uint8_t>(iv[i] ^ block[i]);
  // CBC encrypts the first block as IV xor plaintext, so a plain ECB call serves as its reference.
  // The second block is checked by the decryption below, where P2 is 41 with the 80 bit added.
  EXPECT_EQ(c1, oracle::Ecb(key, x));
  Bytes p = Ok(Cmd("80 FA 00 C1", Concat({HexBytes("00 00 00 00"), iv, c1, c2})));
  EXPECT_EQ(p, two);
  EXPECT_EQ(SwFor(Cmd("80 FA 02 00", block)), 0x6985);  // the chain ended
  // Export, then delete.
  EXPECT_EQ(Ok("80 D8 01 00 12"), Tlv(0xC1, key));
  EXPECT_EQ(SwFor("80 D8 02 00 12"), 0x6A80);  // another algorithm code
  Ok("80 4A FF 01");
  EXPECT_EQ(SwFor("80 D8 01 00 12"), 0x6A88);
  // A power event drops them.
  card.PowerOff();
  card.PowerOn();
  EXPECT_FALSE(card.SessionKey(2));
}

TEST_F(IdCard, SessionKeyWrappedUnderTheContainerKey) {
  Ok(kVerify);
  Pkey pub = PublicKey(card.PublicKeyDer(0x1013));  // RSA-1024
  Bytes key(16, 0x3C);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
  Bytes wrapped(128);
  size_t len = wrapped.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &len, key.data(), key.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  Bytes data = Concat({Tlv(0xC2, Fid(0x1012)), Tlv(0xC1, wrapped)});
  // P2 80 tells the card that C1 holds a key encrypted for the container named in C2, where 00
  // meant a plain key.
  EXPECT_EQ(Ok(Cmd("80 4A 01 80", data, 0)), HexBytes("00"));
  EXPECT_EQ(card.SessionKey(0), key);
  // Exported wrapped under the public key, it opens with the private one.
  Bytes out = Ok(Cmd("80 D8 01 80", Tlv(0xC0, Fid(0x1013)), 0));
  // A tag, the two length bytes 81 80 and 128 bytes of ciphertext. PKCS#1 encryption padding is
  // random, so the result cannot be compared directly and is decrypted instead.
  ASSERT_EQ(out.size(), 131u);
  Pkey priv = PrivateKey(card.PrivateKeyDer(0x1012));
  ctx = EVP_PKEY_CTX_new(priv.get(), nullptr);
  Bytes plain(128);
  len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &len, out.data() + 3, 128), 1);
  EVP_PKEY_CTX_free(ctx);
  // Decryption sets len to the 16 bytes of the key; the rest of the buffer must go before the
  // comparison.
  plain.resize(len);
  EXPECT_EQ(plain, key);
}

TEST_F(IdCard, VerifyCertStoresTheCertificate) {
  Bytes ids = Concat({Tlv(0xCC, Fid(0x1213)), Tlv(0xCD, Fid(0x1013)), Tlv(0xCE, Fid(0x1012)),
                      Tlv(0xCF, HexBytes("12 14 12 13 12 12"))});
  // The first phase names the files and the second, P1 81, carries the certificate. The
  // certificate ends up in 1214, the first id in the CF list.
  Ok(Cmd("80 C8 01 01", ids));
  Bytes cert(300);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 3);
  // 01 2C is 300. With the four bytes of tag and length the data is 304 bytes, sent as 250 and 54;
  // the 80 bit in P2 marks the last chunk.
  Bytes data = Concat({HexBytes("C1 82 01 2C"), cert});
  Ok(Cmd("80 C8 81 01", Bytes(data.begin(), data.begin() + 250)));
  Ok(Cmd("80 C8 81 81", Bytes(data.begin() + 250, data.end())));
  Bytes file = card.File(0x1214);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 300), cert);
  // A phase in a single chunk may carry the last-chunk bit.
  Ok(Cmd("80 C8 01 81", ids));
  Ok(Cmd("80 C8 81 81", Concat({HexBytes("C1 82 00 03"), HexBytes("30 01 00")})));
  file = card.File(0x1214);
  // The new certificate has three bytes. The fourth, 09, is left from the earlier one, where index
  // 3 held 3 * 3, so a shorter certificate does not clear the rest of the file.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), HexBytes("30 01 00 09"));
}

TEST_F(IdCard, DebitApplicationForGetState) {
  Ok("00 A4 04 00 0E 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31");                        // 1PAY.SYS.DDF01
  EXPECT_EQ(SwFor("00 A4 04 00 0E 32 50 41 59 2E 53 59 53 2E 44 44 46 30 31"), 0x6A82);  // 2PAY
  Ok("00 A4 04 00 08 A0 00 00 03 33 01 01 01");
  EXPECT_EQ(SwFor("00 A4 04 00 08 A0 00 00 03 33 01 01 02"), 0x6A82);
  // Selected again so that the record is read after a successful selection and not after the
  // refused one.
  Ok("00 A4 04 00 08 A0 00 00 03 33 01 01 01");
  Bytes record = Ok("00 B2 01 0C 00");
  ASSERT_GE(record.size(), 4u);
  EXPECT_EQ(record[0], 0x70);
  EXPECT_EQ(record[2], 0x57);
  EXPECT_EQ(HexText(Bytes(record.begin() + 4, record.end())).substr(0, 20), "6228480012345678901D");
  // Le 10 asks for 16 bytes; 6C16 says the record has 22.
  EXPECT_EQ(SwFor("00 B2 01 0C 10"), 0x6C16);

  // No directory at all: every payment selection fails.
  testbed::IdCardImage bare = s.MakeIdCard();
  bare.bank = {};
  bare.bank.directories.clear();
  bare.bank.application = 0;
  IdCardEngine plain(bare);
  EXPECT_EQ(
      testbed::SwOf(plain.Transmit(HexBytes("00 A4 04 00 0E 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"))),
      0x6A82);
  EXPECT_EQ(testbed::SwOf(plain.Transmit(HexBytes("00 A4 04 00 08 A0 00 00 03 33 01 01 01"))), 0x6A82);
}

TEST_F(IdCard, FaultSwitches) {
  testbed::IdCardSwitches sw;
  sw.deniedAbilityReads = 2;
  sw.pseWantsLe = true;
  sw.wrongLeReads = 1;
  card.SetSwitches(sw);
  Ok(kSelect4000);
  EXPECT_EQ(SwFor("00 B0 00 00 40"), 0x6982);
  // The reset also drops the selected file, so it must be selected again before the second denied
  // read.
  card.Reset();  // the count survives resets
  Ok(kSelect4000);
  EXPECT_EQ(SwFor("00 B0 00 00 40"), 0x6982);
  EXPECT_EQ(SwFor("00 B0 00 00 40"), 0x6C40);  // then one wrong-Le answer
  EXPECT_EQ(Ok("00 B0 00 00 40").size(), 64u);
  // The engine counts its own copy of the switches down, so the remaining number can be read back.
  EXPECT_EQ(card.Switches().deniedAbilityReads, 0);

  const char* pse = "00 A4 04 00 0E 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31";
  EXPECT_EQ(SwFor(pse), 0x6700);
  // The temporary string lives until the end of the full expression, so the pointer is valid for
  // the whole call.
  Ok(std::string(pse).append(" 00").c_str());
}

TEST_F(IdCard, T0LineAnswers61AndGetResponseRefusal) {
  testbed::T0Layer line(card);
  Bytes hash = Cmd("80 C4 41 03", Tlv(0xC0, Fid(0x3000)));  // case 4 without Le on T=0
  // 61 20 announces 32 waiting bytes, which the host then fetches with GET RESPONSE and Le 20.
  EXPECT_EQ(SwText(line.Transmit(hash)), "6120");
  Bytes digest = line.Transmit(HexBytes("00 C0 00 00 20"));
  EXPECT_EQ(testbed::DataOf(digest), Digest(EVP_sm3(), card.File(0x3000)));
  line.SetGetResponseRefusal(0x6A82);
  EXPECT_EQ(SwText(line.Transmit(hash)), "6120");
  EXPECT_EQ(SwText(line.Transmit(HexBytes("00 C0 00 00 20"))), "6A82");
  EXPECT_EQ(SwText(line.Transmit(HexBytes("00 C0 00 00 20"))), "6985");  // the data is gone
}

TEST_F(IdCard, PinPadPlayedByTheCard) {
  Ok("F0 F2 00 00");
  // With the default image two polls answer 8060 and the third gives the final status, after which
  // the PIN counts as verified.
  EXPECT_EQ(SwFor("F0 F2 10 00 00"), 0x8060);
  EXPECT_EQ(SwFor("F0 F2 10 00 00"), 0x8060);
  Ok("F0 F2 10 00 00");
  EXPECT_TRUE(card.PinVerified());

  testbed::IdCardImage image = s.MakeIdCard();
  // With no polls to wait for, the first one returns the outcome set in the image.
  image.pinPadPolls = 0;
  image.pinPadOutcome = 0x8025;
  IdCardEngine timedOut(image);
  timedOut.Transmit(HexBytes("F0 F2 00 01"));
  EXPECT_EQ(testbed::SwOf(timedOut.Transmit(HexBytes("F0 F2 10 00 00"))), 0x8025);
}

TEST(IdCardImage, ContainersAndAbilityRecord) {
  Scenario s;
  for (uint8_t type : {testbed::kIdKeyRsa1024, testbed::kIdKeySm2}) {
    testbed::IdCardImage image = s.MakeIdCard(type);
    const Bytes& records = image.files.at(testbed::kIdFileContainers);
    // Two records of 60 bytes each, so a field at offset 52 of the first is at 112 in the second.
    ASSERT_EQ(records.size(), 120u);
    // Built from a bare pointer, the string ends at the first zero byte, so the name must be
    // zero-terminated inside its record.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(records.data())), testbed::kIdFirstContainer);
    EXPECT_EQ(records[41], type);
    // File ids in the container records are stored low byte first: 13 10 reads as 0x1013. The
    // two-byte ability field below is high byte first.
    EXPECT_EQ(records[52] | records[53] << 8, 0x1013);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(records.data() + 60)), testbed::kIdSecondContainer);
    EXPECT_EQ(records[112] | records[113] << 8, 0x1213);
    const Bytes& ability = image.files.at(testbed::kIdFileAbility);
    EXPECT_EQ(ability[26], type == testbed::kIdKeySm2 ? 0x02 : 0x03);
    EXPECT_EQ(ability[24] << 8 | ability[25], type == testbed::kIdKeySm2 ? 0x0101 : 0x0000);
    EXPECT_NE(image.atr, HexBytes("3B 60 00 00"));
  }
}

}  // namespace
