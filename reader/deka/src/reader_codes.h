// Result codes this driver returns: the interface's own, and the codes its
// status-word mappers give (those name card-side causes and have no name in
// the interface header).
#pragma once

#include "core/result_codes.h"
#include "pell/pell_api.h"

namespace deka::code {

// Aliases of the interface's own codes. ResultOf gives kConnectError, kPsamNotExist, kUserNotExist
// and kTimeout for the connect errors, so a caller can tell a missing reader from a missing card.
inline constexpr rc::Code kConnectError = PELL_E_NO_READER;
inline constexpr rc::Code kPsamNotExist = PELL_E_NO_PSAM;
inline constexpr rc::Code kUserNotExist = PELL_E_NO_CARD;
inline constexpr rc::Code kParameter = PELL_E_BAD_MODE;
inline constexpr rc::Code kTimeout = PELL_E_EXCHANGE;
// From here the values come from rc::Reader and are chosen by the status-word table. Callers
// receive the number itself, so renumbering one changes what they see. The gaps in the sequence
// carry no meaning for the lookup.
inline constexpr rc::Code kSecureState = rc::Reader(0x0010);
inline constexpr rc::Code kLcError = rc::Reader(0x0011);
inline constexpr rc::Code kMacError = rc::Reader(0x0012);
inline constexpr rc::Code kCommandData = rc::Reader(0x0013);
// Shared by authentication, file and key-writing rows for 0x6984; only the trace text tells the
// families apart.
inline constexpr rc::Code kGetRandomFirst = rc::Reader(0x0015);
inline constexpr rc::Code kUseCondition = rc::Reader(0x0016);
inline constexpr rc::Code kAuthKeyIdNotExist = rc::Reader(0x0020);
inline constexpr rc::Code kAuthKeyLocked = rc::Reader(0x0021);
// This code and kWriteAuthFailed come from the same 0x63xx range; the direction passed to the
// mapper picks one.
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
// Fallback of both LookupSw and ResultOf, so it says only that no listed cause matched.
inline constexpr rc::Code kOther = PELL_E_BAD_ANSWER;
inline constexpr rc::Code kCreateFileMemory = rc::Reader(0x0090);

}  // namespace deka::code
