/*
 * Formats trace text and appends it to a file named after the process and thread. Header goes
 * through Line, and Line and Bytes both end in Write, which opens, appends and closes each time.
 * Failed opens and writes are dropped silently.
 */
#include "trace.h"

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "util/codecs.h"

namespace decard {
namespace {

// Every line of this driver has level 0.
constexpr int kLineLevel = 0;

// The millisecond count is cut to 32 bits, so it wraps to 0 after about 49.7 days.
uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

std::string Hex(const uint8_t* data, size_t len) {
  if (len == 0) return {};
  // The extra character leaves room for a terminating zero and is cut off again below.
  std::string text(2 * len + 1, '\0');
  unsigned size = static_cast<unsigned>(text.size());
  if (BytesToHex(data, static_cast<unsigned>(len), text.data(), &size) != 0) return {};
  text.resize(2 * len);
  return text;
}

}  // namespace

std::string Trace::FileName() {
  char name[64];
  std::snprintf(name, sizeof name, "%s_%08x_%08x.%s", "PellDll_Decard", static_cast<unsigned>(getpid()),
                static_cast<unsigned>(gettid()), "log");
  return name;
}

void Trace::Write(const std::string& line) {
  if (!on_ || level_ > kLineLevel) return;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link.
  int fd = open(FileName().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

void Trace::Header(const char* function) {
  if (!on_) return;
  Line(
      "--------------------- %s() tick = 0x%08x Process Id = 0x%08x Thread  Id = 0x%08x "
      "---------------------\r\n",
      function, TickCount(), static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()));
}

void Trace::Line(const char* format, ...) {
  if (!on_) return;
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass that fills the buffer needs its own copy.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    std::vector<char> text(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    Write(std::string(text.data(), static_cast<size_t>(n)));
  }
  va_end(again);
}

void Trace::Bytes(const char* tag, const uint8_t* data, size_t len, bool masked, size_t keep,
                  size_t keepTail) {
  if (!on_) return;
  std::string line = tag;
  line += "[" + std::to_string(len) + "] = ";
  // With len 24, keep 5 and keepTail 2, the first 5 and last 2 bytes show. If the two parts would
  // cover the whole length, the bytes are written in full, which also keeps len - keepTail from
  // going below zero.
  if (!masked || keep + keepTail >= len) {
    line += Hex(data, len);
  } else {
    line += Hex(data, keep);
    line += "<masked>";
    line += Hex(data + len - keepTail, keepTail);
  }
  line += "\r\n";
  Write(line);
}

}  // namespace decard
