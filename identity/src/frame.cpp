#include "frame.h"

#include <semaphore.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "compat/named_lock.h"
#include "compat/text.h"
#include "core/export_guard.h"

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);

namespace zundll {
namespace {

QuorZunTable g_table{};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Registry {
  std::mutex mutex;
  std::list<Worker> workers;
  std::list<std::shared_ptr<void>> watches;
};
// Freed by the unload at dlclose only: at process exit a worker still
// running may reach it.
Registry* g_registry = nullptr;
std::mutex g_registryMade;
Registry& TheRegistry() {
  std::lock_guard<std::mutex> lock(g_registryMade);
  if (g_registry == nullptr) g_registry = new Registry();
  return *g_registry;
}

// Tells process exit from dlclose. A handler registered for the main
// program (no DSO) runs at exit only, and before the unload below, which was
// registered earlier; it is sem_post itself, so nothing of this library's
// code is left to be called after a dlclose; the exit handler list keeps
// the semaphore.
sem_t* ExitSignal() {
  static sem_t* signal = [] {
    // Outlives a dlclose on purpose: the exit handler keeps using it.
    auto* s = new sem_t;
    sem_init(s, 0, 0);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(s);
#endif
    return s;
  }();
  return signal;
}

void JoinAll(std::list<Worker>& workers) {
  for (Worker& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace

const QuorZunTable& Table() { return g_table; }
void SetTable(const QuorZunTable& table) { g_table = table; }

bool ProcessExiting() {
  int value = 0;
  sem_getvalue(ExitSignal(), &value);
  return value > 0;
}

void WatchProcessExit() {
  __cxa_atexit(reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(&sem_post)), ExitSignal(), nullptr);
}

uint32_t RewriteResult(Rewrite kind, uint32_t code) {
  const bool hashOrSign = kind == Rewrite::kHash || kind == Rewrite::kSign;
  if (hashOrSign && (code == 995 || code == 1112 || code == 0x8010000C || code == 0x80100069)) {
    return kCardRemoved;
  }
  if ((kind == Rewrite::kPin || kind == Rewrite::kSign) && code == kDialogCancelled) return kUserCancelled;
  return code;
}

bool StartWorker(std::function<void()> work) {
  if (g_table.refuseThread != nullptr && g_table.refuseThread() != 0) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> readyNow = ready->get_future();
  std::list<Worker> finished;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    try {
      std::thread thread([work = std::move(work), done, ready] {
        // The first text conversion of a thread registers its converters'
        // destructor, which takes the loader's lock: done before the
        // export returns, it cannot meet an unload in dlclose, which holds
        // that lock while it waits for the workers. The loader then also
        // keeps the library mapped while this thread lives.
        compat::WideToGbk(L"-");
        ready->set_value();
        guard::RunVoid(work);
        done->store(true);
      });
      r.workers.push_back(Worker{std::move(thread), done});
    } catch (const std::system_error&) {
      return false;
    }
    // Ended workers are joined as new ones come, outside the lock.
    for (auto it = r.workers.begin(); it != r.workers.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), r.workers, it);
      it = next;
    }
  }
  JoinAll(finished);
  readyNow.wait();
  return true;
}

size_t WorkerCount() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  size_t n = 0;
  for (const Worker& w : r.workers) n += w.done->load() ? 0 : 1;
  return n;
}

void KeepWatchContext(std::shared_ptr<void> context) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.watches.push_back(std::move(context));
}

void DropWatchContext(const void* context) {
  std::shared_ptr<void> dropped;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto it = r.watches.begin(); it != r.watches.end(); ++it) {
    if (it->get() == context) {
      dropped = std::move(*it);
      r.watches.erase(it);
      break;
    }
  }
}

size_t WatchContextCount() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.watches.size();
}

void UnloadRegistry() {
  // At exit the workers are left alone: one may be waiting in a console
  // prompt, and the process ends with them.
  if (ProcessExiting()) return;
  if (g_table.cancelDetectDeviceChange != nullptr) g_table.cancelDetectDeviceChange(1);
  std::list<Worker> all;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    all.swap(r.workers);
  }
  JoinAll(all);
  std::lock_guard<std::mutex> lock(g_registryMade);
  delete g_registry;
  g_registry = nullptr;
}

uint32_t IsReaderBusy(const std::wstring& readerName) {
  return compat::ProbeNamedLock(compat::GbkToUtf8(compat::WideToGbk(readerName))) ==
                 compat::NamedLockState::kHeld
             ? kReaderBusy
             : kOk;
}

CardSession::CardSession(const std::string& readerName) {
  result_ = g_table.openDevice(readerName.c_str(), &device_, 0);
  if (result_ != kOk) {
    device_ = nullptr;
    return;
  }
  result_ = g_table.lock(device_, 0);
}

CardSession::~CardSession() {
  if (device_ == nullptr) return;
  g_table.unlock(device_, 0);
  g_table.closeDevice(device_, 0);
}

}  // namespace zundll
