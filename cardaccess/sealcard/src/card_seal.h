// The seal card's command set: `CCard` owns the framing of a card's
// commands, `CCardSeal` one operation per card command (the 35 slots, in
// slot order), the transmission rule with its status-word handling, the
// selection of the seal application, the secure-messaging pattern of the
// protected writes and the PIN encoding and status mapping.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cardaccess/apdu.h"
#include "cardaccess/reader.h"
#include "cardaccess/transmit.h"
#include "core/result_codes.h"
#include "quorseal/quorseal.h"

namespace quorseal {

using Bytes = std::vector<uint8_t>;

// Every command's answer buffer: an RSA-2048 block or public key with its
// status word fits, and so does a chain of GET RESPONSE answers.
inline constexpr uint32_t kResponseCapacity = 4096;

// 61xx is followed through chained answers; 6Cxx resends the same command
// (data kept) with Le = SW2, once: a second 6Cxx is the card's answer.
inline constexpr cardaccess::TransmitRules kSealTransmitRules{1, true, true};

// Chunk maxima of the commands that cut their data.
namespace chunk {
inline constexpr uint32_t kUpdateBinary = 250;
// Protected writes: [length][chunk] padded to the block, plus the MAC, still
// fits the one-byte Lc.
inline constexpr uint32_t kUpdateBinaryProtected = 224;
inline constexpr uint32_t kReadBinary = 255;
inline constexpr uint32_t kImportSessionKey = 249;
inline constexpr uint32_t kSessionKeyCipher = 208;
inline constexpr uint32_t kHash = 127;
inline constexpr uint32_t kRsaPublic = 249;
inline constexpr uint32_t kRsaPrivate = 250;
inline constexpr uint32_t kRsaWrite = 246;
inline constexpr uint32_t kVerifyCert = 250;
inline constexpr uint32_t kSealWrite = 250;
inline constexpr uint32_t kCipherData = 224;
}  // namespace chunk

// Highest position a READ BINARY can address (offset bits 16 to 19 ride in INS).
inline constexpr uint32_t kMaxReadPosition = 0xFFFFF;
// Writes address 16 bits: offset + length may reach this, not pass it.
inline constexpr uint32_t kWriteLimit = 0x10000;

// The application identifier A0 00 00 04 "KWMP".
inline constexpr uint8_t kSealAid[8] = {0xA0, 0x00, 0x00, 0x04, 'K', 'W', 'M', 'P'};

// What a protected write needs from its caller.
struct Protection {
  uint32_t challengeLength = 0;
  QuorReloadAuthFn encrypt = nullptr;  // optional: body = encrypt([length][data])
  QuorReloadMacFn mac = nullptr;
  void* userData = nullptr;
  uint32_t flags = 0;
};

// A command as an operation builds it. Lc follows the data unless given
// (an explicit 0 sends Lc 00 without data).
struct CardCommand {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  Bytes data;
  int32_t le = -1;
  int32_t lc = -1;
};

// PIN text (4 to 16 characters) as packed BCD, an odd count ending in F.
// digitsOnly: only 0-9 (else 0xE0170005); otherwise hexadecimal digits
// (else 0xE0170028). The length is checked first for hexadecimal PINs, the
// digits first for decimal ones. A null PIN: 0xE0170005.
rc::Code EncodePinBcd(const char* pin, bool digitsOnly, Bytes* bcd);

enum class PinCommand { kVerify, kChange, kReload };
// The PIN status mapping of the three PIN commands.
// Results other than card status words pass unchanged.
rc::Code MapPinStatus(rc::Code result, PinCommand command, uint32_t* triesLeft);

// TLV items of the card commands: the shortest BER length form; the
// three-octet form 82 hi lo whatever the length; a file id (tag 02 hi lo).
rc::Code AppendItem(Bytes& out, uint8_t tag, std::span<const uint8_t> value);
rc::Code AppendItem82(Bytes& out, uint8_t tag, std::span<const uint8_t> value);
void AppendFid(Bytes& out, uint8_t tag, uint32_t fid);

// Key usages the security module's token and session-key commands take.
bool ValidKeyUsage(uint32_t usage);

// Stored ATRs of cards that need no application selection.
bool IsNoSelectionAtr(std::span<const uint8_t> atr);

class CCard {
 public:
  explicit CCard(cardaccess::CReader& reader);
  virtual ~CCard();
  CCard(const CCard&) = delete;
  CCard& operator=(const CCard&) = delete;

  cardaccess::CReader& Reader() { return reader_; }
  const cardaccess::ApduFormat& Format() const { return format_; }

