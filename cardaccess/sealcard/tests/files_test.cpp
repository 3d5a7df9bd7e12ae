// Files, PIN and raw access through the library over the fake service,
// with a card holding transparent files behind it.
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

// Byte i is (i * 7 + 1) mod 256, so the values run 1, 8, 15 and wrap from 253 at i = 36 to 4 at i
// = 37. As 7 is odd, the pattern repeats only after 256 bytes, and a chunk misplaced by 250 or 255
// bytes shows up in a comparison.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// user must point to a std::vector<int>. Percentages are appended in call order, so the tests
// check their order and repeats as well as their values.
int QUOR_CALL Progress(int percent, void* user, int) {
  static_cast<std::vector<int>*>(user)->push_back(percent);
  return 0;
}

// Cuts a command down to its header so that writes can be compared without their payload. The min
// keeps the end iterator inside a command shorter than n.
Bytes Head(const Bytes& command, size_t n) {
  return Bytes(command.begin(), command.begin() + std::min(n, command.size()));
}

const Bytes kStoredAtr = Hex("3B7E9600000081503260864320160318161344");

// Joins a scripted reader service, a file card that answers its commands, and the library under
// test. Tests put content into card, call lib with dev, then compare the return code, the output
// and the commands that pcsc recorded.
class FilesTest : public ::testing::Test {
 protected:
  // The readers and the responder have to be in place before the library is initialized and R0 is
  // opened. The final ClearSent drops what opening sent, so a test sees only the commands of its
  // own calls.
  void SetUp() override {
    pcsc.AddReader("R0", cardaccess::testing::AtrOf(5));
    pcsc.AddReader("R1", kStoredAtr);
    pcsc.SetResponder([this](const Bytes& c) { return card.Answer(c); });
    ASSERT_EQ(lib.Initialize(), rc::kOk);
    ASSERT_EQ(lib.OpenDevice("R0", &dev), rc::kOk);
    pcsc.ClearSent();
  }
  // The tests leave their devices open, so this also expects Finalize to succeed with open
  // handles.
  void TearDown() override { EXPECT_EQ(lib.Finalize(), rc::kOk); }
  // The commands of one instruction.
  std::vector<Bytes> Sent(uint8_t insMask, uint8_t ins) const {
    // The mask is needed because reads carry offset bits in the low half of INS: 0xF0 with 0xB0
    // matches B0, B1 and BF alike, while 0xFF asks for one exact INS. B5 falls in the same range
    // but is the command ClearAppFile sends, so it is left out.
    std::vector<Bytes> out;
    for (const Bytes& c : pcsc.Sent())
      if ((c[1] & insMask) == ins && c[1] != 0xB5) out.push_back(c);
    return out;
  }

  ScriptedPcsc pcsc;
  FileCard card;
  // lib is built from pcsc and so must be declared after it. Destruction runs in reverse order,
  // which ends the library before the service it was given.
  Library lib{pcsc};
  void* dev = nullptr;
};

// 600 bytes travel as 255 + 255 + 90, at offsets 0x0000, 0x00FF and 0x01FE. Progress rounds down:
// 255 * 100 / 600 gives 42 and 510 * 100 / 600 gives 85. The two selections go out once, before
// the first chunk.
TEST_F(FilesTest, ReadChunksAndProgress) {
  card.files[5] = Counting(600);
  Bytes buf(600);
  std::vector<int> progress;
  ASSERT_EQ(lib.ReadFile(dev, 5, 0, buf.data(), 600, Progress, &progress, 0), rc::kOk);
  EXPECT_EQ(buf, card.files[5]);
  EXPECT_EQ(progress, (std::vector<int>{0, 42, 85, 100}));
  EXPECT_EQ(pcsc.Sent(), (std::vector<Bytes>{Hex("00A40000024000"), Hex("00A40000020005"), Hex("00B00000FF"),
                                             Hex("00B000FFFF"), Hex("00B001FE5A")}));
}

