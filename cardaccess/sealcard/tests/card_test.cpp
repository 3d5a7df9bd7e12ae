// The seal-card command set over a scripted reader: the status-word loop,
// the application selection by ATR class, the PIN encoding and mapping and
// the secure-messaging pattern, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card_seal.h"
#include "quor_codes.h"
#include "scripted_reader.h"

namespace quorseal {
namespace {

using testing::Hex;
using testing::ScriptedReader;
namespace pcsc = cardaccess::pcsc;

// Fills n bytes with from, from + 1 and so on, wrapping at 256, so Counting(300) ends in 2B. The
// start value lets a test cut one run into pieces: Counting(16) followed by Counting(8, 16) equals
// Counting(24).
Bytes Counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// One exchange script: the answers are queued in order, and sent lists the full commands expected
// on the reader. dataLength counts the response without its status word, so a failing row has 0.
struct SwCase {
  const char* name;
  // Decides the wire form of a case-4 command: T=0 leaves Le off (80E0000003010203), T=1 appends
  // it (80E000000301020310).
  uint32_t protocol;
  CardCommand command;
  std::vector<Bytes> answers;
  rc::Code result;
  std::vector<Bytes> sent;
  size_t dataLength;
};

// Runs Send against each row and checks the result, the exact traffic and the collected data. A
// follow-up command takes its Le from SW2: 6110 leads to 00C0000010, and 6100 to Le 00, which
// stands for 256 bytes.
TEST(TransmitCommand, StatusWordLoop) {
  const CardCommand case2{0x00, 0xB0, 0x00, 0x00, {}, 0x10};
  // The class byte is 80, yet the GET RESPONSE rows expect class 00, so the follow-up does not
  // inherit the command's class.
  const CardCommand case4{0x80, 0xE0, 0x00, 0x00, {1, 2, 3}, 0x10};
  // Takes the data by value and appends the status word high byte first, the order in which a card
  // sends it.
  auto withSw = [](Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
  };
  // The chained row traces the loop: 6110 fetches 16 bytes, their 6108 fetches 8 more, and the two
  // parts join to 24. The row with 6C08 twice shows that the retry is bounded: the second 6C08
  // comes back as the result.
  const SwCase cases[] = {
      {"9000", pcsc::kProtocolT0, case2, {withSw(Counting(16), 0x9000)}, rc::kOk, {Hex("00B0000010")}, 16},
      {"61 10 then GET RESPONSE",
       pcsc::kProtocolT0,
       case4,
       {Hex("6110"), withSw(Counting(16), 0x9000)},
       rc::kOk,
       {Hex("80E0000003010203"), Hex("00C0000010")},
       16},
      // A chain of 61xx answers is followed and appended.
      {"61xx chained",
       pcsc::kProtocolT0,
       case4,
       {Hex("6110"), withSw(Counting(16), 0x6108), withSw(Counting(8, 16), 0x9000)},
       rc::kOk,
       {Hex("80E0000003010203"), Hex("00C0000010"), Hex("00C0000008")},
       24},
      {"61 10 then 6A82",
       pcsc::kProtocolT0,
       case4,
       {Hex("6110"), Hex("6A82")},
       rc::CardStatus(0x6A82),
       {Hex("80E0000003010203"), Hex("00C0000010")},
       0},
      // 6Cxx: the same command again with Le = SW2, once.
      {"6C08 on a case-2 command",
       pcsc::kProtocolT0,
       case2,
       {Hex("6C08"), withSw(Counting(8), 0x9000)},
       rc::kOk,
       {Hex("00B0000010"), Hex("00B0000008")},
       8},
      {"6C08 twice",
       pcsc::kProtocolT0,
       case2,
       {Hex("6C08"), Hex("6C08")},
       rc::CardStatus(0x6C08),
       {Hex("00B0000010"), Hex("00B0000008")},
       0},
      // The data field stays when a case-4 command meets 6Cxx.
      {"6C04 keeps the data",
       pcsc::kProtocolT1,
       case4,
       {Hex("6C04"), withSw(Counting(4), 0x9000)},
       rc::kOk,
       {Hex("80E000000301020310"), Hex("80E000000301020304")},
       4},
      {"other status word",
       pcsc::kProtocolT1,
       case2,
       {Hex("6A82")},
       rc::CardStatus(0x6A82),
       {Hex("00B0000010")},
       0},
      // An RSA-2048 answer: 256 bytes behind 61 00.
      {"61 00 fetches 256 bytes",
       pcsc::kProtocolT0,
       case4,
       {Hex("6100"), withSw(Counting(256), 0x9000)},
       rc::kOk,
       {Hex("80E0000003010203"), Hex("00C0000000")},
       256},
  };
  for (const SwCase& c : cases) {
    // A new reader and card for each row keep unused answers and the sent log of one row out of
    // the next.
    ScriptedReader reader(c.protocol);
    for (const Bytes& a : c.answers) reader.Push(a);
    CCardSeal card(reader);
    Bytes response;
    // The checks are non-fatal and carry the row name, so one failing row does not hide those
    // after it.
    EXPECT_EQ(card.Send(c.command, &response), c.result) << c.name;
    // Comparing the whole list catches a missing or additional exchange as well as a wrong byte.
    EXPECT_EQ(reader.Sent(), c.sent) << c.name;
    EXPECT_EQ(response.size(), c.dataLength) << c.name;
    // The successful rows are built from one continuous count, so this single comparison also
    // proves that chained parts were joined in order and without status bytes between them.
    if (c.result == rc::kOk) {
      EXPECT_EQ(response, Counting(c.dataLength)) << c.name;
    }
  }
}

// 258 is the 256 data bytes of an RSA-2048 block plus two status bytes. With less room, the 61 00
// row above could not be received in one answer.
TEST(CCard, ResponseCapacityHoldsAnRsa2048Block) {
  ScriptedReader reader(pcsc::kProtocolT1);
  CCardSeal card(reader);
  EXPECT_GE(card.Format().responseCapacity, 258u);
}

// One of the ATRs for which selection sends nothing. The blank splits the last byte's two digits,
// so the literals depend on Hex ignoring blanks wherever they stand.
const Bytes kStoredAtr = Hex("3B7F96000000815032608643201606141059410 0");
// With this ATR the application selection is followed by 3F00 and then 3F01, and an error in any
// of these three ends the sequence.
const Bytes kMfPathAtr = Hex("3B9F95803FC2A08031E073FE211B6751C4BFD2398F8E96");
// Belongs to neither of the two classes above, so it takes the general path with its second try.
const Bytes kOtherAtr = Hex("3B8680018107 03DDB010FF");

// Selection by file id: P1 00, Lc 02, then the id high byte first, with no Le byte. The
// application is selected with P1 04 and an eight-byte name instead.
const Bytes kSelect4000 = Hex("00A40000024000");
const Bytes kSelectAid = Hex("00A4040008A00000044B574D50");
const Bytes kSelect3F00 = Hex("00A40000023F00");
const Bytes kSelect3F01 = Hex("00A40000023F01");

// One selection script. The rows hold as many status words as sent commands, since each command
// consumes one answer.
struct SelectCase {
  const char* name;
  Bytes atr;
  // True leaves out the attempt on file 4000, so the first status word then belongs to the
  // application selection.
  bool skipFileSelect;
  std::vector<uint16_t> answers;  // status words in order
  rc::Code result;
  std::vector<Bytes> sent;
};

// Covers the three ATR classes. A missing file 4000 is not an error in itself; it only moves the
// sequence on to the application.
TEST(SelectSealApp, OneRowPerAtrClass) {
  // On the general path, answers 6A82, 6A82, 6A82, 9000 still give kOk: the failed 3F00 is ignored
  // and only the repeated application selection counts. On the MF path, a 6A82 for 3F00 is
  // returned at once and 3F01 is not sent.
  const SelectCase cases[] = {
      {"stored ATR sends nothing", kStoredAtr, false, {}, rc::kOk, {}},
      {"MF path ATR, file 4000 missing",
       kMfPathAtr,
       false,
       {0x6A82, 0x9000, 0x9000, 0x9000},
       rc::kOk,
       {kSelect4000, kSelectAid, kSelect3F00, kSelect3F01}},
      {"MF path ATR, 4000 skipped",
       kMfPathAtr,
       true,
       {0x9000, 0x9000, 0x9000},
       rc::kOk,
       {kSelectAid, kSelect3F00, kSelect3F01}},
      {"MF path ATR, the first error ends it",
       kMfPathAtr,
       true,
       {0x9000, 0x6A82},
       rc::CardStatus(0x6A82),
       {kSelectAid, kSelect3F00}},
      {"file 4000 present", kOtherAtr, false, {0x9000}, rc::kOk, {kSelect4000}},
      {"4000 missing, application selected",
       kOtherAtr,
       false,
       {0x6A82, 0x9000},
       rc::kOk,
       {kSelect4000, kSelectAid}},
      {"application missing: MF, then the application again",
       kOtherAtr,
       false,
       {0x6A82, 0x6A82, 0x6A82, 0x9000},
       rc::kOk,
       {kSelect4000, kSelectAid, kSelect3F00, kSelectAid}},
      {"second try's result counts",
       kOtherAtr,
       true,
       {0x6A82, 0x9000, 0x6A82},
       rc::CardStatus(0x6A82),
       {kSelectAid, kSelect3F00, kSelectAid}},
  };
  for (const SelectCase& c : cases) {
    ScriptedReader reader(pcsc::kProtocolT1);
    for (uint16_t sw : c.answers) reader.PushSw(sw);
    CCardSeal card(reader);
    // The ATR is passed in as an argument, so the row picks the class without the reader having to
    // report a matching one.
    EXPECT_EQ(card.SelectSealApp(c.atr, c.skipFileSelect), c.result) << c.name;
    // For the stored ATR the expected list is empty, which proves that no command at all went out,
    // not merely that the call succeeded.
    EXPECT_EQ(reader.Sent(), c.sent) << c.name;
  }
  // All five stored ATRs, and one byte more is no longer one.
  EXPECT_TRUE(IsNoSelectionAtr(Hex("3B7E96000000815032608643201603181613 44")));
  // These four and kStoredAtr from the table's first row make up the five.
  EXPECT_TRUE(IsNoSelectionAtr(Hex("3B7E96000000815032608643201603181613 14")));
  EXPECT_TRUE(IsNoSelectionAtr(Hex("3B7F960000008150326086432016061410 59 2200")));
  EXPECT_TRUE(IsNoSelectionAtr(Hex("3B7F960000008150326086432016061410 59 5900")));
  // A matching prefix is not enough: with a zero byte appended, the ATR falls out of the stored
  // set.
  Bytes longer = kStoredAtr;
  longer.push_back(0);
  EXPECT_FALSE(IsNoSelectionAtr(longer));
}

// The first four calls must fail on their arguments alone, which the empty sent log confirms. The
// fifth fails only after the card has answered.
TEST(Select, ArgumentChecksAndFci) {
  ScriptedReader reader(pcsc::kProtocolT1);
  CCardSeal card(reader);
  uint8_t out[4];
  // Goes in as the capacity of out, four bytes, and comes back as the length of the answer.
  uint32_t len = sizeof out;
  EXPECT_EQ(card.Select(2, kSealAid, 8, 0, out, &len, false), rc::kTypeError);
  EXPECT_EQ(card.Select(1, kSealAid, 0, 0, out, &len, false), rc::kBadLength);
  // File ids have 16 bits, so 0x10000 is the first value refused.
  EXPECT_EQ(card.Select(0, nullptr, 0, 0x10000, out, &len, false), code::kBadFileId);
  // A buffer without a length pointer is refused, as its capacity would be unknown.
  EXPECT_EQ(card.Select(0, nullptr, 0, 0x4000, out, nullptr, false), rc::kInvalidParam);
  EXPECT_TRUE(reader.Sent().empty());
  reader.PushSw(0x9000, Hex("6F03A50100 97"));
  // The answer has six bytes and the buffer four. The command has already been sent by then, so
  // the card has carried out the selection although the caller gets an error.
  EXPECT_EQ(card.Select(0, nullptr, 0, 0x0005, out, &len, true), rc::kBufferTooSmall);
  // The length now names the size needed, which lets a caller try again with a larger buffer.
  EXPECT_EQ(len, 6u);
  // The last argument, true, shows up as P1 02; the file id follows high byte first.
  EXPECT_EQ(reader.Sent().back(), Hex("00A40200020005"));
}

// Two digits go into one byte, and an odd count is filled with a low nibble F: "12345" becomes 12
// 34 5F. The accepted lengths are 4 to 16 characters.
TEST(Pin, BcdEncoding) {
  struct Case {
    const char* pin;
    // False also admits the hex letters in either case. It changes the error for a bad character
    // too: kInvalidParam when true, kSoftAlgorithm when false.
    bool digitsOnly;
    rc::Code result;
    Bytes bcd;
  };
  // Length is checked before content: "12g" reports kPinLength although g is no hex digit, while
  // "12g4" has a valid length and fails on the character.
  const Case cases[] = {
      {"1234", true, rc::kOk, Hex("1234")},
      {"12345", true, rc::kOk, Hex("12345F")},
      {"1234567890123456", true, rc::kOk, Hex("1234567890123456")},
      {"123", true, code::kPinLength, {}},
      {"12345678901234567", true, code::kPinLength, {}},
      {"12a4", true, rc::kInvalidParam, {}},
      {"", true, code::kPinLength, {}},
      {"12ab5", false, rc::kOk, Hex("12AB5F")},
      {"12AB", false, rc::kOk, Hex("12AB")},
      {"12g4", false, rc::kSoftAlgorithm, {}},
      {"12g", false, code::kPinLength, {}},
      {nullptr, false, rc::kInvalidParam, {}},
  };
  for (const Case& c : cases) {
    Bytes bcd;
    // The null row needs its own label because there is no string to print.
    EXPECT_EQ(EncodePinBcd(c.pin, c.digitsOnly, &bcd), c.result) << (c.pin ? c.pin : "(null)");
    if (c.result == rc::kOk) {
      EXPECT_EQ(bcd, c.bcd) << c.pin;
    }
  }
}

// Checks the mapping function by itself first, then through the card commands that use it.
TEST(Pin, StatusMapping) {
  struct Case {
    uint16_t sw;
    rc::Code verify;
    rc::Code change;  // change and reload
    uint32_t tries;   // 99: untouched
  };
  // The low nibble of 63Cx is the number of tries left. 63C0 is the one row where the commands
  // differ: blocked for verify, wrong for change and reload. 6983 carries no count, yet the tries
  // are set to 0.
  const Case cases[] = {
      {0x63C2, code::kPinWrong, code::kPinWrong, 2},
      {0x63C0, code::kPinBlocked, code::kPinWrong, 0},
      {0x6983, code::kPinBlocked, code::kPinBlocked, 0},
      {0x6D00, code::kPinCancelled, code::kPinCancelled, 99},
      {0x8005, code::kPinCancelled, code::kPinCancelled, 99},
      {0x8025, code::kPinTimeout, code::kPinTimeout, 99},
      {0x8026, code::kPinLength, code::kPinLength, 99},
      {0x6A82, rc::CardStatus(0x6A82), rc::CardStatus(0x6A82), 99},
      {0x9000, rc::kOk, rc::kOk, 99},
  };
  for (const Case& c : cases) {
    // The mapping takes a result code and not a raw status word, so 9000 has to be turned into kOk
    // here.
    const rc::Code r = c.sw == 0x9000 ? rc::kOk : rc::CardStatus(c.sw);
    for (PinCommand cmd : {PinCommand::kVerify, PinCommand::kChange, PinCommand::kReload}) {
      // Set again before each call; otherwise a count written for the previous command could pass
      // for one written by this call.
      uint32_t tries = 99;
      EXPECT_EQ(MapPinStatus(r, cmd, &tries), cmd == PinCommand::kVerify ? c.verify : c.change)
          << std::hex << c.sw;
      EXPECT_EQ(tries, c.tries) << std::hex << c.sw;
    }
  }
  // Through the commands: the encoded PIN and the tries query.
  ScriptedReader reader(pcsc::kProtocolT1);
  CCardSeal card(reader);
  uint32_t tries = 99;
  reader.PushSw(0x63C2);
  EXPECT_EQ(card.VerifyPin("1234", &tries), code::kPinWrong);
  EXPECT_EQ(tries, 2u);
  reader.PushSw(0x63C0);
  // The body is the old PIN, a separator FF and the new PIN: 1234 FF 56789F, six bytes. Here 63C0
  // reads as a wrong PIN with 0 tries, as in the table.
  EXPECT_EQ(card.ChangePin("1234", "56789", false, &tries), code::kPinWrong);
  EXPECT_EQ(tries, 0u);
  reader.PushSw(0x63C3);
  // Without a PIN the command goes out with Lc 00 and only asks for the counter. The count arrives
  // under kPinWrong although no PIN was tried.
  EXPECT_EQ(card.VerifyPin(nullptr, &tries), code::kPinWrong);
  EXPECT_EQ(tries, 3u);
  reader.PushSw(0x9000);
  // With both PINs null and the flag set, only the header with Lc 00 is sent.
  EXPECT_EQ(card.ChangePin(nullptr, nullptr, true, &tries), rc::kOk);
  EXPECT_EQ(reader.Sent(), (std::vector<Bytes>{Hex("0020000002 1234"), Hex("805E010006 1234FF56789F"),
                                               Hex("0020000000"), Hex("805E010000")}));
  // An unchanged PIN is refused locally, so the log stays at the four commands checked above.
  EXPECT_EQ(card.ChangePin("1234", "1234", false, &tries), code::kPinSame);
  EXPECT_EQ(reader.Sent().size(), 4u);
}

// Deterministic callbacks that record what they were given.
struct Recorder {
  // Encrypt fills the first two and Mac the third. Both callbacks reach the same object through
  // userData, and each call overwrites what the last one stored.
  Bytes challenge, plain, macInput;
  void* userData = nullptr;
  uint32_t flags = 0;
  // The value of *outLength on entry, which is the room the caller offers for the encrypted body.
  uint32_t capacity = 0;
  // A non-zero value makes Encrypt return it after recording its arguments, with no output
  // written.
  uint32_t encryptResult = 0;
};

// Records its arguments, then applies a fixed transformation whose result can be worked out by
// hand, so that tests can state the exact command bytes.
uint32_t QUOR_CALL Encrypt(const uint8_t* challenge, uint32_t challengeLength, const uint8_t* plain,
                           uint32_t plainLength, uint8_t* out, uint32_t* outLength, void* userData,
                           uint32_t flags) {
  Recorder& r = *static_cast<Recorder*>(userData);
  r.challenge.assign(challenge, challenge + challengeLength);
  r.plain.assign(plain, plain + plainLength);
  r.userData = userData;
  r.flags = flags;
  // Has to be read before the end of the function, where the same variable receives the output
  // length.
  r.capacity = *outLength;
  if (r.encryptResult != 0) return r.encryptResult;
  // Padded to 16 with 80 00.., each byte XOR 5A.
  Bytes body(plain, plain + plainLength);
  // The 80 is added even to a full block, so the output is longer than the input by 1 to 16 bytes:
  // 4 bytes become 16, and 16 become 32.
  body.push_back(0x80);
  while (body.size() % 16) body.push_back(0);
  for (uint8_t& b : body) b ^= 0x5A;
  std::memcpy(out, body.data(), body.size());
  *outLength = static_cast<uint32_t>(body.size());
  return 0;
}

// Returns three fixed bytes and the sum of all command bytes modulo 256. A change in any single
// covered byte therefore changes the fourth byte, and the fixed ones show where the MAC was
// placed.
uint32_t QUOR_CALL Mac(const uint8_t*, uint32_t, const uint8_t* command, uint32_t commandLength, uint8_t* mac,
                       void* userData, uint32_t) {
  Recorder& r = *static_cast<Recorder*>(userData);
  r.macInput.assign(command, command + commandLength);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < commandLength; ++i) sum = static_cast<uint8_t>(sum + command[i]);
  mac[0] = 0xA1;
  mac[1] = 0xB2;
  mac[2] = 0xC3;
  mac[3] = sum;
  return 0;
}

// Follows one protected reload from challenge to final command, checking what the callbacks
// received as well as what was sent.
TEST(SecureMessaging, ReloadPinExactBytes) {
  ScriptedReader reader(pcsc::kProtocolT1);
  CCardSeal card(reader);
  // The order matters: the first answer serves the challenge request, the second the reload
  // command itself.
  reader.PushSw(0x9000, Counting(16));
  reader.PushSw(0x9000);
  Recorder rec;
  uint32_t tries = 99;
  // The protection holds the challenge length, the two callbacks, their user data and the flags.
  // The assertion is fatal because the checks below read what the callbacks recorded.
  ASSERT_EQ(card.ReloadPin("123456", Protection{16, Encrypt, Mac, &rec, 7}, &tries), rc::kOk);
  EXPECT_EQ(tries, 99u);
  EXPECT_EQ(rec.challenge, Counting(16));
  // The plain block is the encoded PIN behind its length in bytes: 03, then 12 34 56.
  EXPECT_EQ(rec.plain, Hex("03 123456"));
  EXPECT_EQ(rec.flags, 7u);
  EXPECT_EQ(rec.capacity, 255u);
  // Body = the callback's 16 bytes; Lc = 16 + 4; the MAC covers header, Lc, body.
  const Bytes body = Hex("59 48 6E 0C DA 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A");
  // Lc is already the final 14 (20 = 16 + 4) when the MAC is computed, although the four MAC bytes
  // are not attached yet.
  Bytes header = Hex("845E000214");
  Bytes macInput = header;
  macInput.insert(macInput.end(), body.begin(), body.end());
  EXPECT_EQ(rec.macInput, macInput);
  uint8_t sum = 0;
  // The expected sum is worked out from the expected bytes and not taken from the recorder, so a
  // wrong MAC input cannot confirm itself.
  for (uint8_t b : macInput) sum = static_cast<uint8_t>(sum + b);
  Bytes command = macInput;
  command.insert(command.end(), {0xA1, 0xB2, 0xC3, sum});
  EXPECT_EQ(reader.Sent(), (std::vector<Bytes>{Hex("0084000010"), command}));
}

TEST(SecureMessaging, PlainReloadAndFailures) {
  ScriptedReader reader(pcsc::kProtocolT1);
  CCardSeal card(reader);
  Recorder rec;
  uint32_t tries = 0;
  // Mode 0: the plain block is the body.
  reader.PushSw(0x9000, Counting(8));
  reader.PushSw(0x63C1);
  // Without an encrypt callback the body is 02 12 34. With the MAC that makes Lc 07 and a command
  // of 12 bytes.
  EXPECT_EQ(card.ReloadPin("1234", Protection{8, nullptr, Mac, &rec, 0}, &tries), code::kPinWrong);
  EXPECT_EQ(tries, 1u);
  EXPECT_EQ(rec.macInput, Hex("845E000007 02 1234"));
  EXPECT_EQ(reader.Sent().back().size(), 5u + 7u);
  // A failing encrypt callback: 0xE0170028, nothing after the challenge.
  reader.ClearSent();
  // The callback's own code 5 does not reach the caller; the command reports kSoftAlgorithm in its
  // place.
  rec.encryptResult = 5;
  reader.PushSw(0x9000, Counting(16));
  EXPECT_EQ(card.ReloadPin("1234", Protection{16, Encrypt, Mac, &rec, 0}, &tries), rc::kSoftAlgorithm);
  EXPECT_EQ(reader.Sent().size(), 1u);
  // A challenge length the card does not give.
  EXPECT_EQ(card.ReloadPin("1234", Protection{5, Encrypt, Mac, &rec, 0}, &tries), rc::kBadLength);
  // The MAC callback is mandatory for a reload, whereas the encrypt callback may be null, as the
  // first call in this test shows.
  EXPECT_EQ(card.ReloadPin("1234", Protection{16, Encrypt, nullptr, &rec, 0}, &tries), rc::kInvalidParam);
}

// A chunk of 224 bytes and its length byte make 225, padded to 240; with the MAC that is 244, or
// F4. The remaining 76 bytes become 77, then 80, then 84, or 54.
TEST(UpdateBinary, ProtectedChunksFitTheOneByteLc) {
  ScriptedReader reader(pcsc::kProtocolT1);
  // Answers by instruction byte and not from a queue, since challenge requests and writes
  // alternate.
  reader.SetResponder(
      [](const Bytes& c) { return c[1] == 0x84 ? Hex("0102030405060708 9000") : Hex("9000"); });
  CCardSeal card(reader);
  Recorder rec;
  const Bytes data = Counting(300);
  // The challenge length of 8 has to match the eight bytes the responder returns.
  const Protection p{8, Encrypt, Mac, &rec, 0};
  ASSERT_EQ(card.UpdateBinary(0x0100, data.data(), 300, &p, nullptr, nullptr), rc::kOk);
  // Each chunk asks for its own challenge: challenge, write, challenge, write. The writes are
  // therefore at indexes 1 and 3.
  ASSERT_EQ(reader.Sent().size(), 4u);
  // 224 bytes at 0100, 76 at 01E0; [length][chunk] padded, plus the MAC.
  const Bytes& first = reader.Sent()[1];
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), Hex("04D60100F4"));
  EXPECT_EQ(first.size(), 5u + 0xF4);
  // The second offset is 0100 + E0 = 01E0. It advances by the plain bytes carried, not by the
  // padded size.
  const Bytes& second = reader.Sent()[3];
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 5), Hex("04D601E054"));
  // The MAC callback without the encrypt one is refused before sending.
  const Protection macOnly{8, nullptr, Mac, &rec, 0};
  reader.ClearSent();
  // This is stricter than the PIN reload, which accepts a MAC without encryption.
  EXPECT_EQ(card.UpdateBinary(0, data.data(), 10, &macOnly, nullptr, nullptr), rc::kInvalidParam);
  EXPECT_TRUE(reader.Sent().empty());
}

