// The library over the fake service with a small identity card behind it:
// the checks, the PIN flows, random numbers, states, files and raw access.
#include "library.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cardaccess/card_codes.h"
#include "zun_pcsc.h"

namespace quorzun {
namespace {

using testing::Bytes;
namespace code = cardaccess::code;

// Files, a PIN and the payment directories, enough for the flows.
struct MiniCard {
  // Contents by file id. 0x1011 is 1000 bytes long so that the PIN-change marker at offset 999
  // fits, and the nonzero byte in 0xA0F3 makes state 2 read as 1.
  std::map<uint16_t, Bytes> files = {
      {0x1011, Bytes(1000, 0)}, {0xA0F3, Bytes{0, 0, 1, 0}}, {0x4000, Bytes(64, 0)}};
  // Turns on the two payment names that SELECT then accepts; state 4 depends on them.
  bool payment = false;
  // Packed two digits to a byte, so this is the PIN "1234".
  Bytes pin = {0x12, 0x34};
  // The file chosen by the last successful SELECT by id; reads and writes go to it.
  uint16_t current = 0;
  int writes = 0;
  // Makes each write answer 69 82 while the PIN commands go on working, so a failure of the marker
  // alone can be staged.
  bool failWrites = false;

  // Acts on the instruction byte and returns any data followed by the two status bytes. It indexes
  // straight into the command, so it expects complete ones; an unknown instruction gets 6A 82.
  Bytes Answer(const Bytes& c) {
    const uint8_t ins = c[1];
    if (ins == 0xA4 && c[2] == 0x00) {
      const uint16_t fid = static_cast<uint16_t>(c[5] << 8 | c[6]);
      // 0x3F00, the root directory, is accepted without an entry in the map. A refused id leaves
      // the current file as it was.
      if (!files.count(fid) && fid != 0x3F00) return {0x6A, 0x82};
      current = fid;
      return {0x90, 0x00};
    }
    if (ins == 0xA4) {
      const std::string name(c.begin() + 5, c.begin() + 5 + c[4]);
      // The explicit length is needed because the name contains zero bytes; a plain literal would
      // end at the first of them.
      if (name == std::string("\xA0\x00\x00\x00\x03ZUN", 8)) return {0x90, 0x00};
      if (payment && (name == "2PAY.SYS.DDF01" || name == std::string("\xA0\x00\x00\x03\x33\x01\x01\x02", 8)))
        return {0x90, 0x00};
      return {0x6A, 0x82};
    }
    if (ins == 0xB0) {
      // P1 and P2 form the offset: 00 B0 00 64 03 reads three bytes from offset 100.
      const size_t off = static_cast<size_t>(c[2] << 8 | c[3]);
      const Bytes& f = files[current];
      Bytes out(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(off + c[4]));
      out.push_back(0x90);
      out.push_back(0x00);
      return out;
    }
    if (ins == 0xD6) {
      if (failWrites) return {0x69, 0x82};
      ++writes;
      const size_t off = static_cast<size_t>(c[2] << 8 | c[3]);
      // Overwrites in place and never grows the file, so the range must lie inside it.
      std::copy(c.begin() + 5, c.end(), files[current].begin() + static_cast<long>(off));
      return {0x90, 0x00};
    }
    if (ins == 0x84) {
      Bytes out(c[4], 0x11);
      out.push_back(0x90);
      out.push_back(0x00);
      return out;
    }
    // No tries are counted here: a wrong PIN gets 63 C2 each time, which the library reports as
    // two tries left.
    if (ins == 0x20) return Bytes(c.begin() + 5, c.end()) == pin ? Bytes{0x90, 0x00} : Bytes{0x63, 0xC2};
    if (ins == 0x5E) {
      // The data is the old PIN, one separating byte and the new PIN. With a two-byte old PIN that
      // puts the new one at index 5 + 2 + 1 = 8.
      const Bytes old(c.begin() + 5, c.begin() + 5 + static_cast<long>(pin.size()));
      if (old != pin) return {0x63, 0xC1};
      pin.assign(c.begin() + 5 + static_cast<long>(pin.size()) + 1, c.end());
      return {0x90, 0x00};
    }
    return {0x6A, 0x82};
  }
};

class ZunLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both readers show the same card, so a difference in state 3 can come only from the reader's
    // name.
    fake.AddReaders({{"Virtual", testing::kIdentityAtr}, {"Zun 12 001 reader", testing::kIdentityAtr}});
    fake.SetCard("Virtual", [this](const Bytes& c) { return card.Answer(c); });
    ASSERT_EQ(library.Initialize(), 0u);
    ASSERT_EQ(library.OpenDevice("Virtual", &device), 0u);
  }
  void TearDown() override { library.Finalize(); }
  // Opening the device may already have sent commands, so tests compare this count before and
  // after instead of expecting an absolute number.
  size_t Sent() { return fake.Sent("Virtual").size(); }

