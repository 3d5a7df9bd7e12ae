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
  // Slot 9: 84 D4 00 00 with up to 26 bytes the first callback builds from
  // a challenge, then the MAC (no export sends it).
  rc::Code ProtectedCommand(uint32_t flag, ZunCryptogramFn build, uint32_t challengeLength,
                            ZunCommandMacFn mac);
  // Slot 10: a plain key (Le by algorithm code) or one wrapped under the key
  // file `wrapFid` with wrap mode 0, 1 or 2; the answer is one C1 item.
  rc::Code ExportSessionKey(uint32_t keyIndex, bool wrapped, uint8_t cardCode, uint32_t wrapFid,
                            uint32_t wrapMode, Bytes* key);
  // Slot 11: operation 0 import, 1 import into *keyIndex, 2 delete
  // *keyIndex. The card's index comes back in *keyIndex.
  rc::Code ImportSessionKey(uint32_t operation, bool wrapped, uint8_t cardCode, bool flag, uint32_t wrapFid,
                            uint32_t wrapMode, std::span<const uint8_t> key, uint32_t* keyIndex);
  // Slot 12: the output is exactly as long as the input.
  rc::Code SessionKeyCipher(bool decrypt, uint32_t keyIndex, bool useIv, std::span<const uint8_t> iv,
                            std::span<const uint8_t> in, Bytes* out);
  // Slot 13: kind 0 data, 1 a card file, 2 data with a card file.
  rc::Code Hash(uint32_t kind, uint32_t algorithm, const uint8_t* data, uint32_t length, uint32_t fileId,
                Bytes* digest);
  // Slot 14: with publicFid 0 the public key (modulus then exponent) comes back.
  rc::Code RsaGenerateKeyPair(uint32_t bits, uint32_t publicFid, uint32_t privateFid, Bytes* publicKey);
  // Slots 15 and 16: one raw RSA operation on a block of bits / 8 bytes.
  rc::Code RsaPublicKeyCalc(uint32_t bits, uint32_t fid, std::span<const uint8_t> block, Bytes* out);
  rc::Code RsaPrivateKeyCalc(uint32_t bits, uint32_t fid, std::span<const uint8_t> block, Bytes* out);
  // Slot 17: part 0 modulus, 1 exponent, 2-6 the private parts; wrapIndex
  // -1 for a plain part. Every chunk carries a MAC.
  rc::Code RsaWriteKey(uint32_t bits, int wrapIndex, uint32_t part, uint32_t fid, uint32_t mode,
                       std::span<const uint8_t> data, uint32_t challengeLength, ZunCommandMacFn mac);
  // Slot 18: with publicFid 0 the 64-byte public key comes back.
  rc::Code Sm2GenerateKeyPair(uint32_t curve, uint32_t privateFid, uint32_t publicFid, Bytes* publicKey);
  // Slots 19 and 20: op 0 verify (96 bytes) / 1 encrypt; op 0 sign (32 bytes) / 1 decrypt.
  rc::Code Sm2PublicKeyCalc(uint32_t op, uint32_t fid, std::span<const uint8_t> in, Bytes* out);
  rc::Code Sm2PrivateKeyCalc(uint32_t op, uint32_t fid, std::span<const uint8_t> in, Bytes* out);
  // Slot 21: part 0 public (64 bytes), 1 private (32 bytes), with a MAC.
  rc::Code Sm2WriteKey(int wrapIndex, uint32_t part, uint32_t curve, uint32_t fid, uint32_t mode,
                       std::span<const uint8_t> key, uint32_t challengeLength, ZunCommandMacFn mac);
  // Slot 22, first command: the C1 value; second: RSA modulus then
  // exponent, or the SM2 key item's value. Each is sent once more after a
  // failure.
  rc::Code ExportPublicKeyFirst(uint32_t kind, uint32_t publicFid, uint32_t algorithm, uint32_t wrapFid,
                                uint32_t mode, uint32_t wrapFlag, Bytes* wrapped);
  rc::Code ExportPublicKeySecond(uint32_t kind, uint32_t algorithm, uint32_t mode, uint32_t wrapFlag,
                                 Bytes* key);
  // Slot 23: algorithm 0 RSA / 1 SM2, type 0 (base P2 01) or 1 (00).
  rc::Code VerifyCertData(uint32_t fidA, uint32_t fidB, uint32_t fidC, uint32_t algorithm,
                          const uint16_t values[3], uint32_t type, std::span<const uint8_t> data);

 private:
  rc::Code ExportHeader(uint32_t kind, uint32_t algorithm, uint32_t mode, uint32_t wrapFlag, uint8_t* p1,
                        uint8_t* p2);
  // GET CHALLENGE; Lc = body + 4; the MAC over header, Lc and body is appended.
  rc::Code SendWithMac(CardCommand c, uint32_t challengeLength, ZunCommandMacFn mac);
  rc::Code RsaCalc(uint8_t ins, uint8_t fidTag, uint32_t chunk, uint32_t bits, uint32_t fid,
                   std::span<const uint8_t> block, Bytes* out);
  rc::Code Sm2Calc(uint8_t ins, uint8_t fidTag, uint32_t op, uint32_t fid, std::span<const uint8_t> in,
                   bool answer, Bytes* out);
  // A PIN command with P2 00, again with P2 81 after 6A86.
  rc::Code SendPinCommand(CardCommand c, uint32_t* statusWord);

  cardaccess::CReader& reader_;
  cardaccess::ApduFormat format_;
};

}  // namespace quorzun
