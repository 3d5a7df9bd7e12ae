/*
 * Simulates a PC/SC service in memory: one mutex guards the readers, handles and counters, and one
 * condition variable wakes whoever waits for them to change. A caller establishes a context, uses
 * it to list readers, wait for changes or connect, and then works with the card handle that
 * connecting gave. Adding or removing readers raises a version number, which ends the PnP waits in
 * progress. The tests' own wait helpers sleep on the same condition variable, so a call that
 * changes what they look at has to notify it.
 */
#include "fake_pcsc.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace cardaccess::testing {

void FakePcsc::AddReader(const std::string& name, std::optional<Bytes> atr) {
  AddReaders({{name, std::move(atr)}});
}

void FakePcsc::AddReaders(const std::vector<std::pair<std::string, std::optional<Bytes>>>& readers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole batch goes in under one lock with one version step, so a blocked wait sees it as a
  // single change.
  for (const auto& [name, atr] : readers) readers_.push_back({name, atr});
  ++version_;
  changed_.notify_all();
}

void FakePcsc::RemoveReader(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The version rises even when no reader had this name, so a blocked PnP wait ends in that case
  // too.
  std::erase_if(readers_, [&](const Reader& r) { return r.name == name; });
  ++version_;
  changed_.notify_all();
}

void FakePcsc::StopServiceUntil(const std::string& marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  down_ = true;
  marker_ = marker;
}

void FakePcsc::StopService() { StopServiceUntil(""); }

void FakePcsc::FailStatusQueries(pcsc::Result r, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusFailure_ = r;
  statusFailures_ = count;
}

bool FakePcsc::WaitForPnpWaiters(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return blockedPnp_ >= n; });
}

bool FakePcsc::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with the mutex held, but done may call OpenContexts() or Establishes(),
  // which lock the same non-recursive mutex. It is therefore released around the call and taken
  // again before wait_for goes on.
  return changed_.wait_for(lock, timeout, [&] {
    lock.unlock();
    bool d = done();
    lock.lock();
    return d;
  });
}

int FakePcsc::OpenContexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(contexts_.size());
}

int FakePcsc::Establishes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return establishes_;
}

int FakePcsc::PnpCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pnpCalls_;
}

// The marker is looked for only when a call asks, so the first call after it appears brings the
// service back.
bool FakePcsc::Down() {
  if (down_ && !marker_.empty() && std::filesystem::exists(marker_)) {
    down_ = false;
    contexts_.clear();  // contexts of the old service are gone
  }
  return down_;
}

pcsc::Result FakePcsc::Check(pcsc::Context context) {
  // Down() comes first because it may clear the contexts: a handle from before the stop then gets
  // kInvalidHandle.
  if (Down()) return pcsc::kNoService;
  return contexts_.count(context) ? pcsc::kSuccess : pcsc::kInvalidHandle;
}

pcsc::Result FakePcsc::EstablishContext(pcsc::Context* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the service is checked, so refused attempts count as well.
  ++establishes_;
  if (Down()) return pcsc::kNoService;
  *context = ++next_;
  contexts_.insert(*context);
  changed_.notify_all();
  return pcsc::kSuccess;
}

pcsc::Result FakePcsc::ReleaseContext(pcsc::Context context) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Notifying before the erase loses nothing, since a woken waiter cannot look until the mutex is
  // released.
  changed_.notify_all();
  return contexts_.erase(context) ? pcsc::kSuccess : pcsc::kInvalidHandle;
}

pcsc::Result FakePcsc::ListReaders(pcsc::Context context, std::vector<std::string>* readers) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pcsc::Result r = Check(context)) return r;
  readers->clear();
  for (const Reader& r : readers_) readers->push_back(r.name);
  return readers->empty() ? pcsc::kNoReaders : pcsc::kSuccess;
}

