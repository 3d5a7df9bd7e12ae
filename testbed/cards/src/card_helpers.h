// Chunks both engines use: secured-command MACs, fixed-length answers and
// binary files.
#pragma once

#include <optional>
#include <vector>

#include "testbed/apdu.h"
#include "testbed/engine_base.h"

namespace testbed::detail {

// Checks a secured command whose data ends in a 4-byte MAC over the header,
// the Lc (counting the MAC) and the data before the MAC, with the challenge
// the card issued for it as IV. Returns 0 and the data without the MAC, or
// the status word to answer.
uint16_t CheckCommandMac(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& apdu,
                         Bytes* data);

// The form of READ BINARY, plain (00 B0 OFF Le) or secured (04 B0 OFF 04 MAC
// Le): 0 or the status word to answer.
uint16_t CheckReadForm(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& a);
// Bytes a read asks for; a secured read without Le asks for the rest of the file.
uint32_t ReadLength(const Apdu& a, size_t fileSize, size_t offset);
// The data of UPDATE BINARY, plain or secured (the MAC removed): 0 or the
// status word to answer.
uint16_t UpdateData(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& a, Bytes* data);

// An answer of a fixed length: a shorter Le gets 6C with the right length.
Bytes FixedAnswer(const Apdu& apdu, const Bytes& data);

// READ BINARY of le bytes at offset: the status word, 6B00 at or beyond the
// end, 6282 with the bytes that exist when the file ends first.
uint16_t ReadFile(const Bytes& file, size_t offset, uint32_t le, Bytes* data);
// UPDATE BINARY: 0 or the status word (6B00 when it does not fit; nothing is
// written then).
uint16_t WriteFile(Bytes& file, size_t offset, const Bytes& data);

bool SameBytes(const Bytes& a, const Bytes& b);

// The 4-byte SM4 MAC of the PC/SC cards: the four words of the last block of
// SM4-CBC over pad80(message) XORed.
Bytes FoldedMac(const Bytes& key, const Bytes& iv, const Bytes& message);

// GET CHALLENGE 00 84 00 00 Le (1 to 256 bytes); a 16-byte challenge is kept
// in *kept for the next command.
Bytes IssueChallenge(const Apdu& a, std::optional<Bytes>* kept);

// SELECT 00 A4 0x 00|0C 02 FID among the given file ids.
template <typename Files>
Bytes SelectFile(const Apdu& a, const Files& files, std::optional<uint16_t>* selected) {
  if ((a.p1 != 0x00 && a.p1 != 0x02) || (a.p2 != 0x00 && a.p2 != 0x0C)) return Sw(sw::kBadP1P2);
  if (a.data.size() != 2) return Sw(sw::kWrongLength);
  uint16_t fid = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
  if (!files.count(fid)) {
    selected->reset();
    return Sw(sw::kFileNotFound);
  }
  *selected = fid;
  return Sw(kSwOk);
}

// EXTERNAL AUTHENTICATE: the data must be SM4-ECB_key(challenge). A failure
// spends a try (63 Cx, then 6983 for good); a success restores them.
uint16_t CheckCryptogram(const Bytes& key, const std::optional<Bytes>& challenge, const Apdu& a, int* tries,
                         int maxTries);

// Prepared key data (CLA 84) is opaque to the engines: it is recorded, with a
// MAC checked when the host fetched a challenge right before.
Bytes RecordPreparedKey(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& a,
                        std::vector<KeyCommand>* records);

}  // namespace testbed::detail
