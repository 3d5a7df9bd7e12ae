#include "trace_redaction.h"

#include "trace.h"

namespace deka {

namespace {

struct SecretCommand {
  uint8_t cla;
  uint8_t ins;
  Secrecy secrecy;
};

constexpr SecretCommand kSecretCommands[] = {
    {0x80, 0xD4, {true, false}},  // key install / modify: plain key block
    {0x84, 0xD4, {true, false}},  // the same, prepared with MAC
    {0x80, 0xFA, {true, true}},   // PSAM cipher: plain text in or out
    {0x00, 0x88, {false, true}},  // internal authentication result
    {0x80, 0x2A, {false, true}},  // token1 of a session-key negotiation
    {0x80, 0x3A, {true, false}},  // token2 the session key is derived from
};

constexpr size_t kHeader = 5;

std::string Withheld(size_t n) { return "[" + std::to_string(n) + " bytes withheld]"; }

}  // namespace

Secrecy SecrecyOf(std::span<const uint8_t> command) {
  if (command.size() < 2) return {};
  for (const SecretCommand& s : kSecretCommands)
    if (command[0] == s.cla && command[1] == s.ins) return s.secrecy;
  return {};
}

bool IsGetResponse(std::span<const uint8_t> command) { return command.size() >= 2 && command[1] == 0xC0; }

std::string CommandForTrace(std::span<const uint8_t> command, const Secrecy& s) {
  if (!s.commandData || command.size() <= kHeader) return TraceHex(command);
  return TraceHex(command.first(kHeader)) + Withheld(command.size() - kHeader);
}

std::string AnswerForTrace(std::span<const uint8_t> answer, const Secrecy& s) {
  if (!s.answerData || answer.size() <= 2) return TraceHex(answer);
  return Withheld(answer.size() - 2) + TraceHex(answer.last(2));
}

}  // namespace deka
