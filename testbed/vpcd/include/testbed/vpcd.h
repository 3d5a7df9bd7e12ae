// Virtual cards on pcscd's vpcd driver. vpcd listens (one port per slot);
// each VirtualCard connects to it from a thread of the test process, so a
// connection is an inserted card and closing it removes the card.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbed/card_engine.h"

namespace testbed::vpcd {

// One vpcd entry of reader.conf: two readers, "<base> 00" on `port` and
// "<base> 01" on `port` + 1, where base is "FRIENDLYNAME NN".
struct Entry {
  std::string base;
  uint16_t port = 0;
  std::string ReaderName(int slot) const;
  uint16_t Port(int slot) const { return static_cast<uint16_t>(port + slot); }
};

// The environment variable through which the pcscd harness names its entries:
// "<base>=<port>" items separated by ';'.
inline constexpr const char* kEntriesVariable = "SEAL_VPCD";

// The harness's entries; empty outside the harness.
std::vector<Entry> EntriesFromEnvironment();
// Parses the variable's text; malformed items are skipped.
std::vector<Entry> ParseEntries(const std::string& text);
std::string FormatEntries(const std::vector<Entry>& entries);

// Insert, Remove and the destructor belong to one (the test's) thread; the
// card thread only serves the connection.
class VirtualCard {
 public:
  VirtualCard(CardEngine& engine, uint16_t port);
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Inserts the card: connects to vpcd on 127.0.0.1. False when nothing
  // accepted within `timeout`.
  bool Insert(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Removes the card: closes the connection and waits for the card thread.
  void Remove();
  // The connection is open (an engine that dropped it ends this).
  bool Inserted() const;

  // Runs `f(engine)` while no exchange is in flight, for scripting faults
  // and reading journals from the test thread.
  template <class F>
  auto WithEngine(F&& f) {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return f(engine_);
  }

 private:
  void Serve(int fd);
  void Stop();

  CardEngine& engine_;
  const uint16_t port_;
  std::mutex engineMutex_;
  mutable std::mutex stateMutex_;
  int fd_ = -1;
  bool open_ = false;
  std::thread thread_;
};

// Waits until pcscd reports the reader with (or without) a card; false on
// time-out or a PC/SC failure.
bool WaitForCard(const std::string& reader, bool present,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One Decard station on an entry: its two readers named as one reader pair
// for the Decard reader library (DCREADER_PAIRS), `psam` inserted in the
// first and `chip` in the second, both seen by pcscd. False when a step
// failed.
bool StartDecardStation(const Entry& entry, VirtualCard& psam, VirtualCard& chip);

}  // namespace testbed::vpcd
