// Stand-in for the system message table: the text of an operating-system or
// PC/SC code, or an empty text when there is none.
#pragma once

#include <cstdint>
#include <string>

namespace compat {

std::string SystemMessageText(uint32_t code);

}  // namespace compat
