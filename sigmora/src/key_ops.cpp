/*
 * Runs the cipher, key pair and extension file operations of the carrier. Each function checks its
 * arguments, enters the device frame with a lambda and logs failures under its export's name.
 * Encryption and decryption share Cipher, which works either with the card's own key or with a
 * host key derived from it, and which takes no card transaction; the other operations run locked.
 * Choices are turned into containers or files by small helpers whose null or 0 result means a
 * choice out of range.
 */
#include "key_ops.h"

#include <cstring>

#include "device.h"
#include "quorseal/quorseal.h"
#include "trialg/tri_alg.h"

namespace sigmora {

namespace {

// One cipher block and one SM4 key have this same size, so a caller's key is encrypted as a single
// block.
constexpr uint32_t kKeyBytes = 16;

// Key choice 0 is the authentication pair, 1 the signature pair (the reverse
// of the certificate choice).
const char* KeyContainer(int keyChoice) {
  // Null for any other choice, which the callers turn into kBadChoice.
  return keyChoice == 0 ? kAuthContainer : keyChoice == 1 ? kSignContainer : nullptr;
}

// One body for both directions, so that the checks and the key derivation cannot drift apart.
// `function` is the export's name for the log.
rc::Code Cipher(const char* function, bool encrypt, const char* device, const uint8_t* key, int keyLength,
                const uint8_t* in, int inLength, uint8_t* out, unsigned* outLength) {
  if (device == nullptr || in == nullptr || outLength == nullptr)
    return SIG_LOGGED(function, rc::kInvalidParam);
  // `inLength` must be positive, which makes the later cast to unsigned lossless. `keyLength`
  // counts only when a key is given.
  if (inLength <= 0 || (key != nullptr && keyLength != static_cast<int>(kKeyBytes)))
    return SIG_LOGGED(function, rc::kBadLength);
  return SIG_WITH_OPEN_DEVICE(function, device, [&](Device d) {
    SessionKeyHandle* cardKey = nullptr;
    if (const rc::Code r = Quor_GetEnDeKeyHandle(d, &cardKey, 0); r != rc::kOk)
      return SIG_LOGGED(function, r);
    const auto length = static_cast<uint32_t>(inLength);
    // Without a caller's key the data itself goes through the card.
    if (key == nullptr) {
      const rc::Code r =
          encrypt ? Quor_SessionKeyEncrypt(d, cardKey, 0, 1, nullptr, 0, in, length, out, outLength, 0)
                  : Quor_SessionKeyDecrypt(d, cardKey, 0, 1, nullptr, 0, in, length, out, outLength, 0);
      return SIG_LOGGED(function, r);
    }
    // The caller's key, encrypted by the card's fixed key, is the host's key.
    uint8_t derived[kKeyBytes];
    uint32_t derivedLength = sizeof derived;
    // Encrypts for decryption too: both directions must arrive at the same derived key, or nothing
    // encrypted here could be decrypted again.
    rc::Code r =
        Quor_SessionKeyEncrypt(d, cardKey, 0, 0, nullptr, 0, key, kKeyBytes, derived, &derivedLength, 0);
    // A shorter result would leave part of `derived` uninitialized and still be used as a key.
    if (r == rc::kOk && derivedLength != kKeyBytes) r = rc::kInvalidData;
    if (r == rc::kOk) {
      r = CTriAlg::SymmetricKeyCalc(encrypt ? 1 : 0, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPad80,
                                    derived, kKeyBytes, nullptr, 0, in, length, out, outLength);
    }
    // Reached on success and on failure alike, because the steps above set `r` and do not return
    // early.
    std::memset(derived, 0, sizeof derived);
    return SIG_LOGGED(function, r);
  });
}

// Compares with the space left after `offset` and does not add the two numbers, as an unsigned sum
// can wrap: 0xFFFFFFF0 + 0x20 gives 0x10. An offset equal to the file size passes the first test
// but leaves room for 0 bytes, which is refused.
bool ExtFileRange(unsigned offset, unsigned length) {
  return length != 0 && offset <= sealcarrier::kExtensionFileBytes &&
         length <= sealcarrier::kExtensionFileBytes - offset;
}

// Choice 1 and 2; 0 for any other.
uint32_t ExtFile(int choice) {
  return choice == 1 ? sealcarrier::kFileExtension1 : choice == 2 ? sealcarrier::kFileExtension2 : 0;
}

}  // namespace

rc::Code EncryptData(const char* device, const uint8_t* key, int keyLength, const uint8_t* in, int inLength,
                     uint8_t* out, unsigned* outLength) {
  return Cipher("VOK_EncryptData", true, device, key, keyLength, in, inLength, out, outLength);
}

rc::Code DecryptData(const char* device, const uint8_t* key, int keyLength, const uint8_t* in, int inLength,
                     uint8_t* out, unsigned* outLength) {
  // Groups the log records of a decryption. It is declared first so that it flushes after the
  // frame has closed the device.
  LogBlock block;
  return Cipher("VOK_DecryptData", false, device, key, keyLength, in, inLength, out, outLength);
}

rc::Code PrivateKeyCalc(const char* device, int kind, const uint8_t* in, int inLength, uint8_t* out,
                        unsigned* outLength, int keyChoice) {
  static constexpr const char* kFn = "VOK_PrivateKeyCalc";
  if (device == nullptr || in == nullptr || outLength == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    // Checked inside the frame, so a reader that cannot be opened is reported ahead of a wrong
    // kind or choice.
    if (kind != 0 && kind != 1) return SIG_LOGGED(kFn, rc::kTypeError);
    const char* container = KeyContainer(keyChoice);
    if (container == nullptr) return SIG_LOGGED(kFn, kBadChoice);
    if (inLength < 0) return SIG_LOGGED(kFn, rc::kBadLength);
    // QuorSeal's flag is the reverse of `kind`: 0 becomes 1 and 1 becomes 0.
    const uint32_t flag = kind == 0 ? 1 : 0;
    return SIG_LOGGED(
        kFn, Quor_PrivateKeyCalc(d, container, flag, in, static_cast<uint32_t>(inLength), out, outLength, 0));
  });
}

