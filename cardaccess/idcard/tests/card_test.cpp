// The identity card's commands, byte for byte, over a scripted reader.
#include <gtest/gtest.h>

#include "card_zun.h"
#include "cardaccess/card_codes.h"
#include "zun_pcsc.h"

namespace quorzun {
namespace {

using testing::Bytes;
namespace code = cardaccess::code;

// Each test gets a fresh reader and card, and the reader is declared first because the card is
// constructed from it. Pushed answers are used in order, and the tests count on a command with no
// pushed answer succeeding.
class ZunCardTest : public ::testing::Test {
 protected:
  testing::ScriptedReader reader;
  CCardZun card{reader};
};

// Status 6A86 makes VerifyPin send the same PIN block again with P2 81 instead of 00. The start
// value 99 must survive, since neither answer carries a try counter.
TEST_F(ZunCardTest, VerifyRetriesWithP281After6A86) {
  reader.PushSw(0x6A86);
  uint32_t tries = 99;
  EXPECT_EQ(card.VerifyPin("1234", &tries, 0), 0u);
  EXPECT_EQ(reader.Sent(), (std::vector<Bytes>{{0x00, 0x20, 0x00, 0x00, 0x02, 0x12, 0x34},
                                               {0x00, 0x20, 0x00, 0x81, 0x02, 0x12, 0x34}}));
  EXPECT_EQ(tries, 99u);
}

TEST_F(ZunCardTest, PinBlocksAndChecks) {
  EXPECT_EQ(card.VerifyPin("12345", nullptr, 0), 0u);
  // Digits are packed two to a byte and an odd count is filled with F, so "12345" becomes 12 34
  // 5F.
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x00, 0x20, 0x00, 0x00, 0x03, 0x12, 0x34, 0x5F}));
  EXPECT_EQ(card.VerifyPin("12a4", nullptr, 0), rc::kInvalidParam);
  EXPECT_EQ(card.VerifyPin("123", nullptr, 0), code::kPinLength);
  EXPECT_EQ(card.VerifyPin("12345678901234567", nullptr, 0), code::kPinLength);
  EXPECT_EQ(card.ChangePin("1234", "567890", nullptr, 0), 0u);
  // FF separates the old PIN from the new one: 2 + 1 + 3 bytes give the length 06.
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x80, 0x5E, 0x01, 0x00, 0x06, 0x12, 0x34, 0xFF, 0x56, 0x78, 0x90}));
  // A last argument of 1 hands PIN entry to the reader's pad, so no PIN is passed and the command
  // has no data.
  EXPECT_EQ(card.VerifyPin(nullptr, nullptr, 1), 0u);
  EXPECT_EQ(reader.Sent().back(), (Bytes{0xF0, 0xF2, 0x00, 0x00, 0x00}));
  EXPECT_EQ(card.ChangePin(nullptr, nullptr, nullptr, 1), 0u);
  EXPECT_EQ(reader.Sent().back(), (Bytes{0xF0, 0xF2, 0x00, 0x01, 0x00}));
  // Two verifications and two changes were sent; the three rejected PINs never reached the reader.
  EXPECT_EQ(reader.Sent().size(), 4u);
}

// The low digit of 63Cx is the number of tries left, so 63C2 reports 2. With 63C0 a verification
// reports a blocked PIN but a change reports a wrong one. An expected 99 means the status says
// nothing about tries and the caller's variable must stay untouched.
TEST_F(ZunCardTest, PinStatusMapping) {
  const struct {
    uint16_t sw;
    bool verify;
    rc::Code result;
    uint32_t tries;
  } cases[] = {
      {0x63C2, true, code::kPinWrong, 2},    {0x63C0, true, code::kPinBlocked, 0},
      {0x63C0, false, code::kPinWrong, 0},   {0x6983, true, code::kPinBlocked, 0},
      {0x6983, false, code::kPinBlocked, 0}, {0x8005, true, rc::kCancelled, 99},
      {0x6D00, false, rc::kCancelled, 99},   {0x8025, true, rc::kTimeout, 99},
      {0x8026, true, code::kPinLength, 99},  {0x6A82, true, rc::CardStatus(0x6A82), 99},
  };
  for (const auto& c : cases) {
    reader.PushSw(c.sw);
    uint32_t tries = 99;
    const rc::Code r =
        c.verify ? card.VerifyPin("1234", &tries, 0) : card.ChangePin("1234", "5678", &tries, 0);
    // The status word is printed in hex so that a failure shows which table row it came from.
    EXPECT_EQ(r, c.result) << std::hex << c.sw;
    EXPECT_EQ(tries, c.tries) << std::hex << c.sw;
  }
}

