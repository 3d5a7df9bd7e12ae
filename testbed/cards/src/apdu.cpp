/*
 * Splits a short command into header, data and Le, writes the header and data back out, and joins
 * or separates answer data and its two-byte status word, high byte first.
 */
#include "testbed/apdu.h"

namespace testbed {

std::optional<Apdu> Apdu::Parse(const Bytes& raw) {
  if (raw.size() < 4) return std::nullopt;
  Apdu a;
  a.cla = raw[0];
  a.ins = raw[1];
  a.p1 = raw[2];
  a.p2 = raw[3];
  if (raw.size() == 4) return a;
  if (raw.size() == 5) {
    a.le = raw[4] == 0 ? 256u : raw[4];
    return a;
  }
  size_t lc = raw[4];
  if (lc == 0) return std::nullopt;  // extended length
  // With Lc 2 the command has 7 bytes, or 8 when a Le follows the data; other totals are refused.
  if (raw.size() != 5 + lc && raw.size() != 6 + lc) return std::nullopt;
  a.hasLc = true;
  a.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
  if (raw.size() == 6 + lc) a.le = raw.back() == 0 ? 256u : raw.back();
  return a;
}

Bytes Apdu::HeaderAndData() const {
  Bytes out{cla, ins, p1, p2};
  if (hasLc) {
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

Bytes Sw(uint16_t sw) { return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

Bytes Answer(const Bytes& data, uint16_t sw) {
  Bytes out = data;
  out.push_back(static_cast<uint8_t>(sw >> 8));
  out.push_back(static_cast<uint8_t>(sw));
  return out;
}

// Answers too short for a status word give 0 here and no data in DataOf.
uint16_t SwOf(const Bytes& answer) {
  if (answer.size() < 2) return 0;
  return static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

Bytes DataOf(const Bytes& answer) {
  if (answer.size() < 2) return {};
  return Bytes(answer.begin(), answer.end() - 2);
}

}  // namespace testbed