pcsc::Result FakePcsc::GetStatusChange(pcsc::Context context, uint32_t timeoutMs,
                                       std::span<pcsc::ReaderState> states) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pcsc::Result r = Check(context)) return r;
  if (states.size() == 1 && states[0].reader == pcsc::kPnpReader) {
    ++pnpCalls_;
    pcsc::ReaderState& pnp = states[0];
    auto count = [&] { return static_cast<uint32_t>(readers_.size()); };
    // The upper 16 bits hold the reader count the caller last saw. With two readers, a caller that
    // passes 0 or a count of 1 gets 2 << 16 with kStateChanged at once; only a count of 2 blocks.
    if (pnp.currentState == 0 || (pnp.currentState >> 16) != count()) {
      pnp.eventState = (count() << 16) | pcsc::kStateChanged;
      return pcsc::kSuccess;
    }
    // The wait compares versions, not counts, so one reader added and another removed still end
    // it.
    const uint64_t seen = version_;
    waiting_.insert(context);
    ++blockedPnp_;
    // Wakes WaitForPnpWaiters, which looks at blockedPnp_.
    changed_.notify_all();
    bool woke = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return version_ != seen || cancelled_.count(context) || down_; });
    --blockedPnp_;
    waiting_.erase(context);
    // Erasing uses the cancel up, so it cannot end this context's next wait; a cancel also wins
    // over a change that came with it.
    if (cancelled_.erase(context)) return pcsc::kCancelled;
    if (down_) return pcsc::kNoService;
    if (!woke) return pcsc::kTimeout;
    pnp.eventState = (count() << 16) | pcsc::kStateChanged;
    return pcsc::kSuccess;
  }
  // PnP waits have returned above and use up none of the planned failures.
  if (statusFailures_ > 0) {
    --statusFailures_;
    return statusFailure_;
  }
  for (pcsc::ReaderState& s : states) {
    auto it =
        std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.name == s.reader; });
    if (it == readers_.end()) return pcsc::kUnknownReader;
    s.eventState = pcsc::kStateChanged | (it->atr ? pcsc::kStatePresent : pcsc::kStateEmpty);
    s.atr = it->atr.value_or(Bytes{});
  }
  return pcsc::kSuccess;
}

pcsc::Result FakePcsc::Cancel(pcsc::Context context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!contexts_.count(context)) return pcsc::kInvalidHandle;
  // Without a wait in progress the call succeeds but leaves no mark, so a later wait still blocks.
  if (waiting_.count(context)) {
    cancelled_.insert(context);
    changed_.notify_all();
  }
  return pcsc::kSuccess;
}

pcsc::Result FakePcsc::Connect(pcsc::Context context, const std::string& reader, uint32_t, uint32_t,
                               pcsc::Card* card, uint32_t* activeProtocol) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pcsc::Result r = Check(context)) return r;
  auto it = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.name == reader; });
  if (it == readers_.end()) return pcsc::kUnknownReader;
  if (!it->atr) return pcsc::kNoSmartcard;
  *card = ++next_;
  cards_.insert(*card);
  *activeProtocol = pcsc::kProtocolT1;
  return pcsc::kSuccess;
}

pcsc::Result FakePcsc::Reconnect(pcsc::Card card, uint32_t, uint32_t, uint32_t, uint32_t* activeProtocol) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cards_.count(card)) return pcsc::kInvalidHandle;
  *activeProtocol = pcsc::kProtocolT1;
  return pcsc::kSuccess;
}

pcsc::Result FakePcsc::Disconnect(pcsc::Card card, uint32_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  return cards_.erase(card) ? pcsc::kSuccess : pcsc::kInvalidHandle;
}

pcsc::Result FakePcsc::BeginTransaction(pcsc::Card card) {
  std::lock_guard<std::mutex> lock(mutex_);
  return cards_.count(card) ? pcsc::kSuccess : pcsc::kInvalidHandle;
}

// Transactions keep no state here, so ending one needs just the same handle check as beginning it.
pcsc::Result FakePcsc::EndTransaction(pcsc::Card card, uint32_t) { return BeginTransaction(card); }

pcsc::Result FakePcsc::Transmit(pcsc::Card card, uint32_t, std::span<const uint8_t>, uint8_t* response,
                                size_t* responseLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cards_.count(card)) return pcsc::kInvalidHandle;
  // The answer is always 90 00 without data, so two bytes of room are enough.
  if (*responseLength < 2) return pcsc::kInsufficientBuffer;
  response[0] = 0x90;
  response[1] = 0x00;
  *responseLength = 2;
  return pcsc::kSuccess;
}

}  // namespace cardaccess::testing
