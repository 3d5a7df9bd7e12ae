// Test peers in the process: the shared scripted `CReader` for the command
// set, and the fake PC/SC service with a card behind it for the context and
// the file operations. Both record every command and answer either from a
// queue of scripted answers or from a responder.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "cardaccess/reader.h"
#include "fake_pcsc.h"
#include "scripted_card_reader.h"

namespace quorseal::testing {

using cardaccess::testing::Bytes;
using cardaccess::testing::Responder;
using cardaccess::testing::Script;
using cardaccess::testing::ScriptedReader;

// The fake service with one script for every card; counts the calls the
// context tests look at and can fail disconnects.
class ScriptedPcsc : public cardaccess::testing::FakePcsc, public Script {
 public:
  cardaccess::pcsc::Result Transmit(cardaccess::pcsc::Card card, uint32_t protocol,
                                    std::span<const uint8_t> command, uint8_t* response,
                                    size_t* responseLength) override;
  cardaccess::pcsc::Result Disconnect(cardaccess::pcsc::Card card, uint32_t disposition) override;
  cardaccess::pcsc::Result BeginTransaction(cardaccess::pcsc::Card card) override;
  cardaccess::pcsc::Result EndTransaction(cardaccess::pcsc::Card card, uint32_t disposition) override;

  // The next disconnects answer `r` (and leave the card handle as it was).
  void FailDisconnects(cardaccess::pcsc::Result r) { disconnectFailure_ = r; }
  int Disconnects() const { return disconnects_; }
  int Begins() const { return begins_; }
  int Ends() const { return ends_; }

 private:
  std::mutex scriptMutex_;
  cardaccess::pcsc::Result disconnectFailure_ = 0;
  int disconnects_ = 0;
  int begins_ = 0;
  int ends_ = 0;
};

// A card holding transparent files, for the responders: SELECT by id or
// name succeeds (6A82 for ids in `missing`), READ BINARY reads the selected
// file with the offset bits of INS, UPDATE BINARY writes it; other
// commands answer 90 00.
class FileCard {
 public:
  Bytes Answer(const Bytes& command);
  std::map<uint16_t, Bytes> files;
  std::vector<uint16_t> missing;
  // Answers READ BINARY with this many bytes fewer than asked (never below 0).
  uint32_t shortBy = 0;

 private:
  uint16_t current_ = 0;
};

Bytes Hex(const char* text);

}  // namespace quorseal::testing

namespace quorseal {
// Concatenation, for expected commands.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace quorseal
