/*
 * Carries each command from the caller to the card engine and back, with scripted faults applied
 * on the way. Transmit checks power, asks the fault plan for a decision, parses the APDU, hands it
 * to Process and journals the exchange. The ATR, the power flag and the volatile state share one
 * lock, which is released during sleeps and journal writes.
 */
#include "testbed/engine_base.h"

#include <exception>
#include <thread>

namespace testbed {

CardEngineBase::CardEngineBase(Bytes atr) : atr_(std::move(atr)) {}

Bytes CardEngineBase::Atr() const {
  auto lock = Lock();
  return atr_;
}

void CardEngineBase::SetAtr(Bytes atr) {
  auto lock = Lock();
  atr_ = std::move(atr);
}

// A reset leaves the card powered but drops volatile state just as power-off does.
void CardEngineBase::PowerEvent(JournalEntry::Kind kind, bool powered) {
  {
    auto lock = Lock();
    powered_ = powered;
    DropVolatileState();
  }
  JournalEntry e;
  e.kind = kind;
  e.time = std::chrono::steady_clock::now();
  journal_.Record(std::move(e));
}

void CardEngineBase::PowerOn() { PowerEvent(JournalEntry::Kind::kPowerOn, true); }
void CardEngineBase::PowerOff() { PowerEvent(JournalEntry::Kind::kPowerOff, false); }
void CardEngineBase::Reset() { PowerEvent(JournalEntry::Kind::kReset, true); }

bool CardEngineBase::Powered() const {
  auto lock = Lock();
  return powered_;
}

void CardEngineBase::SetLatency(std::chrono::microseconds latency) { latencyUs_ = latency.count(); }

std::chrono::microseconds CardEngineBase::Latency() const {
  return std::chrono::microseconds(latencyUs_.load());
}

Bytes CardEngineBase::Transmit(const Bytes& command) {
  Bytes response;
  // Outside the lock, so a test may read the journal meanwhile.
  if (auto latency = Latency(); latency.count() > 0) std::this_thread::sleep_for(latency);
  try {
    // A card without power answers nothing and spends no scripted fault.
    if (Powered()) {
      FaultPlan::Decision d = faults_.Next();
      if (d.delay.count() > 0) std::this_thread::sleep_for(d.delay);
      auto lock = Lock();
      // Power is checked again because the delay ran unlocked and PowerOff may have come in
      // meanwhile.
      if (powered_) {
        if (d.execute) {
          auto apdu = Apdu::Parse(command);
          response = apdu ? Process(*apdu) : Sw(sw::kWrongLength);
        }
        // The scripted answer replaces the response after Process has run, so a command can change
        // the card while its caller sees an error.
        if (d.answer) response = *d.answer;
        if (d.answer && d.answer->empty()) {
          // A card that drops the line mid-command has lost its power.
          powered_ = false;
          DropVolatileState();
        }
      }
    }
  } catch (const std::exception&) {
    response = Sw(sw::kInternal);
  }
  JournalEntry e;
  e.command = command;
  e.response = response;
  e.time = std::chrono::steady_clock::now();
  // A journal failure is swallowed so that the caller still gets the response.
  try {
    journal_.Record(std::move(e));
  } catch (const std::exception&) {
  }
  return response;
}

}  // namespace testbed
