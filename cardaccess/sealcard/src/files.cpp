// Files, PIN and raw access: every operation checks its own arguments
// before it selects the application or sends anything.
#include <openssl/crypto.h>

#include <cstring>

#include "cardaccess/reader_list.h"
#include "library.h"
#include "quor_codes.h"

namespace quorseal {

namespace {

// The PIN's length and characters as the command will check them, before
// anything goes to the card.
rc::Code CheckPin(const char* pin, bool digitsOnly) {
  // The encoding is a trial run: only its result code is kept. The digits left in the buffer are
  // wiped before the vector frees its memory, and OPENSSL_cleanse does it because a plain memset
  // on a dying buffer may be optimised away.
  Bytes bcd;
  rc::Code r = EncodePinBcd(pin, digitsOnly, &bcd);
  OPENSSL_cleanse(bcd.data(), bcd.size());
  return r;
}

// Counting stops at 17, enough to tell that a PIN is too long: "123" gives 3 and a 20-character
// PIN gives 17, both kPinLength, while 4 to 16 pass. The characters are not looked at, and pin
// must not be null.
rc::Code CheckPinLength(const char* pin) {
  const size_t n = strnlen(pin, 17);
  return n < 4 || n > 16 ? code::kPinLength : rc::kOk;
}

}  // namespace

rc::Code Library::Transmit(void* handle, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                           uint32_t* responseLength, uint32_t* statusWord) {
  return WithDevice(handle, [&](QuorDevice& d) {
    return TransmitRaw(d, command, commandLength, response, responseLength, statusWord);
  });
}

// Takes a device already looked up, so the lock and the handle checks must come before it.
rc::Code Library::TransmitRaw(QuorDevice& d, const uint8_t* command, uint32_t commandLength,
                              uint8_t* response, uint32_t* responseLength, uint32_t* statusWord) {
  if (command == nullptr) return rc::kInvalidParam;
  if (commandLength == 0) return rc::kBadLength;
  if (responseLength == nullptr || statusWord == nullptr) return rc::kInvalidParam;
  // Kept because the exchange may overwrite *responseLength with its own count, while following a
  // 61xx status needs the caller's full room again.
  const uint32_t capacity = *responseLength;
  rc::Code r = d.reader.Transmit(command, commandLength, response, responseLength, statusWord, 0);
  if (r != rc::kOk) return r;
  // Status 0x6110 shifts to 0x61, which means more data is waiting on the card. Any other status,
  // a card error included, still returns kOk, so callers must look at statusWord as well.
  if ((*statusWord >> 8) != 0x61) return rc::kOk;
  *responseLength = capacity;
  return cardaccess::FetchResponses(d.reader, statusWord, response, responseLength, true);
}

rc::Code Library::ClearSecureState(void* handle) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    uint8_t atr[64];
    uint32_t length = sizeof atr;
    rc::Code r = cardaccess::QueryReaderAtr(&length, d.readerName, atr, api_);
    if (r != rc::kOk) return r;
    // Cards that take no selection still get a command that clears their
    // security state: a later PIN reload relies on it.
    if (IsNoSelectionAtr({atr, length})) return d.card.ResetCard();
    // The ATR is read in this method because it also decides whether the card takes a selection at
    // all. The true skips the file selection that the PIN and file operations ask for with false.
    return d.card.SelectSealApp({atr, length}, true);
  });
}

rc::Code Library::VerifyPin(void* handle, const char* pin, uint32_t* triesLeft, uint32_t flags) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    // Any nonzero flags value makes this a query: pin is then neither checked nor passed on, and
    // the card object gets null in its place.
    const bool query = flags != 0;
    if (!query) {
      if (pin == nullptr) return rc::kInvalidParam;
      rc::Code r = CheckPin(pin, true);
      if (r != rc::kOk) return r;
    }
    if (triesLeft == nullptr) return rc::kInvalidParam;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    return d.card.VerifyPin(query ? nullptr : pin, triesLeft);
  });
}

