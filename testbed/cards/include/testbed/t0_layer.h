// What a T=0 card does on the line, in front of any engine:
// - a command with data (case 3 or 4; under T=0 a case-4 command has no Le)
//   whose answer carries data is answered 61 xx (00 = 256 or more) and the
//   data waits for GET RESPONSE 00 C0 00 00 Le, which serves it in chunks
//   (61 yy while more remains, then the card's own status word);
// - with wrong-Le answers on, a case-2 command whose Le differs from the
//   length of the answer data gets 6C xx (the exact length) and no data; the
//   engine has carried the command out and does so again on the retry;
// - with a GET RESPONSE refusal set, GET RESPONSE gets that status word and
//   the pending data is lost;
// - any command other than GET RESPONSE, and every power event, drops
//   pending data;
// - the layer's own faults() apply to every command on the line, GET
//   RESPONSE included (the card's faults see only what reaches the card);
// - the card's latency applies to every command, also to the GET RESPONSEs
//   the layer serves itself.
#pragma once

#include <memory>
#include <mutex>

#include "testbed/card_engine.h"
#include "testbed/faults.h"
#include "testbed/journal.h"

namespace testbed {

class T0Layer : public CardEngine {
 public:
  struct Options {
    bool wrongLeAnswers = false;
    uint16_t getResponseRefusal = 0;  // 0: GET RESPONSE serves the data
  };

  // The card must outlive the layer.
  explicit T0Layer(CardEngine& card);
  T0Layer(CardEngine& card, Options options);

  Bytes Atr() const override;
  void PowerOn() override;
  void PowerOff() override;
  void Reset() override;
  Bytes Transmit(const Bytes& command) override;
  std::chrono::microseconds Latency() const override { return card_.Latency(); }

  void SetWrongLeAnswers(bool on);
  void SetGetResponseRefusal(uint16_t sw);
  // The exchanges as the line sees them (the engine's own journal shows what
  // reached the engine).
  Journal& journal() { return journal_; }
  FaultPlan& faults() { return faults_; }

 private:
  static bool IsGetResponse(const Bytes& command);
  Bytes Exchange(const Bytes& command);
  Bytes ServeGetResponse(uint32_t le);
  void DropPending();
  void RecordPower(JournalEntry::Kind kind);

  CardEngine& card_;
  std::mutex mutex_;
  Options options_;
  Bytes pending_;
  size_t served_ = 0;
  uint16_t finalSw_ = 0;
  bool hasPending_ = false;
  Journal journal_;
  FaultPlan faults_;
};

// Whether an ATR offers T=1 in one of its TDi bytes; pcsc-lite then takes it.
bool AtrOffersT1(const Bytes& atr);

// An engine as the PC/SC line presents it: behind a T0Layer when its ATR
// offers only T=0, so 61 xx and GET RESPONSE are real. Give line() to a
// vpcd::VirtualCard.
template <class Engine>
class LineSlot {
 public:
  template <class Image>
  explicit LineSlot(Image image) : card_(std::move(image)) {
    if (!AtrOffersT1(card_.Atr())) t0_ = std::make_unique<T0Layer>(card_);
  }
  LineSlot(const LineSlot&) = delete;
  LineSlot& operator=(const LineSlot&) = delete;

  Engine& card() { return card_; }
  CardEngine& line() { return t0_ ? static_cast<CardEngine&>(*t0_) : card_; }
  T0Layer* t0() { return t0_.get(); }  // null under T=1

 private:
  Engine card_;
  std::unique_ptr<T0Layer> t0_;
};

}  // namespace testbed
