/*
 * Keeps a text in step as GBK and wide characters, with the narrow form as the master. The
 * converting constructors, Format, Replace and operator+ pass a narrow string to SetA, which
 * derives the wide one, while += appends to each. Searching, cutting, comparing and splitting work
 * on narrow bytes, so positions and lengths are byte counts. The free functions apply the same
 * conversions to plain strings and to new[] copies that the caller frees.
 */
#include "util/tri_string.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "compat/text.h"

namespace {

// Longest text a wide Format will print; glibc's wide printf cannot measure.
constexpr size_t kMaxWideFormat = 16u << 20;

// Prints twice, first to measure and then to fill. The measuring call uses its own va_list,
// because printing uses up the arguments.
std::string VFormatNarrow(const char* fmt, va_list args, bool* ok) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  *ok = n >= 0;
  // Length 0 is a success with empty text; ok is already set, so callers can tell it from a
  // failure.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  int m = std::vsnprintf(out.data(), out.size(), fmt, args);
  if (m < 0) {
    *ok = false;
    return {};
  }
  out.resize(static_cast<size_t>(m));
  return out;
}

// Tries a buffer of 256 characters and doubles it until the text fits; the last size tried is
// 16777216. Each try prints from the start, so each needs a fresh copy of args.
std::wstring VFormatWide(const wchar_t* fmt, va_list args, bool* ok) {
  std::wstring out(256, L'\0');
  *ok = false;
  for (;;) {
    // vswprintf does not clear errno, and a leftover EILSEQ would end the loop after one short
    // buffer.
    errno = 0;
    va_list copy;
    va_copy(copy, args);
    int n = std::vswprintf(out.data(), out.size(), fmt, copy);
    va_end(copy);
    if (n >= 0) {
      *ok = true;
      out.resize(static_cast<size_t>(n));
      return out;
    }
    // -1 means a short buffer or an argument that cannot be printed.
    if (errno == EILSEQ || out.size() * 2 > kMaxWideFormat) break;
    out.assign(out.size() * 2, L'\0');
  }
  return {};
}

template <class C>
C* DupChars(const C* text, size_t n) {
  if (text == nullptr || n == 0) return nullptr;
  C* out = new C[n + 1];
  // Copies by count, so an embedded NUL is kept.
  std::memcpy(out, text, n * sizeof(C));
  out[n] = C{};
  return out;
}

}  // namespace

CTriString::CTriString(const char* text) { SetA(text != nullptr ? std::string(text) : std::string()); }
CTriString::CTriString(const std::string& text) { SetA(text); }
CTriString::CTriString(const wchar_t* text) {
  SetA(text != nullptr ? compat::WideToGbk(text) : std::string());
}
CTriString::CTriString(const std::wstring& text) { SetA(compat::WideToGbk(text)); }

void CTriString::SetA(const std::string& text) {
  narrow_ = text;
  wide_ = compat::GbkToWide(narrow_);
}

char* CTriString::DupA() const { return DupChars(narrow_.data(), narrow_.size()); }
wchar_t* CTriString::DupW() const { return DupChars(wide_.data(), wide_.size()); }

CTriString CTriString::operator+(const CTriString& other) const {
  CTriString out;
  // The wide text is derived from the joined bytes, so a GBK character split between the operands
  // is converted whole.
  out.SetA(narrow_ + other.narrow_);
  return out;
}

CTriString& CTriString::operator+=(const CTriString& other) {
  narrow_ += other.narrow_;
  wide_ += other.wide_;
  return *this;
}

CTriString& CTriString::Format(const char* fmt, ...) {
  if (fmt == nullptr) return *this;
  va_list args;
  va_start(args, fmt);
  bool ok = false;
  std::string text = VFormatNarrow(fmt, args, &ok);
  va_end(args);
  // text is complete before SetA replaces the members, so an argument may point into this object's
  // own text. A failed print empties it.
  SetA(ok ? text : std::string());
  return *this;
}

CTriString& CTriString::Format(const wchar_t* fmt, ...) {
  if (fmt == nullptr) return *this;
  va_list args;
  va_start(args, fmt);
  bool ok = false;
  std::wstring text = VFormatWide(fmt, args, &ok);
  va_end(args);
  SetA(ok ? compat::WideToGbk(text) : std::string());
  return *this;
}