  MiniCard card;
  testing::ZunPcsc fake;
  testing::MemoryCardTypes types;
  // Declared after the service and the card-type store it refers to, so it is destroyed before
  // them.
  Library library{fake, types, testing::FastOptions()};
  void* device = nullptr;
};

TEST_F(ZunLibraryTest, ChecksComeFirst) {
  Library fresh(fake, types, testing::FastOptions());
  uint32_t state = 0;
  // The handle belongs to another instance, yet the answer is "not initialized": that check
  // precedes the one on the handle.
  EXPECT_EQ(fresh.GetState(device, 1, &state), rc::kNotInitialized);
  EXPECT_EQ(fresh.Finalize(), rc::kNotInitialized);
  // An invented handle must be recognised as unknown without being dereferenced.
  EXPECT_EQ(library.GetState(reinterpret_cast<void*>(1), 1, &state), rc::kBadDeviceHandle);
  EXPECT_EQ(library.GetState(device, 5, &state), rc::kTypeError);
  // A null buffer and a zero length have separate codes, so each is tried with the other argument
  // valid.
  EXPECT_EQ(library.GenRandom(device, nullptr, 4), rc::kInvalidParam);
  uint8_t b[4];
  EXPECT_EQ(library.GenRandom(device, b, 0), rc::kBadLength);
  EXPECT_EQ(library.DetectDeviceChange(nullptr, nullptr), rc::kInvalidParam);
  void* other = nullptr;
  EXPECT_EQ(library.OpenDevice("Missing", &other), code::kNoReader);
  // No reader at all: an empty list and 0xE0170019.
  testing::ZunPcsc empty;
  Library bare(empty, types, testing::FastOptions());
  ASSERT_EQ(bare.Initialize(), 0u);
  char** names = nullptr;
  // Starts at a wrong value to show that the count is written even when the call returns an error.
  uint32_t count = 9;
  EXPECT_EQ(bare.GetDeviceList(&names, &count), code::kNoDevice);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bare.Finalize(), 0u);
}

TEST_F(ZunLibraryTest, ResetReconnectsAndLockTakesTheTransaction) {
  const int reconnects = fake.Reconnects();
  EXPECT_EQ(library.Reset(device), 0u);
  EXPECT_EQ(fake.Reconnects(), reconnects + 1);
  EXPECT_EQ(library.Lock(device), 0u);
  EXPECT_EQ(library.Unlock(device), 0u);
  EXPECT_EQ(library.Lock(reinterpret_cast<void*>(7)), rc::kBadDeviceHandle);
}

TEST_F(ZunLibraryTest, ChangePinWithEqualPinsSendsNothing) {
  const size_t before = Sent();
  EXPECT_EQ(library.ChangePin(device, "1234", "1234", nullptr, 0), code::kPinSame);
  EXPECT_EQ(library.ChangePin(device, nullptr, "1234", nullptr, 0), rc::kInvalidParam);
  // Equal PINs and a null PIN are both rejected before anything reaches the card.
  EXPECT_EQ(Sent(), before);
}

TEST_F(ZunLibraryTest, ChangePinMarksTheChange) {
  uint32_t state = 9;
  EXPECT_EQ(library.GetState(device, 1, &state), 0u);
  EXPECT_EQ(state, 0u);
  uint32_t tries = 0;
  EXPECT_EQ(library.ChangePin(device, "1234", "5678", &tries, 0), 0u);
  EXPECT_EQ(card.pin, (Bytes{0x56, 0x78}));
  // The library itself writes the marker, after the card has accepted the new PIN.
  EXPECT_EQ(card.files[0x1011][999], 0x01);
  EXPECT_EQ(library.GetState(device, 1, &state), 0u);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(library.VerifyPin(device, "1234", &tries, 0), code::kPinWrong);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(library.VerifyPin(device, "5678", &tries, 0), 0u);
}

TEST_F(ZunLibraryTest, ChangePinSucceedsWhenOnlyTheMarkerFails) {
  card.failWrites = true;
  // The card already holds the new PIN at this point. An error for the missing marker would make
  // the caller believe the old PIN still applied.
  EXPECT_EQ(library.ChangePin(device, "1234", "5678", nullptr, 0), 0u);
  EXPECT_EQ(card.pin, (Bytes{0x56, 0x78}));
  // Only the marker's failure is forgiven; a wrong old PIN is still reported.
  EXPECT_EQ(library.ChangePin(device, "0000", "1111", nullptr, 0), code::kPinWrong);
}

