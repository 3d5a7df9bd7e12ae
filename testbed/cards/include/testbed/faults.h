// Scripted misbehaviour of a card. Each fault lets `after` commands pass
// untouched, then applies to the next `count` commands. Faults are applied
// in the order they were injected; a delay combines with any other fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "testbed/bytes.h"

namespace testbed {

struct Fault {
  enum class Kind {
    kStatusWord,  // answer only this status word
    kAnswer,      // answer these raw bytes (data and status word as given)
    kDrop,        // answer nothing: the connection drops in the middle of the command
    kDelay,       // answer normally, after a pause
  };
  Kind kind = Kind::kStatusWord;
  uint16_t sw = 0;
  Bytes answer;
  std::chrono::milliseconds delay{0};
  int after = 0;
  int count = 1;
  // Whether the card still carries out the command whose answer is replaced
  // (a write that happened although its answer was lost). Delays always do.
  bool execute = false;
};

class FaultPlan {
 public:
  void Inject(Fault fault);
  void ForceStatusWords(uint16_t sw, int count = 1, int after = 0);
  void ForceAnswers(Bytes raw, int count = 1, int after = 0);
  void DropConnection(int after = 0, bool execute = false);
  void Delay(std::chrono::milliseconds delay, int count = 1, int after = 0);
  void Clear();
  size_t Pending() const;

  // What happens to the next command; used by the engine framework.
  struct Decision {
    std::optional<Bytes> answer;  // replaces the card's answer; empty bytes drop
    bool execute = true;
    std::chrono::milliseconds delay{0};
  };
  Decision Next();

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
};

}  // namespace testbed
