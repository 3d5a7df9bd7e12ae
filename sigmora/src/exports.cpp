// The VOK_* exports: each runs its work under the guard, so no exception
// leaves the library. Nothing inside calls an exported name.
#include <cstddef>

#include "core/export_guard.h"
#include "device.h"
#include "errtext/error_text.h"
#include "frame.h"
#include "key_ops.h"
#include "pin.h"
#include "pin_maintenance.h"
#include "quorseal/quorseal.h"
#include "sigmora/sigmora.h"
#include "sign_ops.h"

// The records' layout is part of the API.
static_assert(sizeof(DeviceInfo) == 32 && offsetof(DeviceInfo, serial) == 4 &&
              offsetof(DeviceInfo, abilityA) == 24 && offsetof(DeviceInfo, abilityB) == 28);
// `picture` spans 65,536 bytes, from 4 to 65540. Resizing it would move every field after it and
// make callers built with the old layout read `pictureLength` from the wrong place.
static_assert(sizeof(PicInfo) == 65576 && offsetof(PicInfo, picture) == 4 &&
              offsetof(PicInfo, pictureLength) == 65540 && offsetof(PicInfo, reserved) == 65544 &&
              offsetof(PicInfo, width) == 65556 && offsetof(PicInfo, height) == 65560 &&
              offsetof(PicInfo, text) == 65564);
// The 1,500 bytes of `der` end exactly at 1504. `version` then takes 3 bytes, so the text slots
// after it start at unaligned offsets such as 1511. They are byte arrays, and making one a wider
// type would insert padding and shift the rest.
static_assert(sizeof(CertInfoResult) == 2868 && offsetof(CertInfoResult, der) == 4 &&
              offsetof(CertInfoResult, derLength) == 1504 && offsetof(CertInfoResult, version) == 1508 &&
              offsetof(CertInfoResult, subjectCN) == 1511 && offsetof(CertInfoResult, subjectO) == 1767 &&
              offsetof(CertInfoResult, issuerCN) == 2023 && offsetof(CertInfoResult, serialNumber) == 2279 &&
              offsetof(CertInfoResult, signatureAlgorithm) == 2343 &&
              offsetof(CertInfoResult, notBefore) == 2353 && offsetof(CertInfoResult, notAfter) == 2383 &&
              offsetof(CertInfoResult, publicKey) == 2413 && offsetof(CertInfoResult, extText1) == 2477 &&
              offsetof(CertInfoResult, extText2) == 2605 && offsetof(CertInfoResult, extText3) == 2618 &&
              offsetof(CertInfoResult, reserved) == 2648 && offsetof(CertInfoResult, extText4) == 2668 &&
              offsetof(CertInfoResult, extText5) == 2732 && offsetof(CertInfoResult, extBytes) == 2752 &&
              offsetof(CertInfoResult, extText6) == 2784 && offsetof(CertInfoResult, extText7) == 2787 &&
              offsetof(CertInfoResult, extText8) == 2841 && offsetof(CertInfoResult, extText9) == 2844);
// `digest` has 32 bytes (204 to 236) and `signature` 64 (2004 to 2068), the same sizes the
// signature check in PublicKeyCalc demands. `certificate` holds 1,500 bytes, as `der` does in
// CertInfoResult.
static_assert(sizeof(SignResInfo) == 3668 && offsetof(SignResInfo, signer) == 4 &&
              offsetof(SignResInfo, digest) == 204 && offsetof(SignResInfo, text) == 236 &&
              offsetof(SignResInfo, certificate) == 492 && offsetof(SignResInfo, algorithm) == 1992 &&
              offsetof(SignResInfo, signature) == 2004 && offsetof(SignResInfo, confirmation) == 2068 &&
              offsetof(SignResInfo, serverPart) == 2168 && offsetof(SignResInfo, further) == 3368);
