// Reader manager over the simulated bus: enumeration, connect, reset,
// transfer, failure mapping and the reader list under concurrent use.
#include <atomic>
#include <thread>

#include "fixture.h"
#include "hid_frame.h"
#include "reader_codes.h"

namespace deka::test {
namespace {

using testbed::fakehid::ReadFault;

// Exercises the manager from listing readers to closing them. The simulated bus records the
// request bytes, so tests can tell which steps of a connect or reset ran and in what order. A
// table then injects one fault at a chosen step and follows it to the exception, the result code
// and the state of the device handle. The last tests change the reader list while entries are
// locked, held or used by another thread.
class ManagerTest : public DekaFixture {};

std::vector<uint32_t> List(HIDSmartCard& m) {
  ReaderIds ids{};
  uint32_t n = m.EnumerateReaders(&ids);
  // Only the first n ids were filled in; the rest of the array is not part of the list.
  return {ids.begin(), ids.begin() + n};
}

TEST_F(ManagerTest, ConnectSendsTheSequenceAndCachesBothSerials) {
  SimHidBus::Get().ClearCalls();
  manager_->connectReader(1, false);
  // In order: presence, PSAM power-on, PSAM serial, chip activation, then the chip's file
  // selection and serial read.
  EXPECT_EQ(Requests(), (std::vector<uint8_t>{0x07, 0x00, 0x02, 0x01, 0x03, 0x03}));
  EXPECT_EQ(psam_->Commands(), (std::vector<Bytes>{{0x00, 0xB0, 0x85, 0x01, 0x08}}));
  EXPECT_EQ(chip_->Commands(),
            (std::vector<Bytes>{{0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x05}, {0x00, 0xB0, 0x00, 0x01, 0x08}}));
  std::array<uint8_t, 8> s{};
  manager_->GetCachedSerial(1, 1, s);
  EXPECT_EQ(Bytes(s.begin(), s.end()), kPsamSerial);
  manager_->GetCachedSerial(1, 2, s);
  EXPECT_EQ(Bytes(s.begin(), s.end()), kChipSerial);
  // The last exchange was with the chip, yet connecting leaves the PSAM as the target.
  EXPECT_EQ(manager_->getProtocol(1), kProtocolPsam);
  // Only 1 and 2 name a card. Other values are a protocol error even on a connected reader, while
  // an unlisted reader number is a connect error.
  EXPECT_EQ(ErrorOf([&] { manager_->GetCachedSerial(1, 3, s); }), ScError::C_APDU_PROTOCOL_ERR);
  EXPECT_EQ(ErrorOf([&] { manager_->setProtocol(1, 0); }), ScError::C_APDU_PROTOCOL_ERR);
  EXPECT_EQ(ErrorOf([&] { manager_->connectReader(9, false); }), ScError::CONNECT_ERROR);
}

TEST_F(ManagerTest, PresenceDecidesWhetherThePsamIsPoweredOn) {
  struct Case {
    uint8_t presence;
    bool powersOn;
  };
  manager_->connectReader(1, true);  // the PSAM is powered from here on
  for (Case c : {Case{0x01, false}, Case{0x03, false}, Case{0x02, true}, Case{0x00, true}}) {
    // Presence is the first request of a connect, so it takes this raw answer in place of the
    // simulated reader's own.
    reader_->QueueRawAnswer({{0x05, 0x00, 0x01, c.presence}});
    SimHidBus::Get().ClearCalls();
    manager_->connectReader(1, true);
    auto req = Requests();
    ASSERT_GE(req.size(), 2u);
    // Request 0 is the presence query. Next comes 00 if the PSAM gets powered on, or directly 02,
    // the serial read, if it was found powered.
    EXPECT_EQ(req[1] == 0x00, c.powersOn) << int(c.presence);
    manager_->disconnectReader(1);
  }
}

TEST_F(ManagerTest, ReconnectKeepsThePoweredPsam) {
  manager_->connectReader(1, false);
  manager_->disconnectReader(1);
  EXPECT_EQ(SimHidBus::Get().OpenHandles(), 0);
  SimHidBus::Get().ClearCalls();
  manager_->connectReader(1, false);
  // No 00 in the list: presence reported a powered PSAM, and another power-on would cost it its
  // session key. The chip is activated afresh all the same.
  EXPECT_EQ(Requests(), (std::vector<uint8_t>{0x07, 0x02, 0x01, 0x03, 0x03}));
  EXPECT_EQ(reader_->PsamPowerOns(), 1);
  EXPECT_EQ(psam_->PowerOns(), 1);
}

TEST_F(ManagerTest, PsamOnlyConnectLeavesNoChipSerial) {
  manager_->connectReader(1, true);
  // The second argument true stops after the PSAM serial. ClearCalls isn't needed, since listing
  // readers writes no report.
  EXPECT_EQ(Requests(), (std::vector<uint8_t>{0x07, 0x00, 0x02}));
  std::array<uint8_t, 8> s{};
  manager_->GetCachedSerial(1, 1, s);
  EXPECT_EQ(Bytes(s.begin(), s.end()), kPsamSerial);
  EXPECT_EQ(ErrorOf([&] { manager_->GetCachedSerial(1, 2, s); }), ScError::CONNECT_ERROR);
  EXPECT_EQ(ErrorOf([&] { manager_->setProtocol(1, kProtocolUser); }), ScError::CONNECT_ERROR);
  // The target moved to the chip before the check, so transfers now meet the missing chip.
  TpduBuffer t;
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  t.SetCommand(cmd);
  EXPECT_EQ(ErrorOf([&] { manager_->transmitTPDU(1, t); }), ScError::CONNECT_ERROR_USER_NOT_EXIST);
}

// The reader is listed but not connected, so each call with number 1 must fail without touching a
// device. Number 7 isn't listed at all.
TEST_F(ManagerTest, ClosedReaderRefusesEverything) {
  std::array<uint8_t, 8> s{};
  TpduBuffer t;
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  t.SetCommand(cmd);
  EXPECT_EQ(ErrorOf([&] { manager_->getProtocol(1); }), ScError::CONNECT_ERROR);
  EXPECT_EQ(ErrorOf([&] { manager_->setProtocol(1, 1); }), ScError::CONNECT_ERROR);
  EXPECT_EQ(ErrorOf([&] { manager_->GetCachedSerial(1, 1, s); }), ScError::CONNECT_ERROR);
  EXPECT_EQ(ErrorOf([&] { manager_->transmitTPDU(1, t); }), ScError::CONNECT_ERROR);
  EXPECT_EQ(ErrorOf([&] { manager_->resetReader(1); }), ScError::CONNECT_ERROR);
  reader_->FailOpen(true);
  EXPECT_EQ(ErrorOf([&] { manager_->connectReader(1, false); }), ScError::CONNECT_ERROR);
  EXPECT_EQ(ErrorOf([&] { manager_->disconnectReader(7); }), ScError::CONNECT_ERROR);
  EXPECT_EQ(ErrorOf([&] { manager_->GetReaderCard(7); }), ScError::CONNECT_ERROR);
  // Locking an unknown reader does not throw. It returns a lock that holds nothing, so callers
  // have to check locked() themselves; unlocking it gives -1.
  ReaderLock none = manager_->LockCard(7);
  EXPECT_FALSE(none.locked());
  EXPECT_EQ(manager_->UnLockCard(none), -1);
}

// A PSAM whose session key lives until the next cold reset.
class SessionPsam : public testbed::CardEngine {
 public:
  Bytes Atr() const override { return {0x3B, 0x01}; }
  // This is the one place where the key index goes back to 0, so a lost key proves that a power-on
  // happened.
  void PowerOn() override { key_ = 0; }
  void PowerOff() override {}
  Bytes Transmit(const Bytes& c) override {
    if (c.size() >= 2 && c[0] == 0x00 && c[1] == 0xB0) return Ok(kPsamSerial);
    // Byte 4 tells the two uses of instruction 3A apart: 0x20 brings 32 bytes and sets the key,
    // while the five-byte form below asks for the index.
    if (c.size() >= 5 && c[0] == 0x80 && c[1] == 0x3A && c[4] == 0x20) {
      key_ = 5;
      return Ok();
    }
    if (c.size() == 5 && c[0] == 0x80 && c[1] == 0x3A) return Ok({key_});
    return {0x6D, 0x00};
  }