// 500 bytes are read as 240 + 240 + 20. The offset travels in P1 and P2: 10 is 000A, 250 is 00FA
// and 490 is 01EA, and the last Le is 14, which is 20.
TEST_F(ZunCardTest, ReadBinaryInChunksOf240) {
  reader.PushSw(0x9000, Bytes(240, 1));
  reader.PushSw(0x9000, Bytes(240, 2));
  reader.PushSw(0x9000, Bytes(20, 3));
  Bytes buffer(500);
  uint32_t length = 500;
  EXPECT_EQ(card.ReadBinary(10, buffer.data(), &length), 0u);
  EXPECT_EQ(reader.Sent(), (std::vector<Bytes>{{0x00, 0xB0, 0x00, 0x0A, 0xF0},
                                               {0x00, 0xB0, 0x00, 0xFA, 0xF0},
                                               {0x00, 0xB0, 0x01, 0xEA, 0x14}}));
  // The first and last bytes show that the chunks were put together in order and fill the whole
  // buffer.
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[499], 3);
}

// A null buffer asks for the length only. The card answers Le 00 with 6C2A, and 2A (42) becomes
// the length without a second command.
TEST_F(ZunCardTest, ReadBinaryLengthQueryTakesThe6CxxAnswer) {
  reader.PushSw(0x6C2A);
  uint32_t length = 0;
  EXPECT_EQ(card.ReadBinary(0, nullptr, &length), 0u);
  EXPECT_EQ(length, 0x2Au);
  EXPECT_EQ(reader.Sent(), (std::vector<Bytes>{{0x00, 0xB0, 0x00, 0x00, 0x00}}));
  uint8_t b[4];
  length = 4;
  // The offset has only the 16 bits of P1 and P2, so 0x10000 is one too many.
  EXPECT_EQ(card.ReadBinary(0x10000, b, &length), code::kBadOffset);
  length = 0;
  // Length 0 is accepted only as a query with a null buffer; with a real buffer it is an error.
  EXPECT_EQ(card.ReadBinary(0, b, &length), rc::kBadLength);
}

// 300 bytes split into 127 + 127 + 46, each chunk in a C1 item with a one-byte length. P1 runs 00,
// 02, 03 for first, middle and last chunk, and only the last answer brings the digest.
TEST_F(ZunCardTest, HashOf300BytesInThreeChunks) {
  const Bytes data(300, 0xAB);
  reader.PushSw(0x9000);
  reader.PushSw(0x9000);
  reader.PushSw(0x9000, Bytes(32, 0x5A));
  Bytes digest;
  EXPECT_EQ(card.Hash(0, 3, data.data(), 300, 0x3000, &digest), 0u);
  ASSERT_EQ(reader.Sent().size(), 3u);
  const uint8_t p1[3] = {0x00, 0x02, 0x03};
  const size_t sizes[3] = {127, 127, 46};
  for (int i = 0; i < 3; ++i) {
    const Bytes& c = reader.Sent()[i];
    EXPECT_EQ(c[2], p1[i]);
    EXPECT_EQ(c[3], 0x03);
    EXPECT_EQ(c[5], 0xC1);
    EXPECT_EQ(c[6], sizes[i]);
    // Header, tag and length, data, then Le: a full chunk is 5 + 2 + 127 + 1 = 135 bytes.
    EXPECT_EQ(c.size(), 5 + 2 + sizes[i] + 1);
  }
  EXPECT_EQ(digest, Bytes(32, 0x5A));
  // Kind 1: the card's file alone; kind 2 adds it to the last chunk.
  EXPECT_EQ(card.Hash(1, 3, nullptr, 0, 0x3000, &digest), 0u);
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x80, 0xC4, 0x41, 0x03, 0x04, 0xC0, 0x02, 0x30, 0x00, 0x00}));
  // The file item takes 4 bytes and the data item 2 + 3, which gives the length 09.
  EXPECT_EQ(card.Hash(2, 1, data.data(), 3, 0x3000, &digest), 0u);
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x80, 0xC4, 0x81, 0x01, 0x09, 0xC0, 0x02, 0x30, 0x00, 0xC1, 0x03,
                                         0xAB, 0xAB, 0xAB, 0x00}));
  EXPECT_EQ(card.Hash(0, 4, data.data(), 3, 0, &digest), rc::kAlgorithm);
}

