// Result codes of the reader interface that this driver returns.
// Kept here until the shared reader-interface header provides them.
#pragma once

#include "core/result_codes.h"

namespace deka::code {

inline constexpr rc::Code kConnectError = rc::Reader(0x0001);
inline constexpr rc::Code kPsamNotExist = rc::Reader(0x0002);
inline constexpr rc::Code kUserNotExist = rc::Reader(0x0003);
inline constexpr rc::Code kParameter = rc::Reader(0x0004);
inline constexpr rc::Code kTimeout = rc::Reader(0x0005);
inline constexpr rc::Code kSecureState = rc::Reader(0x0010);
inline constexpr rc::Code kLcError = rc::Reader(0x0011);
inline constexpr rc::Code kMacError = rc::Reader(0x0012);
inline constexpr rc::Code kCommandData = rc::Reader(0x0013);
inline constexpr rc::Code kGetRandomFirst = rc::Reader(0x0015);
inline constexpr rc::Code kUseCondition = rc::Reader(0x0016);
inline constexpr rc::Code kAuthKeyIdNotExist = rc::Reader(0x0020);
inline constexpr rc::Code kAuthKeyLocked = rc::Reader(0x0021);
inline constexpr rc::Code kReadAuthFailed = rc::Reader(0x0022);
inline constexpr rc::Code kWriteAuthFailed = rc::Reader(0x0023);
inline constexpr rc::Code kFileTypeNotComp = rc::Reader(0x0031);
inline constexpr rc::Code kFileOffsetOverflow = rc::Reader(0x0032);
inline constexpr rc::Code kFileMaintainKey = rc::Reader(0x0034);
inline constexpr rc::Code kKeyMemory = rc::Reader(0x0041);
inline constexpr rc::Code kModifyKeyNotExist = rc::Reader(0x0042);
inline constexpr rc::Code kKeyFileNotExist = rc::Reader(0x0043);
inline constexpr rc::Code kCipherKeyNotExist = rc::Reader(0x0050);
inline constexpr rc::Code kCipherKeyNotSupport = rc::Reader(0x0051);
inline constexpr rc::Code kCipherSkInvalid = rc::Reader(0x0052);
inline constexpr rc::Code kGenSkKeyNotExist = rc::Reader(0x0061);
inline constexpr rc::Code kGenSkToken1NotExist = rc::Reader(0x0062);
inline constexpr rc::Code kGenSkCheckRandom = rc::Reader(0x0063);
inline constexpr rc::Code kOther = rc::Reader(0x0080);
inline constexpr rc::Code kCreateFileMemory = rc::Reader(0x0090);

}  // namespace deka::code
