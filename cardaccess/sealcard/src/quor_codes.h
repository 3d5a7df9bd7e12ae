// QuorSeal names the card-access codes as `quorseal::code`; they are the
// ones both card profiles share.
#pragma once

#include "cardaccess/card_codes.h"

namespace quorseal {
namespace code = cardaccess::code;
}  // namespace quorseal