TEST_F(ZunCardTest, SelectAndChallenge) {
  EXPECT_EQ(card.SelectFile(0x1011), 0u);
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x11}));
  // A file id has 16 bits, so 0x10000 is refused.
  EXPECT_EQ(card.Select(0, nullptr, 0, 0x10000), code::kBadFileId);
  // Kind 1 needs a name, and kind 2 is not a known way to select.
  EXPECT_EQ(card.Select(1, nullptr, 0, 0), rc::kInvalidParam);
  EXPECT_EQ(card.Select(2, nullptr, 0, 0), rc::kTypeError);
  reader.PushSw(0x9000, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t random[8];
  EXPECT_EQ(card.GetChallenge(8, random), 0u);
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_EQ(card.GetChallenge(7, random), rc::kBadLength);
  // The application: 4000 first, then by name, then 3F00 and the name.
  reader.PushSw(0x6A82);
  reader.PushSw(0x6A82);
  reader.PushSw(0x9000);
  reader.PushSw(0x9000);
  // The fixture's reader already holds earlier commands, so the checks below count from here.
  const size_t before = reader.Sent().size();
  EXPECT_EQ(card.SelectIdentityApp(false), 0u);
  ASSERT_EQ(reader.Sent().size(), before + 4);
  EXPECT_EQ(reader.Sent()[before + 2], (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}));
  EXPECT_EQ(reader.Sent()[before + 3], testing::kProbe);
}

int Wrap(const uint8_t*, uint32_t, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  for (uint32_t i = 0; i < inLength; ++i) out[i] = in[i] ^ 0xFF;
  *outLength = inLength;
  return 1;
}
// The first two MAC bytes repeat the first input byte and the input length, so the expected
// command shows exactly what was authenticated.
int Mac(const uint8_t*, uint32_t, const uint8_t* command, uint32_t length, uint8_t* mac) {
  mac[0] = command[0];
  mac[1] = static_cast<uint8_t>(length);
  mac[2] = 0xAA;
  mac[3] = 0xBB;
  return 1;
}
// Returning 0 makes the MAC step fail.
int Refuse(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*) { return 0; }

