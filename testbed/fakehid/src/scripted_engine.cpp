/*
 * Matches each command against the scripted prefixes and returns the next answer of the winning
 * rule, keeping a copy of the command either way. One mutex guards rules, commands and the
 * power-on count, so a test can inspect them while another thread transmits.
 */
#include "testbed/scripted_engine.h"

#include <algorithm>

namespace testbed {

ScriptedEngine& ScriptedEngine::On(Bytes prefix, std::vector<Bytes> answers) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(prefix), std::move(answers), 0});
  return *this;
}

std::vector<Bytes> ScriptedEngine::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void ScriptedEngine::ClearCommands() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

int ScriptedEngine::PowerOns() const {
  std::lock_guard lock(mutex_);
  return powerOns_;
}

void ScriptedEngine::PowerOn() {
  std::lock_guard lock(mutex_);
  ++powerOns_;
}

Bytes ScriptedEngine::Transmit(const Bytes& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
  Rule* best = nullptr;
  for (Rule& r : rules_) {
    if (r.prefix.size() > command.size() || !std::equal(r.prefix.begin(), r.prefix.end(), command.begin()))
      continue;
    // The comparison is strict, so of two equal prefixes the one added first wins.
    if (best == nullptr || r.prefix.size() > best->prefix.size()) best = &r;
  }
  if (best == nullptr || best->answers.empty()) return {0x6D, 0x00};
  // With two answers next runs 0, 1, 2 and stays there; min turns 2 back into index 1.
  Bytes answer = best->answers[std::min(best->next, best->answers.size() - 1)];
  if (best->next < best->answers.size()) ++best->next;
  return answer;
}

}  // namespace testbed