// `makeDate` ends at 704, where the 65,536 bytes of `picture` begin. The size of that member is
// also the bound online.h takes for a picture in a verification answer, so a change here changes
// that limit too.
static_assert(
    sizeof(SealVerifyResult) == 67472 && offsetof(SealVerifyResult, product) == 4 &&
    offsetof(SealVerifyResult, vendor) == 14 && offsetof(SealVerifyResult, sealCode) == 24 &&
    offsetof(SealVerifyResult, sealName) == 47 && offsetof(SealVerifyResult, useUnitChinese) == 208 &&
    offsetof(SealVerifyResult, useUnitEnglish) == 329 && offsetof(SealVerifyResult, approveUnitName) == 450 &&
    offsetof(SealVerifyResult, carveUnitChinese) == 571 && offsetof(SealVerifyResult, sealTypeCode) == 692 &&
    offsetof(SealVerifyResult, makeDate) == 695 && offsetof(SealVerifyResult, picture) == 704 &&
    offsetof(SealVerifyResult, pictureLength) == 66240 && offsetof(SealVerifyResult, reserved) == 66244 &&
    offsetof(SealVerifyResult, width) == 66256 && offsetof(SealVerifyResult, height) == 66260 &&
    offsetof(SealVerifyResult, sealStatus) == 66264 && offsetof(SealVerifyResult, approveUnitCode) == 66266 &&
    offsetof(SealVerifyResult, carveUnitCode) == 66279 && offsetof(SealVerifyResult, sealOperator) == 66297 &&
    offsetof(SealVerifyResult, sealOperatorIdentity) == 66328 &&
    offsetof(SealVerifyResult, approveDate) == 66347 && offsetof(SealVerifyResult, personName) == 66356 &&
    offsetof(SealVerifyResult, personIdentity) == 66387 &&
    offsetof(SealVerifyResult, socialCreditCode) == 66406 && offsetof(SealVerifyResult, unitType) == 66425 &&
    offsetof(SealVerifyResult, sealSpec) == 66428 && offsetof(SealVerifyResult, department) == 66439 &&
    offsetof(SealVerifyResult, position) == 66460 && offsetof(SealVerifyResult, extField) == 66471);
// By far the largest record, over 2 MB, because it carries the source picture and a 65,536-byte
// PNG slot (2098448 to 2163984) inside itself. `picture` starts at the unaligned offset 1290, and
// `pictureLength` sits at 2098444, a multiple of 4, so padding may lie between them. Callers
// should keep the record off a small stack.
static_assert(
    sizeof(PersonalizeRequest) == 2165056 && offsetof(PersonalizeRequest, sealCode) == 4 &&
    offsetof(PersonalizeRequest, sealName) == 24 && offsetof(PersonalizeRequest, sealStatus) == 185 &&
    offsetof(PersonalizeRequest, useUnitCode) == 187 && offsetof(PersonalizeRequest, useUnitChinese) == 205 &&
    offsetof(PersonalizeRequest, useUnitMinority) == 326 &&
    offsetof(PersonalizeRequest, useUnitEnglish) == 447 &&
    offsetof(PersonalizeRequest, approveUnitCode) == 568 &&
    offsetof(PersonalizeRequest, approveUnitName) == 581 &&
    offsetof(PersonalizeRequest, carveUnitCode) == 702 &&
    offsetof(PersonalizeRequest, carveUnitChinese) == 720 &&
    offsetof(PersonalizeRequest, carveUnitMinority) == 841 &&
    offsetof(PersonalizeRequest, carveUnitEnglish) == 962 &&
    offsetof(PersonalizeRequest, sealTypeCode) == 1083 &&
    offsetof(PersonalizeRequest, sealMaterialCode) == 1086 &&
    offsetof(PersonalizeRequest, printExplain) == 1089 &&
    offsetof(PersonalizeRequest, sealOperator) == 1130 &&
    offsetof(PersonalizeRequest, sealOperatorIdentity) == 1161 &&
    offsetof(PersonalizeRequest, approval) == 1180 && offsetof(PersonalizeRequest, approveDate) == 1211 &&
    offsetof(PersonalizeRequest, acceptDate) == 1220 && offsetof(PersonalizeRequest, makeDate) == 1229 &&
    offsetof(PersonalizeRequest, markCompress) == 1238 && offsetof(PersonalizeRequest, personName) == 1240 &&
    offsetof(PersonalizeRequest, personIdentity) == 1271 && offsetof(PersonalizeRequest, picture) == 1290 &&
    offsetof(PersonalizeRequest, pictureLength) == 2098444 && offsetof(PersonalizeRequest, png) == 2098448 &&
    offsetof(PersonalizeRequest, pngLength) == 2163984 &&
    offsetof(PersonalizeRequest, socialCreditCode) == 2163988 &&
    offsetof(PersonalizeRequest, unitType) == 2164007 && offsetof(PersonalizeRequest, sealSpec) == 2164010 &&
    offsetof(PersonalizeRequest, department) == 2164021 &&
    offsetof(PersonalizeRequest, position) == 2164042 &&
    offsetof(PersonalizeRequest, recordStatus) == 2164053 &&
    offsetof(PersonalizeRequest, extField) == 2164056);