int CTriString::Find(const CTriString& what) const {
  // An empty search text is found at 0.
  size_t pos = narrow_.find(what.narrow_);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

CTriString& CTriString::Replace(const CTriString& from, const CTriString& to) {
  if (from.narrow_.empty()) return *this;
  // Working on a copy lets from or to be this same object.
  std::string text = narrow_;
  size_t pos = 0;
  while ((pos = text.find(from.narrow_, pos)) != std::string::npos) {
    text.replace(pos, from.narrow_.size(), to.narrow_);
    // Stepping over the inserted text keeps it from being searched again: "a" to "aa" turns "aba"
    // into "aabaa" and ends.
    pos += to.narrow_.size();
  }
  SetA(text);
  return *this;
}

CTriString CTriString::Mid(int start, int count) const {
  // A negative start moves to 0 without shortening count: on "abcdef", Mid(-2, 3) gives "abc" and
  // Mid(4, 9) gives "ef".
  if (start < 0) start = 0;
  if (count <= 0 || static_cast<size_t>(start) >= narrow_.size()) return CTriString();
  return CTriString(narrow_.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
}

std::vector<CTriString> CTriString::Split(const CTriString& delimiter) const {
  return SplitString(*this, delimiter);
}

CTriString FormatString(const char* fmt, ...) {
  CTriString out;
  if (fmt == nullptr) return out;
  va_list args;
  va_start(args, fmt);
  bool ok = false;
  std::string text = VFormatNarrow(fmt, args, &ok);
  va_end(args);
  if (ok) out.SetA(text);
  return out;
}

CTriString FormatString(const wchar_t* fmt, ...) {
  CTriString out;
  if (fmt == nullptr) return out;
  va_list args;
  va_start(args, fmt);
  bool ok = false;
  std::wstring text = VFormatWide(fmt, args, &ok);
  va_end(args);
  if (ok) out.SetA(compat::WideToGbk(text));
  return out;
}

// "a,,b" at "," gives "a", "" and "b"; "a," gives "a" and ""; an empty text gives one empty piece.
std::vector<CTriString> SplitString(const CTriString& text, const CTriString& delimiter) {
  const std::string& delim = delimiter.GetStringA();
  if (delim.empty()) return {text};
  const std::string& s = text.GetStringA();
  std::vector<CTriString> pieces;
  size_t i = 0;
  for (;;) {
    size_t a = s.find(delim, i);
    if (a == std::string::npos) {
      pieces.emplace_back(s.substr(i));
      return pieces;
    }
    pieces.emplace_back(s.substr(i, a - i));
    i = a + delim.size();
  }
}

char* DupAnsi(const char* text) { return text != nullptr ? DupChars(text, std::strlen(text)) : nullptr; }
char* DupAnsi(const std::string& text) { return DupChars(text.data(), text.size()); }
wchar_t* DupWide(const wchar_t* text) {
  return text != nullptr ? DupChars(text, std::wcslen(text)) : nullptr;
}
wchar_t* DupWide(const std::wstring& text) { return DupChars(text.data(), text.size()); }

char* WideToAnsi(const std::wstring& text) { return DupAnsi(compat::WideToGbk(text)); }
// The std::wstring picks the other overload; passing text itself would call this one again without
// end.
char* WideToAnsi(const wchar_t* text) { return text != nullptr ? WideToAnsi(std::wstring(text)) : nullptr; }
wchar_t* AnsiToWide(const std::string& text) { return DupWide(compat::GbkToWide(text)); }
wchar_t* AnsiToWide(const char* text) { return text != nullptr ? AnsiToWide(std::string(text)) : nullptr; }
wchar_t* NewWide(const char* text) { return AnsiToWide(text); }
wchar_t* NewWide(const std::string& text) { return AnsiToWide(text); }
wchar_t* NewWide(const wchar_t* text) { return DupWide(text); }
wchar_t* NewWide(const std::wstring& text) { return DupWide(text); }

std::string ToStdString(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
std::string ToStdString(const wchar_t* text) {
  return text != nullptr ? compat::WideToGbk(text) : std::string();
}
std::string ToStdString(const std::string& text) { return text; }
std::string ToStdString(const std::wstring& text) { return compat::WideToGbk(text); }
std::wstring ToStdWString(const char* text) {
  return text != nullptr ? compat::GbkToWide(text) : std::wstring();
}
std::wstring ToStdWString(const wchar_t* text) {
  return text != nullptr ? std::wstring(text) : std::wstring();
}
std::wstring ToStdWString(const std::string& text) { return compat::GbkToWide(text); }
std::wstring ToStdWString(const std::wstring& text) { return text; }