 protected:
  cardaccess::CReader& reader_;
  cardaccess::ApduFormat format_;
};

class CCardSeal final : public CCard {
 public:
  using CCard::CCard;

  // Encodes and sends the command under the seal card's transmission rule;
  // data and status word stay in the command.
  rc::Code TransmitCommand(cardaccess::ApduCommand& command);
  // Builds, sends and copies the answer data out.
  rc::Code Send(const CardCommand& command, Bytes* response = nullptr, uint32_t* statusWord = nullptr);
  // The secure-messaging pattern: GET CHALLENGE; body = `data`, or what the
  // encrypt callback makes of [length][data]; Lc = body + 4; the MAC over
  // the encoded header, Lc and body; data sent = body and MAC.
  // `encryptCapacity` is the output capacity handed to the callback;
  // `encryptFailure` replaces a failing callback's result when not 0.
  rc::Code SendProtected(CardCommand command, std::span<const uint8_t> data, const Protection& protection,
                         uint32_t encryptCapacity, rc::Code encryptFailure, Bytes* response = nullptr,
                         uint32_t* statusWord = nullptr);

  // The seal application for a card with this ATR (file 4000 unless
  // skipped, else the application by name, with the MF/DF paths).
  rc::Code SelectSealApp(std::span<const uint8_t> atr, bool skipFileSelect);