TEST_F(FilesTest, ReadPositions) {
  // One byte longer than a 20-bit offset can reach, so the refusals below come from the offset
  // limit and not from the end of the file.
  card.files[7] = Counting(0x100001);
  struct Case {
    uint32_t offset, length;
    rc::Code result;
    Bytes firstRead;  // empty: nothing sent at all
  };
  // The top four of the 20 offset bits go into the low half of INS and the rest into P1 and P2:
  // 0x10000 becomes B1 0000 and 0xFFFFF becomes BF FFFF. The range is checked up to its last byte,
  // so two bytes at 0xFFFFF are refused although the start fits.
  const Case cases[] = {
      {0, 1, rc::kOk, Hex("00B0000001")},
      {255, 2, rc::kOk, Hex("00B000FF02")},
      {256, 1, rc::kOk, Hex("00B0010001")},
      {0xFFFF, 1, rc::kOk, Hex("00B0FFFF01")},
      {0x10000, 1, rc::kOk, Hex("00B1000001")},
      {0xFFFFF, 1, rc::kOk, Hex("00BFFFFF01")},
      // Offset bits above 19 have no room in INS.
      {0xFFFFF, 2, code::kBadOffset, {}},
      {0x100000, 1, code::kBadOffset, {}},
  };
  for (const Case& c : cases) {
    pcsc.ClearSent();
    Bytes buf(c.length);
    EXPECT_EQ(lib.ReadFile(dev, 7, c.offset, buf.data(), c.length, nullptr, nullptr, 0), c.result)
        << c.offset;
    if (c.firstRead.empty()) {
      EXPECT_TRUE(pcsc.Sent().empty()) << c.offset;
      continue;
    }
    ASSERT_FALSE(Sent(0xF0, 0xB0).empty());
    EXPECT_EQ(Sent(0xF0, 0xB0).front(), c.firstRead) << c.offset;
    EXPECT_EQ(buf, Bytes(card.files[7].begin() + c.offset, card.files[7].begin() + c.offset + c.length));
  }
}

TEST_F(FilesTest, ShortAnswersFailTheRead) {
  card.files[5] = Counting(100);
  card.shortBy = 1;
  Bytes buf(10, 0xEE);
  EXPECT_EQ(lib.ReadFile(dev, 5, 0, buf.data(), 10, nullptr, nullptr, 0), rc::kInvalidData);
  // A 6Cxx resend that brings fewer bytes than asked is short too.
  card.shortBy = 0;
  pcsc.ClearSent();
  // Queued answers are used in order: the two 9000 words serve the two selections, 6C05 answers
  // the read for 0x0A bytes, and the last one answers the repeat for 05. Five bytes against the
  // ten requested fail the read.
  pcsc.PushSw(0x9000);
  pcsc.PushSw(0x9000);
  pcsc.PushSw(0x6C05);
  pcsc.PushSw(0x9000, Counting(5));
  EXPECT_EQ(lib.ReadFile(dev, 5, 0, buf.data(), 10, nullptr, nullptr, 0), rc::kInvalidData);
  EXPECT_EQ(Sent(0xF0, 0xB0), (std::vector<Bytes>{Hex("00B000000A"), Hex("00B0000005")}));
}

TEST_F(FilesTest, ReadWithoutBufferAndUnderTheCurrentDf) {
  card.files[5] = Counting(300);
  std::vector<int> progress;
  // Without a buffer the length does not shape the command: one read with Le 00 goes out for a
  // request of 100, and progress jumps from 0 to 100. With length 0 the call still succeeds but
  // sends no read.
  EXPECT_EQ(lib.ReadFile(dev, 5, 0, nullptr, 100, Progress, &progress, 0), rc::kOk);
  EXPECT_EQ(progress, (std::vector<int>{0, 100}));
  EXPECT_EQ(Sent(0xF0, 0xB0), (std::vector<Bytes>{Hex("00B0000000")}));
  pcsc.ClearSent();
  EXPECT_EQ(lib.ReadFile(dev, 5, 0, nullptr, 0, nullptr, nullptr, 0), rc::kOk);
  EXPECT_TRUE(Sent(0xF0, 0xB0).empty());
  // flags 1: no application selection, the file under the current DF.
  pcsc.ClearSent();
  Bytes buf(9);
  // Besides dropping the first selection, the flag changes P1 of the file selection from 00 to 02.
  EXPECT_EQ(lib.ReadFile(dev, 5, 0, buf.data(), 9, nullptr, nullptr, 1), rc::kOk);
  EXPECT_EQ(pcsc.Sent(), (std::vector<Bytes>{Hex("00A40200020005"), Hex("00B0000009")}));
  card.missing = {0x0006};
  EXPECT_EQ(lib.ReadFile(dev, 6, 0, buf.data(), 9, nullptr, nullptr, 0), rc::CardStatus(0x6A82));
}

