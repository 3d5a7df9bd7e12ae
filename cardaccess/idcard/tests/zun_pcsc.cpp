/*
 * Stands in for a PC/SC service, a card-type store and a reader, so tests can script answers and
 * failures and then inspect what was sent. Each overridden service call first updates its counters
 * or logs and takes any queued failure under the mutex, then lets go of it before the base fake or
 * a responder runs. Connect ties a card handle to its reader name, and Transmit relies on that
 * link to find the log and responder for the reader. The scripted reader works without a lock,
 * taking its answers from a queue in order.
 */
#include "zun_pcsc.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace quorzun::testing {

void ZunPcsc::SetCard(const std::string& reader, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  cards_[reader] = std::move(responder);
}

// Replaces whatever is still queued instead of adding to it, so an empty vector cancels the
// remaining failures.
void ZunPcsc::FailTransmits(std::vector<pcsc::Result> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  transmitFailures_.assign(results.begin(), results.end());
}

void ZunPcsc::FailConnects(std::vector<pcsc::Result> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectFailures_.assign(results.begin(), results.end());
}

void ZunPcsc::FailListings(pcsc::Result r, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  listFailure_ = r;
  listFailures_ = count;
}

std::vector<Bytes> ZunPcsc::Sent(const std::string& reader) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sent_.find(reader);
  return it == sent_.end() ? std::vector<Bytes>{} : it->second;
}

int ZunPcsc::Connects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

int ZunPcsc::Reconnects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reconnects_;
}

int ZunPcsc::Listings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listings_;
}

// Polls for up to about 5 seconds (1000 sleeps of 5 ms). Failed listings count too. Listings()
// takes the mutex itself, so it must not be held here.
bool ZunPcsc::WaitForListings(int n) {
  const int target = Listings() + n;
  for (int i = 0; i < 1000; ++i) {
    if (Listings() >= target) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

pcsc::Result ZunPcsc::ListReaders(pcsc::Context context, std::vector<std::string>* readers) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++listings_;
    if (listFailures_ > 0) {
      --listFailures_;
      return listFailure_;
    }
  }
  return FakePcsc::ListReaders(context, readers);
}

pcsc::Result ZunPcsc::Connect(pcsc::Context context, const std::string& reader, uint32_t shareMode,
                              uint32_t protocols, pcsc::Card* card, uint32_t* activeProtocol) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connects_;
    if (!connectFailures_.empty()) {
      pcsc::Result r = connectFailures_.front();
      connectFailures_.pop_front();
      // A queued 0 is used up and falls through to the base: {0, e} lets the first connect proceed
      // and fails the second with e.
      if (r != pcsc::kSuccess) return r;
    }
  }
  pcsc::Result r = FakePcsc::Connect(context, reader, shareMode, protocols, card, activeProtocol);
  if (r == pcsc::kSuccess) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded only on success, when *card holds a handle; a reused handle value is rebound to the
    // new reader.
    handles_[*card] = reader;
  }
  return r;
}

pcsc::Result ZunPcsc::Reconnect(pcsc::Card card, uint32_t shareMode, uint32_t protocols,
                                uint32_t initialization, uint32_t* activeProtocol) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reconnects_;
  }
  return FakePcsc::Reconnect(card, shareMode, protocols, initialization, activeProtocol);
}

pcsc::Result ZunPcsc::Transmit(pcsc::Card card, uint32_t protocol, std::span<const uint8_t> command,
                               uint8_t* response, size_t* responseLength) {
  Responder responder;
  std::string reader;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto h = handles_.find(card);
    if (h == handles_.end()) return pcsc::kInvalidHandle;
    reader = h->second;
    // Logged before any injected failure, so Sent() also shows commands that failed, and a retry
    // appears as a second entry.
    sent_[reader].emplace_back(command.begin(), command.end());
    if (!transmitFailures_.empty()) {
      pcsc::Result r = transmitFailures_.front();
      transmitFailures_.pop_front();
      return r;
    }
    auto c = cards_.find(reader);
    // Copied so that it runs after the lock is released; a responder may then call Sent() or
    // SetCard() without deadlocking on the non-recursive mutex.
    if (c != cards_.end()) responder = c->second;
  }
  if (!responder) return FakePcsc::Transmit(card, protocol, command, response, responseLength);
  const Bytes answer = responder(Bytes(command.begin(), command.end()));
  // *responseLength is the capacity on entry and stays unchanged on this path.
  if (answer.size() > *responseLength) return pcsc::kInsufficientBuffer;
  std::memcpy(response, answer.data(), answer.size());
  *responseLength = answer.size();
  return pcsc::kSuccess;
}

bool MemoryCardTypes::IsAtrRegistered(std::span<const uint8_t> atr) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(types_.begin(), types_.end(), [&](const auto& t) {
    // Sizes are compared first because std::equal reads atr.size() bytes from the stored value.
    return t.second.size() == atr.size() && std::equal(atr.begin(), atr.end(), t.second.begin());
  });
}

// The mask is ignored, so matching is on the exact ATR; registering a name again replaces its ATR.
bool MemoryCardTypes::RegisterCardType(const std::string& name, std::span<const uint8_t> atr,
                                       std::span<const uint8_t>) {
  std::lock_guard<std::mutex> lock(mutex_);
  types_[name] = Bytes(atr.begin(), atr.end());
  return true;
}

std::map<std::string, Bytes> MemoryCardTypes::Types() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return types_;
}

void ScriptedReader::PushSw(uint16_t sw, Bytes data) {
  // High byte first: 0x6A82 is appended as 6A 82.
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  queue_.push_back(std::move(data));
}

rc::Code ScriptedReader::Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                                  uint32_t* responseLength, uint32_t* statusWord, int) {
  sent_.emplace_back(command, command + commandLength);
  Bytes answer = {0x90, 0x00};
  if (!queue_.empty()) {
    answer = queue_.front();
    queue_.pop_front();
  }
  // Every queued answer needs at least the two status bytes, or this subtraction wraps. For 01 02
  // 03 90 00, data is 3 and the status word 0x9000.
  const size_t data = answer.size() - 2;
  *statusWord = static_cast<uint32_t>(answer[data]) << 8 | answer[data + 1];
  // A null response still yields the status word and data length, but the queued answer is already
  // consumed, so a second call gets the next one.
  if (response != nullptr) {
    if (data > *responseLength) return rc::kBufferTooSmall;
    std::memcpy(response, answer.data(), data);
  }
  *responseLength = static_cast<uint32_t>(data);
  return rc::kOk;
}

Bytes ForeignCardAnswer(const Bytes& command) {
  // A4 is the SELECT instruction: it gets 6A 82 (not found), anything else 6D 00 (instruction not
  // supported).
  if (command.size() >= 2 && command[1] == 0xA4) return {0x6A, 0x82};
  return {0x6D, 0x00};
}

}  // namespace quorzun::testing