rc::Code PublicKeyCalc(const char* device, int kind, const uint8_t* in, int inLength, uint8_t* out,
                       unsigned* outLength, int keyChoice) {
  static constexpr const char* kFn = "VOK_PublickKeyCalc";
  if (device == nullptr || in == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    if (kind != 0 && kind != 1) return SIG_LOGGED(kFn, rc::kTypeError);
    const char* container = KeyContainer(keyChoice);
    if (container == nullptr) return SIG_LOGGED(kFn, kBadChoice);
    if (kind == 1) {
      // A negative length would turn into a huge unsigned one in the cast below.
      if (inLength < 0) return SIG_LOGGED(kFn, rc::kBadLength);
      return SIG_LOGGED(
          kFn, Quor_PublicKeyCalc(d, container, 1, in, static_cast<uint32_t>(inLength), out, outLength, 0));
    }
    // The signature check: the caller's digest in `out`, the signature in `in`.
    if (out == nullptr || outLength == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
    // Tested before the copies, which take fixed sizes: 32 bytes of digest and 64 of signature.
    if (*outLength != 32 || inLength != 64) return SIG_LOGGED(kFn, rc::kBadLength);
    uint8_t check[96];
    // The digest is put in front of the signature: bytes 0 to 31, then 32 to 95. It is copied
    // before the call, which gets `out` as its output buffer.
    std::memcpy(check, out, 32);
    std::memcpy(check + 32, in, 64);
    return SIG_LOGGED(kFn, Quor_PublicKeyCalc(d, container, 0, check, sizeof check, out, outLength, 0));
  });
}

rc::Code ReadExtFile(const char* device, int choice, unsigned offset, uint8_t* buffer, unsigned length) {
  static constexpr const char* kFn = "VOK_ReadExtFile";
  if (device == nullptr || buffer == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  const uint32_t file = ExtFile(choice);
  // Choice and range are settled before the device is opened, so a bad argument costs no card
  // access.
  if (file == 0) return SIG_LOGGED(kFn, kBadChoice);
  if (!ExtFileRange(offset, length)) return SIG_LOGGED(kFn, rc::kBadLength);
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    return SIG_LOGGED(kFn, Quor_ReadFile(d, file, offset, buffer, length, nullptr, nullptr, 0));
  });
}

rc::Code WriteExtFile(const char* device, int choice, unsigned offset, const uint8_t* data, unsigned length) {
  static constexpr const char* kFn = "VOK_WriteExtFile";
  if (device == nullptr || data == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  const uint32_t file = ExtFile(choice);
  if (file == 0) return SIG_LOGGED(kFn, kBadChoice);
  if (!ExtFileRange(offset, length)) return SIG_LOGGED(kFn, rc::kBadLength);
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    return SIG_LOGGED(
        kFn, Quor_WriteFile(d, file, offset, data, length, 16, nullptr, nullptr, nullptr, nullptr, 0));
  });
}

}  // namespace sigmora
