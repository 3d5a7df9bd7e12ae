// The exported names: each a thin wrapper over the driver. The dispatcher
// exports the same names, so nothing inside calls one of these.
#include <mutex>

#include "core/export_guard.h"
#include "driver.h"
#include "reader_library.h"

namespace {

// Builds the one driver on first use; later calls share it and its state. The library is declared
// first because the driver is constructed from it, and since statics are destroyed in reverse
// order it also outlives the driver.
decard::Driver& Instance() {
  static decard::ReaderLibrary library;
  static decard::Driver driver(library);
  return driver;
}

// One caller at a time; a MacFn or ProgressFn may call back in.
std::recursive_mutex& Lock() {
  // A plain mutex could hang when a callback re-enters on the thread that holds it. Other threads
  // wait until the outermost call has returned, callbacks included, so a callback must not wait
  // for another thread that calls an export.
  static std::recursive_mutex m;
  return m;
}

// The exports below run through here. The lock is taken and the driver built inside guard::Run, so
// an exception from either, or from f, reaches Run instead of going straight to the C caller, and
// the lock is released on the way. The exports capture their arguments by reference, which works
// because f runs before Call returns.
template <class F>
uint32_t Call(F&& f) {
  return guard::Run([&] {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    return f(Instance());
  });
}

}  // namespace

