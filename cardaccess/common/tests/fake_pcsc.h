// A PC/SC service in memory for the tests that need readers to come and go.
// It keeps the seam's contract: PnP waits carry the reader count, return at
// once for an unaware caller and otherwise when the reader set changes; a
// Cancel ends only a wait that is in progress (as pcsc-lite's does).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cardaccess/pcsc_api.h"

namespace cardaccess::testing {

using Bytes = std::vector<uint8_t>;

class FakePcsc : public pcsc::Api {
 public:
  // Readers keep the order in which they were added.
  void AddReader(const std::string& name, std::optional<Bytes> atr = std::nullopt);
  void AddReaders(const std::vector<std::pair<std::string, std::optional<Bytes>>>& readers);
  void RemoveReader(const std::string& name);
  // The service is down (every call answers kNoService) until `marker` exists.
  void StopServiceUntil(const std::string& marker);
  void StopService();
  // The next status queries of ordinary readers fail with `r`.
  void FailStatusQueries(pcsc::Result r, int count);

  // Waits until `n` calls are blocked in a PnP wait.
  bool WaitForPnpWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `done` holds (looked at after every call that changes state).
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int OpenContexts() const;
  int Establishes() const;
  int PnpCalls() const;

  pcsc::Result EstablishContext(pcsc::Context* context) override;
  pcsc::Result ReleaseContext(pcsc::Context context) override;
  pcsc::Result ListReaders(pcsc::Context context, std::vector<std::string>* readers) override;
  pcsc::Result GetStatusChange(pcsc::Context context, uint32_t timeoutMs,
                               std::span<pcsc::ReaderState> states) override;
  pcsc::Result Cancel(pcsc::Context context) override;
  pcsc::Result Connect(pcsc::Context context, const std::string& reader, uint32_t shareMode,
                       uint32_t protocols, pcsc::Card* card, uint32_t* activeProtocol) override;
  pcsc::Result Reconnect(pcsc::Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialization,
                         uint32_t* activeProtocol) override;
  pcsc::Result Disconnect(pcsc::Card card, uint32_t disposition) override;
  pcsc::Result BeginTransaction(pcsc::Card card) override;
  pcsc::Result EndTransaction(pcsc::Card card, uint32_t disposition) override;
  pcsc::Result Transmit(pcsc::Card card, uint32_t protocol, std::span<const uint8_t> command,
                        uint8_t* response, size_t* responseLength) override;

 private:
  struct Reader {
    std::string name;
    std::optional<Bytes> atr;
  };
  bool Down();  // with mutex_ held
  pcsc::Result Check(pcsc::Context context);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reader> readers_;
  uint64_t version_ = 0;
  std::set<pcsc::Context> contexts_;
  std::set<pcsc::Context> waiting_;
  std::set<pcsc::Context> cancelled_;
  std::set<pcsc::Card> cards_;
  pcsc::Context next_ = 0x1000;
  int establishes_ = 0;
  int pnpCalls_ = 0;
  int blockedPnp_ = 0;
  bool down_ = false;
  std::string marker_;
  pcsc::Result statusFailure_ = 0;
  int statusFailures_ = 0;
};

}  // namespace cardaccess::testing
