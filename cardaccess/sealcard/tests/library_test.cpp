// The context, the registries and the device handles over the fake service.
#include "library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cardaccess/atr_table.h"
#include "quor_codes.h"
#include "scripted_reader.h"
#include "test_support.h"

namespace quorseal {
namespace {

using cardaccess::testing::AtrOf;
using testing::ScriptedPcsc;

enum class Op { kInit, kFinalize, kOpen, kClose, kReset, kResetFirst };
struct Step {
  Op op;
  rc::Code expected;
};
struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// The count of initializes decides each step. In "two initializes need two finalizes" it goes 1,
// 2, then 1 after the first finalize, so open and reset still work; the second finalize brings it
// to 0 and the third answers kNotInitialized. After the last finalize even a handle that was good
// answers kNotInitialized, not kBadDeviceHandle, so the context is checked before the handle.
TEST(Library, CallSequences) {
  const rc::Code ok = rc::kOk, noContext = rc::kNotInitialized, badHandle = rc::kBadDeviceHandle;
  const Sequence sequences[] = {
      {"finalize without initialize", {{Op::kFinalize, noContext}}},
      {"two initializes need two finalizes",
       {{Op::kInit, ok},
        {Op::kInit, ok},
        {Op::kFinalize, ok},
        {Op::kOpen, ok},
        {Op::kReset, ok},
        {Op::kFinalize, ok},
        {Op::kFinalize, noContext}}},
      {"use after finalize",
       {{Op::kInit, ok},
        {Op::kOpen, ok},
        {Op::kFinalize, ok},
        {Op::kReset, noContext},
        {Op::kClose, noContext}}},
      {"double close", {{Op::kInit, ok}, {Op::kOpen, ok}, {Op::kClose, ok}, {Op::kClose, badHandle}}},
      // A closed device's handle never reaches the next device opened.
      {"stale handle after close and reopen",
       {{Op::kInit, ok},
        {Op::kOpen, ok},
        {Op::kClose, ok},
        {Op::kOpen, ok},
        {Op::kResetFirst, badHandle},
        {Op::kReset, ok}}},
      {"handle of an earlier context",
       {{Op::kInit, ok},
        {Op::kOpen, ok},
        {Op::kFinalize, ok},
        {Op::kInit, ok},
        {Op::kOpen, ok},
        {Op::kResetFirst, badHandle},
        {Op::kReset, ok}}},
  };
  for (const Sequence& s : sequences) {
    // Fresh objects for each sequence, so no initialize count or handle carries over. The service
    // is declared before the library and is therefore destroyed after it.
    ScriptedPcsc pcsc;
    pcsc.AddReader("R0", AtrOf(0));
    Library lib(pcsc);
    std::vector<void*> handles;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      rc::Code r = 0;
      void* h = nullptr;
      switch (st.op) {
        case Op::kInit:
          r = lib.Initialize();
          break;
        case Op::kFinalize:
          r = lib.Finalize();
          break;
        case Op::kOpen:
          r = lib.OpenDevice("R0", &h);
          // Only successful opens are recorded, and nothing is taken out on close or finalize.
          // That lets "double close" present the same closed handle twice and kResetFirst present
          // a stale one.
          if (r == rc::kOk) handles.push_back(h);
          break;
        case Op::kClose:
          // back() needs an earlier successful kOpen; a new sequence with a close or reset must
          // open first.
          r = lib.CloseDevice(handles.back());
          break;
        case Op::kReset:
          r = lib.Reset(handles.back());
          break;
        case Op::kResetFirst:
          r = lib.Reset(handles.front());
          break;
      }
      EXPECT_EQ(r, st.expected) << s.name << ", step " << i;
    }
    // A later handle must differ in value from the first even when the first is already closed, or
    // the stale one would reach the new device. Sequences with fewer than two opens check nothing
    // here.
    for (size_t i = 1; i < handles.size(); ++i) EXPECT_NE(handles[i], handles[0]) << s.name;
  }
}

// Two initializes put the count at 2, so the first finalize leaves both devices and the
// transaction alone and the second tears them down.
TEST(Library, LastFinalizeEndsTheTransactionAndDisconnects) {
  ScriptedPcsc pcsc;
  pcsc.AddReader("R0", AtrOf(0));
  pcsc.AddReader("R1", AtrOf(5));
  Library lib(pcsc);
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  void* locked = nullptr;
  void* other = nullptr;
  ASSERT_EQ(lib.OpenDevice("R0", &locked), rc::kOk);
  ASSERT_EQ(lib.OpenDevice("R1", &other), rc::kOk);
  ASSERT_EQ(lib.Lock(locked), rc::kOk);
  EXPECT_EQ(pcsc.Begins(), 1);
  // Not the last one: nothing ends.
  ASSERT_EQ(lib.Finalize(), rc::kOk);
  EXPECT_EQ(pcsc.Ends(), 0);
  EXPECT_EQ(lib.OpenDevices(), 2u);
  ASSERT_EQ(lib.Finalize(), rc::kOk);
  // Two devices were open but only R0 was locked, hence one end and two disconnects.
  EXPECT_EQ(pcsc.Ends(), 1);
  EXPECT_EQ(pcsc.Disconnects(), 2);
  EXPECT_EQ(pcsc.OpenContexts(), 0);
  // Lock then unlock leaves nothing for the finalize to end.
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  ASSERT_EQ(lib.OpenDevice("R0", &locked), rc::kOk);
  ASSERT_EQ(lib.Lock(locked), rc::kOk);
  ASSERT_EQ(lib.Unlock(locked), rc::kOk);
  EXPECT_EQ(pcsc.Ends(), 2);
  ASSERT_EQ(lib.Finalize(), rc::kOk);
  // The counters run over the life of the fake: one end came from the earlier finalize and one
  // from Unlock. A total still at 2 shows that this finalize ended nothing.
  EXPECT_EQ(pcsc.Ends(), 2);
}

TEST(Library, CloseOfADeviceWhoseReaderHasGone) {
  ScriptedPcsc pcsc;
  pcsc.AddReader("R0", AtrOf(0));
  Library lib(pcsc);
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  void* dev = nullptr;
  ASSERT_EQ(lib.OpenDevice("R0", &dev), rc::kOk);
  // Another failure keeps the device open and usable.
  pcsc.FailDisconnects(0x80100001);
  EXPECT_EQ(lib.CloseDevice(dev), 0x80100001u);
  EXPECT_EQ(lib.OpenDevices(), 1u);
  EXPECT_EQ(lib.Reset(dev), rc::kOk);
  // With each of these three disconnect results the close still succeeds: the device leaves the
  // count and its handle is refused afterwards. The code tried above is passed to the caller
  // instead, and the device stays.
  for (rc::Code gone : {0x80100017u, 0x80100003u, 0x80100069u}) {
    pcsc.FailDisconnects(0);
    // The first pass finds the device that the failed close left open and uses it again; the
    // second and third find none and open a new one. The failure is cleared beforehand and set
    // again only for the close.
    ASSERT_EQ(lib.OpenDevices() == 0 ? lib.OpenDevice("R0", &dev) : rc::kOk, rc::kOk);
    pcsc.FailDisconnects(gone);
    EXPECT_EQ(lib.CloseDevice(dev), rc::kOk) << std::hex << gone;
    EXPECT_EQ(lib.OpenDevices(), 0u);
    EXPECT_EQ(lib.CloseDevice(dev), rc::kBadDeviceHandle);
  }
  pcsc.FailDisconnects(0);
  EXPECT_EQ(lib.Finalize(), rc::kOk);
  // The faked failures never reached the base service's Disconnect, yet the contexts must all have
  // been released.
  EXPECT_EQ(pcsc.OpenContexts(), 0);
}

// Copies the entries into strings so that lists compare by content, not by pointer. The array must
// hold at least `count` terminated names; a count of 0 gives an empty list.
std::vector<std::string> Names(char** names, uint32_t count) {
  return std::vector<std::string>(names, names + count);
}

TEST(Library, DeviceListWithTheFamilyFilter) {
  ScriptedPcsc pcsc;
  Library lib(pcsc);
  char** names = nullptr;
  // Starts away from zero, so the 0 expected below must have been written by a call.
  uint32_t count = 7;
  EXPECT_EQ(lib.GetDeviceList(&names, &count, 0), rc::kNotInitialized);
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  EXPECT_EQ(lib.GetDeviceList(nullptr, &count, 0), rc::kInvalidParam);
  EXPECT_EQ(lib.GetDeviceList(&names, nullptr, 0), rc::kInvalidParam);
  // No reader at all: 0xE0170019, the empty array and count 0.
  EXPECT_EQ(lib.GetDeviceList(&names, &count, 0), code::kNoDevice);
  EXPECT_NE(names, nullptr);
  EXPECT_EQ(count, 0u);
  pcsc.AddReaders({{"A 00", AtrOf(0)}, {"B 00", AtrOf(5)}, {"C 00", std::nullopt}, {"D 00", AtrOf(1)}});
  struct Case {
    int family;
    std::vector<std::string> names;
  };
  // Family 0 filters nothing, yet "C 00", which has no ATR, is absent even there. AtrOf(0) falls
  // in family 1, AtrOf(1) in 2 and AtrOf(5) in 3. Family 7 matches no reader, which gives
  // kNoDevice with count 0, just as when there are no readers.
  const Case cases[] = {{0, {"A 00", "B 00", "D 00"}}, {1, {"A 00"}}, {2, {"D 00"}}, {3, {"B 00"}}, {7, {}}};
  for (const Case& c : cases) {
    const rc::Code r = lib.GetDeviceList(&names, &count, c.family);
    EXPECT_EQ(r, c.names.empty() ? code::kNoDevice : rc::kOk) << c.family;
    EXPECT_EQ(Names(names, count), c.names) << c.family;
    // Each name has its own length + 101 bytes.
    for (uint32_t i = 0; i < count; ++i) std::memset(names[i] + std::strlen(names[i]), 0, 101);
  }
  EXPECT_EQ(lib.Finalize(), rc::kOk);
}

// Tests both sides of the length limit: 199 characters open, 200 are refused although a reader of
// that name exists.
TEST(Library, LongReaderNames) {
  ScriptedPcsc pcsc;
  const std::string name199(199, 'r');
  const std::string name200(200, 'r');
  pcsc.AddReader(name199, AtrOf(0));
  pcsc.AddReader(name200, AtrOf(0));
  Library lib(pcsc);
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  void* dev = nullptr;
  ASSERT_EQ(lib.OpenDevice(name199.c_str(), &dev), rc::kOk);
  // The name is kept whole: the application selection asks for its ATR.
  EXPECT_EQ(lib.ClearSecureState(dev), rc::kOk);
  EXPECT_FALSE(pcsc.Sent().empty());
  const int establishes = pcsc.Establishes();
  void* refused = nullptr;
  EXPECT_EQ(lib.OpenDevice(name200.c_str(), &refused), rc::kInvalidParam);
  EXPECT_EQ(pcsc.Establishes(), establishes);  // refused before connecting
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(lib.OpenDevices(), 1u);
  EXPECT_EQ(lib.Finalize(), rc::kOk);
}

TEST(Library, OpenFailuresKeepNothing) {
  ScriptedPcsc pcsc;
  pcsc.AddReader("empty", std::nullopt);
  Library lib(pcsc);
  void* dev = nullptr;
  EXPECT_EQ(lib.OpenDevice("empty", &dev), rc::kNotInitialized);
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  EXPECT_EQ(lib.OpenDevice(nullptr, &dev), rc::kInvalidParam);
  EXPECT_EQ(lib.OpenDevice("empty", nullptr), rc::kInvalidParam);
  // The service's own codes come back unchanged: one for a reader without a card, the next for a
  // name it does not know. Both opens must also give back whatever context they took.
  EXPECT_EQ(lib.OpenDevice("empty", &dev), 0x8010000Cu);
  EXPECT_EQ(lib.OpenDevice("nowhere", &dev), 0x80100009u);
  EXPECT_EQ(lib.OpenDevices(), 0u);
  EXPECT_EQ(pcsc.OpenContexts(), 0);
  // A null handle counts as a bad handle, not as an invalid parameter.
  EXPECT_EQ(lib.Reset(nullptr), rc::kBadDeviceHandle);
  EXPECT_EQ(lib.Finalize(), rc::kOk);
}

TEST(Library, GetAtrBufferRule) {
  ScriptedPcsc pcsc;
  const Bytes atr = AtrOf(0);
  const uint32_t n = static_cast<uint32_t>(atr.size());
  pcsc.AddReader("R0", atr);
  Library lib(pcsc);
  uint8_t buf[64];
  uint32_t len = sizeof buf;
  EXPECT_EQ(lib.GetAtr("R0", buf, &len), rc::kNotInitialized);
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  struct Case {
    const char* reader;
    bool withBuffer;
    uint32_t capacity;
    rc::Code result;
    uint32_t length;
  };
  // A null buffer only asks for the length. One byte too few gives kBufferTooSmall and still
  // reports the n bytes needed. An unknown reader leaves the length at its input, 64.
  const Case cases[] = {
      {"R0", false, 0, rc::kOk, n}, {"R0", true, n - 1, rc::kBufferTooSmall, n}, {"R0", true, n, rc::kOk, n},
      {"R0", true, 64, rc::kOk, n}, {"nowhere", true, 64, 0x80100009u, 64},
  };
  for (const Case& c : cases) {
    // The length is capacity on the way in and size on the way out, so each row sets it again. The
    // buffer is cleared too, or the bytes of an earlier row could pass the comparison.
    len = c.capacity;
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(lib.GetAtr(c.reader, c.withBuffer ? buf : nullptr, &len), c.result) << c.capacity;
    EXPECT_EQ(len, c.length) << c.capacity;
    if (c.result == rc::kOk && c.withBuffer) {
      EXPECT_EQ(Bytes(buf, buf + len), atr);
    }
  }
  EXPECT_EQ(lib.GetAtr(nullptr, buf, &len), rc::kInvalidParam);
  EXPECT_EQ(lib.GetAtr("R0", buf, nullptr), rc::kInvalidParam);
  EXPECT_EQ(pcsc.OpenContexts(), 0);
  EXPECT_EQ(lib.Finalize(), rc::kOk);
}

// Counts its calls in the int that `user` points to, which must outlive the watcher.
void QUOR_CALL Count(const char*, int, void* user, int) { ++*static_cast<int*>(user); }

TEST(Library, WatchersEndWithTheLastFinalize) {
  ScriptedPcsc pcsc;
  Library lib(pcsc);
  int calls = 0;
  EXPECT_EQ(lib.DetectDeviceChange(Count, &calls, 0), rc::kNotInitialized);
  EXPECT_EQ(lib.CancelDetectDeviceChange(1), rc::kNotInitialized);
  ASSERT_EQ(lib.Initialize(), rc::kOk);
  EXPECT_EQ(lib.DetectDeviceChange(nullptr, &calls, 0), rc::kInvalidParam);
  ASSERT_EQ(lib.DetectDeviceChange(Count, &calls, 0), rc::kOk);
  // The watcher has to be waiting before R0 appears; otherwise the reader could already be there
  // when it first looks and not count as a change.
  ASSERT_TRUE(pcsc.WaitForPnpWaiters(1));
  pcsc.AddReader("R0", AtrOf(0));
  ASSERT_TRUE(pcsc.WaitUntil([&] { return calls == 1; }));
  ASSERT_EQ(lib.Finalize(), rc::kOk);
  pcsc.RemoveReader("R0");
  pcsc.AddReader("R1", AtrOf(0));
  // That no call comes can only be shown by waiting a while. A watcher that outlived the finalize
  // would raise the count to 2 when the readers change.
  EXPECT_FALSE(pcsc.WaitUntil([&] { return calls > 1; }, std::chrono::milliseconds(200)));
  EXPECT_EQ(pcsc.OpenContexts(), 0);
}

}  // namespace
}  // namespace quorseal
