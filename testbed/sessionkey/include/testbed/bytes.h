// Byte strings of the test peers, with hex text for test tables and messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

using Bytes = std::vector<uint8_t>;

// Blanks are ignored ("00 A4 02 00"); anything else that is not hex throws
// std::invalid_argument.
Bytes HexBytes(std::string_view text);
// Upper case, no separators.
std::string HexText(const Bytes& data);

Bytes Concat(std::initializer_list<Bytes> parts);

// Overwrites and empties a buffer that held a key or other secret.
void Wipe(Bytes& secret);

}  // namespace testbed
