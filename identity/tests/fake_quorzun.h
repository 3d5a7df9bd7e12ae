// A scripted in-process QuorZun and PIN dialog for the plug-in's frame: a
// journal of calls, a code per function, and hold points where a call waits
// until released. Lives in the test build of the plug-in; the test reaches
// it through ZunFake_Control().
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zunfake {

struct Fake {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> journal;       // "Function" or "Function args"
  std::map<std::string, uint32_t> codes;  // result per function; 0 when missing
  std::set<std::string> holds;            // functions that wait until released
  std::set<std::string> waiting;          // held calls now waiting
  std::vector<std::string> devices{"Reader A"};
  std::array<uint8_t, 64> ability{};
  int abilityDenials = 0;  // 0xE0186982 for this many reads
  std::string cardNumber;
  uint32_t state = 1;
  std::vector<uint8_t> numberFile;
  uint32_t triesLeft = 2;
  uint32_t selectSw = 0x9000, updateSw = 0x9000;
  bool refuseThread = false;
  std::map<uint32_t, std::vector<uint8_t>> files;            // other file ids read numberFile
  std::map<std::string, std::vector<uint8_t>> certificates;  // by container; none: length 0
  std::vector<uint8_t> digest;                               // Quor_Hash's answer
  std::vector<uint8_t> signature;                            // Quor_PrivateKeyCalc's answer
  std::vector<uint8_t> keyInput;                             // what Quor_PrivateKeyCalc got last
  // Started watches; Fire plays QuorZun's watcher thread.
  using WatchFn = void (*)(const char* readerName, int event, void* userData, int reserved);
  std::vector<std::pair<WatchFn, void*>> watches;

  void Fire(const std::string& reader, int event) {
    std::vector<std::pair<WatchFn, void*>> now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      now = watches;
    }
    for (const auto& [fn, userData] : now) fn(reader.c_str(), event, userData, 0);
  }

  void Hold(const std::string& fn) {
    std::lock_guard<std::mutex> lock(mutex);
    holds.insert(fn);
  }
  void Release(const std::string& fn) {
    std::lock_guard<std::mutex> lock(mutex);
    holds.erase(fn);
    changed.notify_all();
  }
  bool WaitHeld(const std::string& fn) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting.count(fn) != 0; });
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
  }
  void Note(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back(entry);
  }
  // Journals the call, waits while it is held, and gives its code.
  uint32_t Enter(const std::string& fn) {
    std::unique_lock<std::mutex> lock(mutex);
    journal.push_back(fn);
    if (holds.count(fn) != 0) {
      waiting.insert(fn);
      changed.notify_all();
      changed.wait(lock, [&] { return holds.count(fn) == 0; });
      waiting.erase(fn);
    }
    auto it = codes.find(fn);
    return it == codes.end() ? 0 : it->second;
  }
};

}  // namespace zunfake

extern "C" zunfake::Fake* ZunFake_Control();
