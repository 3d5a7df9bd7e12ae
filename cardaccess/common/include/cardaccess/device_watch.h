// Device-change watchers: one thread per Detect call that waits for reader
// changes and reports readers with a matching card arriving (1) and going
// away (0) to the caller's callback, on the watcher's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cardaccess/pcsc_api.h"
#include "compat/callconv.h"
#include "core/result_codes.h"

namespace cardaccess {

using DeviceChangeFn = void(SEAL_STDCALL*)(const char* readerName, int event, void* userData, int reserved);

inline constexpr int kDeviceArrived = 1;
inline constexpr int kDeviceRemoved = 0;
// Each watcher keeps the previous and the current list in buffers of this size.
inline constexpr uint32_t kWatchListBytes = 2000;

struct WatcherRecord {
  std::thread thread;
  std::thread::id starter;  // the thread that called Detect
  std::atomic<uint32_t> running{1};
};

class DeviceWatchers {
 public:
  explicit DeviceWatchers(pcsc::Api& api = pcsc::SystemApi());
  // Stops and joins every watcher.
  ~DeviceWatchers();
  DeviceWatchers(const DeviceWatchers&) = delete;
  DeviceWatchers& operator=(const DeviceWatchers&) = delete;

  rc::Code Detect(DeviceChangeFn fn, void* userData, int family);
  // which 0: the oldest watcher started by the calling thread; bit 0 set:
  // every watcher; anything else: nothing. Always 0. When it returns, no
  // callback of a stopped watcher runs any more (a watcher stopped from its
  // own callback ends as that callback returns).
  rc::Code Cancel(int which);
  rc::Code CancelAll() { return Cancel(1); }

  // Watchers in the list (an ended watcher stays until it is cancelled).
  size_t Count() const;
  // Watchers whose thread is still in its loop.
  size_t Running() const;

 private:
  struct Watcher;
  void Stop(std::vector<std::unique_ptr<Watcher>> stopping);

  pcsc::Api& api_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Watcher>> watchers_;  // oldest first
  // Watchers stopped from their own callback: joined by a later cancel.
  std::vector<std::unique_ptr<Watcher>> retired_;
};

}  // namespace cardaccess
