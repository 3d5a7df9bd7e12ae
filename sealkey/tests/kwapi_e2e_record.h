// What the seal-key API's end-to-end tests record of a flow: TriLog's calls
// and the progress reports, and the slot sizes of the seal record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kwapi/kwapi.h"
#include "trilog/trilog_capture.h"

namespace kwtest {

// Slot sizes of the seal record, in item order.
inline constexpr size_t kSlotSizes[28] = {20, 161, 121, 121, 121, 121, 121, 121, 121, 3,
                                          3,  9,   2,   31,  19,  31,  19,  9,   18,  13,
                                          19, 3,   11,  200, 200, 200, 200, 200};

struct LogRecord {
  int32_t kind;
  uint32_t code;
  std::string text;
  std::string function;
};

struct Recorder {
  std::mutex lock;
  std::vector<LogRecord> records;
  std::vector<int> progress;
  void* userSeen = nullptr;
};

inline void SEAL_CDECL Capture(const TriLogRecord* r, void* user) {
  auto* rec = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> l(rec->lock);
  rec->records.push_back({r->kind, r->code, r->text, r->function});
}

inline void SEAL_STDCALL Progress(int percent, void* user) {
  auto* rec = static_cast<Recorder*>(user);
  rec->progress.push_back(percent);
  rec->userSeen = user;
}

}  // namespace kwtest
