// Narrow text is GBK (code page 936), fixed for the whole project and never
// taken from the process locale. Wide text is std::wstring (UTF-32 here).
#pragma once

#include <string>
#include <string_view>

namespace compat {

inline constexpr const char* kAnsiCodePage = "GBK";

// A character GBK cannot hold becomes '?'.
std::string WideToGbk(std::wstring_view text);
// A byte sequence that is not GBK becomes '?'; conversion goes on.
std::wstring GbkToWide(std::string_view text);

// UTF-8 through the same converter; invalid input becomes U+FFFD / '?'.
std::string GbkToUtf8(std::string_view text);
std::string Utf8ToGbk(std::string_view text);

}  // namespace compat
