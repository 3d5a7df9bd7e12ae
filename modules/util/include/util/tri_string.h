// CTriString: one text held at once as narrow GBK and as wide text.
// The member order (narrow first, wide second) is part of the contract with
// the logging library, which receives the object by reference.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CTriString {
 public:
  CTriString() = default;
  CTriString(const char* text);  // NOLINT: implicit by design
  CTriString(const std::string& text);
  CTriString(const wchar_t* text);
  CTriString(const std::wstring& text);
  CTriString(const CTriString&) = default;
  CTriString(CTriString&&) noexcept = default;
  CTriString& operator=(const CTriString&) = default;
  CTriString& operator=(CTriString&&) noexcept = default;
  ~CTriString() = default;

  // Sets the narrow text and re-derives the wide one.
  void SetA(const std::string& text);

  const char* GetA() const { return narrow_.c_str(); }
  const wchar_t* GetW() const { return wide_.c_str(); }
  const std::string& GetStringA() const { return narrow_; }
  const std::wstring& GetStringW() const { return wide_; }
  // new[] copies with terminator, null when empty; freed with delete[].
  char* DupA() const;
  wchar_t* DupW() const;
  int GetLength() const { return static_cast<int>(narrow_.size()); }
  bool IsEmpty() const { return narrow_.empty(); }

  CTriString operator+(const CTriString& other) const;
  // Appends both members as they stand (no re-derivation).
  CTriString& operator+=(const CTriString& other);
  bool operator==(const CTriString& other) const { return narrow_ == other.narrow_; }
  bool operator!=(const CTriString& other) const { return narrow_ != other.narrow_; }

  // A null format leaves the text unchanged.
  CTriString& Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  CTriString& Format(const wchar_t* fmt, ...);

  int Find(const CTriString& what) const;
  // An empty search text leaves the text unchanged.
  CTriString& Replace(const CTriString& from, const CTriString& to);
  // `count` bytes from `start`, clipped at the end.
  CTriString Mid(int start, int count) const;
  std::vector<CTriString> Split(const CTriString& delimiter) const;

 private:
  std::string narrow_;
  std::wstring wide_;
};

CTriString FormatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
CTriString FormatString(const wchar_t* fmt, ...);

// Every piece between delimiters, empty ones included; an empty delimiter
// gives the whole text as one piece.
std::vector<CTriString> SplitString(const CTriString& text, const CTriString& delimiter);

// new[] results freed with delete[]; null or empty input gives null.
char* DupAnsi(const char* text);
char* DupAnsi(const std::string& text);
wchar_t* DupWide(const wchar_t* text);
wchar_t* DupWide(const std::wstring& text);
char* WideToAnsi(const wchar_t* text);
char* WideToAnsi(const std::wstring& text);
wchar_t* AnsiToWide(const char* text);
wchar_t* AnsiToWide(const std::string& text);
wchar_t* NewWide(const char* text);
wchar_t* NewWide(const std::string& text);
wchar_t* NewWide(const wchar_t* text);
wchar_t* NewWide(const std::wstring& text);

std::string ToStdString(const char* text);
std::string ToStdString(const wchar_t* text);
std::string ToStdString(const std::string& text);
std::string ToStdString(const std::wstring& text);
std::wstring ToStdWString(const char* text);
std::wstring ToStdWString(const wchar_t* text);
std::wstring ToStdWString(const std::string& text);
std::wstring ToStdWString(const std::wstring& text);