 private:
  uint8_t key_ = 0;
};

TEST_F(ManagerTest, ResetColdStartsThePsamAndReactivatesTheChip) {
  reader_->InsertPsam(std::make_shared<SessionPsam>());
  manager_->connectReader(1, false);
  auto card = manager_->GetReaderCard(1);
  const Bytes generate = Cat({0x80, 0x3A, 0x01, 0x02, 0x20}, Cat(Filled(32), {0x01}));
  const Bytes index = {0x80, 0x3A, 0x01, 0x02, 0x01};
  // Under T=0 this case 4 command is followed by a GET RESPONSE, which the engine answers with 6D
  // 00. The status is therefore not checked; what counts is that key_ is now 5.
  card->Send(kProtocolPsam, generate);
  ASSERT_EQ(card->Send(kProtocolPsam, index), 0x9000);
  EXPECT_EQ(card->Apdu().ResponseData()[0], 5);

  manager_->disconnectReader(1);
  manager_->connectReader(1, false);  // still powered: the key survives
  card->Send(kProtocolPsam, index);
  EXPECT_EQ(card->Apdu().ResponseData()[0], 5);

  SimHidBus::Get().ClearCalls();
  chip_->ClearCommands();
  manager_->resetReader(1);  // the target is the PSAM
  // A reset skips the presence query and powers the PSAM on regardless of its state. The remaining
  // steps are those of a connect.
  EXPECT_EQ(Requests(), (std::vector<uint8_t>{0x00, 0x02, 0x01, 0x03, 0x03}));
  card->Send(kProtocolPsam, index);
  EXPECT_EQ(card->Apdu().ResponseData()[0], 0);
  // The chip's file selection and serial read ran again.
  EXPECT_EQ(chip_->Commands().size(), 2u);

  // With the chip as target only the chip steps run; without a chip the PSAM stays.
  manager_->setProtocol(1, kProtocolUser);
  reader_->RemoveChip();
  SimHidBus::Get().ClearCalls();
  // The chip is missing, so activation is the only request sent and the PSAM keeps its power.
  EXPECT_EQ(ErrorOf([&] { manager_->resetReader(1); }), ScError::CONNECT_ERROR_USER_NOT_EXIST);
  EXPECT_EQ(Requests(), (std::vector<uint8_t>{0x01}));
  EXPECT_EQ(manager_->setProtocol(1, kProtocolPsam), kProtocolPsam);
  // Unlike a failed connect, this failure leaves the device open, and the PSAM can be chosen as
  // target again.
  EXPECT_EQ(SimHidBus::Get().OpenHandles(), 1);
}

// ---- frame results -1..-4 through the exceptions to result codes

enum class Step { kPresence, kPowerOn, kPsamSerial, kActivate, kChipSelect, kPsamApdu, kChipApdu };

// The step doubles as a position: its enum value plus 1 is the request that gets the fault, so
// kActivate, value 3, hits the fourth request of a connect. The enum must keep the order of the
// connect sequence.
struct FailureCase {
  Step step;
  int frame;
  ScError error;
  rc::Code result;
  bool deviceOpen;  // after the failure
};

class FrameFailures : public ManagerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FrameFailures, MapToTheirResult) {
  const FailureCase& c = GetParam();
  const bool transfer = c.step == Step::kPsamApdu || c.step == Step::kChipApdu;
  // The connect has to finish before a fault is armed, or the fault would hit the connect instead
  // of the transfer.
  if (transfer) manager_->connectReader(1, false);
  // The n-th request of the connect sequence; a transfer is the next request.
  const int nth = transfer ? 1 : static_cast<int>(c.step) + 1;
  switch (c.frame) {
    case kFrameErrorAnswer:
      // A missing card makes the simulated reader produce the error answer itself. For a transfer
      // it is queued as a raw report that starts with 06 in place of 00.
      if (c.step == Step::kPowerOn) reader_->RemovePsam();
      if (c.step == Step::kActivate) reader_->RemoveChip();
      if (transfer) reader_->QueueRawAnswer({{0x06, 0x6A, 0x82, 0x00, 0x00, 0x00}});
      break;
    case kFrameTimeout:
      reader_->FailRead(ReadFault::kTimeout, nth);
      break;
    case kFrameWriteFailed:
      reader_->FailWrite(nth);
      break;
    case kFrameReadFailed:
      reader_->FailRead(ReadFault::kFails, nth);
      break;
  }
  ScError got = ErrorOf([&] {
    if (!transfer) return manager_->connectReader(1, false);
    // The card lives only inside the lambda, so it is gone before the open handles are counted.
    auto card = manager_->GetReaderCard(1);
    card->Send(c.step == Step::kPsamApdu ? kProtocolPsam : kProtocolUser,
               Bytes{0x00, 0x84, 0x00, 0x00, 0x08});
  });
  EXPECT_EQ(got, c.error);
  EXPECT_EQ(ResultOf(got), c.result);
  // Checks whether the manager gave the device up, which decides if the caller must connect again.
  EXPECT_EQ(SimHidBus::Get().OpenHandles(), c.deviceOpen ? 1 : 0);
}

constexpr rc::Code kE1 = code::kConnectError, kE2 = code::kPsamNotExist, kE3 = code::kUserNotExist,
                   kE5 = code::kTimeout;
using E = ScError;

// Result -1 blames the card being addressed, -2 becomes a timeout, and -3 and -4 become a plain
// connect error. The device is closed in each row but one: a chip that fails during a transfer
// leaves it open, since the PSAM behind the same handle is still usable.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameFailures,
    ::testing::Values(FailureCase{Step::kPresence, -2, E::CONNECT_TIMEOUT, kE5, false},
                      FailureCase{Step::kPresence, -3, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kPresence, -4, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kPowerOn, -1, E::CONNECT_ERROR_PSAM_NOT_EXIST, kE2, false},
                      FailureCase{Step::kPowerOn, -2, E::CONNECT_TIMEOUT, kE5, false},
                      FailureCase{Step::kPowerOn, -3, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kPowerOn, -4, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kPsamSerial, -2, E::CONNECT_TIMEOUT, kE5, false},
                      FailureCase{Step::kPsamSerial, -4, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kActivate, -1, E::CONNECT_ERROR_USER_NOT_EXIST, kE3, false},
                      FailureCase{Step::kActivate, -2, E::CONNECT_TIMEOUT, kE5, false},
                      FailureCase{Step::kActivate, -3, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kChipSelect, -4, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kPsamApdu, -1, E::CONNECT_ERROR_PSAM_NOT_EXIST, kE2, false},
                      FailureCase{Step::kPsamApdu, -2, E::CONNECT_TIMEOUT, kE5, false},
                      FailureCase{Step::kPsamApdu, -3, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kPsamApdu, -4, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kChipApdu, -1, E::CONNECT_ERROR_USER_NOT_EXIST, kE3, true},
                      FailureCase{Step::kChipApdu, -2, E::CONNECT_TIMEOUT, kE5, false},
                      FailureCase{Step::kChipApdu, -3, E::CONNECT_ERROR, kE1, false},
                      FailureCase{Step::kChipApdu, -4, E::CONNECT_ERROR, kE1, false}));

