// What of an exchange the trace may show: key material and cipher or
// authentication results are replaced by their length.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace deka {

struct Secrecy {
  bool commandData = false;
  bool answerData = false;
};

Secrecy SecrecyOf(std::span<const uint8_t> command);
// GET RESPONSE carries the answer of the command before it.
bool IsGetResponse(std::span<const uint8_t> command);

std::string CommandForTrace(std::span<const uint8_t> command, const Secrecy& s);
std::string AnswerForTrace(std::span<const uint8_t> answer, const Secrecy& s);

}  // namespace deka
