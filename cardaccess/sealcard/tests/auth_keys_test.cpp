// Authentication, card random numbers, session keys, digests and the
// security-module ciphers through the library over the fake service: the
// argument checks before anything is sent, the exact commands, and the
// answers the card may get wrong.
#include <gtest/gtest.h>

#include <string>

#include "cardaccess/atr_table.h"
#include "library.h"
#include "quor_codes.h"
#include "scripted_reader.h"
#include "test_support.h"

namespace quorseal {
namespace {

using testing::FileCard;
using testing::Hex;
using testing::ScriptedPcsc;

// Values wrap after 255: Counting(300, 5) runs up to 255 and goes on from 0. Neighbouring bytes
// differ, so shifted or swapped data fails a comparison.
Bytes Counting(size_t n, uint8_t from = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// The status word follows the data, high byte first, as in a card's answer.
Bytes WithSw(Bytes data, uint16_t sw = 0x9000) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

// Runs a Library on one fake reader whose card answers from files. A test that scripts one
// instruction replaces the responder and passes the other commands to card.Answer, so selections
// and file reads keep working.
class AuthKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcsc.AddReader("R0", cardaccess::testing::AtrOf(5));
    pcsc.SetResponder([this](const Bytes& c) { return card.Answer(c); });
    ASSERT_EQ(lib.Initialize(), rc::kOk);
    ASSERT_EQ(lib.OpenDevice("R0", &dev), rc::kOk);
    // Commands sent while opening are dropped, so a test sees only those it causes itself.
    pcsc.ClearSent();
  }
  // Finalizing must succeed after each test, including those that leave the device open.
  void TearDown() override { EXPECT_EQ(lib.Finalize(), rc::kOk); }
  // The commands of one instruction.
  std::vector<Bytes> Sent(uint8_t ins) const {
    std::vector<Bytes> out;
    for (const Bytes& c : pcsc.Sent())
      if (c[1] == ins) out.push_back(c);
    return out;
  }
  // A4 is SELECT; the tests use this to see whether a flags value suppressed the selection.
  bool Selected() const { return !Sent(0xA4).empty(); }

