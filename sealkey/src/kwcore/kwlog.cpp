/*
 * Formats log lines and error records and hands them to TriLog as GBK text.
 */
#include "kwcore/kwlog.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "compat/text.h"
#include "trilog/trilog.h"

namespace kwcore {

void LogLine(const char* utf8Format, ...) {
  std::string format = compat::Utf8ToGbk(utf8Format);
  va_list args;
  va_start(args, utf8Format);
  // The first vsnprintf only measures, but it uses up its argument list, so the second pass needs
  // one of its own.
  va_list copy;
  va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(nullptr, 0, format.c_str(), copy);
  va_end(copy);
  std::string line;
  if (n > 0) {
    // One byte more than the measured length, because vsnprintf also writes a terminator.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format.c_str(), args);
    line.assign(buf.data(), static_cast<size_t>(n));
  }
#pragma GCC diagnostic pop
  va_end(args);
  TriLogAddLine(CTriString(line));
}

void LogError(const char* source, int line, const char* function, uint32_t code) {
  TriLogError(CTriString(source), line, CTriString(function), static_cast<int>(code));
}

std::string Withheld(size_t bytes) { return "(" + std::to_string(bytes) + " bytes)"; }

}  // namespace kwcore
