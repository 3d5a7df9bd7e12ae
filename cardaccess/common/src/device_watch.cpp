#include "cardaccess/device_watch.h"

#include <algorithm>
#include <string>

#include "cardaccess/reader_list.h"

namespace cardaccess {

struct DeviceWatchers::Watcher {
  Watcher(pcsc::Api& api, DeviceChangeFn f, void* u, int fam)
      : waiter(api), fn(f), userData(u), family(fam) {}
  WatcherRecord record;
  PnpWaiter waiter;
  DeviceChangeFn fn;
  void* userData;
  int family;
  std::atomic<bool> inLoop{true};

  void Run() {
    std::vector<char> previous(kWatchListBytes, '\0');
    std::vector<char> current(kWatchListBytes, '\0');
    while (record.running.load() != 0) {
      uint32_t len = kWatchListBytes;
      if (waiter.WaitReaderChange(current.data(), &len, family, record.running) != rc::kOk) break;
      const auto now = SplitMultiString({current.data(), len});
      const auto before = SplitMultiString(previous);
      Report(now, before, kDeviceArrived);
      Report(before, now, kDeviceRemoved);
      std::fill(previous.begin(), previous.end(), '\0');
      std::copy_n(current.begin(), len, previous.begin());
    }
    inLoop = false;
    // An ended watcher holds no PC/SC context while it waits to be cancelled.
    waiter.Release();
  }

  // Calls back for each name of `from` that is not in `other`, in order.
  void Report(const std::vector<std::string>& from, const std::vector<std::string>& other, int event) {
    for (const std::string& name : from) {
      if (record.running.load() == 0) return;
      if (std::find(other.begin(), other.end(), name) == other.end()) fn(name.c_str(), event, userData, 0);
    }
  }
};

DeviceWatchers::DeviceWatchers(pcsc::Api& api) : api_(api) {}

DeviceWatchers::~DeviceWatchers() {
  CancelAll();
  std::vector<std::unique_ptr<Watcher>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(retired_);
  }
  for (auto& w : left) {
    if (w->record.thread.get_id() == std::this_thread::get_id()) {
      // Destroyed from this watcher's own callback: its thread still has to
      // return through it, so the watcher outlives the list.
      w->record.thread.detach();
      w.release();
    } else if (w->record.thread.joinable()) {
      w->record.thread.join();
    }
  }
}

rc::Code DeviceWatchers::Detect(DeviceChangeFn fn, void* userData, int family) {
  if (fn == nullptr) return rc::kInvalidParam;
  auto w = std::make_unique<Watcher>(api_, fn, userData, family);
  w->record.starter = std::this_thread::get_id();
  Watcher* raw = w.get();
  std::lock_guard<std::mutex> lock(mutex_);
  // Complete and listed before the thread can look at it.
  watchers_.push_back(std::move(w));
  try {
    raw->record.thread = std::thread([raw] { raw->Run(); });
  } catch (const std::system_error&) {
    watchers_.pop_back();
    return rc::kThread;
  }
  return rc::kOk;
}

rc::Code DeviceWatchers::Cancel(int which) {
  std::vector<std::unique_ptr<Watcher>> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (which == 0) {
      auto it = std::find_if(watchers_.begin(), watchers_.end(),
                             [](const auto& w) { return w->record.starter == std::this_thread::get_id(); });
      if (it != watchers_.end()) {
        stopping.push_back(std::move(*it));
        watchers_.erase(it);
      }
    } else if (which & 1) {
      for (auto& w : watchers_) stopping.push_back(std::move(w));
      watchers_.clear();
    }
    // Watchers that stopped themselves earlier can be joined now.
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->record.thread.get_id() != std::this_thread::get_id()) {
        stopping.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Stop(std::move(stopping));
  return rc::kOk;
}

void DeviceWatchers::Stop(std::vector<std::unique_ptr<Watcher>> stopping) {
  for (auto& w : stopping) {
    w->record.running = 0;
    w->waiter.Cancel();
  }
  for (auto& w : stopping) {
    if (w->record.thread.get_id() == std::this_thread::get_id()) {
      std::lock_guard<std::mutex> lock(mutex_);
      retired_.push_back(std::move(w));
      continue;
    }
    // A cancel that came just before the wait began is seen within one slice.
    if (w->record.thread.joinable()) w->record.thread.join();
  }
}

size_t DeviceWatchers::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watchers_.size();
}

size_t DeviceWatchers::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(watchers_.begin(), watchers_.end(), [](const auto& w) { return w->inLoop.load(); }));
}

}  // namespace cardaccess
