/*
 * Maps a 32-bit result code to its text. ErrorText splits the code into a family (upper half) and
 * a detail (lower half); the family picks a sorted table, a printed format, the server texts or,
 * failing those, the system message table. Server texts come from the process-wide
 * ServerMessageMap, which a mutex guards, and have to be stored before a lookup can find them. The
 * status converters go the other way and build codes from numbers that servers send.
 */
#include "errtext/error_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "compat/system_message.h"
#include "core/result_codes.h"
#include "errtext/text_tables.inc"

namespace {

using errtext_tables::TextRow;
namespace t = errtext_tables;

// Texts pass through 256-byte buffers in the public error-text functions.
constexpr size_t kTextBuffer = 256;

// A binary search, so each table must stay sorted by ascending detail; a row out of order may not
// be found. No exact match gives an empty text.
std::string Lookup(std::span<const TextRow> table, uint16_t detail) {
  auto it = std::lower_bound(table.begin(), table.end(), detail,
                             [](const TextRow& row, uint16_t d) { return row.detail < d; });
  if (it == table.end() || it->detail != detail) return {};
  return it->text;
}

template <class... Args>
std::string Printed(const char* format, Args... args) {
  // A longer result is cut to 255 characters by snprintf.
  char buf[kTextBuffer] = {};
  // The formats are our own constants from the text tables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(buf, sizeof buf, format, args...);
#pragma GCC diagnostic pop
  if (n < 0) return {};
  return buf;
}

// Status words that carry a value in their low bits are printed with it: 0x63C2 prints 2, and
// 0x6C10 prints 0x10 as its argument. These ranges are tested first; the rest need an exact table
// row.
std::string CardStatusText(uint16_t sw) {
  unsigned sw1 = sw >> 8;
  unsigned sw2 = sw & 0xFF;
  if (sw1 == 0x61) return Printed(t::kFixedSw61, sw2);
  if (sw1 == 0x6C) return Printed(t::kFixedSw6C, sw2);
  if ((sw & 0xFFF0) == 0x63C0) return Printed(t::kFixedSw63C, static_cast<int>(sw & 0xF));
  return Lookup(t::kStatus, sw);
}

std::string SystemText(uint32_t code) {
  if (code == rc::kScardCommError) return t::kFixedScard;
  std::string text = compat::SystemMessageText(code);
  // An overlong system text is dropped whole, not cut.
  if (text.size() >= kTextBuffer) return {};
  return text;
}

// Families 0xE010..0xE0FF. False when the family has no row of its own and
// goes to the system message table.
bool FamilyText(uint16_t family, uint16_t detail, uint32_t code, std::string& text) {
  if ((family >= 0xE010 && family <= 0xE017) || family == 0xE01B || family == 0xE0FF) {
    text = Lookup(t::kGeneral, detail);
  } else if (family == 0xE018) {
    text = CardStatusText(detail);
  } else if (family == 0xE019) {
    text = Lookup(t::kCredential, detail);
  } else if (family == 0xE01A) {
    text = Lookup(t::kInstaller, detail);
  } else if (family == 0xE020) {
    text = Lookup(t::kPersonal, detail);
  } else if (family == 0xE021) {
    text = Lookup(t::kTransport, detail);
  } else if (family == 0xE022) {
    text = Printed(t::kFixedHttp, static_cast<int>(detail));
  } else if (family == 0xE023) {
    text = Lookup(t::kVerify, detail);
  } else if (family == 0xE033) {
    text = Lookup(t::kReader, detail);
  } else if (family >= 0xE0E0 && family <= 0xE0EF) {
    // Looked up by the full code, because the number spills into the family's low four bits.
    text = ServerMessageMap::Instance().Find(code);
  } else if (family == 0xE0FA) {
    text = Lookup(t::kUpdate, detail);
  } else {
    return false;
  }
  return true;
}

std::string ErrorText(uint32_t code) {
  if (code == rc::kOk) return Lookup(t::kGeneral, 0);
  uint16_t family = rc::Family(code);
  uint16_t detail = rc::Detail(code);
  if (family == 0xE000) return {};
  if (family == 0x0F00) return Lookup(t::kDevice, detail);
  if (family >= 0xE010 && family <= 0xE0FF) {
    std::string text;
    // A known family returns even an empty text; only a family without a row goes on to the system
    // table.
    if (FamilyText(family, detail, code, text)) return text;
  }
  return SystemText(code);
}

// Negating in unsigned arithmetic is defined for the smallest int too: INT_MIN gives 0x80000000.
uint32_t Magnitude(long v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

// atoi's reading of a decimal text, without its undefined cases.
uint32_t StatusMagnitude(const char* text) {
  if (text == nullptr) return 0;
  // strtol stops at the first non-digit and gives 0 without a number, so "12abc" is 12 and "-5"
  // ends up as 5.
  return Magnitude(static_cast<int>(std::strtol(text, nullptr, 10)));
}

}  // namespace

std::string GetErrorText(uint32_t code) {
  try {
    return ErrorText(code);
  } catch (...) {
    return {};
  }
}

ServerMessageMap& ServerMessageMap::Instance() {
  // Never destroyed: texts may still be looked up from exit handlers.
  static ServerMessageMap* map = new ServerMessageMap;
  return *map;
}

bool ServerMessageMap::Store(uint32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry alone and reports false, which keeps the first text.
  return texts_.emplace(code, text).second;
}

std::string ServerMessageMap::Find(uint32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = texts_.find(code);
  return it == texts_.end() ? std::string() : it->second;
}

// The sign is lost, so -5 and 5 share one code and the first text stored for either.
uint32_t ServerStatusCode(int status) { return rc::ServerText(Magnitude(status)); }

void StoreServerMessage(int status, const CTriString& text) {
  ServerMessageMap::Instance().Store(ServerStatusCode(status), text.GetStringA());
}

uint32_t ResultStatusToError(const char* text) {
  uint32_t v = StatusMagnitude(text);
  return v == 0 ? rc::kOk : rc::PersonalServer(v);
}

uint32_t StatusCodeToError(const char* text) {
  uint32_t v = StatusMagnitude(text);
  return v == 0 ? rc::kOk : rc::VerifyServer(v);
}

void CopyGbkText(std::string_view text, std::span<char> out) {
  if (out.empty()) return;
  // One byte is kept for the terminator. With four bytes of space, one ASCII and two double-byte
  // characters, the copy stops after 3 bytes.
  const size_t room = out.size() - 1;
  size_t n = 0;
  while (n < text.size()) {
    const auto lead = static_cast<unsigned char>(text[n]);
    // A GBK lead byte starts a two-byte character.
    const size_t width = lead >= 0x81 && lead <= 0xFE ? 2 : 1;
    // The second test also drops a lead byte at the very end of the text, whose partner is
    // missing.
    if (n + width > room || n + width > text.size()) break;
    n += width;
  }
  if (n != 0) std::memcpy(out.data(), text.data(), n);
  out[n] = '\0';
}
