/*
 * Converts text between wide characters, the code page named by kAnsiCodePage and UTF-8, using
 * iconv. Each public function picks a direction, an input unit size and a replacement, and Convert
 * runs them on a converter cached per thread and direction. Input that cannot be converted is
 * replaced, not reported, but a converter that iconv cannot open throws std::runtime_error. Empty
 * text returns early without needing a converter.
 */
#include "compat/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace compat {
namespace {

// Gives the length that a lead byte promises. Bytes that cannot start a valid sequence, such as
// 0xC0 or 0xFF, count as 1.
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// iconv_t is not thread-safe: each thread keeps its own converters.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  }
  ~Converter() { iconv_close(cd_); }
  // A copy would close the same handle twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `in`; on an input unit it cannot convert writes `repl` and
  // skips the unit (`unit` bytes, or one UTF-8 sequence when `unit` is 0).
  std::string Run(const char* in, size_t inLen, size_t unit, std::string_view repl) {
    // Puts the descriptor back into its initial state, since the cached converter may carry state
    // from an earlier run.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    out.resize(inLen * 4 + 16);
    char* src = const_cast<char*>(in);
    size_t srcLeft = inLen;
    size_t used = 0;
    while (srcLeft > 0) {
      char* dst = out.data() + used;
      size_t dstLeft = out.size() - used;
      size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      // iconv moves the pointers and counts even when it fails, so the part converted before the
      // bad unit is kept.
      used = out.size() - dstLeft;
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ or a truncated sequence at the end: replace one unit.
      size_t skip = unit;
      if (unit == 0) {
        // Takes in only the continuation bytes that are really there: for E4 B8 41 the lead byte
        // promises 3, but 41 is no continuation, so 2 bytes are skipped and the 'A' is still
        // converted.
        size_t want = Utf8SequenceLength(static_cast<unsigned char>(*src));
        skip = 1;
        while (skip < want && skip < srcLeft && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80)
          ++skip;
      }
      if (skip > srcLeft) skip = srcLeft;
      src += skip;
      srcLeft -= skip;
      if (out.size() - used < repl.size() + 16) out.resize(out.size() * 2);
      std::memcpy(out.data() + used, repl.data(), repl.size());
      used += repl.size();
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

enum Direction { kWideToGbk, kGbkToWide, kGbkToUtf8, kUtf8ToGbk, kDirections };

struct DirectionNames {
  const char* to;
  const char* from;
};
// Indexed by Direction, so the rows must stay in the order of the enum.
constexpr DirectionNames kNames[kDirections] = {{kAnsiCodePage, "WCHAR_T"},
                                                {"WCHAR_T", kAnsiCodePage},
                                                {"UTF-8", kAnsiCodePage},
                                                {kAnsiCodePage, "UTF-8"}};

// Set when this thread's converters are gone (thread or process exit);
// a plain bool stays readable after the thread's objects are destroyed.
thread_local bool tlsConvertersGone = false;

struct ThreadConverters {
  std::unique_ptr<Converter> slots[kDirections];
  // The destructor body runs before `slots` is destroyed, so the flag is already set when the
  // converters go.
  ~ThreadConverters() { tlsConvertersGone = true; }
};
thread_local ThreadConverters tlsConverters;

std::string Convert(Direction d, const char* in, size_t inLen, size_t unit, std::string_view repl) {
  if (tlsConvertersGone) {
    // Text converted from exit handlers or static destructors.
    Converter once(kNames[d].to, kNames[d].from);
    return once.Run(in, inLen, unit, repl);
  }
  auto& slot = tlsConverters.slots[d];
  // Made on first use. If the constructor throws, the slot stays empty and the next call tries
  // again.
  if (!slot) slot = std::make_unique<Converter>(kNames[d].to, kNames[d].from);
  return slot->Run(in, inLen, unit, repl);
}

const std::wstring_view kWideQuestion = L"?";

}  // namespace

std::string WideToGbk(std::wstring_view text) {
  if (text.empty()) return {};
  return Convert(kWideToGbk, reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t),
                 sizeof(wchar_t), "?");
}

std::wstring GbkToWide(std::string_view text) {
  if (text.empty()) return {};
  // The output here is raw wchar_t data, so the replacement must be the bytes of a whole wchar_t;
  // a single '?' byte would shift everything after it.
  std::string_view repl(reinterpret_cast<const char*>(kWideQuestion.data()), sizeof(wchar_t));
  std::string raw = Convert(kGbkToWide, text.data(), text.size(), 1, repl);
  std::wstring out(raw.size() / sizeof(wchar_t), L'\0');
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(wchar_t));
  return out;
}

std::string GbkToUtf8(std::string_view text) {
  if (text.empty()) return {};
  // The replacement is U+FFFD in UTF-8. With a unit of 1, the byte after a bad one is tried
  // afresh.
  return Convert(kGbkToUtf8, text.data(), text.size(), 1, "\xEF\xBF\xBD");
}

std::string Utf8ToGbk(std::string_view text) {
  if (text.empty()) return {};
  return Convert(kUtf8ToGbk, text.data(), text.size(), 0, "?");
}

}  // namespace compat
