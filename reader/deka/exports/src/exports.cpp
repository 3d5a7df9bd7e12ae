// The exported reader interface: thin wrappers over the driver's own functions,
// none of which calls an exported name. No exception leaves an export.
#include "compat/callconv.h"
#include "core/export_guard.h"
#include "driver_api.h"
#include "pell/pell_api.h"

extern "C" {

// C linkage leaves out C++ name mangling and rules out overloads, so each variant needs a name of
// its own, as the Ex functions have. The parameter lists are part of the binary interface: callers
// built earlier go on passing the old one.
uint32_t SEAL_STDCALL GetReaderList(uint8_t* samIDList, int32_t* piCount) {
  // Arguments go through untouched, so checks on pointers and lengths belong in the deka::api
  // function behind each export, not here.
  return guard::Run([&] { return deka::api::GetReaderList(samIDList, piCount); });
}

uint32_t SEAL_STDCALL GetSamIDBySNum(const char* devPath, uint8_t* samID) {
  return guard::Run([&] { return deka::api::GetSamIDBySNum(devPath, samID); });
}

// Two ways of naming a reader run through this interface: the Psam functions take the samID bytes,
// the Card functions a 32-bit cardHandle like the one this call fills in.
uint32_t SEAL_STDCALL ConnectDev(const uint8_t* samID, uint32_t* cardHandle) {
  return guard::Run([&] { return deka::api::ConnectDev(samID, cardHandle); });
}

uint32_t SEAL_STDCALL DisconnectDev(const uint8_t* samID) {
  return guard::Run([&] { return deka::api::DisconnectDev(samID); });
}

// The caller must provide 32 bytes. On success all of them are written, with zeros after a shorter
// answer.
uint32_t SEAL_STDCALL PsamGetSerial(const uint8_t* samID, uint8_t* serial32) {
  return guard::Run([&] { return deka::api::PsamGetSerial(samID, serial32); });
}

uint32_t SEAL_STDCALL PsamReadSerialFile(const uint8_t* samID, uint8_t* serial8) {
  return guard::Run([&] { return deka::api::PsamReadSerialFile(samID, serial8); });
}

// Only the first four bytes of samID pick the reader, here and in the other Psam functions, so
// differences in later bytes have no effect.
uint32_t SEAL_STDCALL PsamReset(const uint8_t* samID) {
  return guard::Run([&] { return deka::api::PsamReset(samID); });
}

// authResult16 is written only after a full 16-byte answer has come back, so a refused command
// leaves it as it was.
uint32_t SEAL_STDCALL PsamInternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata16,
                                       uint8_t* authResult16) {
  return guard::Run([&] { return deka::api::PsamInternalAuth(samID, keyIndex, authdata16, authResult16); });
}

// The length argument leaves no choice: anything but 16 ends in the parameter error before a
// command is sent.
uint32_t SEAL_STDCALL PsamExternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata,
                                       uint8_t authdatalen) {
  return guard::Run([&] { return deka::api::PsamExternalAuth(samID, keyIndex, authdata, authdatalen); });
}

// One call reads at most 255 bytes because len is a uint8_t. If it fails partway, pusOutLen keeps
// its old value although the end of pucContent may already be filled.
uint32_t SEAL_STDCALL PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset,
                                   uint8_t len, MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  return guard::Run([&] {
    return deka::api::PsamFileRead(samID, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen);
  });
}

// Pieces go out from the end of the range, so a failure partway leaves the later part of the range
// written and the earlier part unchanged.
uint32_t SEAL_STDCALL PsamFileWrite(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset,
                                    uint16_t len, MacFn mMacMethod, const uint8_t* data) {
  return guard::Run(
      [&] { return deka::api::PsamFileWrite(samID, mode, fileId, offset, len, mMacMethod, data); });
}

// The record is const, so clearing the key bytes in it after the call is up to the caller.
uint32_t SEAL_STDCALL PsamKeyInstall(const uint8_t* samID, int32_t mode,
                                     const PsamKeyInstallRecord* pstParam) {
  return guard::Run([&] { return deka::api::PsamKeyInstall(samID, mode, pstParam); });
}

uint32_t SEAL_STDCALL PsamKeyModify(const uint8_t* samID, int32_t mode, const PsamKeyModifyRecord* pstParam) {
  return guard::Run([&] { return deka::api::PsamKeyModify(samID, mode, pstParam); });
}

// The record itself is only read, although the pointer is not const; results go to the memory its
// out member points to.
uint32_t SEAL_STDCALL PsamCipher(const uint8_t* samID, PsamCipherRequest* pstParam) {
  return guard::Run([&] { return deka::api::PsamCipher(samID, pstParam); });
}

uint32_t SEAL_STDCALL PsamGenerateToken1(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId,
                                         uint8_t* token1) {
  return guard::Run([&] { return deka::api::PsamGenerateToken1(samID, keyUsage, keyId, token1); });
}

// token2 comes without a length, and 32 bytes are read from it.
uint32_t SEAL_STDCALL PsamGenerateSK(const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage,
                                     uint8_t keyId, uint32_t* SKIndex) {
  return guard::Run([&] { return deka::api::PsamGenerateSK(samID, token2, keyUsage, keyId, SKIndex); });
}

