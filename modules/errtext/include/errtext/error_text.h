// Result-code texts and the server texts received at run time.
// Texts are narrow GBK. The library comes in two builds with the same API:
// seal_errtext (electronic-seal library) and seal_errtext_kw (seal-key API);
// a deliverable picks its texts by linking one of them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "util/tri_string.h"

// The text of any result code; empty when there is none. Never throws.
std::string GetErrorText(uint32_t code);

// Copies GBK `text` into `out` with its terminator; a text that does not fit
// is cut before the first character that would not, never inside one.
void CopyGbkText(std::string_view text, std::span<char> out);

// Texts that servers sent with a failure status, keyed by the full result
// code (0xE0E0xxxx..0xE0EFxxxx). The first text stored under a key stays for
// the life of the process.
class ServerMessageMap {
 public:
  static ServerMessageMap& Instance();

  // False when the key already held a text (which is kept).
  bool Store(uint32_t code, const std::string& text);
  // Empty when nothing is stored under the code.
  std::string Find(uint32_t code) const;

 private:
  ServerMessageMap() = default;
  mutable std::mutex mutex_;
  std::map<uint32_t, std::string> texts_;
};

// The result code for a server status: abs(status) & 0xFFFFF | 0xE0E00000,
// so any status stays inside the server-text families.
uint32_t ServerStatusCode(int status);

// Stores the narrow form of `text` under ServerStatusCode(status).
void StoreServerMessage(int status, const CTriString& text);

// Decimal status text -> code: 0 (or no number) gives 0, otherwise the
// magnitude in the personalisation-server (0xE020) or verification-server
// (0xE023) family.
uint32_t ResultStatusToError(const char* text);
uint32_t StatusCodeToError(const char* text);