TEST_F(ZunCardTest, ProtectedUpdateBinary) {
  reader.PushSw(0x9000, {1, 2, 3, 4});
  const uint8_t data[2] = {0x10, 0x20};
  const ZunProtection p{4, &Wrap, &Mac};
  EXPECT_EQ(card.UpdateBinary(0x0102, data, 2, &p), 0u);
  ASSERT_EQ(reader.Sent().size(), 2u);
  EXPECT_EQ(reader.Sent()[0], (Bytes{0x00, 0x84, 0x00, 0x00, 0x04}));
  // The wrapped input is the length 02 followed by 10 20, which inverts to FD EF DF. The MAC
  // begins 04 08 because it covers the 5-byte header and those 3 bytes, and the length 07 counts
  // the data plus the 4-byte MAC.
  EXPECT_EQ(reader.Sent()[1],
            (Bytes{0x04, 0xD6, 0x01, 0x02, 0x07, 0xFD, 0xEF, 0xDF, 0x04, 0x08, 0xAA, 0xBB}));
  reader.PushSw(0x9000, {1, 2, 3, 4});
  const ZunProtection refused{4, nullptr, &Refuse};
  // A failing MAC callback is reported as a software algorithm error, not as a card status.
  EXPECT_EQ(card.UpdateBinary(0, data, 2, &refused), rc::kSoftAlgorithm);
  // Plain writes go in chunks of 250 at increasing offsets.
  const Bytes big(300, 7);
  EXPECT_EQ(card.UpdateBinary(0, big.data(), 300, nullptr), 0u);
  // 300 bytes go out as 250 + 50, so the last command has 55 bytes and starts at offset 250.
  EXPECT_EQ(reader.Sent().back().size(), 5u + 50);
  EXPECT_EQ(reader.Sent().back()[3], 250);
}

TEST_F(ZunCardTest, SessionKeyCommands) {
  const Bytes key(16, 0x42);
  reader.PushSw(0x9000, {0x03});
  uint32_t index = 0;
  // The length 12 (18) is the C1 tag, its length byte and the 16 key bytes. The single answer byte
  // 03 comes back as the key index.
  EXPECT_EQ(card.ImportSessionKey(0, false, 1, true, 0, 0, key, &index), 0u);
  EXPECT_EQ(index, 3u);
  Bytes expected = {0x80, 0x4A, 0x01, 0x10, 0x12, 0xC1, 0x10};
  expected.insert(expected.end(), key.begin(), key.end());
  expected.push_back(0x00);
  EXPECT_EQ(reader.Sent().back(), expected);
  // Algorithm 4 has an 8-byte key, as the export below shows, so 16 bytes do not fit it.
  EXPECT_EQ(card.ImportSessionKey(0, false, 4, true, 0, 0, key, &index), rc::kBadLength);
  index = 2;
  EXPECT_EQ(card.ImportSessionKey(2, false, 0, false, 0, 0, {}, &index), 0u);
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x80, 0x4A, 0xFF, 0x03}));
  // Export in plain: Le by the algorithm code; the answer is one C1 item.
  reader.PushSw(0x9000, {0xC1, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
  Bytes value;
  EXPECT_EQ(card.ExportSessionKey(1, false, 4, 0, 0, &value), 0u);
  // Le 0A is the two bytes of tag and length plus the 8-byte key.
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x80, 0xD8, 0x04, 0x01, 0x0A}));
  EXPECT_EQ(value.size(), 8u);
  reader.PushSw(0x9000, {0xC2, 0x01, 0x00});
  // The answer carries tag C2 where C1 is expected, so it is rejected although the status is 9000.
  EXPECT_EQ(card.ExportSessionKey(1, true, 1, 0x1013, 2, &value), rc::kInvalidData);
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x80, 0xD8, 0x01, 0xA1, 0x04, 0xC0, 0x02, 0x10, 0x13, 0x00}));
  // The cipher: 00 00 00 index and the IV lead the first chunk.
  const Bytes iv(16, 0x0E);
  const Bytes data(16, 0x55);
  reader.PushSw(0x9000, Bytes(16, 0x66));
  Bytes out;
  EXPECT_EQ(card.SessionKeyCipher(true, 3, true, iv, data, &out), 0u);
  const Bytes& c = reader.Sent().back();
  // The length 24 (36) is the 4-byte index, the 16-byte IV and 16 bytes of data.
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 9), (Bytes{0x80, 0xFA, 0x00, 0xC1, 0x24, 0x00, 0x00, 0x00, 0x03}));
  EXPECT_EQ(out, Bytes(16, 0x66));
  reader.PushSw(0x9000, Bytes(8, 0x66));
  // The card returned 8 bytes for 16 bytes of input, and a result of another size is refused.
  EXPECT_EQ(card.SessionKeyCipher(false, 3, false, {}, data, &out), rc::kInvalidData);
}

