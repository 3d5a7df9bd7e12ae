/*
 * Filters trace lines by level, stamps them with the time and appends them to a single file shared
 * by the process. The level is an atomic that is read without the lock; the file and the clock are
 * touched only under the mutex. Switching opens or closes the file, and every line is flushed as
 * it is written.
 */
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/codecs.h"

namespace deka {

// Level 2 at the start suppresses kCall lines and admits kNoMutex and kFailure, though nothing is
// written until a file is open.
struct Trace::State {
  std::mutex mutex;
  FILE* file = nullptr;
  std::atomic<int> level{2};
  Clock clock;
};

Trace& Trace::Get() {
  static Trace trace;
  return trace;
}

Trace::State& Trace::state() const {
  // Never destroyed: lines may still be written from static destructors.
  static State* s = new State;
  return *s;
}

namespace {

// Created 0600 like every other trace: the lines name readers, files and
// status words of the user's cards.
FILE* OpenFresh(const std::string& path) {
  // O_TRUNC discards an earlier trace under this name, and O_NOFOLLOW makes the open fail if the
  // last path component is a symbolic link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  // A failed fdopen leaves the descriptor with the caller, so it must be closed here.
  if (file == nullptr) close(fd);
  return file;
}

// Flushing hands each line to the system at once, so it survives a crash of the process. Callers
// hold the mutex.
void Put(FILE* file, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

TraceTime LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  // tm_mon counts from 0. Nanoseconds are cut, not rounded: 41,900,000 gives 41 ms.
  return {t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace

void Trace::Switch(int on) {
  if (on == 1) {
    SwitchTo("log.txt");
    return;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.level = 2;
}

void Trace::SwitchTo(const std::string& path) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    // With a file already open the new path is ignored and the trace continues there. The level
    // drops to 1 even if opening failed.
    if (s.file == nullptr) {
      s.file = OpenFresh(path);
      if (s.file != nullptr) Put(s.file, "LOG INIT\n");
    }
    s.level = 1;
  }
}

void Trace::SetClock(Clock clock) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}

bool Trace::Enabled(int lineLevel) const { return state().level.load() <= lineLevel; }

void Trace::Line(int lineLevel, std::string_view name, std::string_view text) {
  Write(lineLevel, std::nullopt, name, text);
}

void Trace::Line(int lineLevel, std::optional<uint32_t> reader, std::string_view name,
                 std::string_view text) {
  Write(lineLevel, reader, name, text);
}

void Trace::Hex(int lineLevel, std::optional<uint32_t> reader, std::string_view name, std::string_view prefix,
                std::span<const uint8_t> bytes) {
  if (!Enabled(lineLevel)) return;
  std::string text(prefix);
  text += TraceHex(bytes);
  Write(lineLevel, reader, name, text);
}

void Trace::Write(int lineLevel, std::optional<uint32_t> reader, std::string_view name,
                  std::string_view text) {
  if (!Enabled(lineLevel)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Tested under the lock, because Switch may close the file after the level check.
  if (s.file == nullptr) return;
  // The clock runs with the mutex held, so it must not call back into anything that takes this
  // lock.
  TraceTime t = s.clock ? s.clock() : LocalNow();
  std::string line;
  if (reader) line += std::to_string(*reader) + ' ';
  // Reader 7 on March 9 at 08:05:02.041 gives "7 3-9 8:5:2:41 " before the name.
  line += std::to_string(t.month) + '-' + std::to_string(t.day) + ' ' + std::to_string(t.hour) + ':' +
          std::to_string(t.minute) + ':' + std::to_string(t.second) + ':' + std::to_string(t.millisecond) +
          ' ';
  line.append(name);
  line += ' ';
  line.append(text);
  line += '\n';
  Put(s.file, line);
}

std::string TraceHex(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "is unknow";
  unsigned size = 0;
  // The first call has no output buffer and only obtains the size; the second fills the string,
  // whose last counted character is then cut off.
  if (BytesToHex(bytes.data(), static_cast<unsigned>(bytes.size()), nullptr, &size) != 0) return "is unknow";
  std::string hex(size, '\0');
  if (BytesToHex(bytes.data(), static_cast<unsigned>(bytes.size()), hex.data(), &size) != 0)
    return "is unknow";
  hex.resize(size - 1);
  return hex;
}

}  // namespace deka
