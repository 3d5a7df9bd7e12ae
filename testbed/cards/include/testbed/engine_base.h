// The common frame of the card engines: ATR, power and reset, the journal
// and fault injection around an engine's own command handling.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "testbed/apdu.h"
#include "testbed/card_engine.h"
#include "testbed/faults.h"
#include "testbed/journal.h"

namespace testbed {

// A key command as an engine received it, for assertions.
struct KeyCommand {
  uint8_t cla = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  Bytes data;  // without the MAC
  bool withMac = false;
};

class CardEngineBase : public CardEngine {
 public:
  explicit CardEngineBase(Bytes atr);

  Bytes Atr() const override;
  void SetAtr(Bytes atr);
  // A card starts powered. Power off, power on and reset all drop the
  // engine's volatile state; while powered off a card answers nothing.
  void PowerOn() override;
  void PowerOff() override;
  void Reset() override;
  bool Powered() const;
  // Every later command waits this long before it is answered (a card and
  // reader of that speed); 0 answers at once. Counted faults come on top.
  void SetLatency(std::chrono::microseconds latency);
  std::chrono::microseconds Latency() const override;

  // Journal entry, faults, then the engine's answer. Never throws: an
  // internal failure answers 6F 00.
  Bytes Transmit(const Bytes& command) override;

  Journal& journal() { return journal_; }
  const Journal& journal() const { return journal_; }
  FaultPlan& faults() { return faults_; }

 protected:
  // Called with the engine lock held. A malformed APDU never reaches it
  // (6700 is answered).
  virtual Bytes Process(const Apdu& apdu) = 0;
  // Called with the engine lock held on every power change and reset.
  virtual void DropVolatileState() = 0;
  // For accessors that read engine state from another thread.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mutex_); }

 private:
  void PowerEvent(JournalEntry::Kind kind, bool powered);

  mutable std::mutex mutex_;
  Bytes atr_;
  bool powered_ = true;
  std::atomic<int64_t> latencyUs_{0};
  Journal journal_;
  FaultPlan faults_;
};

// ISO status words the engines answer.
namespace sw {
inline constexpr uint16_t kEndOfFile = 0x6282;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kSecurityStatus = 0x6982;
inline constexpr uint16_t kBlocked = 0x6983;
inline constexpr uint16_t kNoChallenge = 0x6984;
inline constexpr uint16_t kConditions = 0x6985;
inline constexpr uint16_t kNoCurrentEf = 0x6986;
inline constexpr uint16_t kBadMac = 0x6988;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kRcMismatch = 0x6A81;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kKeyNotFound = 0x6A83;
inline constexpr uint16_t kNoSpace = 0x6A84;
inline constexpr uint16_t kBadP1P2 = 0x6A86;
inline constexpr uint16_t kDataNotFound = 0x6A88;
inline constexpr uint16_t kWrongOffset = 0x6B00;
inline constexpr uint16_t kBadIns = 0x6D00;
inline constexpr uint16_t kBadCla = 0x6E00;
inline constexpr uint16_t kInternal = 0x6F00;
// 63 Cx: authentication failed, x tries left.
inline constexpr uint16_t TriesLeft(int n) { return static_cast<uint16_t>(0x63C0 | (n & 0x0F)); }
}  // namespace sw

}  // namespace testbed
