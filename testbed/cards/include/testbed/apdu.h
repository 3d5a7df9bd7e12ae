// Short command APDUs as the engines see them. The case is told by the total
// length: 4 bytes case 1, 5 bytes case 2 (Le 00 = 256), 5 + Lc case 3,
// 6 + Lc case 4. Extended lengths are not used by these cards.
#pragma once

#include <cstdint>
#include <optional>

#include "testbed/bytes.h"

namespace testbed {

struct Apdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  bool hasLc = false;
  Bytes data;
  std::optional<uint32_t> le;

  // nullopt for anything that is not a well-formed short APDU.
  static std::optional<Apdu> Parse(const Bytes& raw);
  // Header, Lc and data: what a command MAC covers once the MAC is removed.
  Bytes HeaderAndData() const;
};

inline constexpr uint16_t kSwOk = 0x9000;

// Status word as its two trailing bytes.
Bytes Sw(uint16_t sw);
// data followed by the status word.
Bytes Answer(const Bytes& data, uint16_t sw = kSwOk);
// Status word of an answer; 0 when it has fewer than two bytes.
uint16_t SwOf(const Bytes& answer);
Bytes DataOf(const Bytes& answer);

}  // namespace testbed
