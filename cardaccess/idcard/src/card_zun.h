// The identity card's command set: one operation per card command, in slot
// order, with the card's status-word handling and PIN mapping.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cardaccess/apdu.h"
#include "cardaccess/card_command.h"
#include "cardaccess/reader.h"
#include "cardaccess/transmit.h"
#include "core/result_codes.h"
#include "quorzun/quorzun.h"

namespace quorzun {

using cardaccess::Bytes;
using cardaccess::CardCommand;

// Answers as large as QuorSeal's (RSA-2048 blocks, chained GET RESPONSE).
inline constexpr uint32_t kResponseCapacity = 4096;
// 61xx fetches the answer (chained); 6Cxx resends with Le = SW2 once.
inline constexpr cardaccess::TransmitRules kZunTransmitRules{1, true, true};

namespace chunk {
inline constexpr uint32_t kUpdateBinary = 250;
// [length][chunk] wrapped (up to 16 bytes more) and the MAC still fit Lc.
inline constexpr uint32_t kUpdateBinaryProtected = 224;
inline constexpr uint32_t kReadBinary = 240;
}  // namespace chunk

// What a protected write needs from its caller.
struct ZunProtection {
  uint32_t challengeLength = 0;
  ZunWrapFn wrap = nullptr;  // optional: body = wrap([length][chunk])
  ZunCommandMacFn mac = nullptr;
};

class CCardZun {
 public:
  explicit CCardZun(cardaccess::CReader& reader);
  CCardZun(const CCardZun&) = delete;
  CCardZun& operator=(const CCardZun&) = delete;

  cardaccess::CReader& Reader() { return reader_; }
  rc::Code Send(const CardCommand& c, Bytes* response = nullptr, uint32_t* statusWord = nullptr);

  // The identity application: file 4000 (unless skipped), else by name,
  // else 3F00 and the name again.
  rc::Code SelectIdentityApp(bool skipFileId);

  // Slot 0.
  rc::Code GetResponse(uint32_t* statusWord, uint8_t* response, uint32_t* responseLength);
  // Slot 1: kind 0 by file id, 1 by name.
  rc::Code Select(uint32_t kind, const uint8_t* name, uint32_t nameLength, uint32_t fileId);
  rc::Code SelectFile(uint32_t fileId) { return Select(0, nullptr, 0, fileId); }
  rc::Code SelectName(std::span<const uint8_t> name) {
    return Select(1, name.data(), static_cast<uint32_t>(name.size()), 0);
  }
  // Slot 2: plain, or protected with `protection`.
  rc::Code UpdateBinary(uint32_t offset, const uint8_t* data, uint32_t length,
                        const ZunProtection* protection);
  // Slot 3: *length bytes at offset into buffer; a null buffer asks the
  // card for the file's length (its 6Cxx answer) into *length.
  rc::Code ReadBinary(uint32_t offset, uint8_t* buffer, uint32_t* length);
  // Slot 4: 4, 8 or 16 random bytes.
  rc::Code GetChallenge(uint32_t length, uint8_t* out);
  // Slot 5.
  rc::Code ExternalAuthenticate(uint32_t keyId, uint32_t challengeLength, ZunCryptogramFn fn,
                                uint32_t* triesLeft);
  // Slot 6: flag bit 0 is the PIN pad.
  rc::Code VerifyPin(const char* pin, uint32_t* triesLeft, uint32_t flags);
  // Slot 7.
  rc::Code ChangePin(const char* oldPin, const char* newPin, uint32_t* triesLeft, uint32_t flags);
  // Slot 8.
  rc::Code Unsupported8() { return rc::kNotSupported; }
  // Slot 13: kind 0 data, 1 a card file, 2 data with a card file.
  rc::Code Hash(uint32_t kind, uint32_t algorithm, const uint8_t* data, uint32_t length, uint32_t fileId,
                Bytes* digest);

 private:
  // A PIN command with P2 00, again with P2 81 after 6A86.
  rc::Code SendPinCommand(CardCommand c, uint32_t* statusWord);

  cardaccess::CReader& reader_;
  cardaccess::ApduFormat format_;
};

}  // namespace quorzun
