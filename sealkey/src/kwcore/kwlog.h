// Logging of the seal-key API through TriLog. Formats are written here in
// UTF-8 and logged as GBK; arguments must already be GBK (or ASCII).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kwcore {

// Source names of the log records.
inline constexpr const char* kSourcePub = "kwPub";
inline constexpr const char* kSourceAuthenticate = "KwAuthenticate";
inline constexpr const char* kSourcePersonalize = "KwPersonalize";

void LogLine(const char* utf8Format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* source, int line, const char* function, uint32_t code);

// What a log line shows of a token or an answer that carries one: its size.
std::string Withheld(size_t bytes);

}  // namespace kwcore

#define KW_LOG_ERROR(source, function, code) ::kwcore::LogError(source, __LINE__, function, code)
