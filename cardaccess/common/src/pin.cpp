#include "cardaccess/pin.h"

#include <openssl/crypto.h>

#include <cstring>

#include "cardaccess/card_codes.h"

namespace cardaccess {

rc::Code EncodePinBlock(const char* pin, bool digitsOnly, std::vector<uint8_t>* block) {
  if (pin == nullptr || block == nullptr) return rc::kInvalidParam;
  const size_t n = strnlen(pin, 17);
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  if (digitsOnly) {
    for (size_t i = 0; i < n; ++i)
      if (pin[i] < '0' || pin[i] > '9') return rc::kInvalidParam;
  }
  if (n < 4 || n > 16) return code::kPinLength;
  block->assign((n + 1) / 2, 0xFF);
  for (size_t i = 0; i < n; ++i) {
    const int v = nibble(pin[i]);
    if (v < 0) {
      OPENSSL_cleanse(block->data(), block->size());
      block->clear();
      return rc::kSoftAlgorithm;
    }
    uint8_t& b = (*block)[i / 2];
    b = (i % 2 == 0) ? static_cast<uint8_t>((v << 4) | 0x0F) : static_cast<uint8_t>((b & 0xF0) | v);
  }
  return rc::kOk;
}

rc::Code MapPinStatus(rc::Code result, PinCommand command, uint32_t* triesLeft, const PinProfile& profile) {
  if (profile.systemCancelResults && (result == 2 || result == 31 || result == 995))
    return code::kPinCancelled;
  if (rc::Family(result) != rc::Family(rc::kFamilyCardStatus)) return result;
  const uint16_t sw = rc::Detail(result);
  auto tries = [&](uint32_t n) {
    if (triesLeft != nullptr) *triesLeft = n;
  };
  if ((sw & 0xFFF0) == 0x63C0) {
    const uint32_t x = sw & 0x0F;
    tries(x);
    if (x == 0 && command == PinCommand::kVerify) return code::kPinBlocked;
    return code::kPinWrong;
  }
  switch (sw) {
    case 0x6983:
      tries(0);
      return code::kPinBlocked;
    case 0x6D00:
    case 0x8005:
      return code::kPinCancelled;
    case 0x8025:
      return code::kPinTimeout;
    case 0x8026:
      return code::kPinLength;
    default:
      return result;
  }
}

}  // namespace cardaccess
