/*
 * Plays the card's side of an exchange: Transmit hands the command to Next, which records it and
 * yields an answer, then splits that answer into response data and a trailing status word.
 */
#include "scripted_card_reader.h"

#include <cstring>

namespace cardaccess::testing {

void Script::PushSw(uint16_t sw, Bytes data) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  Push(std::move(data));
}

Bytes Script::Next(const Bytes& command) {
  sent_.push_back(command);
  if (!queue_.empty()) {
    Bytes a = std::move(queue_.front());
    queue_.pop_front();
    return a;
  }
  if (responder_) return responder_(command);
  return {0x90, 0x00};
}

rc::Code ScriptedReader::Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                                  uint32_t* responseLength, uint32_t* statusWord, int) {
  if (command == nullptr || responseLength == nullptr || statusWord == nullptr) return rc::kInvalidParam;
  const Bytes answer = Next(Bytes(command, command + commandLength));
  // An answer too short for a status word stops here, which also keeps the size() - 2 below from
  // wrapping.
  if (answer.size() < 2) return rc::kInvalidData;
  *statusWord = static_cast<uint32_t>(answer[answer.size() - 2]) << 8 | answer.back();
  const uint32_t data = static_cast<uint32_t>(answer.size() - 2);
  // Next has already taken the answer off the queue, so a retry with a larger buffer gets the
  // following one.
  if (response != nullptr && data > *responseLength) {
    *responseLength = data;
    return rc::kBufferTooSmall;
  }
  if (response != nullptr && data > 0) std::memcpy(response, answer.data(), data);
  *responseLength = data;
  return rc::kOk;
}

}  // namespace cardaccess::testing