TEST_F(ZunCardTest, RsaAndSm2Commands) {
  // A 256-byte block for RSA-2048 goes in two chunks of at most 250 (private).
  const Bytes block(256, 0x01);
  reader.PushSw(0x9000);
  reader.PushSw(0x9000, Bytes(256, 0x77));
  Bytes out;
  // Two 4-byte item headers and the 256-byte block make 264 bytes, sent as 250 + 14. P1 changes
  // from 41 to 43 on the last chunk.
  EXPECT_EQ(card.RsaPrivateKeyCalc(2048, 0x2000, block, &out), 0u);
  ASSERT_EQ(reader.Sent().size(), 2u);
  EXPECT_EQ(Bytes(reader.Sent()[0].begin(), reader.Sent()[0].begin() + 12),
            (Bytes{0x80, 0x48, 0x41, 0x02, 0xFA, 0xC2, 0x02, 0x20, 0x00, 0xC1, 0x82, 0x01}));
  EXPECT_EQ(reader.Sent()[1][2], 0x43);
  EXPECT_EQ(out.size(), 256u);
  // A 1024-bit key works on 128 bytes, so 127 is refused.
  EXPECT_EQ(card.RsaPublicKeyCalc(1024, 0x2000, Bytes(127, 0), &out), rc::kBadLength);
  // SM2 sign of a 32-byte digest, verify of 96 bytes.
  reader.PushSw(0x9000, Bytes(64, 0x33));
  EXPECT_EQ(card.Sm2PrivateKeyCalc(0, 0x1014, Bytes(32, 0xD1), &out), 0u);
  // The length 28 (40) is the 4-byte file item, the 4-byte C1 header and the 32-byte digest.
  EXPECT_EQ(Bytes(reader.Sent().back().begin(), reader.Sent().back().begin() + 13),
            (Bytes{0x80, 0x4E, 0x00, 0x00, 0x28, 0xC2, 0x02, 0x10, 0x14, 0xC1, 0x82, 0x00, 0x20}));
  EXPECT_EQ(card.Sm2PublicKeyCalc(0, 0x1013, Bytes(95, 0), &out), rc::kBadLength);
  EXPECT_EQ(card.Sm2PublicKeyCalc(0, 0x1013, Bytes(96, 0), &out), 0u);
  EXPECT_EQ(reader.Sent().back().size(), 5u + 4 + 4 + 96);  // no Le
  // Key generation with the public key kept on the card.
  EXPECT_EQ(card.RsaGenerateKeyPair(1024, 0x1013, 0x1014, nullptr), 0u);
  EXPECT_EQ(reader.Sent().back(),
            (Bytes{0x80, 0x42, 0x00, 0x00, 0x08, 0xC0, 0x02, 0x10, 0x13, 0xC2, 0x02, 0x10, 0x14}));
  EXPECT_EQ(card.Sm2GenerateKeyPair(1, 0x1014, 0x1013, nullptr), 0u);
  EXPECT_EQ(reader.Sent().back()[3], 0x01);
}

// Copying the first challenge byte into the data proves that the callback received the card's own
// challenge.
int Build(const uint8_t* challenge, uint32_t, uint8_t* out, uint32_t* outLength) {
  out[0] = challenge[0];
  out[1] = 0x99;
  *outLength = 2;
  return 1;
}

TEST_F(ZunCardTest, ProtectedCommandNeedsBothCallbacks) {
  EXPECT_EQ(card.ProtectedCommand(0, nullptr, 4, &Mac), rc::kInvalidParam);
  EXPECT_EQ(card.ProtectedCommand(0, &Build, 4, nullptr), rc::kInvalidParam);
  // The callbacks are checked before any traffic, so not even a challenge was requested.
  EXPECT_TRUE(reader.Sent().empty());
  reader.PushSw(0x9000, {7, 2, 3, 4});
  EXPECT_EQ(card.ProtectedCommand(0, &Build, 4, &Mac), 0u);
  // 07 is the challenge byte and 99 the fixed one. The MAC starts 84 07 since it covers the 5
  // header bytes and 2 data bytes, and the length 06 adds its 4 bytes to the data.
  EXPECT_EQ(reader.Sent().back(), (Bytes{0x84, 0xD4, 0x00, 0x00, 0x06, 0x07, 0x99, 0x84, 0x07, 0xAA, 0xBB}));
}

