// Sending an `ApduCommand` and reading its status word: 9000 is success,
// 61xx fetches the answer by GET RESPONSE, 6Cxx sends the command again
// with that Le (a bounded number of times), anything else is 0xE018xxxx.
#pragma once

#include <cstdint>

#include "cardaccess/apdu.h"
#include "cardaccess/reader.h"
#include "core/result_codes.h"

namespace cardaccess {

// How often one command is sent again on 6Cxx before its status word is the result.
inline constexpr int kMaxWrongLengthRetries = 2;

// 00 C0 00 00 Le (Le = low byte of *statusWord) straight through the reader;
// the answer goes to `response` (capacity *responseLength). 9000 is written
// back to *statusWord.
rc::Code GetResponse(CReader& reader, uint32_t* statusWord, uint8_t* response, uint32_t* responseLength);

// How a card's 61xx and 6Cxx answers are followed. The defaults: one GET
// RESPONSE, and a 6Cxx resend without the data field, at most twice.
struct TransmitRules {
  int wrongLengthResends = kMaxWrongLengthRetries;
  bool keepDataOnWrongLength = false;
  // Fetch again while GET RESPONSE itself answers 61xx, appending.
  bool followChainedResponses = false;
};

// GET RESPONSE rounds one chain may take (each fetches up to 256 bytes).
inline constexpr int kMaxChainedResponses = 64;

// Fetches the answer announced by `*statusWord` (61xx) into `response`
// (capacity *responseLength; the bytes received are written back). With
// `chained`, fetches again while the card answers 61xx, appending. The last
// status word is left in *statusWord.
rc::Code FetchResponses(CReader& reader, uint32_t* statusWord, uint8_t* response, uint32_t* responseLength,
                        bool chained);

// Encodes `command` (BuildApdu) and sends it through the format's reader;
// the data is left in its response buffer and length.
rc::Code TransmitCommand(ApduCommand& command, const TransmitRules& rules);
inline rc::Code TransmitCommand(ApduCommand& command) { return TransmitCommand(command, TransmitRules{}); }

}  // namespace cardaccess
