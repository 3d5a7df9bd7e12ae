/*
 * Stands in for a card in two ways: as a scripted layer over the fake PC/SC service, and as a
 * small file system that answers command bytes. The service overrides count or check a call and
 * then pass it to the base class, while command answers come from the script under a lock. The
 * file card remembers its selected file between commands, so a SELECT by id decides what later
 * reads and writes touch.
 */
#include "scripted_reader.h"

#include <algorithm>
#include <cstring>

namespace quorseal::testing {

namespace pcsc = cardaccess::pcsc;

pcsc::Result ScriptedPcsc::Transmit(pcsc::Card card, uint32_t protocol, std::span<const uint8_t> command,
                                    uint8_t* response, size_t* responseLength) {
  // The fake's own check of the handle.
  size_t probe = 2;
  uint8_t scratch[2];
  // The base answer goes to the scratch buffer and is dropped; only its result counts. A failure
  // returns before the script is asked, so a bad handle uses up no answer.
  if (pcsc::Result r = FakePcsc::Transmit(card, protocol, command, scratch, &probe)) return r;
  std::lock_guard<std::mutex> lock(scriptMutex_);
  const Bytes answer = Next(Bytes(command.begin(), command.end()));
  if (answer.size() > *responseLength) return pcsc::kInsufficientBuffer;
  std::copy(answer.begin(), answer.end(), response);
  *responseLength = answer.size();
  return pcsc::kSuccess;
}

pcsc::Result ScriptedPcsc::Disconnect(pcsc::Card card, uint32_t disposition) {
  // Counted before the failure check, so failed disconnects count as well.
  ++disconnects_;
  if (disconnectFailure_ != 0) return disconnectFailure_;
  return FakePcsc::Disconnect(card, disposition);
}

pcsc::Result ScriptedPcsc::BeginTransaction(pcsc::Card card) {
  ++begins_;
  return FakePcsc::BeginTransaction(card);
}

pcsc::Result ScriptedPcsc::EndTransaction(pcsc::Card card, uint32_t disposition) {
  ++ends_;
  return FakePcsc::EndTransaction(card, disposition);
}

Bytes FileCard::Answer(const Bytes& c) {
  auto sw = [](uint16_t s, Bytes data = {}) {
    data.push_back(static_cast<uint8_t>(s >> 8));
    data.push_back(static_cast<uint8_t>(s));
    return data;
  };
  if (c.size() < 4) return sw(0x6700);
  const uint8_t ins = c[1];
  if (ins == 0xA4) {
    // Selection by name leaves the current file as it was.
    if (c[2] == 0x04) return sw(0x9000);
    if (c.size() < 7) return sw(0x6700);
    const uint16_t fid = static_cast<uint16_t>(c[5] << 8 | c[6]);
    if (std::find(missing.begin(), missing.end(), fid) != missing.end()) return sw(0x6A82);
    current_ = fid;
    return sw(0x9000);
  }
  if ((ins & 0xF0) == 0xB0 && ins != 0xB5) {
    // The low four bits of INS are the top of the offset: B1 with P1 02 and P2 03 reads from
    // 0x010203. B5 is left out above and gets the plain 90 00.
    const uint32_t pos = static_cast<uint32_t>(ins & 0x0F) << 16 | c[2] << 8 | c[3];
    uint32_t le = c.size() > 4 ? c[4] : 0;
    if (le == 0) le = 256;
    Bytes& f = files[current_];
    if (pos >= f.size()) return sw(0x6B00);
    uint32_t n = std::min<uint32_t>(le, static_cast<uint32_t>(f.size() - pos));
    n = n > shortBy ? n - shortBy : 0;
    return sw(0x9000, Bytes(f.begin() + pos, f.begin() + pos + n));
  }
  if (ins == 0xD6) {
    const uint32_t pos = static_cast<uint32_t>(c[2] << 8 | c[3]);
    const uint32_t lc = c.size() > 4 ? c[4] : 0;
    if (c.size() < 5 + lc) return sw(0x6700);
    Bytes& f = files[current_];
    // A write past the end grows the file, with zeros in any gap; a shorter write never shrinks
    // it.
    if (f.size() < pos + lc) f.resize(pos + lc);
    std::copy(c.begin() + 5, c.begin() + 5 + lc, f.begin() + pos);
    return sw(0x9000);
  }
  return sw(0x9000);
}

// Characters that are not hex digits are skipped, even between the two digits of a byte. A last
// digit without a partner is dropped: "80 C" gives just 80.
Bytes Hex(const char* text) {
  Bytes out;
  int hi = -1;
  for (const char* p = text; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9')
      v = *p - '0';
    else if (*p >= 'A' && *p <= 'F')
      v = *p - 'A' + 10;
    else if (*p >= 'a' && *p <= 'f')
      v = *p - 'a' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace quorseal::testing
