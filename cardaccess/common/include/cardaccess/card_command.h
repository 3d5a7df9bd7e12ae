// Card commands as the command sets build them, and the encoders that both
// card profiles share apart from their parameters. (QuorSeal's command set
// keeps its own copies for now and can switch to these.)
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "cardaccess/apdu.h"
#include "cardaccess/transmit.h"
#include "core/result_codes.h"

namespace cardaccess {

using Bytes = std::vector<uint8_t>;

// Le 256, sent as Le 00.
inline constexpr int32_t kLeMax = 256;

// Lc follows the data unless given (an explicit 0 sends Lc 00 without data).
struct CardCommand {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  Bytes data;
  int32_t le = -1;
  int32_t lc = -1;
};

// Encodes and sends `c` in `format` under `rules`; the answer data (when
// wanted) and the last status word are handed back.
rc::Code SendCardCommand(const ApduFormat& format, const CardCommand& c, const TransmitRules& rules,
                         Bytes* response = nullptr, uint32_t* statusWord = nullptr);

// One item in the shortest BER length form.
rc::Code AppendItem(Bytes& out, uint8_t tag, std::span<const uint8_t> value);
// A file-id item: tag 02 hi lo.
void AppendFid(Bytes& out, uint8_t tag, uint32_t fid);

using CommandSender = std::function<rc::Code(const CardCommand&, Bytes*)>;

// HASH 80 C4: mode 0 data, 1 a card file, 2 data with the card file on the
// only or last chunk; data in C1 items of at most 127 bytes, the chunk
// position in P1 (01 only, 00 first, 02 middle, 03 last; 80 added with the
// file); mode 1 is P1 41 with the file alone. The last answer is the digest.
rc::Code SendHash(const CommandSender& send, uint32_t mode, uint32_t algorithm, const uint8_t* data,
                  uint32_t length, uint32_t fileId, Bytes* digest);

// VERIFY CERTIFICATE DATA 80 C8 in two phases (the file-id items, then
// the data as C1 82 hi lo), each cut into chunks of 250 bytes; P1 = `p1`
// (80 added in the second phase), P2 = `baseP2` with 40 on a middle and 80
// on the last chunk.
rc::Code SendVerifyCertData(const CommandSender& send, uint8_t p1, uint8_t baseP2,
                            std::span<const uint8_t> fileIdItems, std::span<const uint8_t> data);

}  // namespace cardaccess
