// Every exchange and power event of an engine, in order. Thread-safe, so a
// test can read it while a transport thread drives the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "testbed/bytes.h"

namespace testbed {

struct JournalEntry {
  enum class Kind { kCommand, kPowerOn, kPowerOff, kReset };
  Kind kind = Kind::kCommand;
  Bytes command;   // kCommand only
  Bytes response;  // empty: the card dropped the connection
  std::chrono::steady_clock::time_point time;
};

class Journal {
 public:
  void Record(JournalEntry entry);
  void Clear();
  std::vector<JournalEntry> Entries() const;
  // The commands, in order, without the power events.
  std::vector<Bytes> Commands() const;
  size_t CommandCount() const;
  // The commands with this instruction byte (0xC0: GET RESPONSE).
  size_t CommandCount(uint8_t ins) const;
  // The last command entry; a default entry when there is none.
  JournalEntry LastCommand() const;

 private:
  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;
};

}  // namespace testbed