TEST_F(ZunCardTest, KeyWritesCarryAMacPerChunk) {
  const Bytes modulus(256, 0xC3);
  // A challenge before each chunk.
  reader.PushSw(0x9000, {1, 2, 3, 4});
  reader.PushSw(0x9000);
  reader.PushSw(0x9000, {5, 6, 7, 8});
  EXPECT_EQ(card.RsaWriteKey(2048, 2, 0, 0x1013, 1, modulus, 4, &Mac), 0u);
  ASSERT_EQ(reader.Sent().size(), 4u);
  EXPECT_EQ(reader.Sent()[0], (Bytes{0x00, 0x84, 0x00, 0x00, 0x04}));
  EXPECT_EQ(Bytes(reader.Sent()[1].begin(), reader.Sent()[1].begin() + 13),
            (Bytes{0x84, 0xC6, 0xAB, 0x01, 0xFA, 0xC0, 0x02, 0x10, 0x13, 0xC3, 0x82, 0x01, 0x00}));
  EXPECT_EQ(reader.Sent()[3][2], 0xEB);  // last chunk, 2048 bits, session key 2
  // The items come to 4 + 4 + 256 = 264 bytes. Each chunk's 250 bytes include the 4-byte MAC, so
  // the first carries 246 and the last the remaining 18.
  EXPECT_EQ(reader.Sent()[3].size(), 5u + 18 + 4);
  EXPECT_EQ(card.RsaWriteKey(1024, -1, 7, 0x1013, 1, modulus, 4, &Mac), rc::kBadLength);
  EXPECT_EQ(card.RsaWriteKey(1024, -1, 1, 0x1013, 1, Bytes(3), 4, &Mac), rc::kBadLength);
  reader.PushSw(0x9000, {1, 2, 3, 4});
  EXPECT_EQ(card.Sm2WriteKey(-1, 1, 0, 0x1012, 1, Bytes(32, 0xCB), 4, &Mac), 0u);
  // The length 2A (42) is the 4-byte file item, the CB item of 2 + 32 bytes and the 4-byte MAC.
  EXPECT_EQ(Bytes(reader.Sent().back().begin(), reader.Sent().back().begin() + 11),
            (Bytes{0x84, 0xC2, 0x40, 0x01, 0x2A, 0xC2, 0x02, 0x10, 0x12, 0xCB, 0x20}));
  // Both phases of VERIFY CERTIFICATE DATA: the file ids, then the data.
  const uint16_t values[3] = {0x1214, 0x1213, 0x1212};
  EXPECT_EQ(card.VerifyCertData(0x1013, 0x1012, 0x1213, 1, values, 0, Bytes(4, 0xEE)), 0u);
  // The first phase carries three 4-byte items and the CF item of 2 + 6 bytes, 20 in all, which is
  // 14 in hex. The three values keep the order of the array.
  EXPECT_EQ(reader.Sent()[reader.Sent().size() - 2],
            (Bytes{0x80, 0xC8, 0x01, 0x01, 0x14, 0xCC, 0x02, 0x12, 0x13, 0xCD, 0x02, 0x10, 0x13,
                   0xCE, 0x02, 0x10, 0x12, 0xCF, 0x06, 0x12, 0x14, 0x12, 0x13, 0x12, 0x12}));
  EXPECT_EQ(reader.Sent().back(),
            (Bytes{0x80, 0xC8, 0x81, 0x01, 0x08, 0xC1, 0x82, 0x00, 0x04, 0xEE, 0xEE, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace quorzun