extern "C" {

// The d. prefix selects the driver's method. Without it the name would mean this export, which
// would call itself without end, as the recursive lock would not stop it.
uint32_t GetReaderList(uint8_t* samIDList, int32_t* piCount) {
  return Call([&](decard::Driver& d) { return d.GetReaderList(samIDList, piCount); });
}
uint32_t GetSamIDBySNum(const char* devPath, uint8_t* samID) {
  return Call([&](decard::Driver& d) { return d.GetSamIDBySNum(devPath, samID); });
}
// The Card exports take a handle such as the one written here, while the Psam exports name the
// module by samID on each call.
uint32_t ConnectDev(const uint8_t* samID, uint32_t* cardHandle) {
  return Call([&](decard::Driver& d) { return d.ConnectDev(samID, cardHandle); });
}
uint32_t DisconnectDev(const uint8_t* samID) {
  return Call([&](decard::Driver& d) { return d.DisconnectDev(samID); });
}
// No buffer size crosses this interface, so the caller has to provide room for the 32 bytes
// itself.
uint32_t PsamGetSerial(const uint8_t* samID, uint8_t* serial32) {
  return Call([&](decard::Driver& d) { return d.PsamGetSerial(samID, serial32); });
}
uint32_t PsamReadSerialFile(const uint8_t* samID, uint8_t* serial8) {
  return Call([&](decard::Driver& d) { return d.PsamReadSerialFile(samID, serial8); });
}
uint32_t PsamReset(const uint8_t* samID) {
  return Call([&](decard::Driver& d) { return d.PsamReset(samID); });
}
uint32_t PsamInternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata16,
                          uint8_t* authResult16) {
  return Call(
      [&](decard::Driver& d) { return d.PsamInternalAuth(samID, keyIndex, authdata16, authResult16); });
}
uint32_t PsamExternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata,
                          uint8_t authdatalen) {
  return Call([&](decard::Driver& d) { return d.PsamExternalAuth(samID, keyIndex, authdata, authdatalen); });
}
// len is one byte, so a call yields at most 255 bytes. For more, the caller repeats it with a
// higher offset; the file is selected again each time.
uint32_t PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint8_t len,
                      MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  return Call([&](decard::Driver& d) {
    return d.PsamFileRead(samID, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen);
  });
}
// len is 16 bits wide, but the driver refuses what does not fit in one command.
uint32_t PsamFileWrite(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                       MacFn mMacMethod, const uint8_t* data) {
  return Call(
      [&](decard::Driver& d) { return d.PsamFileWrite(samID, mode, fileId, offset, len, mMacMethod, data); });
}
uint32_t PsamKeyInstall(const uint8_t* samID, int32_t mode, const PsamKeyInstallRecord* pstParam) {
  return Call([&](decard::Driver& d) { return d.PsamKeyInstall(samID, mode, pstParam); });
}
// The record is not interchangeable with the one for PsamKeyInstall: that one has six attribute
// bytes, this one a single byte.
uint32_t PsamKeyModify(const uint8_t* samID, int32_t mode, const PsamKeyModifyRecord* pstParam) {
  return Call([&](decard::Driver& d) { return d.PsamKeyModify(samID, mode, pstParam); });
}
// The request is not const because the driver moves its in and out pointers on long input.
uint32_t PsamCipher(const uint8_t* samID, PsamCipherRequest* pstParam) {
  return Call([&](decard::Driver& d) { return d.PsamCipher(samID, pstParam); });
}
uint32_t PsamGenerateToken1(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint8_t* token1) {
  return Call([&](decard::Driver& d) { return d.PsamGenerateToken1(samID, keyUsage, keyId, token1); });
}
// When the module answers with index 0, the caller gets an error and SKIndex keeps its old value.
uint32_t PsamGenerateSK(const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage, uint8_t keyId,
                        uint32_t* SKIndex) {
  return Call([&](decard::Driver& d) { return d.PsamGenerateSK(samID, token2, keyUsage, keyId, SKIndex); });
}
uint32_t PsamGetSKIndex(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint32_t* SKIndex) {
  return Call([&](decard::Driver& d) { return d.PsamGetSKIndex(samID, keyUsage, keyId, SKIndex); });
}
uint32_t PsamGetRandom(const uint8_t* samID, uint8_t length, uint8_t* random) {
  return Call([&](decard::Driver& d) { return d.PsamGetRandom(samID, length, random); });
}
uint32_t PsamCreateFile(const uint8_t* samID, uint8_t p2, uint8_t length, const uint8_t* pFileData) {
  return Call([&](decard::Driver& d) { return d.PsamCreateFile(samID, p2, length, pFileData); });
}
uint32_t PsamSerialWritable(const uint8_t* samID) {
  return Call([&](decard::Driver& d) { return d.PsamSerialWritable(samID); });
}
uint32_t PsamEndPerso(const uint8_t* samID) {
  return Call([&](decard::Driver& d) { return d.PsamEndPerso(samID); });
}
uint32_t CardReset(uint32_t cardHandle) {
  return Call([&](decard::Driver& d) { return d.CardReset(cardHandle); });
}
uint32_t CardGetSerial(uint32_t cardHandle, uint8_t* serial8) {
  return Call([&](decard::Driver& d) { return d.CardGetSerial(cardHandle, serial8); });
}
uint32_t CardReadSerialFile(uint32_t cardHandle, uint8_t* serial8) {
  return Call([&](decard::Driver& d) { return d.CardReadSerialFile(cardHandle, serial8); });
}
uint32_t CardReadAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return Call([&](decard::Driver& d) { return d.CardReadAuth(cardHandle, cardKey, keyUsage, keyId); });
}
uint32_t CardWriteAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return Call([&](decard::Driver& d) { return d.CardWriteAuth(cardHandle, cardKey, keyUsage, keyId); });
}
// Both read exports share one driver method, so the name is passed to tell them apart. The last
// two arguments stand for no progress function.
uint32_t CardFileRead(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                      MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  return Call([&](decard::Driver& d) {
    return d.CardFileRead("CardFileRead", cardHandle, mode, fileId, offset, len, mMacMethod, pucContent,
                          pusOutLen, nullptr, false);
  });
}
// The true is passed even when progress is null, so the driver can tell this export from
// CardFileRead without looking at the pointer.
uint32_t CardFileReadEx(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                        MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen, ProgressFn progress) {
  return Call([&](decard::Driver& d) {
    return d.CardFileRead("CardFileReadEx", cardHandle, mode, fileId, offset, len, mMacMethod, pucContent,
                          pusOutLen, progress, true);
  });
}
uint32_t CardFileWrite(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                       MacFn mMacMethod, const uint8_t* data) {
  return Call([&](decard::Driver& d) {
    return d.CardFileWrite("CardFileWrite", cardHandle, mode, fileId, offset, len, mMacMethod, data, nullptr,
                           false);
  });
}
// The lock is held for the whole write: progress can call exports on this thread, but calls from
// other threads wait until the write ends.
uint32_t CardFileWriteEx(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                         MacFn mMacMethod, const uint8_t* data, ProgressFn progress) {
  return Call([&](decard::Driver& d) {
    return d.CardFileWrite("CardFileWriteEx", cardHandle, mode, fileId, offset, len, mMacMethod, data,
                           progress, true);
  });
}
uint32_t CardKeyModify(uint32_t cardHandle, int32_t mode, const CardKeyModifyRecord* record) {
  return Call([&](decard::Driver& d) { return d.CardKeyModify(cardHandle, mode, record); });
}
uint32_t CardKeyInstall(uint32_t cardHandle, int32_t mode, const CardKeyInstallRecord* record) {
  return Call([&](decard::Driver& d) { return d.CardKeyInstall(cardHandle, mode, record); });
}
uint32_t CardGetRandom(uint32_t cardHandle, uint8_t length, uint8_t* random) {
  return Call([&](decard::Driver& d) { return d.CardGetRandom(cardHandle, length, random); });
}
uint32_t CardPrivate(uint32_t cardHandle, int32_t cmdType) {
  return Call([&](decard::Driver& d) { return d.CardPrivate(cardHandle, cmdType); });
}
uint32_t CardCipher(uint32_t cardHandle, CardCipherRequest* request) {
  return Call([&](decard::Driver& d) { return d.CardCipher(cardHandle, request); });
}
// There is one driver and so one switch for the whole process, although each thread writes its own
// file.
uint32_t LogSwitch(int32_t on) {
  return Call([&](decard::Driver& d) { return d.LogSwitch(on); });
}
uint32_t GetDevIsuueInfo(uint8_t* text, int32_t* textLen, int32_t reserved) {
  return Call([&](decard::Driver& d) { return d.GetDevIsuueInfo(text, textLen, reserved); });
}

}  // extern "C"
