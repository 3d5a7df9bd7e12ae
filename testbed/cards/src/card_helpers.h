// Chunks both engines use: secured-command MACs, fixed-length answers and
// binary files.
#pragma once

#include <optional>

#include "testbed/apdu.h"
#include "testbed/engine_base.h"

namespace testbed::detail {

// Checks a secured command whose data ends in a 4-byte MAC over the header,
// the Lc (counting the MAC) and the data before the MAC, with the challenge
// the card issued for it as IV. Returns 0 and the data without the MAC, or
// the status word to answer.
uint16_t CheckCommandMac(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& apdu,
                         Bytes* data);

// An answer of a fixed length: a shorter Le gets 6C with the right length.
Bytes FixedAnswer(const Apdu& apdu, const Bytes& data);

// READ BINARY of le bytes at offset: the status word, 6B00 at or beyond the
// end, 6282 with the bytes that exist when the file ends first.
uint16_t ReadFile(const Bytes& file, size_t offset, uint32_t le, Bytes* data);
// UPDATE BINARY: 0 or the status word (6B00 when it does not fit; nothing is
// written then).
uint16_t WriteFile(Bytes& file, size_t offset, const Bytes& data);

bool SameBytes(const Bytes& a, const Bytes& b);

}  // namespace testbed::detail
