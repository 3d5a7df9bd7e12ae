/*
 * Puts T=0 behaviour in front of a card engine: response data of a command that also carried data
 * is held back, announced with 61xx and collected by GET RESPONSE. Transmit applies latency and
 * faults, lets Exchange either serve held data or ask the card, and journals what the reader sees.
 * The mutex guards the held data and the options, and keeps power changes from falling into the
 * middle of an exchange.
 */
#include "testbed/t0_layer.h"

#include <thread>

#include "testbed/apdu.h"
#include "testbed/engine_base.h"

namespace testbed {
namespace {

constexpr uint8_t kGetResponse = 0xC0;

// One byte cannot express 256 or more, so these become 6100; 32 remaining bytes give 6120.
Bytes MoreData(size_t remaining) {
  return Sw(static_cast<uint16_t>(0x6100 | (remaining >= 256 ? 0 : remaining)));
}

}  // namespace

// Follows the chain of TD bytes until one names protocol 1 or the chain ends. For 3B 88 80 01, T0
// leads to TD1 = 80 (protocol 0), which leads to TD2 = 01, so the result is true.
bool AtrOffersT1(const Bytes& atr) {
  if (atr.size() < 2) return false;
  size_t at = 1;
  uint8_t y = atr[1];  // T0: which of TA1..TD1 follow
  while (true) {
    // The next TD sits behind however many of TA, TB and TC are present.
    size_t td = at + static_cast<size_t>(__builtin_popcount(y & 0x70)) + 1;
    if (!(y & 0x80) || td >= atr.size()) return false;
    if ((atr[td] & 0x0F) == 1) return true;
    y = atr[td];
    at = td;
  }
}

T0Layer::T0Layer(CardEngine& card) : card_(card) {}

T0Layer::T0Layer(CardEngine& card, Options options) : card_(card), options_(options) {}

Bytes T0Layer::Atr() const { return card_.Atr(); }

void T0Layer::RecordPower(JournalEntry::Kind kind) {
  JournalEntry e;
  e.kind = kind;
  e.time = std::chrono::steady_clock::now();
  journal_.Record(std::move(e));
}

void T0Layer::DropPending() {
  pending_.clear();
  served_ = 0;
  hasPending_ = false;
}

void T0Layer::PowerOn() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Data held for GET RESPONSE must not survive a power change.
  DropPending();
  card_.PowerOn();
  RecordPower(JournalEntry::Kind::kPowerOn);
}

void T0Layer::PowerOff() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropPending();
  card_.PowerOff();
  RecordPower(JournalEntry::Kind::kPowerOff);
}

void T0Layer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropPending();
  card_.Reset();
  RecordPower(JournalEntry::Kind::kReset);
}

void T0Layer::SetWrongLeAnswers(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.wrongLeAnswers = on;
}

void T0Layer::SetGetResponseRefusal(uint16_t sw) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.getResponseRefusal = sw;
}

// Hands out held data piecewise: with 64 bytes held, Le 32 yields 32 bytes and 6120, and the next
// Le 32 yields the rest with the card's own status.
Bytes T0Layer::ServeGetResponse(uint32_t le) {
  if (!hasPending_) return Sw(sw::kConditions);
  if (options_.getResponseRefusal != 0) {
    DropPending();
    return Sw(options_.getResponseRefusal);
  }
  size_t remaining = pending_.size() - served_;
  if (le > remaining) {
    // Nothing is consumed here, so the reader can repeat the request with the length given.
    if (options_.wrongLeAnswers) return Sw(static_cast<uint16_t>(0x6C00 | (remaining & 0xFF)));
    le = static_cast<uint32_t>(remaining);
  }
  auto from = pending_.begin() + static_cast<std::ptrdiff_t>(served_);
  Bytes chunk(from, from + le);
  served_ += le;
  remaining -= le;
  if (remaining > 0) {
    Bytes more = MoreData(remaining);
    chunk.insert(chunk.end(), more.begin(), more.end());
    return chunk;
  }
  uint16_t sw = finalSw_;
  DropPending();
  return Answer(chunk, sw);
}

bool T0Layer::IsGetResponse(const Bytes& command) {
  return command.size() == 5 && command[1] == kGetResponse;
}

Bytes T0Layer::Exchange(const Bytes& command) {
  if (IsGetResponse(command)) return ServeGetResponse(command[4] == 0 ? 256u : command[4]);
  // Any command other than GET RESPONSE gives up data not yet collected.
  DropPending();
  Bytes answer = card_.Transmit(command);
  // Too short for a status word, as from a mute card; passed on as it is.
  if (answer.size() < 2) return answer;
  auto apdu = Apdu::Parse(command);
  if (!apdu) return answer;
  Bytes data = DataOf(answer);
  if (data.empty()) return answer;
  // The command used its length byte for sending, so the answer waits, along with its status, for
  // GET RESPONSE.
  if (apdu->hasLc) {
    pending_ = std::move(data);
    served_ = 0;
    finalSw_ = SwOf(answer);
    hasPending_ = true;
    return MoreData(pending_.size());
  }
  if (options_.wrongLeAnswers && apdu->le && *apdu->le != data.size()) {
    return Sw(static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF)));
  }
  return answer;
}

Bytes T0Layer::Transmit(const Bytes& command) {
  // The card spends its latency on the commands it answers; the layer's own
  // answers take as long.
  if (auto latency = Latency(); latency.count() > 0 && IsGetResponse(command))
    std::this_thread::sleep_for(latency);
  Bytes response;
  // The fault is drawn and its delay slept before locking, so power and option calls are not held
  // up.
  FaultPlan::Decision d = faults_.Next();
  if (d.delay.count() > 0) std::this_thread::sleep_for(d.delay);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (d.execute) response = Exchange(command);
  }
  // Replaces the answer after the exchange, so a command with execute set has changed the card
  // although its real answer is lost.
  if (d.answer) response = *d.answer;
  JournalEntry e;
  e.command = command;
  e.response = response;
  e.time = std::chrono::steady_clock::now();
  journal_.Record(std::move(e));
  return response;
}

}  // namespace testbed
