// Test peers: the fake PC/SC service with a card behaviour per reader and
// injected failures (what pcscd cannot produce: reconnect codes, vendor
// readers, a failed round), an in-memory card-type store, and a scripted
// reader for the command set.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "card_types.h"
#include "cardaccess/reader.h"
#include "fake_pcsc.h"
#include "library.h"

namespace quorzun::testing {

namespace pcsc = cardaccess::pcsc;

using Bytes = std::vector<uint8_t>;
// Answer (data then SW1 SW2) to a command.
using Responder = std::function<Bytes(const Bytes& command)>;

class ZunPcsc : public cardaccess::testing::FakePcsc {
 public:
  // The card in `reader` answers through `responder` (else 90 00).
  void SetCard(const std::string& reader, Responder responder);
  // The next transmits (or connects) of any reader fail with these results,
  // in order (a 0 among the connects lets that one through).
  void FailTransmits(std::vector<pcsc::Result> results);
  void FailConnects(std::vector<pcsc::Result> results);
  // The next reader listings fail with `r`.
  void FailListings(pcsc::Result r, int count);
  std::vector<Bytes> Sent(const std::string& reader) const;
  int Connects() const;
  // Reader listings so far, and a wait until `n` more have been made.
  int Listings() const;
  bool WaitForListings(int n);
  int Reconnects() const;

  pcsc::Result ListReaders(pcsc::Context context, std::vector<std::string>* readers) override;
  pcsc::Result Connect(pcsc::Context context, const std::string& reader, uint32_t shareMode,
                       uint32_t protocols, pcsc::Card* card, uint32_t* activeProtocol) override;
  pcsc::Result Reconnect(pcsc::Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialization,
                         uint32_t* activeProtocol) override;
  pcsc::Result Transmit(pcsc::Card card, uint32_t protocol, std::span<const uint8_t> command,
                        uint8_t* response, size_t* responseLength) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Responder> cards_;
  std::map<pcsc::Card, std::string> handles_;
  std::map<std::string, std::vector<Bytes>> sent_;
  std::deque<pcsc::Result> transmitFailures_;
  std::deque<pcsc::Result> connectFailures_;
  pcsc::Result listFailure_ = 0;
  int listFailures_ = 0;
  int listings_ = 0;
  int connects_ = 0;
  int reconnects_ = 0;
};

class MemoryCardTypes final : public CardTypeStore {
 public:
  bool IsAtrRegistered(std::span<const uint8_t> atr) override;
  bool RegisterCardType(const std::string& name, std::span<const uint8_t> atr,
                        std::span<const uint8_t> mask) override;
  std::map<std::string, Bytes> Types() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> types_;
};

// A reader that records commands and answers from a queue, then 90 00.
class ScriptedReader : public cardaccess::CReader {
 public:
  void Push(Bytes answer) { queue_.push_back(std::move(answer)); }
  void PushSw(uint16_t sw, Bytes data = {});
  const std::vector<Bytes>& Sent() const { return sent_; }
  rc::Code Connect(const char*, int) override { return 0; }
  rc::Code Disconnect(int) override { return 0; }
  rc::Code Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t* statusWord, int) override;
  rc::Code Reconnect(int) override { return 0; }
  rc::Code BeginTransaction(int, int) override { return 0; }
  rc::Code EndTransaction(int) override { return 0; }
  uint32_t ActiveProtocol() const override { return pcsc::kProtocolT1; }

 private:
  std::deque<Bytes> queue_;
  std::vector<Bytes> sent_;
};

// A card that refuses every application.
Bytes ForeignCardAnswer(const Bytes& command);

// No waits in the retry rule and the PIN-pad polls; watchers every 5 ms.
inline ReaderTiming FastTiming() {
  return ReaderTiming{50, std::chrono::milliseconds(0), std::chrono::milliseconds(200),
                      std::chrono::milliseconds(0), 1000};
}
inline LibraryOptions FastOptions() {
  LibraryOptions o;
  o.timing = FastTiming();
  o.watchInterval = std::chrono::milliseconds(5);
  return o;
}

inline const Bytes kIdentityAtr = {0x3B, 0x8A, 0x80, 0x01, 0x5A, 0x55, 0x4E, 0x49, 0x44, 0x00, 0x01, 0x02};
inline const Bytes kForeignAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0};
inline const Bytes kProbe = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x5A, 0x55, 0x4E};

}  // namespace quorzun::testing