TEST_F(FilesTest, WriteChunksAndProgress) {
  const Bytes data = Counting(251);
  std::vector<int> progress;
  // A write chunk holds at most 250 bytes (FA), so 251 bytes need a second command at offset
  // 0x00FA for the last one. 250 * 100 / 251 rounds down to 99.
  ASSERT_EQ(lib.WriteFile(dev, 9, 0, data.data(), 251, 16, nullptr, nullptr, Progress, &progress, 0),
            rc::kOk);
  EXPECT_EQ(progress, (std::vector<int>{0, 99, 100}));
  const auto writes = Sent(0xFF, 0xD6);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(Head(writes[0], 5), Hex("00D60000FA"));
  EXPECT_EQ(Head(writes[1], 5), Hex("00D600FA01"));
  EXPECT_EQ(card.files[9], data);
}

TEST_F(FilesTest, WritePositionsStayInSixteenBits) {
  struct Case {
    uint32_t offset, length;
    rc::Code result;
    Bytes lastWrite;  // empty: nothing sent at all
  };
  // A write may end exactly at 0x10000: 0x100 bytes at 0xFF00 go as 250 and then 6 at 0xFFFA. One
  // byte more is refused before anything is sent. Offset 0x10000 is refused even with length 0, as
  // the start itself needs a seventeenth bit.
  const Case cases[] = {
      {0, 1, rc::kOk, Hex("00D6000001")},
      {255, 1, rc::kOk, Hex("00D600FF01")},
      {256, 1, rc::kOk, Hex("00D6010001")},
      {0xFFFF, 1, rc::kOk, Hex("00D6FFFF01")},
      {0xFF00, 0x100, rc::kOk, Hex("00D6FFFA06")},
      // Past 0x10000 the position would wrap onto the start of the file.
      {0xFF00, 0x101, code::kBadOffset, {}},
      {0xFFFF, 2, code::kBadOffset, {}},
      {0x10000, 0, code::kBadOffset, {}},
  };
  // As long as the largest length in the table, so no case points the library past the end of the
  // data.
  const Bytes data = Counting(0x101);
  for (const Case& c : cases) {
    pcsc.ClearSent();
    EXPECT_EQ(
        lib.WriteFile(dev, 9, c.offset, data.data(), c.length, 0, nullptr, nullptr, nullptr, nullptr, 0),
        c.result)
        << c.offset << "+" << c.length;
    if (c.lastWrite.empty()) {
      EXPECT_TRUE(pcsc.Sent().empty());
      continue;
    }
    ASSERT_FALSE(Sent(0xFF, 0xD6).empty());
    EXPECT_EQ(Head(Sent(0xFF, 0xD6).back(), 5), c.lastWrite);
  }
  EXPECT_EQ(lib.WriteFile(dev, 9, 0, nullptr, 1, 0, nullptr, nullptr, nullptr, nullptr, 0),
            rc::kInvalidParam);
  EXPECT_EQ(lib.WriteFile(dev, 0x10000, 0, data.data(), 1, 0, nullptr, nullptr, nullptr, nullptr, 0),
            code::kBadFileId);
}

TEST_F(FilesTest, TransmitPassesStatusWordsThrough) {
  uint8_t resp[32];
  uint32_t len = sizeof resp;
  uint32_t sw = 0;
  pcsc.PushSw(0x6A82);
  // A card error is not a call error here: the exchange worked, so the result is kOk and the
  // caller has to look at sw. len is the buffer's capacity going in and the number of bytes
  // received coming out, which is why it is set again before the next call.
  EXPECT_EQ(lib.Transmit(dev, Hex("00A40000021234").data(), 7, resp, &len, &sw), rc::kOk);
  EXPECT_EQ(sw, 0x6A82u);
  EXPECT_EQ(len, 0u);
  // 61xx: the answer is fetched into the caller's buffer.
  pcsc.PushSw(0x6104);
  // The library sends the follow-up command 00C0000004 itself, taking the length from 6104. The
  // caller gets the final 9000 and the four bytes, not the intermediate status.
  pcsc.PushSw(0x9000, Hex("01020304"));
  len = sizeof resp;
  EXPECT_EQ(lib.Transmit(dev, Hex("0088000110").data(), 5, resp, &len, &sw), rc::kOk);
  EXPECT_EQ(sw, 0x9000u);
  EXPECT_EQ(Bytes(resp, resp + len), Hex("01020304"));
  EXPECT_EQ(pcsc.Sent().back(), Hex("00C0000004"));
  EXPECT_EQ(lib.Transmit(dev, nullptr, 5, resp, &len, &sw), rc::kInvalidParam);
  EXPECT_EQ(lib.Transmit(dev, resp, 0, resp, &len, &sw), rc::kBadLength);
  EXPECT_EQ(lib.Transmit(dev, resp, 5, resp, &len, nullptr), rc::kInvalidParam);
}