// Each command's encoding, and its checks before anything is sent.
TEST(Commands, Encodings) {
  ScriptedReader reader(pcsc::kProtocolT1);
  CCardSeal card(reader);
  uint8_t out16[16];
  uint32_t len = 0;
  Bytes out;

  // No answer was queued for this call, so the test relies on the reader answering 9000 when its
  // queue is empty. Answers are queued where data is wanted.
  EXPECT_EQ(card.ResetCard(), rc::kOk);
  EXPECT_EQ(card.ClearAppFile(0x1311), rc::kOk);
  EXPECT_EQ(card.ClearAppFile(0x10000), code::kBadFileId);
  reader.PushSw(0x9000, Counting(16));
  EXPECT_EQ(card.InternalAuthenticate(1, Counting(16).data(), 16, out16), rc::kOk);
  // One byte short: the command is sent and then fails on the answer's length, so it appears a
  // second time in the expected list.
  reader.PushSw(0x9000, Counting(15));
  EXPECT_EQ(card.InternalAuthenticate(1, Counting(16).data(), 16, out16), rc::kInvalidData);
  EXPECT_EQ(card.DeliveryKey(0x1B, 0x21, Counting(8).data(), 8), rc::kOk);
  EXPECT_EQ(card.DeliveryKey(0x1B, 0x21, Counting(8).data(), 9), rc::kBadLength);
  // Null data returns kOk without sending anything; the expected list has only one 801A command,
  // from the call with eight bytes.
  EXPECT_EQ(card.DeliveryKey(0x1B, 0x21, nullptr, 8), rc::kOk);
  reader.PushSw(0x9000, Counting(16));
  EXPECT_EQ(card.GenerateToken1(0x1B, 0x61, out16), rc::kOk);
  EXPECT_EQ(card.GenerateToken1(0x1C, 0x61, out16), rc::kBadKey);
  // Without token data the command is a query for one byte: 00 is reported as kFileNotFound. With
  // data, the answer 02 counts as success.
  reader.PushSw(0x9000, Hex("00"));
  EXPECT_EQ(card.GenerateSk(0x1B, 0x61, nullptr, 0), rc::kFileNotFound);
  reader.PushSw(0x9000, Hex("02"));
  EXPECT_EQ(card.GenerateSk(0x1B, 0x61, Counting(32).data(), 32), rc::kOk);
  reader.PushSw(0x9000, Hex("01"));
  // Starts at 9 so that the index 1 taken from the one-byte answer is seen to be written.
  uint32_t index = 9;
  EXPECT_EQ(card.ImportSessionKey(0x01, 0x00, Hex("C110 00112233445566778899AABBCCDDEEFF"), &index), rc::kOk);
  EXPECT_EQ(index, 1u);
  // Index 1 goes out as P2 02, not as 01.
  EXPECT_EQ(card.DeleteSessionKey(1), rc::kOk);
  reader.PushSw(0x9000, Hex("C110 00112233445566778899AABBCCDDEEFF"));
  // Le is 12, that is 16 key bytes plus the C1 10 in front, which is stripped before the key is
  // returned.
  EXPECT_EQ(card.ExportSessionKey(0x01, 1, 0, 0, 16, &out), rc::kOk);
  EXPECT_EQ(out, Hex("00112233445566778899AABBCCDDEEFF"));
  // The 300 bytes go out as 250 and 50. Both chunks need a bare 9000 first, so that the 32 bytes
  // answer the closing command.
  reader.PushSw(0x9000);
  reader.PushSw(0x9000);
  reader.PushSw(0x9000, Counting(32));
  EXPECT_EQ(card.SealWrite(Counting(300), &out), rc::kOk);
  EXPECT_EQ(card.Unsupported22(), rc::kNotSupported);
  EXPECT_EQ(card.Unsupported23(), rc::kNotSupported);
  reader.PushSw(0x9000, Counting(16));
  len = 16;
  EXPECT_EQ(card.ExportAppAuthKey(3, out16, &len), rc::kOk);
  EXPECT_EQ(card.ExportAppAuthKey(15, out16, &len), code::kBadKeyIndex);

  // The full traffic in call order. Calls refused by an argument check have no entry, which is how
  // the test proves that they sent nothing.
  const std::vector<Bytes> expected = {
      Hex("004A000000"),
      Hex("00B50000021311"),
      Hex("0088000110") + Counting(16) + Hex("10"),
      Hex("0088000110") + Counting(16) + Hex("10"),
      Hex("801A1B2108") + Counting(8),
      Hex("802A1B6110"),
      Hex("803A1B6101"),
      Hex("803A1B6120") + Counting(32),
      Hex("804A0110 12 C110 00112233445566778899AABBCCDDEEFF 00"),
      Hex("804AFF0200"),
      Hex("80D8010112"),
      Hex("80CC0000FA") + Counting(250),
      Hex("80CC00FA32") + Counting(50, 250),
      Hex("80CC000000"),
      Hex("80D8000310"),
  };
  EXPECT_EQ(reader.Sent(), expected);
}