TEST_F(ZunLibraryTest, GenRandomOf20BytesTakesThreeChallenges) {
  const size_t before = Sent();
  uint8_t random[20] = {};
  EXPECT_EQ(library.GenRandom(device, random, 20), 0u);
  const auto sent = fake.Sent("Virtual");
  ASSERT_EQ(sent.size(), before + 4);  // the application, then the challenges
  for (size_t i = before + 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  // The last byte comes from the third challenge, which supplies bytes 16 to 19.
  EXPECT_EQ(random[19], 0x11);
}

TEST_F(ZunLibraryTest, States) {
  uint32_t state = 9;
  EXPECT_EQ(library.GetState(device, 2, &state), 0u);
  EXPECT_EQ(state, 1u);
  // With all four bytes zero, state 2 falls to 0, so it is read from the card again rather than
  // kept from the first call.
  card.files[0xA0F3] = Bytes(4, 0);
  EXPECT_EQ(library.GetState(device, 2, &state), 0u);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(library.GetState(device, 3, &state), 0u);
  // State 3 goes by the reader's name: "Virtual" gives 0, while "Zun 12 001 reader" gives 1 with
  // the same kind of card.
  EXPECT_EQ(state, 0u);
  void* known = nullptr;
  ASSERT_EQ(library.OpenDevice("Zun 12 001 reader", &known), 0u);
  EXPECT_EQ(library.GetState(known, 3, &state), 0u);
  EXPECT_EQ(state, 1u);
  // Without the payment names there is no application to examine, so the call fails instead of
  // returning a state.
  EXPECT_EQ(library.GetState(device, 4, &state), rc::kFileNotFound);
  card.payment = true;
  EXPECT_EQ(library.GetState(device, 4, &state), 0u);
  EXPECT_EQ(state, 2u);
}

TEST_F(ZunLibraryTest, FilesAndRawAccess) {
  const uint8_t data[3] = {7, 8, 9};
  EXPECT_EQ(library.WriteFile(device, 0x1011, 100, data, 3, 0, nullptr, nullptr), 0u);
  uint8_t back[3] = {};
  EXPECT_EQ(library.ReadFile(device, 0x1011, 100, back, 3), 0u);
  EXPECT_EQ(Bytes(back, back + 3), Bytes(data, data + 3));
  // A typed file call turns the card's status word into its return code, unlike Transmit below,
  // which returns 0 and hands over 6A82 separately.
  EXPECT_EQ(library.ReadFile(device, 0x2222, 0, back, 3), rc::CardStatus(0x6A82));
  const uint8_t command[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x99, 0x99};
  uint8_t answer[16];
  uint32_t length = sizeof answer;
  uint32_t sw = 0;
  EXPECT_EQ(library.Transmit(device, command, 7, answer, &length, &sw), 0u);
  EXPECT_EQ(sw, 0x6A82u);
  EXPECT_EQ(library.Transmit(device, command, 0, answer, &length, &sw), rc::kBadLength);
}

TEST_F(ZunLibraryTest, DevicesHaveTheirOwnContexts) {
  const int before = fake.OpenContexts();
  void* second = nullptr;
  // Opening the same reader twice gives two independent devices, each with a context that closes
  // along with it.
  ASSERT_EQ(library.OpenDevice("Virtual", &second), 0u);
  EXPECT_EQ(fake.OpenContexts(), before + 1);
  EXPECT_EQ(library.CloseDevice(second), 0u);
  EXPECT_EQ(fake.OpenContexts(), before);
  // The closed handle is refused, and the first device stays open.
  EXPECT_EQ(library.CloseDevice(second), rc::kBadDeviceHandle);
  EXPECT_EQ(library.OpenDevices(), 1u);
}

TEST_F(ZunLibraryTest, TwoThreadsOnTwoDevices) {
  fake.AddReader("Second", testing::kIdentityAtr);
  // A card of its own, because MiniCard has no locking and each thread must change only its own
  // state.
  MiniCard secondCard;
  fake.SetCard("Second", [&](const Bytes& c) { return secondCard.Answer(c); });
  void* second = nullptr;
  ASSERT_EQ(library.OpenDevice("Second", &second), 0u);
  auto work = [&](void* d) {
    for (int i = 0; i < 50; ++i) {
      uint8_t random[12];
      EXPECT_EQ(library.GenRandom(d, random, 12), 0u);
      uint32_t state = 0;
      EXPECT_EQ(library.GetState(d, 2, &state), 0u);
    }
  };
  std::thread a(work, device);
  std::thread b(work, second);
  char** names = nullptr;
  uint32_t count = 0;
  // Lists readers on the main thread while both workers are sending, which adds a third concurrent
  // user of the library.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(library.GetDeviceList(&names, &count), 0u);
  a.join();
  b.join();
  // "Virtual", "Zun 12 001 reader" and "Second".
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace quorzun