rc::Code Library::ChangePin(void* handle, const char* oldPin, const char* newPin, uint32_t* triesLeft,
                            uint32_t flags) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    // Only bit 0 asks for a query, unlike in VerifyPin: flags 2 is a real change, flags 3 a query.
    const bool query = (flags & 1) != 0;
    // Every flags value that sends the PINs checks them.
    if (!query) {
      if (oldPin == nullptr || newPin == nullptr) return rc::kInvalidParam;
      // Equality is tested before length, so "12" given twice returns kPinSame and not kPinLength.
      if (std::strcmp(oldPin, newPin) == 0) return code::kPinSame;
      if (rc::Code r = CheckPinLength(oldPin); r != rc::kOk) return r;
      if (rc::Code r = CheckPinLength(newPin); r != rc::kOk) return r;
    }
    // The place of this test decides which error wins: a three-digit PIN is reported before a null
    // triesLeft, a bad character only after it.
    if (triesLeft == nullptr) return rc::kInvalidParam;
    if (!query) {
      if (rc::Code r = CheckPin(oldPin, false); r != rc::kOk) return r;
      if (rc::Code r = CheckPin(newPin, false); r != rc::kOk) return r;
    }
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    return d.card.ChangePin(oldPin, newPin, query, triesLeft);
  });
}

rc::Code Library::ReloadPin(void* handle, uint32_t challengeLength, QuorReloadAuthFn encrypt,
                            QuorReloadMacFn mac, const char* pin, uint32_t* triesLeft, void* userData,
                            uint32_t flags) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (pin == nullptr || mac == nullptr || triesLeft == nullptr) return rc::kInvalidParam;
    if (challengeLength == 0) return rc::kBadLength;
    // Only the length is tested here; the characters are not encoded on trial as in ChangePin.
    if (rc::Code r = CheckPinLength(pin); r != rc::kOk) return r;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    return d.card.ReloadPin(pin, Protection{challengeLength, encrypt, mac, userData, flags}, triesLeft);
  });
}

rc::Code Library::ReadFile(void* handle, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length,
                           QuorProgressFn progress, void* userData, uint32_t flags) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (fileId > 0xFFFF) return code::kBadFileId;
    // Position of the last byte, in 64 bits so that the sum cannot wrap: offset 0xFFFFFFFF with
    // length 2 gives 0x100000000, not 0. With a null buffer or zero length nothing is added and
    // the offset alone is tested.
    const uint64_t last = uint64_t{offset} + (buffer != nullptr && length > 0 ? length - 1 : 0);
    if (last > kMaxReadPosition) return code::kBadOffset;
    // Value 1 relies on the application selected earlier. 0 and values above 1 select it again,
    // and every nonzero value also changes how SelectFile is asked for the file.
    if (flags != 1) {
      rc::Code r = SelectSealApp(d, false);
      if (r != rc::kOk) return r;
    }
    rc::Code r = d.card.SelectFile(fileId, flags != 0);
    if (r != rc::kOk) return r;
    return d.card.ReadBinary(offset, buffer, length, progress, userData);
  });
}

rc::Code Library::WriteFile(void* handle, uint32_t fileId, uint32_t offset, const uint8_t* data,
                            uint32_t length, uint32_t challengeLength, QuorReloadAuthFn encrypt,
                            QuorReloadMacFn mac, QuorProgressFn progress, void* userData, uint32_t flags) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (fileId > 0xFFFF) return code::kBadFileId;
    // Positions travel in 16 bits: a write past 0x10000 would wrap onto the
    // start of the file.
    if (offset > 0xFFFF || uint64_t{offset} + length > kWriteLimit) return code::kBadOffset;
    if (data == nullptr) return rc::kInvalidParam;
    // The mac callback alone decides whether the write is protected: with it encrypt is required,
    // without it challengeLength and encrypt go unused.
    if (mac != nullptr && encrypt == nullptr) return rc::kInvalidParam;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    r = d.card.SelectFile(fileId, false);
    if (r != rc::kOk) return r;
    // Lives on this stack frame, so its address is good only until UpdateBinary returns.
    const Protection protection{challengeLength, encrypt, mac, userData, flags};
    return d.card.UpdateBinary(offset, data, length, mac != nullptr ? &protection : nullptr, progress,
                               userData);
  });
}

rc::Code Library::ClearAppFile(void* handle, uint32_t fileId) {
  // Only WithDevice's checks run before the card object gets the id; no application is selected at
  // this level.
  return WithDevice(handle, [&](QuorDevice& d) { return d.card.ClearAppFile(fileId); });
}

}  // namespace quorseal
