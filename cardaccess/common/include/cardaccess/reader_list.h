// Reader enumeration by the ATR table, the ATR query and the wait for reader
// changes. Multi-strings are reader names each ended by a NUL, the whole
// ended by one more NUL (an empty list is two NULs); filling one follows the
// output-buffer rule (null buffer: length only; short buffer: 0xE017003B),
// and the length is written in both cases.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cardaccess/atr_table.h"
#include "cardaccess/pcsc_api.h"
#include "core/result_codes.h"

namespace cardaccess {

std::string JoinMultiString(const std::vector<std::string>& names);
// Names up to the empty name or the end of `bytes`, whichever comes first.
std::vector<std::string> SplitMultiString(std::span<const char> bytes);

// The ATR of a named reader without connecting (an empty ATR when it holds
// no card).
rc::Code QueryReaderAtr(uint32_t* atrLength, const char* readerName, uint8_t* atr,
                        pcsc::Api& api = pcsc::SystemApi());

// Readers whose card matches the process's ATR table for `family` (0: every
// family), in the service's order.
rc::Code ListReadersByAtr(char* out, uint32_t* length, int family, pcsc::Api& api = pcsc::SystemApi());

// The same over a given table and context (the context stays open).
rc::Code MatchingReaders(pcsc::Api& api, pcsc::Context context, int family, std::span<const AtrEntry> table,
                         std::vector<std::string>* names);

// One waiter per watcher: its own wait context and the PnP state it saw
// last, so watchers neither share a blocking call nor steal each other's
// change. The first wait returns at once.
class PnpWaiter {
 public:
  explicit PnpWaiter(pcsc::Api& api) : api_(api) {}
  ~PnpWaiter();
  PnpWaiter(const PnpWaiter&) = delete;
  PnpWaiter& operator=(const PnpWaiter&) = delete;

  // Waits for a reader change while *running is not 0 (kCancelled when it is
  // cleared or Cancel is called), then lists as ListReadersByAtr.
  rc::Code WaitReaderChange(char* out, uint32_t* length, int family, const std::atomic<uint32_t>& running);
  // From any thread: ends a wait in progress.
  void Cancel();
  // Releases the wait context (the next wait makes a new one).
  void Release() { Forget(); }

  // How long one blocking call lasts before the running flag is looked at
  // again (a cancel that comes just before the call is seen this late).
  static constexpr uint32_t kWaitSliceMs = 500;

 private:
  void Forget();

  pcsc::Api& api_;
  std::atomic<pcsc::Context> context_{0};
  std::atomic<bool> hasContext_{false};
  uint32_t lastState_ = 0;
};

}  // namespace cardaccess