  // The declaration order matters: lib is built on pcsc, so pcsc must be constructed before it and
  // destroyed after it.
  ScriptedPcsc pcsc;
  FileCard card;
  Library lib{pcsc};
  void* dev = nullptr;
};

TEST_F(AuthKeysTest, GenRandomDrawsSixteenBytesAtATime) {
  // Gives each draw its own values, 16 to 31 and then 32 to 47, so the output shows which draw a
  // byte came from.
  uint8_t next = 0;
  pcsc.SetResponder([&](const Bytes& c) {
    if (c[1] != 0x84) return card.Answer(c);
    next = static_cast<uint8_t>(next + 16);
    return WithSw(Counting(16, next));
  });
  Bytes out(20, 0xEE);
  ASSERT_EQ(lib.GenRandom(dev, out.data(), 20, 0), rc::kOk);
  // Twenty bytes take two draws. The second also asks for 16 (Le 10), and just four of its bytes
  // are used.
  EXPECT_EQ(Sent(0x84), (std::vector<Bytes>{Hex("0084000010"), Hex("0084000010")}));
  EXPECT_EQ(out, Counting(16, 16) + Counting(4, 32));
  EXPECT_TRUE(Selected());
  // flags 1: no selection; a failing selection is ignored otherwise.
  pcsc.ClearSent();
  ASSERT_EQ(lib.GenRandom(dev, out.data(), 16, 1), rc::kOk);
  EXPECT_FALSE(Selected());
  card.missing = {0x4000};
  pcsc.SetResponder([&](const Bytes& c) { return c[1] == 0x84 ? WithSw(Counting(16)) : card.Answer(c); });
  // With flags 0 the selection goes out first and meets this status word. The draw after it still
  // answers, and 3 of its 16 bytes are copied.
  pcsc.PushSw(0x6A82);
  EXPECT_EQ(lib.GenRandom(dev, out.data(), 3, 0), rc::kOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Counting(3));
  // A short answer or a card error fails the call.
  pcsc.SetResponder([&](const Bytes& c) { return c[1] == 0x84 ? WithSw(Counting(8)) : card.Answer(c); });
  EXPECT_EQ(lib.GenRandom(dev, out.data(), 16, 1), rc::kInvalidData);
  // With flags 1 nothing precedes the draw, so the queued status word meets the draw itself.
  pcsc.PushSw(0x6985);
  EXPECT_EQ(lib.GenRandom(dev, out.data(), 16, 1), rc::CardStatus(0x6985));

  pcsc.ClearSent();
  EXPECT_EQ(lib.GenRandom(dev, nullptr, 16, 0), rc::kInvalidParam);
  EXPECT_EQ(lib.GenRandom(dev, out.data(), 0, 0), rc::kBadLength);
  EXPECT_TRUE(pcsc.Sent().empty());
  // A pointer that OpenDevice did not hand out must be refused as a handle, not followed.
  EXPECT_EQ(lib.GenRandom(reinterpret_cast<void*>(1), out.data(), 16, 0), rc::kBadDeviceHandle);
}

TEST_F(AuthKeysTest, InternalAuthSendsSixteenBytesAndTakesSixteenBack) {
  const Bytes x = Counting(16, 0x40);
  Bytes out(16);
  uint32_t len = 16;
  pcsc.SetResponder(
      [&](const Bytes& c) { return c[1] == 0x88 ? WithSw(Counting(16, 0x90)) : card.Answer(c); });
  ASSERT_EQ(lib.InternalAuth(dev, 1, x.data(), 16, out.data(), &len, 0), rc::kOk);
  EXPECT_EQ(out, Counting(16, 0x90));
  EXPECT_EQ(len, 16u);
  const std::vector<Bytes> sent = Sent(0x88);
  ASSERT_EQ(sent.size(), 1u);
  // P2 is the key id 1 and Lc 10 stands for 16 bytes. The comparison stops after those 21 bytes,
  // so a trailing Le would not fail it.
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 21), Hex("0088000110") + x);
  EXPECT_TRUE(Selected());
  pcsc.ClearSent();
  // FF is the largest key id that fits P2; the table below has 0x100 refused.
  ASSERT_EQ(lib.InternalAuth(dev, 0xFF, x.data(), 16, out.data(), &len, 1), rc::kOk);
  EXPECT_FALSE(Selected());
  EXPECT_EQ(Sent(0x88)[0][3], 0xFF);

  // Checks in order, and the length rule, before anything is sent.
  pcsc.ClearSent();
  struct Case {
    const uint8_t* data;
    uint32_t length;
    uint8_t* out;
    uint32_t* outLength;
    uint32_t keyId;
    rc::Code expected;
  };
  uint32_t small = 15;
  uint32_t asked = 0;
  // Rows with two faults pin the order: null data with length 15 gives rc::kInvalidParam, so the
  // data pointer is checked before the length, and length 15 with null outputs gives
  // rc::kBadLength, so the length is checked before the outputs.
  for (const Case& c : {Case{nullptr, 15, out.data(), &len, 1, rc::kInvalidParam},
                        Case{x.data(), 15, nullptr, nullptr, 1, rc::kBadLength},
                        Case{x.data(), 16, out.data(), nullptr, 1, rc::kInvalidParam},
                        Case{x.data(), 16, out.data(), &len, 0x100, rc::kInvalidParam},
                        Case{x.data(), 16, out.data(), &small, 1, rc::kBufferTooSmall},
                        Case{x.data(), 16, nullptr, &asked, 1, rc::kOk}})
    EXPECT_EQ(lib.InternalAuth(dev, c.keyId, c.data, c.length, c.out, c.outLength, 0), c.expected);
  // The short buffer and the null one both report the needed 16 bytes, though the first is an
  // error and the second a successful query.
  EXPECT_EQ(small, 16u);
  EXPECT_EQ(asked, 16u);
  EXPECT_TRUE(pcsc.Sent().empty());

  // An answer of another length is the card's fault.
  pcsc.SetResponder([&](const Bytes& c) { return c[1] == 0x88 ? WithSw(Counting(15)) : card.Answer(c); });
  len = 16;
  EXPECT_EQ(lib.InternalAuth(dev, 1, x.data(), 16, out.data(), &len, 1), rc::kInvalidData);
}