TEST_F(ManagerTest, OversizeAnswerIsALengthErrorAndKeepsTheReader) {
  manager_->connectReader(1, false);
  // Announces 0x012C = 300 bytes, more than a TPDU response may hold. The empty report is for the
  // second read that such a length takes.
  reader_->QueueRawAnswer({{0x00, 0x01, 0x2C}, {}});
  auto card = manager_->GetReaderCard(1);
  const Bytes cmd = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(ErrorOf([&] { card->Send(kProtocolPsam, cmd); }), ScError::R_TPDU_LEN_ERR);
  EXPECT_EQ(ResultOf(ScError::R_TPDU_LEN_ERR), code::kOther);
  psam_->On(cmd, {Ok(Filled(8))});
  // Succeeds without a new connect, so the length error did not close the device.
  EXPECT_EQ(card->Send(kProtocolPsam, cmd), 0x9000);
}

// ---- enumeration

TEST_F(ManagerTest, ReaderNumbersFollowTheListOrder) {
  auto& bus = SimHidBus::Get();
  bus.Attach("sim:hid:2");
  bus.Attach("other", 0x1234, 0x5678);  // not a Deka reader
  EXPECT_EQ(List(*manager_), (std::vector<uint32_t>{1, 2}));
  // Unplugging reader 1 and plugging it back gives it a new number.
  bus.Detach(kPath);
  // The listing between unplugging and plugging in is what makes the manager notice the removal
  // and drop the entry.
  EXPECT_EQ(List(*manager_), (std::vector<uint32_t>{2}));
  bus.Attach(kPath);
  // A new reader gets the highest number in the list plus 1: with only 2 left, the next is 3.
  EXPECT_EQ(List(*manager_), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(manager_->Dev_path("hid:1"), 3u);
  // The last reader keeps its number.
  bus.Detach(kPath);
  // With 3 gone the highest number is 2 again, so the same path gets 3 once more.
  EXPECT_EQ(List(*manager_), (std::vector<uint32_t>{2}));
  bus.Attach(kPath);
  EXPECT_EQ(List(*manager_), (std::vector<uint32_t>{2, 3}));
  // Paths match exactly and case-sensitively.
  bus.Attach("SIM:HID:2");
  EXPECT_EQ(List(*manager_), (std::vector<uint32_t>{2, 3, 4}));
  // Dev_path looks for part of a path, in matching case: only the upper-case reader fits. A search
  // that finds nothing gives 0, which is not a reader number.
  EXPECT_EQ(manager_->Dev_path("SIM"), 4u);
  EXPECT_EQ(manager_->Dev_path("nothing"), 0u);
}

TEST_F(ManagerTest, AtMostTwoHundredFiftyIdsAreWritten) {
  for (int i = 2; i <= 251; ++i) SimHidBus::Get().Attach("sim:hid:" + std::to_string(i));
  ReaderIds ids{};
  // Reader 1 and the 250 attached here make 251. The count is capped along with the array, so a
  // caller can't tell that one was left out; without an array the full count comes back.
  EXPECT_EQ(manager_->EnumerateReaders(&ids), 250u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[249], 250u);
  EXPECT_EQ(manager_->EnumerateReaders(nullptr), 251u);
}

// ---- the reader list under concurrent use

TEST_F(ManagerTest, EntryInUseOutlivesItsRemoval) {
  manager_->connectReader(1, false);
  // The lock and the card are both taken before the reader disappears, so each has to cope with an
  // entry that is no longer listed.
  ReaderLock lock = manager_->LockCard(1);
  ASSERT_TRUE(lock.locked());
  auto card = manager_->GetReaderCard(1);
  SimHidBus::Get().Detach(kPath);
  EXPECT_EQ(manager_->EnumerateReaders(nullptr), 0u);
  // The entry is gone from the list; its holder fails cleanly.
  EXPECT_EQ(ErrorOf([&] {
              card->Send(kProtocolPsam, Bytes{0x00, 0x84, 0x00, 0x00, 0x08});
            }),
            ScError::CONNECT_ERROR);
  // Unlocking goes through the lock object and not the list, so it still succeeds with 0.
  EXPECT_EQ(manager_->UnLockCard(lock), 0);
  card.reset();
  // With the card released, nothing keeps the removed entry, and its device handle must be closed.
  EXPECT_EQ(SimHidBus::Get().OpenHandles(), 0);
}

TEST_F(ManagerTest, ListingWhileAnotherThreadTransmits) {
  auto& bus = SimHidBus::Get();
  auto second = bus.Attach("sim:hid:2");
  second->InsertPsam(ConnectablePsam());
  second->PlaceChip(ConnectableChip());
  ASSERT_EQ(manager_->EnumerateReaders(nullptr), 2u);
  manager_->connectReader(1, false);
  psam_->On({0x00, 0x84}, {Ok(Filled(8))});

  // Tells the main loop that the worker has finished; it is atomic because both threads use it.
  std::atomic<bool> stop{false};
  std::thread user([&] {
    for (int i = 0; i < 300; ++i) {
      // Each pass takes the lock before the card and gives it back afterwards, so the main
      // thread's listings fall both inside and between exchanges.
      ReaderLock lock = manager_->LockCard(1);
      auto card = manager_->GetReaderCard(1);
      EXPECT_EQ(card->Send(kProtocolPsam, Bytes{0x00, 0x84, 0x00, 0x00, 0x08}), 0x9000);
      manager_->UnLockCard(lock);
    }
    stop = true;
  });
  // Reader 2 comes and goes, so entries are created and deleted meanwhile,
  // and is used between listings while it is there.
  int rounds = 0;
  // The limit of 5000 ends the loop even if the worker is slow. Reader 2 starts attached, so the
  // odd first round detaches it and even rounds bring it back.
  while (!stop && rounds < 5000) {
    ++rounds;
    if (rounds % 2)
      bus.Detach("sim:hid:2");
    else
      bus.Attach("sim:hid:2")->InsertPsam(ConnectablePsam());
    ReaderIds ids{};
    uint32_t n = manager_->EnumerateReaders(&ids);
    for (uint32_t i = 0; i < n; ++i) {
      // Reader 1 belongs to the worker; disconnecting it here would break the exchanges whose
      // status is being checked.
      if (ids[i] == 1) continue;
      ReaderLock lock = manager_->LockCard(ids[i]);
      try {
        // The PSAM-only connect suits reader 2, which comes back without a chip. A failure is
        // tolerated, because the checks are about reader 1.
        manager_->connectReader(ids[i], true);
        manager_->disconnectReader(ids[i]);
      } catch (const SmartCardException&) {
      }
      manager_->UnLockCard(lock);
    }
    manager_->Dev_path("hid");
  }
  // Needed before the function ends: the worker uses locals by reference, and destroying a
  // joinable std::thread terminates the program.
  user.join();
  // Reader 1 was never detached, so it must still be first in the list under its old number.
  EXPECT_EQ(List(*manager_)[0], 1u);
}

}  // namespace
}  // namespace deka::test
