// A card engine answering from a script: command prefix -> answers in turn
// (the last one repeats). Unscripted commands get 6D00. Every command is kept.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "testbed/card_engine.h"

namespace testbed {

class ScriptedEngine : public CardEngine {
 public:
  explicit ScriptedEngine(Bytes atr = {0x3B, 0x00}) : atr_(std::move(atr)) {}

  // The longest matching prefix wins.
  ScriptedEngine& On(Bytes prefix, std::vector<Bytes> answers);
  std::vector<Bytes> Commands() const;
  void ClearCommands();
  int PowerOns() const;

  Bytes Atr() const override { return atr_; }
  void PowerOn() override;
  void PowerOff() override {}
  Bytes Transmit(const Bytes& command) override;

 private:
  struct Rule {
    Bytes prefix;
    std::vector<Bytes> answers;
    size_t next = 0;
  };
  mutable std::mutex mutex_;
  Bytes atr_;
  std::vector<Rule> rules_;
  std::vector<Bytes> commands_;
  int powerOns_ = 0;
};

}  // namespace testbed