// A card file 0FFF record: name, key type, certificate / private / public
// file ids little-endian.
Bytes Record(const std::string& name, uint8_t keyType, uint16_t cert, uint16_t priv, uint16_t pub) {
  // The name has bytes 0 to 40, so 41 characters fill it without a terminator and run right up to
  // the key type. A certificate id of 0x2C03 is stored as 03 at 48 and 2C at 49.
  Bytes r(60, 0x00);
  std::copy(name.begin(), name.end(), r.begin());
  r[41] = keyType;
  const uint16_t fids[3] = {cert, priv, pub};
  for (int i = 0; i < 3; ++i) {
    r[48 + 2 * i] = static_cast<uint8_t>(fids[i]);
    r[49 + 2 * i] = static_cast<uint8_t>(fids[i] >> 8);
  }
  return r;
}

class ContainersTest : public AuthKeysTest {
 protected:
  void SetUp() override {
    AuthKeysTest::SetUp();
    // {NOPRIV} has 0 as its private file id, {R1280} has a key type of its own, and the last name
    // fills its field. Keep the order and the count: NamesAreComparedExactly relies on both.
    SetRecords({Record("{RSA}", 1, 0x2C03, 0x2C01, 0x2C02), Record("{SM2}", 4, 0x2A03, 0x2A01, 0x2A02),
                Record("{R1280}", 32, 0x2D03, 0x2D01, 0x2D02), Record("{NOPRIV}", 1, 0x2E03, 0, 0x2E02),
                Record(std::string(41, 'N'), 4, 0x2F03, 0x2F01, 0x2F02)});
  }
  // File 3001 holds the number of records in one byte, and 0FFF the records back to back, so five
  // of them take 300 bytes.
  void SetRecords(const std::vector<Bytes>& records) {
    card.files[0x3001] = {static_cast<uint8_t>(records.size())};
    card.files[0x0FFF].clear();
    for (const Bytes& r : records) card.files[0x0FFF] = card.files[0x0FFF] + r;
  }
  // What one instruction carried, with the chunks' data joined.
  Bytes Data(uint8_t ins) const {
    Bytes out;
    // Skips the five header bytes and takes Lc bytes, which leaves out a trailing Le. This suits
    // commands that carry data; in a bare five-byte command c[4] would be Le.
    for (const Bytes& c : Sent(ins)) out = out + Bytes(c.begin() + 5, c.begin() + 5 + c[4]);
    return out;
  }
};

TEST_F(ContainersTest, NamesAreComparedExactly) {
  char** names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(lib.GetContainerList(dev, &names, &count), rc::kOk);
  ASSERT_EQ(count, 5u);
  EXPECT_STREQ(names[1], "{SM2}");
  // A name that fills its field comes back terminated.
  EXPECT_EQ(std::string(names[4]), std::string(41, 'N'));
  // A prefix, a longer name and 42 characters against a stored 41 must all miss. A comparison cut
  // to the field's width would wrongly accept the last.
  EXPECT_EQ(lib.GenKeyPair(dev, "{SM", 4), code::kNoContainer);
  EXPECT_EQ(lib.GenKeyPair(dev, "{SM2}x", 4), code::kNoContainer);
  EXPECT_EQ(lib.GenKeyPair(dev, std::string(42, 'N').c_str(), 4), code::kNoContainer);
  pcsc.ClearSent();
  ASSERT_EQ(lib.GenKeyPair(dev, std::string(41, 'N').c_str(), 4), rc::kOk);
  // C0 carries the public file id and C2 the private one, high byte first, although the record
  // stores them low byte first.
  EXPECT_EQ(Sent(0x40).back(), Hex("8040000008 C0022F02 C2022F01"));
  ASSERT_EQ(lib.GenKeyPair(dev, "{R1280}", 32), rc::kOk);
  // Key type 32 goes out under instruction 42, where type 4 used 40.
  EXPECT_EQ(Sent(0x42).back(), Hex("8042010008 C0022D02 C2022D01"));
  // A private file id of 0 counts as no file.
  EXPECT_EQ(lib.GenKeyPair(dev, "{NOPRIV}", 1), rc::kFileNotFound);
}

