// Result codes of the card-access libraries that the core table does not
// name, shared by both card profiles.
#pragma once

#include "core/result_codes.h"

namespace cardaccess::code {

inline constexpr rc::Code kCardObject = rc::General(0x0003);    // card object cannot be made
inline constexpr rc::Code kReaderObject = rc::General(0x0004);  // reader object cannot be made
inline constexpr rc::Code kBadFileId = rc::General(0x000D);     // file or key id out of range
inline constexpr rc::Code kNoContainer = rc::General(0x0013);   // container not on the card
inline constexpr rc::Code kNoReader = rc::General(0x0018);      // no reader object could connect
inline constexpr rc::Code kNoDevice = rc::General(0x0019);      // no reader holds a matching card
inline constexpr rc::Code kPinLength = rc::General(0x001D);     // PIN length outside 4..16
inline constexpr rc::Code kBadOffset = rc::General(0x001E);     // file offset out of range
inline constexpr rc::Code kBadKeyIndex = rc::General(0x001F);   // key index out of range
inline constexpr rc::Code kPinBlocked = rc::General(0x0043);    // PIN or key blocked
inline constexpr rc::Code kPinWrong = rc::General(0x0044);      // wrong PIN, tries left written
inline constexpr rc::Code kPinSame = rc::General(0x0045);       // old and new PIN equal
inline constexpr rc::Code kPinCancelled = rc::kCancelled;       // 0xE0170020
inline constexpr rc::Code kPinTimeout = rc::kTimeout;           // 0xE0170046

}  // namespace cardaccess::code
