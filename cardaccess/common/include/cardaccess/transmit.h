// Sending an `ApduCommand` and reading its status word: 9000 is success,
// 61xx fetches the answer with one GET RESPONSE, 6Cxx sends the command again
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

// Encodes `command` (BuildApdu) and sends it through the format's reader;
// the data is left in its response buffer and length.
rc::Code TransmitCommand(ApduCommand& command);

}  // namespace cardaccess