TEST_F(ContainersTest, SessionKeyImportEncodings) {
  // The one answer byte is the key index, which has to arrive in h->keyIndex.
  pcsc.SetResponder([&](const Bytes& c) { return c[1] == 0x4A ? WithSw({0x02}) : card.Answer(c); });
  const Bytes key = Counting(16, 0xA0);
  SessionKeyHandle* h = nullptr;
  ASSERT_EQ(lib.ImportSessionKey(dev, 1, key.data(), 16, nullptr, &h), rc::kOk);
  EXPECT_EQ(h->keyIndex, 2u);
  // Lc 12 is 18: C1 10 and the 16 key bytes. The last 00 is Le.
  EXPECT_EQ(Sent(0x4A), (std::vector<Bytes>{Hex("804A011012 C110") + key + Hex("00")}));
  // Under RSA-1024: the private-key file, C1 81 80, two chunks (first, last).
  pcsc.ClearSent();
  const Bytes wrapped = Counting(128, 3);
  ASSERT_EQ(lib.ImportSessionKey(dev, 4, wrapped.data(), 128, "{RSA}", &h), rc::kOk);
  const std::vector<Bytes> sent = Sent(0x4A);
  // Four bytes of C2 item, the three of C1 81 80 and 128 of data make 135, or 87 in hex, which
  // fits one command.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 12), Hex("804A0290 87 C2022C01 C18180"));
  // Under SM2: C1 82 hi lo whatever the length, in chunks of 249.
  pcsc.ClearSent();
  const Bytes sm2 = Counting(300, 5);
  ASSERT_EQ(lib.ImportSessionKey(dev, 64, sm2.data(), 300, "{SM2}", &h), rc::kOk);
  const std::vector<Bytes> chunks = Sent(0x4A);
  // The two items take 4 + 4 + 300 = 308 bytes, sent as 249 and 59. P1 differs between the first
  // and the last command.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 4), Hex("804A0FB0"));
  EXPECT_EQ(Bytes(chunks[1].begin(), chunks[1].begin() + 4), Hex("804A27B0"));
  // Joined again, the chunks must form one unbroken list; 012C is the 300 bytes of input.
  EXPECT_EQ(Data(0x4A), Hex("C2022A01 C182012C") + sm2);
  // Refused before the import command.
  pcsc.ClearSent();
  // Each call breaks one rule: the wrapped length, the container's key type, its private file, its
  // name, and the place for the handle. The assertion looks at 4A alone, since finding a container
  // may itself send commands.
  EXPECT_EQ(lib.ImportSessionKey(dev, 4, wrapped.data(), 127, "{RSA}", &h), rc::kBadLength);
  EXPECT_EQ(lib.ImportSessionKey(dev, 4, wrapped.data(), 128, "{R1280}", &h), rc::kAlgorithm);
  EXPECT_EQ(lib.ImportSessionKey(dev, 4, wrapped.data(), 128, "{NOPRIV}", &h), rc::kFileNotFound);
  EXPECT_EQ(lib.ImportSessionKey(dev, 4, wrapped.data(), 128, "{NONE}", &h), code::kNoContainer);
  EXPECT_EQ(lib.ImportSessionKey(dev, 1, key.data(), 16, nullptr, nullptr), rc::kInvalidParam);
  EXPECT_TRUE(Sent(0x4A).empty());
}