uint32_t SEAL_STDCALL PsamGetSKIndex(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId,
                                     uint32_t* SKIndex) {
  return guard::Run([&] { return deka::api::PsamGetSKIndex(samID, keyUsage, keyId, SKIndex); });
}

// Only lengths 4, 8 and 16 are accepted, and random must have room for that many bytes.
uint32_t SEAL_STDCALL PsamGetRandom(const uint8_t* samID, uint8_t length, uint8_t* random) {
  return guard::Run([&] { return deka::api::PsamGetRandom(samID, length, random); });
}

// pFileData may not be null even when length is 0.
uint32_t SEAL_STDCALL PsamCreateFile(const uint8_t* samID, uint8_t p2, uint8_t length,
                                     const uint8_t* pFileData) {
  return guard::Run([&] { return deka::api::PsamCreateFile(samID, p2, length, pFileData); });
}

uint32_t SEAL_STDCALL PsamSerialWritable(const uint8_t* samID) {
  return guard::Run([&] { return deka::api::PsamSerialWritable(samID); });
}

uint32_t SEAL_STDCALL PsamEndPerso(const uint8_t* samID) {
  return guard::Run([&] { return deka::api::PsamEndPerso(samID); });
}

// From here on the Card functions name their reader by value, so there is no id pointer to check
// as in the Psam functions.
uint32_t SEAL_STDCALL CardReset(uint32_t cardHandle) {
  return guard::Run([&] { return deka::api::CardReset(cardHandle); });
}

uint32_t SEAL_STDCALL CardGetSerial(uint32_t cardHandle, uint8_t* serial8) {
  return guard::Run([&] { return deka::api::CardGetSerial(cardHandle, serial8); });
}

uint32_t SEAL_STDCALL CardReadSerialFile(uint32_t cardHandle, uint8_t* serial8) {
  return guard::Run([&] { return deka::api::CardReadSerialFile(cardHandle, serial8); });
}

// The three key arguments share one type, so a swapped pair compiles without complaint. Keep their
// order the same as in CardWriteAuth.
uint32_t SEAL_STDCALL CardReadAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return guard::Run([&] { return deka::api::CardReadAuth(cardHandle, cardKey, keyUsage, keyId); });
}

uint32_t SEAL_STDCALL CardWriteAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return guard::Run([&] { return deka::api::CardWriteAuth(cardHandle, cardKey, keyUsage, keyId); });
}

// len is 16 bits wide here but 8 bits in PsamFileRead, so the two signatures cannot share one
// function pointer type.
uint32_t SEAL_STDCALL CardFileRead(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                   uint16_t len, MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  return guard::Run([&] {
    return deka::api::CardFileRead(cardHandle, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen);
  });
}

// The callback comes last, which keeps the other arguments in the same places as in CardFileRead.
// It is handed on as it came, null included.
uint32_t SEAL_STDCALL CardFileReadEx(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                     uint16_t len, MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen,
                                     ProgressFn progress) {
  return guard::Run([&] {
    return deka::api::CardFileReadEx(cardHandle, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen,
                                     progress);
  });
}

uint32_t SEAL_STDCALL CardFileWrite(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                    uint16_t len, MacFn mMacMethod, const uint8_t* data) {
  return guard::Run(
      [&] { return deka::api::CardFileWrite(cardHandle, mode, fileId, offset, len, mMacMethod, data); });
}

uint32_t SEAL_STDCALL CardFileWriteEx(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                      uint16_t len, MacFn mMacMethod, const uint8_t* data,
                                      ProgressFn progress) {
  return guard::Run([&] {
    return deka::api::CardFileWriteEx(cardHandle, mode, fileId, offset, len, mMacMethod, data, progress);
  });
}

uint32_t SEAL_STDCALL CardKeyModify(uint32_t cardHandle, int32_t mode, const CardKeyModifyRecord* record) {
  return guard::Run([&] { return deka::api::CardKeyModify(cardHandle, mode, record); });
}

uint32_t SEAL_STDCALL CardKeyInstall(uint32_t cardHandle, int32_t mode, const CardKeyInstallRecord* record) {
  return guard::Run([&] { return deka::api::CardKeyInstall(cardHandle, mode, record); });
}

uint32_t SEAL_STDCALL CardGetRandom(uint32_t cardHandle, uint8_t length, uint8_t* random) {
  return guard::Run([&] { return deka::api::CardGetRandom(cardHandle, length, random); });
}

uint32_t SEAL_STDCALL CardPrivate(uint32_t cardHandle, int32_t cmdType) {
  return guard::Run([&] { return deka::api::CardPrivate(cardHandle, cmdType); });
}

uint32_t SEAL_STDCALL CardCipher(uint32_t cardHandle, CardCipherRequest* request) {
  return guard::Run([&] { return deka::api::CardCipher(cardHandle, request); });
}

// An exception unwinding into a caller written in another language has no defined outcome, so even
// this one-argument call goes through guard::Run.
uint32_t SEAL_STDCALL LogSwitch(int32_t on) {
  return guard::Run([&] { return deka::api::LogSwitch(on); });
}

// The spelling of this name is part of the interface: correcting it would break callers that look
// the function up by name.
uint32_t SEAL_STDCALL GetDevIsuueInfo(uint8_t* text, int32_t* textLen, int32_t reserved) {
  return guard::Run([&] { return deka::api::GetDevIsuueInfo(text, textLen, reserved); });
}

}  // extern "C"