namespace {

// The pass-throughs log a failure under the export's name and return the code
// unchanged.
template <class F>
uint32_t PassThrough(const char* function, F&& call) {
  // The logged line number is this one for every pass-through, so only the function name tells
  // their records apart. The call and its logging both run inside the guard.
  return guard::Run([&] { return SIG_LOGGED(function, call()); });
}

}  // namespace

extern "C" {

// No state is kept here about whether this call was made. The device frame goes straight to
// Quor_OpenDevice, so a forgotten initialization can show up only as a failure of that later call.
uint32_t VOK_CALL VOK_Initialize(void) {
  return PassThrough("VOK_Initialize", [] { return Quor_Initialize(0); });
}

// Handles opened through WithDevice are closed before their export returns, so there are none for
// this call to clean up.
uint32_t VOK_CALL VOK_Finalize(void) {
  return PassThrough("VOK_Finalize", [] { return Quor_Finalize(0); });
}

// The pointers go to QuorSeal as they came, without a null check or a copy of the list on this
// side.
uint32_t VOK_CALL VOK_GetDeviceList(char*** names, unsigned* count, int kind) {
  return PassThrough("VOK_GetDeviceList", [&] { return Quor_GetDeviceList(names, count, kind); });
}

// The guard covers the call that hands over `callback`. A callback invoked after that call has
// returned runs outside it and must not let exceptions out.
uint32_t VOK_CALL VOK_WaitForDeviceChange(DeviceChangeFn callback, void* userData, int kind) {
  return PassThrough("VOK_WaitForDeviceChange",
                     [&] { return Quor_DetectDeviceChange(callback, userData, kind); });
}

// `all` is forwarded without a range check; its meaning is QuorSeal's.
uint32_t VOK_CALL VOK_CancelWaitForDeviceChange(int all) {
  return PassThrough("VOK_CancelWaitForDeviceChange", [&] { return Quor_CancelDetectDeviceChange(all); });
}

// Returns text instead of a code, so it cannot report its own failure. The pointer is to static
// storage: the caller must not free it and must copy the text to keep it.
const char* VOK_CALL VOK_GetLastErrString(int code) {
  // One caller at a time: the text stays until the next call, which writes
  // the next one into the same buffer.
  static char text[4096];
  // Emptied first, so that an exception in the lookup gives an empty string and not the text of
  // the previous call.
  text[0] = '\0';
  // Result codes have the top bit set and arrive as negative ints. The cast restores them:
  // -535363516 becomes 0xE0170044 again.
  guard::RunVoid([&] { CopyGbkText(GetErrorText(static_cast<uint32_t>(code)), text); });
  return text;
}

// From here on the exports call functions of this library that are given no export name, so a
// failure has to be logged further in, where the name is known, and not again here.
uint32_t VOK_CALL VOK_GetDeviceInfo(const char* device, DeviceInfo* out) {
  return guard::Run([&] { return sigmora::GetDeviceInfo(device, out); });
}

// `choice` 0 is the signature certificate and 1 the authentication certificate. The `keyChoice` of
// the key exports counts the other way round.
uint32_t VOK_CALL VOK_GetCertInfo(const char* device, CertInfoResult* out, int choice) {
  return guard::Run([&] { return sigmora::GetCertInfo(device, out, choice); });
}

// The caller supplies the whole 65,576-byte record, picture slot included, so no memory changes
// owner.
uint32_t VOK_CALL VOK_GetPicInfo(const char* device, PicInfo* out) {
  return guard::Run([&] { return sigmora::GetPicInfo(device, out); });
}

// `triesLeft` is a second result beside the returned code, which is why it is passed on as a
// pointer.
uint32_t VOK_CALL VOK_VerifyPIN(const char* device, const char* pin, int* triesLeft) {
  return guard::Run([&] { return sigmora::VerifyPin(device, pin, triesLeft); });
}

// The old PIN comes before the new one. Both are plain strings, so swapped arguments would still
// compile.
uint32_t VOK_CALL VOK_ChangePIN(const char* device, const char* oldPin, const char* newPin, int* triesLeft) {
  return guard::Run([&] { return sigmora::ChangePin(device, oldPin, newPin, triesLeft); });
}

// Takes no device name. What is known of the signer comes in through the `signer` record, and the
// pointers are passed on unchecked.
uint32_t VOK_CALL VOK_Digest(const unsigned char* data, int length, unsigned char* digest,
                             unsigned* digestLength, const CertInfoResult* signer, const char* text) {
  return guard::Run([&] { return sigmora::Digest(data, length, digest, digestLength, signer, text); });
}

// The callback and its user data travel as one Progress value from here on.
uint32_t VOK_CALL VOK_Sign(const char* url, const char* device, const unsigned char* data, int length,
                           const char* text, SignResInfo* out, SealProgressFn progress, void* userData,
                           int mode) {
  return guard::Run([&] {
    // The braces fill Progress in member order, `fn` and then `userData`. A null `progress` is
    // allowed, since Report tests `fn` before calling it.
    return sigmora::Sign(url, device, data, length, text, out, {progress, userData}, mode);
  });
}

// The answer goes to `verified`, apart from the returned code, so a caller has to look at both.
uint32_t VOK_CALL VOK_VerifySignature(const SignResInfo* record, int* verified) {
  return guard::Run([&] { return sigmora::VerifySignature(record, verified); });
}

// A null `key` encrypts with the carrier's own key, and `keyLength` is then ignored. Any other key
// must be exactly 16 bytes long.
uint32_t VOK_CALL VOK_EncryptData(const char* device, const unsigned char* key, int keyLength,
                                  const unsigned char* in, int inLength, unsigned char* out,
                                  unsigned* outLength) {
  return guard::Run(
      [&] { return sigmora::EncryptData(device, key, keyLength, in, inLength, out, outLength); });
}

// Has the parameters of VOK_EncryptData in the same order. Data encrypted with a caller's key
// needs that same key here, because the working key is derived again from it on the card.
uint32_t VOK_CALL VOK_DecryptData(const char* device, const unsigned char* key, int keyLength,
                                  const unsigned char* in, int inLength, unsigned char* out,
                                  unsigned* outLength) {
  return guard::Run(
      [&] { return sigmora::DecryptData(device, key, keyLength, in, inLength, out, outLength); });
}

// `kind` accepts 0 and 1 only. `keyChoice` 0 selects the authentication pair and 1 the signature
// pair.
uint32_t VOK_CALL VOK_PrivateKeyCalc(const char* device, int kind, const unsigned char* in, int inLength,
                                     unsigned char* out, unsigned* outLength, int keyChoice) {
  return guard::Run(
      [&] { return sigmora::PrivateKeyCalc(device, kind, in, inLength, out, outLength, keyChoice); });
}

// The exported spelling has to stay, because callers find the function by it, and failures are
// logged under the same spelling. With `kind` 0, `out` is also an input: it holds the digest to
// check.
uint32_t VOK_CALL VOK_PublickKeyCalc(const char* device, int kind, const unsigned char* in, int inLength,
                                     unsigned char* out, unsigned* outLength, int keyChoice) {
  return guard::Run(
      [&] { return sigmora::PublicKeyCalc(device, kind, in, inLength, out, outLength, keyChoice); });
}

// `choice` is 1 or 2, and the range must lie wholly inside the extension file. A length of 0 is
// refused, not treated as an empty read.
uint32_t VOK_CALL VOK_ReadExtFile(const char* device, int choice, unsigned offset, unsigned char* buffer,
                                  unsigned length) {
  return guard::Run([&] { return sigmora::ReadExtFile(device, choice, offset, buffer, length); });
}

// Applies the same choice and range rules as the read, so whatever range can be written can also
// be read back.
uint32_t VOK_CALL VOK_WriteExtFile(const char* device, int choice, unsigned offset, const unsigned char* data,
                                   unsigned length) {
  return guard::Run([&] { return sigmora::WriteExtFile(device, choice, offset, data, length); });
}

// The security module's device comes first and the card's second. Both are plain strings, so the
// compiler does not notice a swap.
uint32_t VOK_CALL VOK_ReloadPIN(const char* psamDevice, const char* cardDevice, const char* newPin) {
  return guard::Run([&] { return sigmora::ReloadPin(psamDevice, cardDevice, newPin); });
}

// Works on two devices in the same argument order as VOK_ReloadPIN, but takes no PIN.
uint32_t VOK_CALL VOK_ResetUserKey(const char* psamDevice, const char* cardDevice) {
  return guard::Run([&] { return sigmora::ResetUserKey(psamDevice, cardDevice); });
}

}  // extern "C"