TEST_F(ContainersTest, DecryptedPaddingMustBeWhole) {
  SessionKeyHandle* h = nullptr;
  // The import here serves only to obtain a key handle for the cipher calls.
  pcsc.SetResponder([&](const Bytes& c) { return c[1] == 0x4A ? WithSw({0x01}) : card.Answer(c); });
  ASSERT_EQ(lib.ImportSessionKey(dev, 1, Counting(16).data(), 16, nullptr, &h), rc::kOk);
  // The card's "plain text" for each case; the cipher input is irrelevant.
  struct Case {
    Bytes plain;
    uint32_t padding;
    rc::Code expected;
    size_t length;
  };
  const Bytes body = Counting(12);
  // Padding 2 reads a count from the last byte and wants that many equal bytes: 04040404 removes
  // four, while 03040404 fails although it ends in 04. Padding 1 wants 80 followed by zeros, so
  // zeros alone fail.
  for (const Case& c :
       {Case{body + Hex("04040404"), 2, rc::kOk, 12}, Case{body + Hex("00000000"), 2, rc::kPadding, 0},
        Case{body + Hex("03040404"), 2, rc::kPadding, 0}, Case{body + Hex("80000000"), 1, rc::kOk, 12},
        Case{body + Hex("00000000"), 1, rc::kPadding, 0}}) {
    pcsc.SetResponder([&](const Bytes& cmd) { return cmd[1] == 0xFA ? WithSw(c.plain) : card.Answer(cmd); });
    Bytes out(16, 0xEE);
    uint32_t length = 16;
    EXPECT_EQ(lib.SessionKeyCipher(dev, true, h, 0, c.padding, nullptr, 0, Counting(16).data(), 16,
                                   out.data(), &length),
              c.expected);
    if (c.expected == rc::kOk) {
      // Comparing whole vectors checks the length too: 12 of the 16 bytes must remain.
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), body);
    }
  }
}

TEST_F(ContainersTest, CertificateLengthFromItsHeader) {
  struct Case {
    Bytes header;
    rc::Code expected;
    uint32_t length;
  };
  // No certificate (an empty file, a short form) is length 0; a length no
  // card file holds is the card's fault.
  for (const Case& c : {Case{Hex("3082012C"), rc::kOk, 0x130}, Case{Hex("308180"), rc::kOk, 0x83},
                        Case{Hex("30840000012C"), rc::kOk, 0x132}, Case{Hex("3005"), rc::kOk, 0},
                        Case{Hex("3080"), rc::kOk, 0}, Case{Hex("0000"), rc::kOk, 0},
                        Case{Hex("30830FFFFF"), rc::kInvalidData, 0},
                        Case{Hex("3088FFFFFFFF"), rc::kInvalidData, 0}, Case{Hex("3089"), rc::kOk, 0}}) {
    // The bytes after the header are filler; the file ends up at 400 bytes, longer than any
    // certificate length expected here.
    Bytes file = c.header + Counting(400);
    file.resize(400);
    card.files[0x2A03] = file;
    pcsc.ClearSent();
    uint32_t length = 0;
    EXPECT_EQ(lib.ReadCert(dev, "{SM2}", nullptr, &length), c.expected) << ::testing::PrintToString(c.header);
    if (c.expected != rc::kOk) continue;
    EXPECT_EQ(length, c.length);
    if (c.length == 0) continue;
    Bytes buffer(500, 0xEE);
    length = static_cast<uint32_t>(buffer.size());
    // Drops the reads of the length query, so the last B0 command below belongs to the full read.
    pcsc.ClearSent();
    ASSERT_EQ(lib.ReadCert(dev, "{SM2}", buffer.data(), &length), rc::kOk);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), Bytes(file.begin(), file.begin() + length));
    // The header, then exactly the rest: the last read ends at the length.
    const Bytes last = Sent(0xB0).back();
    // P1 and P2 are the offset and Le the count, with 00 standing for 256. Their sum is where the
    // last read ends, which must not reach into the filler.
    EXPECT_EQ(static_cast<uint32_t>(last[2] << 8 | last[3]) + (last[4] == 0 ? 256u : last[4]), c.length);
  }
  // The container is unknown as well, yet the missing length pointer is what gets reported.
  EXPECT_EQ(lib.ReadCert(dev, "{NONE}", nullptr, nullptr), rc::kInvalidParam);
}