TEST_F(FilesTest, ClearSecureStateAlwaysSendsSomething) {
  ASSERT_EQ(lib.ClearSecureState(dev), rc::kOk);
  EXPECT_EQ(pcsc.Sent(), (std::vector<Bytes>{Hex("00A4040008A00000044B574D50")}));
  // A card that takes no selection gets the reset command.
  void* stored = nullptr;
  // R1 is opened while dev stays open on R0, and the commands sent by opening are cleared so that
  // the reset command stands alone in the comparison.
  ASSERT_EQ(lib.OpenDevice("R1", &stored), rc::kOk);
  pcsc.ClearSent();
  ASSERT_EQ(lib.ClearSecureState(stored), rc::kOk);
  EXPECT_EQ(pcsc.Sent(), (std::vector<Bytes>{Hex("004A000000")}));
  EXPECT_EQ(lib.ClearAppFile(stored, 0x1311), rc::kOk);
  EXPECT_EQ(pcsc.Sent().back(), Hex("00B50000021311"));
  EXPECT_EQ(lib.ClearAppFile(stored, 0x10000), code::kBadFileId);
}

TEST_F(FilesTest, PinArgumentsAreCheckedOnEveryPathBeforeSending) {
  // 99 is a marker value: if it is still there after the rejected calls, none of them wrote to the
  // caller's counter.
  uint32_t tries = 99;
  EXPECT_EQ(lib.VerifyPin(dev, nullptr, &tries, 0), rc::kInvalidParam);
  EXPECT_EQ(lib.VerifyPin(dev, "12a4", &tries, 0), rc::kInvalidParam);
  EXPECT_EQ(lib.VerifyPin(dev, "123", &tries, 0), code::kPinLength);
  EXPECT_EQ(lib.VerifyPin(dev, "1234", nullptr, 0), rc::kInvalidParam);
  EXPECT_EQ(lib.VerifyPin(dev, nullptr, nullptr, 1), rc::kInvalidParam);
  // Flags with bit 0 clear but not 0 still send the PINs: they are checked.
  EXPECT_EQ(lib.ChangePin(dev, nullptr, nullptr, &tries, 2), rc::kInvalidParam);
  EXPECT_EQ(lib.ChangePin(dev, "1234", nullptr, &tries, 0), rc::kInvalidParam);
  EXPECT_EQ(lib.ChangePin(dev, "1234", "1234", &tries, 0), code::kPinSame);
  EXPECT_EQ(lib.ChangePin(dev, "1234", "12345678901234567", &tries, 0), code::kPinLength);
  // The same kind of mistake has different codes: a non-digit in the new PIN gives kSoftAlgorithm
  // here, while VerifyPin reports kInvalidParam for one in its PIN.
  EXPECT_EQ(lib.ChangePin(dev, "1234", "12x4", &tries, 0), rc::kSoftAlgorithm);
  EXPECT_EQ(lib.ReloadPin(dev, 16, nullptr, nullptr, "1234", &tries, nullptr, 0), rc::kInvalidParam);
  EXPECT_EQ(tries, 99u);
  EXPECT_TRUE(pcsc.Sent().empty());
  // The tries query: 63C3 gives 3 tries; 9000 leaves the count alone.
  pcsc.PushSw(0x9000);
  pcsc.PushSw(0x63C3);
  EXPECT_EQ(lib.VerifyPin(dev, nullptr, &tries, 1), code::kPinWrong);
  EXPECT_EQ(tries, 3u);
  EXPECT_EQ(pcsc.Sent().back(), Hex("0020000000"));
  tries = 99;
  EXPECT_EQ(lib.ChangePin(dev, nullptr, nullptr, &tries, 1), rc::kOk);
  EXPECT_EQ(tries, 99u);
  EXPECT_EQ(pcsc.Sent().back(), Hex("805E010000"));
}

}  // namespace
}  // namespace quorseal