  // Slot 0: 00 C0 00 00 Le, Le = the low byte of *statusWord.
  rc::Code GetResponse(uint32_t* statusWord, uint8_t* response, uint32_t* responseLength);
  // Slot 1: 00 A4 by name (P1 04) or by identifier (P1 00, 02 under the current DF).
  rc::Code Select(uint32_t byName, const uint8_t* name, uint32_t nameLength, uint32_t fileId, uint8_t* out,
                  uint32_t* outLength, bool underCurrentDf);
  rc::Code SelectFile(uint32_t fileId, bool underCurrentDf = false);
  // Slot 2: UPDATE BINARY of [offset, offset + length), plain or protected.
  rc::Code UpdateBinary(uint32_t offset, const uint8_t* data, uint32_t length, const Protection* protection,
                        QuorProgressFn progress, void* userData);
  // Slot 3: READ BINARY of length bytes at offset into buffer; a null
  // buffer with a length sends one read with Le 00 and returns nothing.
  rc::Code ReadBinary(uint32_t offset, uint8_t* buffer, uint32_t length, QuorProgressFn progress,
                      void* userData);
  // Slot 4: 4, 8 or 16 random bytes.
  rc::Code GetChallenge(uint32_t length, uint8_t* out);
  // Slot 5.
  rc::Code ExternalAuthenticate(uint32_t keyId, uint32_t challengeLength, QuorCryptogramFn fn,
                                uint32_t* triesLeft, void* userData, uint32_t flags);
  // Slot 6: 16 bytes in, 16 out.
  rc::Code InternalAuthenticate(uint32_t keyId, const uint8_t* data, uint32_t length, uint8_t* out16);
  // Slot 7: 84 5E 00 (02 with an encrypt callback, else 00), protected.
  rc::Code ReloadPin(const char* pin, const Protection& protection, uint32_t* triesLeft);
  // Slot 8: the key comes back as one C1 item. A publicKeyFid of 0 exports
  // in plain (Le = keyBytes + 2), else wrapped under that key file.
  rc::Code ExportSessionKey(uint8_t cardCode, uint32_t keyIndex, uint8_t wrapBits, uint32_t publicKeyFid,
                            uint32_t keyBytes, Bytes* key);
  // Slot 9: import the TLV encoding in chunks of 249; the card's index
  // comes back. DeleteSessionKey shares the instruction.
  rc::Code ImportSessionKey(uint8_t cardCode, uint8_t wrapBits, std::span<const uint8_t> encoding,
                            uint32_t* keyIndex);
  rc::Code DeleteSessionKey(uint32_t keyIndex);
  // Slot 10: the output is exactly inLength bytes.
  rc::Code SessionKeyCipher(bool decrypt, uint32_t keyIndex, uint32_t useIv, const uint8_t* iv,
                            uint32_t ivLength, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength);
  // Slot 11: mode 0 data, 1 a card file, 2 data with a card file.
  rc::Code Hash(uint32_t mode, uint32_t algorithm, const uint8_t* data, uint32_t length, uint32_t fileId,
                Bytes* digest);
  // Slot 12: with publicFid 0 the public key (modulus then exponent) comes back.
  rc::Code RsaGenerateKeyPair(uint32_t bits, uint32_t publicFid, uint32_t privateFid, Bytes* publicKey);
  // Slots 13 and 14: one raw RSA operation on an n-byte block.
  rc::Code RsaPublicKeyCalc(uint32_t publicFid, uint32_t bits, std::span<const uint8_t> block, Bytes* out);
  rc::Code RsaPrivateKeyCalc(uint32_t privateFid, uint32_t bits, std::span<const uint8_t> block, Bytes* out);
  // Slot 15: part 1 modulus, 2 exponent, 3 to 7 private components; wrapIndex
  // -1 for none.
  rc::Code RsaWriteKey(uint32_t fid, uint32_t bits, uint32_t part, std::span<const uint8_t> data,
                       int wrapIndex, const Protection& protection);
  // Slot 16: with publicFid 0 the 64-byte public key comes back.
  rc::Code Sm2GenerateKeyPair(uint32_t kind, uint32_t publicFid, uint32_t privateFid, Bytes* publicKey);
  // Slots 17 and 18: op 0 verify / 1 encrypt; op 0 sign / 1 decrypt.
  rc::Code Sm2PublicKeyCalc(uint32_t op, uint32_t publicFid, std::span<const uint8_t> in, Bytes* out);
  rc::Code Sm2PrivateKeyCalc(uint32_t op, uint32_t privateFid, std::span<const uint8_t> in, Bytes* out);
  // Slot 19: a public (64 bytes) or private (32 bytes) key; protected when
  // `protection` is given.
  rc::Code Sm2WriteKey(uint32_t kind, bool privateKey, uint32_t fid, std::span<const uint8_t> key,
                       int wrapIndex, const Protection* protection);
  // Slot 20, first command: the C1 value. Second command: RSA modulus then
  // exponent (C3, C9), or the SM2 key item's value.
  rc::Code ExportPublicKeyFirst(bool sm2, uint32_t mode, bool flagBit, uint32_t publicFid, Bytes* first);
  rc::Code ExportPublicKeySecond(bool sm2, uint32_t mode, bool flagBit, Bytes* key);
  // Slot 21: the file-id items, then the certificate data, in chunks of 250.
  rc::Code VerifyCertData(bool sm2, uint32_t type, std::span<const uint8_t> fileIdItems,
                          std::span<const uint8_t> data);
  // Slots 22 and 23: not supported by this card.
  rc::Code Unsupported22();
  rc::Code Unsupported23();
  // Slot 24: the data in chunks at their offsets, then the close; the
  // card's 32-byte confirmation comes back.
  rc::Code SealWrite(std::span<const uint8_t> data, Bytes* confirmation);
  // Slot 25: 80 CD 00 op with a TLV list, no Le.
  rc::Code SealOperation(uint32_t op, std::span<const uint8_t> items, Bytes* answer);
  // Slot 26: a null pin asks for the tries left (Lc 0).
  rc::Code VerifyPin(const char* pin, uint32_t* triesLeft);
  // Slot 27: query asks for the tries left.
  rc::Code ChangePin(const char* oldPin, const char* newPin, bool query, uint32_t* triesLeft);
  // Slot 28.
  rc::Code DeliveryKey(uint32_t keyUsage, uint32_t keyId, const uint8_t* diversifier,
                       uint32_t diversifierLength);
  // Slot 29.
  enum class CipherKind { kEncrypt, kDecrypt, kMac };
  rc::Code CipherData(CipherKind kind, const uint8_t* diversifier, uint32_t diversifierLength,
                      const uint8_t* iv, uint32_t ivLength, uint32_t useIv, const uint8_t* in,
                      uint32_t inLength, uint8_t* out, uint32_t* outLength);
  // Slot 30: 16 bytes.
  rc::Code GenerateToken1(uint32_t keyUsage, uint32_t keyId, uint8_t* out16);
  // Slot 31: with token2 (32 bytes) makes the session key, without probes it.
  rc::Code GenerateSk(uint32_t keyUsage, uint32_t keyId, const uint8_t* token2, uint32_t length);
  // Slot 32: 00 4A 00 00 00.
  rc::Code ResetCard();
  // Slot 33: up to 16 bytes.
  rc::Code ExportAppAuthKey(uint32_t keyIndex, uint8_t* out, uint32_t* outLength);
  // Slot 34: 00 B5 00 00 02 fid.
  rc::Code ClearAppFile(uint32_t fileId);

 private:
  // Format, header and Le of `c` into `a`.
  void Frame(const CardCommand& c, cardaccess::ApduCommand& a) const;
  rc::Code SelectName(std::span<const uint8_t> name);
  rc::Code SelectId(uint32_t fileId);
};

}  // namespace quorseal