TEST_F(ContainersTest, ExportPublicKeyFirstValueOnly) {
  // The parameter bits pick the answer: without 80 in P2 a four-byte C1 value, with it CA if P1
  // also has 80, and otherwise C3 and C9.
  pcsc.SetResponder([&](const Bytes& c) {
    if (c[1] != 0xC9) return card.Answer(c);
    if ((c[3] & 0x80) == 0) return WithSw(Hex("C10412345678"));
    return (c[2] & 0x80) ? WithSw(Hex("CA0401020304")) : WithSw(Hex("C30180 C90400010001"));
  });
  uint32_t firstLength = 0, keyLength = 0;
  ASSERT_EQ(lib.ExportPublicKey(dev, 1, "{RSA}", 1, nullptr, &keyLength, nullptr, &firstLength), rc::kOk);
  EXPECT_EQ(firstLength, 4u);
  // A single command, naming the public key file 2C02, is enough to learn the first value's
  // length.
  EXPECT_EQ(Sent(0xC9), (std::vector<Bytes>{Hex("80C94001 04 C0022C02 00")}));
  uint8_t first[4], key[8];
  firstLength = 4;
  keyLength = sizeof key;
  ASSERT_EQ(lib.ExportPublicKey(dev, 0, "{SM2}", 0, key, &keyLength, first, &firstLength), rc::kOk);
  // This command has no data field. P1 E0 includes bit 80, so the fake answers with CA, whose four
  // bytes must come out as the key.
  EXPECT_EQ(Sent(0xC9).back(), Hex("80C9E080 00"));
  EXPECT_EQ(Bytes(key, key + keyLength), Hex("01020304"));
  // Two mismatched pairings of the numeric arguments on the same container are refused with
  // rc::kAlgorithm; after them a null key length is refused as a parameter.
  EXPECT_EQ(lib.ExportPublicKey(dev, 1, "{RSA}", 2, key, &keyLength, first, &firstLength), rc::kAlgorithm);
  EXPECT_EQ(lib.ExportPublicKey(dev, 2, "{RSA}", 1, key, &keyLength, first, &firstLength), rc::kAlgorithm);
  EXPECT_EQ(lib.ExportPublicKey(dev, 0, "{RSA}", 0, key, nullptr, first, &firstLength), rc::kInvalidParam);
}

TEST_F(ContainersTest, ClosingFreesTheDevicesHandlesAndLists) {
  char** names = nullptr;
  uint32_t count = 0;
  SessionKeyHandle* h = nullptr;
  ASSERT_EQ(lib.GetContainerList(dev, &names, &count), rc::kOk);
  ASSERT_EQ(lib.GetEnDeKeyHandle(dev, &h), rc::kOk);
  // The test frees neither the name list nor the key handle: both belong to the library and go
  // with the device, so they must not be used after this.
  ASSERT_EQ(lib.CloseDevice(dev), rc::kOk);
  EXPECT_EQ(lib.GetEnDeKeyHandle(dev, &h), rc::kBadDeviceHandle);
  // A device still open at the last finalize gives them back too (the
  // leak checker sees to it).
  ASSERT_EQ(lib.OpenDevice("R0", &dev), rc::kOk);
  // The new list and handle are left outstanding on purpose; TearDown then finalizes with the
  // device still open.
  ASSERT_EQ(lib.GetContainerList(dev, &names, &count), rc::kOk);
  ASSERT_EQ(lib.GetEnDeKeyHandle(dev, &h), rc::kOk);
}

}  // namespace
}  // namespace quorseal
