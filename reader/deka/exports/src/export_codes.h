// Fixed result codes of the exports, beside the mapped ones of the card layer.
#pragma once

#include "core/result_codes.h"

namespace deka::code {

inline constexpr rc::Code kGetRandomFailed = rc::Reader(0x0014);
inline constexpr rc::Code kFileNotExist = rc::Reader(0x0030);
inline constexpr rc::Code kGetSkIndexFailed = rc::Reader(0x0070);
inline constexpr rc::Code kNoSessionKey = rc::Reader(0x0071);
inline constexpr rc::Code kSerialWritableFailed = rc::Reader(0x0091);
inline constexpr rc::Code kEndPersoFailed = rc::Reader(0x0092);

}  // namespace deka::code
