#include "trilog/trilog.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>

#include "compat/text.h"
#include "core/export_guard.h"
#include "log_file.h"
#include "trilog/trilog_capture.h"

// Callers hand us their own CTriString, compiled from this same header into
// their library; we read it only through its accessors, which is safe as long
// as the object is the plain pair of strings it is here.
static_assert(std::is_standard_layout_v<CTriString>);
static_assert(sizeof(CTriString) == sizeof(std::string) + sizeof(std::wstring));

namespace trilog {
namespace {

// A block that is never flushed is written out once it grows this large.
constexpr size_t kPendingLimit = 1 << 20;

const char* KindName(TriLogKind kind) {
  switch (kind) {
    case kTriLogHead:
      return "HEAD";
    case kTriLogLine:
      return "LINE";
    case kTriLogError:
      return "ERROR";
    case kTriLogFlush:
      return "FLUSH";
  }
  return "?";
}

// One record is one line: control characters and backslashes are escaped so
// that logged server answers can neither split nor forge records.
void AppendEscaped(std::string& out, const std::string& text) {
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string Utf8(const CTriString& text) { return compat::GbkToUtf8(text.GetStringA()); }

struct Entry {
  TriLogKind kind;
  uint32_t threadId = static_cast<uint32_t>(gettid());
  std::string text;
  std::string sourceFile;
  std::string function;
  int line = 0;
  uint32_t code = 0;

  explicit Entry(TriLogKind k) : kind(k) {}

  std::string Format() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local{};
    localtime_r(&ts.tv_sec, &local);
    char head[96];
    std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%u] %s", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  ts.tv_nsec / 1000000, threadId, KindName(kind));
    std::string out = head;
    if (kind == kTriLogLine) {
      out += ' ';
      AppendEscaped(out, text);
    } else if (kind == kTriLogError) {
      char codeText[16];
      std::snprintf(codeText, sizeof codeText, " 0x%08X ", code);
      out += codeText;
      AppendEscaped(out, function);
      out += " (";
      AppendEscaped(out, sourceFile);
      out += ':' + std::to_string(line) + ')';
    }
    out += '\n';
    return out;
  }
};

// Set while this thread is inside a TriLog call (its lock held), so that a
// call from a capture callback or an exit during a call cannot deadlock.
thread_local bool tInCall = false;

class Logger {
 public:
  static Logger& Instance() {
    // Never destroyed: callers may still log from their own exit handlers.
    static Logger* logger = [] {
      auto* created = new Logger;
      std::atexit([] { Instance().AtExit(); });
      return created;
    }();
    return *logger;
  }

  void Log(const Entry& entry) {
    std::string record = entry.Format();
    std::lock_guard lock(mu_);
    CallGuard inCall;
    Capture(entry);
    if (entry.kind == kTriLogHead) WriteOut();
    pending_ += record;
    if (entry.kind == kTriLogFlush || exited_ || pending_.size() >= kPendingLimit) WriteOut();
  }

  void SetCapture(TriLogCaptureFn callback, void* user) {
    if (tInCall) {  // from inside the callback: the lock is already ours
      SetCaptureLocked(callback, user);
      return;
    }
    std::lock_guard lock(mu_);
    SetCaptureLocked(callback, user);
  }

 private:
  struct CallGuard {
    CallGuard() { tInCall = true; }
    ~CallGuard() { tInCall = false; }
  };

  void SetCaptureLocked(TriLogCaptureFn callback, void* user) {
    capture_ = callback;
    captureUser_ = user;
  }

  void Capture(const Entry& entry) {
    if (capture_ == nullptr) return;
    TriLogRecord record{};
    record.kind = entry.kind;
    record.threadId = entry.threadId;
    record.line = entry.line;
    record.code = entry.code;
    record.text = entry.text.c_str();
    record.sourceFile = entry.sourceFile.c_str();
    record.function = entry.function.c_str();
    guard::RunVoid([&] { capture_(&record, captureUser_); });
  }

  // Pending records are handed on once; a failed write drops them.
  void WriteOut() {
    if (pending_.empty()) return;
    std::string path = LogFilePath();
    if (!path.empty()) AppendToFile(path, pending_);
    pending_.clear();
  }

  void AtExit() {
    if (tInCall) return;
    guard::RunVoid([&] {
      std::lock_guard lock(mu_);
      WriteOut();
      exited_ = true;  // whatever is logged later goes out at once
    });
  }

  std::mutex mu_;
  std::string pending_;
  bool exited_ = false;
  TriLogCaptureFn capture_ = nullptr;
  void* captureUser_ = nullptr;
};

// Everything that can fail happens inside the guard: the caller never sees it.
template <class Build>
void LogGuarded(Build&& build) noexcept {
  if (tInCall) return;
  guard::RunVoid([&] { Logger::Instance().Log(build()); });
}

}  // namespace
}  // namespace trilog

using trilog::Entry;

SEAL_EXPORT void SEAL_CDECL TriLogAddHead() {
  trilog::LogGuarded([] { return Entry(kTriLogHead); });
}

SEAL_EXPORT void SEAL_CDECL TriLogAddLine(const CTriString& line) {
  trilog::LogGuarded([&] {
    Entry entry(kTriLogLine);
    entry.text = trilog::Utf8(line);
    return entry;
  });
}

SEAL_EXPORT void SEAL_CDECL TriLogError(const CTriString& sourceFile, int line, const CTriString& function,
                                        int code) {
  trilog::LogGuarded([&] {
    Entry entry(kTriLogError);
    entry.sourceFile = trilog::Utf8(sourceFile);
    entry.function = trilog::Utf8(function);
    entry.line = line;
    entry.code = static_cast<uint32_t>(code);
    return entry;
  });
}

SEAL_EXPORT void SEAL_CDECL TriLogFlush() {
  trilog::LogGuarded([] { return Entry(kTriLogFlush); });
}

SEAL_EXPORT void SEAL_CDECL TriLogSetCapture(TriLogCaptureFn callback, void* user) {
  guard::RunVoid([&] { trilog::Logger::Instance().SetCapture(callback, user); });
}