// Covers the commands that split long input, mostly by comparing the first bytes of each chunk
// with the expected header and lengths.
TEST(Commands, ChunkedCiphersHashesAndKeys) {
  ScriptedReader reader(pcsc::kProtocolT1);
  // Cipher chunks answer as many bytes as they carried input.
  reader.SetResponder([](const Bytes& c) {
    if (c[1] == 0xFA) {
      const size_t lc = c[4];
      // The first cipher chunk carries four additional bytes, here 00000002, ahead of the data.
      // They have to be taken off so that the answer is as long as the input alone.
      const size_t prefix = (c[3] & 0x40 || c[3] & 0x80) && (c[2] == 0 || c[2] == 1) ? 4 : 0;
      return Counting(lc - prefix) + Hex("9000");
    }
    if (c[1] == 0x48) return Counting(128) + Hex("9000");
    return Hex("9000");
  });
  CCardSeal card(reader);
  const Bytes in = Counting(300);
  Bytes out(300);
  uint32_t len = 300;
  ASSERT_EQ(card.SessionKeyCipher(false, 2, 0, nullptr, 0, in.data(), 300, out.data(), &len), rc::kOk);
  EXPECT_EQ(len, 300u);
  ASSERT_EQ(reader.Sent().size(), 2u);
  // D4 is 212: the four bytes plus 208 of data. The second chunk carries the other 92, or 5C,
  // which makes 300.
  EXPECT_EQ(Bytes(reader.Sent()[0].begin(), reader.Sent()[0].begin() + 9), Hex("80FA0140D4 00000002"));
  EXPECT_EQ(Bytes(reader.Sent()[1].begin(), reader.Sent()[1].begin() + 5), Hex("80FA03005C"));
  EXPECT_EQ(reader.Sent()[1].back(), 0x00);  // Le on the last chunk
  EXPECT_EQ(card.SessionKeyCipher(false, 2, 2, nullptr, 0, in.data(), 16, out.data(), &len), rc::kBadMode);

  reader.ClearSent();
  Bytes digest;
  ASSERT_EQ(card.Hash(2, 3, in.data(), 200, 0x0007, &digest), rc::kOk);
  ASSERT_EQ(reader.Sent().size(), 2u);
  // Hash data travels in pieces of up to 127 bytes: 81 is C1 7F plus 127. The last chunk has 4F,
  // or 79 bytes: the file item of 4, C1 49, and the remaining 73.
  EXPECT_EQ(Bytes(reader.Sent()[0].begin(), reader.Sent()[0].begin() + 7), Hex("80C40003 81 C17F"));
  EXPECT_EQ(Bytes(reader.Sent()[1].begin(), reader.Sent()[1].begin() + 11), Hex("80C48303 4F C0020007 C149"));
  EXPECT_EQ(card.Hash(1, 4, nullptr, 0, 7, &digest), rc::kAlgorithm);
  EXPECT_EQ(card.Hash(3, 3, nullptr, 0, 7, &digest), rc::kTypeError);

  // RSA-1024 private operation: C2 fid, C1 81 80 block, in chunks of 250.
  reader.ClearSent();
  Bytes result;
  ASSERT_EQ(card.RsaPrivateKeyCalc(0x2F11, 1024, Counting(128), &result), rc::kOk);
  EXPECT_EQ(result.size(), 128u);
  ASSERT_EQ(reader.Sent().size(), 1u);
  // 87 is 135: four bytes for the key file, three for the tag with its long-form length, and the
  // 128-byte block. That stays below 250, so one command is enough.
  EXPECT_EQ(Bytes(reader.Sent()[0].begin(), reader.Sent()[0].begin() + 12),
            Hex("8048C000 87 C2022F11 C18180"));
  // The block has to be exactly the key size, 1024 / 8 = 128 bytes.
  EXPECT_EQ(card.RsaPrivateKeyCalc(0x2F11, 1024, Counting(127), &result), rc::kBadLength);

  reader.ClearSent();
  ASSERT_EQ(card.Sm2GenerateKeyPair(0, 0x21D3, 0x21D4, nullptr), rc::kOk);
  EXPECT_EQ(reader.Sent().back(), Hex("8040000008 C00221D3 C20221D4"));
  EXPECT_EQ(card.Sm2GenerateKeyPair(2, 1, 2, nullptr), rc::kTypeError);
  ASSERT_EQ(card.Sm2PublicKeyCalc(0, 0x21D3, Counting(96), nullptr), rc::kOk);
  // 68 is 104: four bytes for the key file, four for C1 82 0060, and 96 of data, the only length
  // accepted for this operation as the next check shows.
  EXPECT_EQ(Bytes(reader.Sent().back().begin(), reader.Sent().back().begin() + 13),
            Hex("804C000068 C00221D3 C1820060"));
  EXPECT_EQ(card.Sm2PublicKeyCalc(0, 0x21D3, Counting(95), nullptr), rc::kBadLength);
  ASSERT_EQ(card.Sm2WriteKey(0, true, 0x21D4, Counting(32), -1, nullptr), rc::kOk);
  EXPECT_EQ(reader.Sent().back(), Hex("80C2400126 C20221D4 CB20") + Counting(32));
  ASSERT_EQ(card.VerifyCertData(false, 1, Hex("CC020001 CD020002 CE020003 CF06000400050006"), Counting(10)),
            rc::kOk);
  // Only the last command is looked at: the certificate behind C1 82 and a two-byte length, 4 + 10
  // = 0E.
  EXPECT_EQ(Bytes(reader.Sent().back().begin(), reader.Sent().back().begin() + 9),
            Hex("80C8800 10E C182000A"));
}

}  // namespace
}  // namespace quorseal
