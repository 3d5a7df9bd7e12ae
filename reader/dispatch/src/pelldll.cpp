// libPellDll: forwards the reader interface to the driver chosen by the last
// GetReaderList or LogSwitch. Drivers are loaded from this library's own
// folder and stay loaded for the life of the process, so a chosen driver is
// never called after it was unloaded.
#include <string>

#include "compat/text.h"
#include "core/export_guard.h"
#include "driver_loader.h"
#include "pell/pell_api.h"
#include "selection.h"
#include "trilog/trilog.h"
#include "util/tri_string.h"

namespace {

// One known driver and its load state. `driver` holds a usable table only once `loaded` is true.
// The slots are globals, so a pointer to the table inside one stays valid after it is handed out.
struct DriverSlot {
  // Bare file name; the folder is put in front when loading, because LoadDriver accepts absolute
  // paths only.
  const char* fileName;
  bool loaded = false;
  pell::LoadedDriver driver;
};

DriverSlot g_decard{"libPellDll_Decard.so"};
DriverSlot g_deka{"libPellDll_Deka.so"};
// Points into one of the two slots, or is null when there is no choice. Only RunSelection writes
// it; the exported calls reach a driver through it.
const PellDriverTable* g_chosen = nullptr;

// Taken at load, while a relative search entry still means what it meant.
const std::string g_ownFolder = pell::FolderOfModule(&g_decard);

// A driver that is not there yet is looked for again at the next selection.
const PellDriverTable* EnsureLoaded(DriverSlot& slot) {
  // A loaded driver is never opened twice, so its table address and contents stay the same across
  // selections.
  if (slot.loaded) return &slot.driver.table;
  // Stands as the logged reason only when the folder is empty; otherwise LoadDriver replaces it on
  // failure.
  std::string error = "own folder unknown";
  if (!g_ownFolder.empty()) {
    if (auto driver = pell::LoadDriver(g_ownFolder + "/" + slot.fileName, &error)) {
      // The handle and table are copied into the slot before `loaded` is set. The address returned
      // is that of the slot's copy, since the local `driver` ends with this block.
      slot.driver = *driver;
      slot.loaded = true;
      return &slot.driver.table;
    }
  }
  // File names are UTF-8; log text is GBK.
  TriLogAddLine(CTriString(std::string(slot.fileName) + " not loaded: " + compat::Utf8ToGbk(error)));
  // Null marks this driver as unavailable to the selection. A failed load is no error in itself,
  // as the other driver may still serve.
  return nullptr;
}

// Makes a fresh choice and stores it for all later calls. It returns the selection's code, so a
// caller can tell a failed selection from a later driver error.
uint32_t RunSelection(pell::Then then) {
  TriLogAddHead();
  // Both drivers are tried before choosing, and either pointer may be null when it is passed on.
  const PellDriverTable* decard = EnsureLoaded(g_decard);
  const PellDriverTable* deka = EnsureLoaded(g_deka);
  pell::Selection selection = pell::SelectDriver(decard, deka, then);
  switch (selection.chosen) {
    case pell::Driver::kDecard:
      g_chosen = decard;
      break;
    case pell::Driver::kDeka:
      g_chosen = deka;
      break;
    case pell::Driver::kNone:
      // Drops the earlier choice as well: after a selection that finds nothing, the forwarders
      // return PELL_E_NO_READER instead of going on with the old driver.
      g_chosen = nullptr;
      break;
  }
  return selection.code;
}

// Before any selection, or without a usable driver, nothing is called.
template <auto Field, class... A>
uint32_t Forward(A... args) {
  // Read once into a local, so the pointer that is tested is also the one that is called.
  const PellDriverTable* driver = g_chosen;
  // The driver is tested first, since reading a member through a null table pointer would be
  // undefined.
  if (driver == nullptr || driver->*Field == nullptr) return PELL_E_NO_READER;
  return (driver->*Field)(args...);
}

// Used by the exports that work with the current choice. `Field` is a compile-time member pointer,
// so each export is bound to its own table entry, and the argument types are deduced from what it
// passes.
template <auto Field, class... A>
uint32_t Guarded(A... args) {
  // The reference capture is enough because the lambda is run during this call, while the
  // arguments are alive.
  return guard::Run([&] { return Forward<Field>(args...); });
}

// Used by the exports that choose a driver first. Selection and forwarded call share one
// guard::Run, so loading, logging and choosing are covered by it as well.
template <auto Field, pell::Then Then, class... A>
uint32_t SelectThenForward(A... args) {
  return guard::Run([&] {
    // Has to come first, because Forward reads the choice this call stores. On any code but
    // PELL_OK the driver function is not called and the selection's code goes back to the caller.
    uint32_t code = RunSelection(Then);
    return code != PELL_OK ? code : Forward<Field>(args...);
  });
}

}  // namespace

// Turns an export's name into its table member, so a misspelt name fails to compile.
#define PELL_FIELD(name) &PellDriverTable::name

extern "C" {

// Chooses again on each call, so the driver behind all the other exports can change here. If the
// selection fails, the two outputs never reach a driver's GetReaderList.
uint32_t SEAL_STDCALL GetReaderList(uint8_t* samIDList, int32_t* piCount) {
  return SelectThenForward<PELL_FIELD(GetReaderList), pell::Then::kListReaders>(samIDList, piCount);
}
// Makes no selection of its own: called before any GetReaderList or LogSwitch it returns
// PELL_E_NO_READER.
uint32_t SEAL_STDCALL GetSamIDBySNum(const char* devPath, uint8_t* samID) {
  return Guarded<PELL_FIELD(GetSamIDBySNum)>(devPath, samID);
}
// The handle is filled in by the driver chosen now, and nothing here records which one that was.
// The card calls below pass it to whichever driver is chosen at that time.
uint32_t SEAL_STDCALL ConnectDev(const uint8_t* samID, uint32_t* cardHandle) {
  return Guarded<PELL_FIELD(ConnectDev)>(samID, cardHandle);
}
uint32_t SEAL_STDCALL DisconnectDev(const uint8_t* samID) {
  return Guarded<PELL_FIELD(DisconnectDev)>(samID);
}

// Pointers go on as they are, here and in the other forwarders: no null or size check happens at
// this level.
uint32_t SEAL_STDCALL PsamGetSerial(const uint8_t* samID, uint8_t* serial32) {
  return Guarded<PELL_FIELD(PsamGetSerial)>(samID, serial32);
}
uint32_t SEAL_STDCALL PsamReadSerialFile(const uint8_t* samID, uint8_t* serial8) {
  return Guarded<PELL_FIELD(PsamReadSerialFile)>(samID, serial8);
}
uint32_t SEAL_STDCALL PsamReset(const uint8_t* samID) { return Guarded<PELL_FIELD(PsamReset)>(samID); }
uint32_t SEAL_STDCALL PsamInternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata16,
                                       uint8_t* authResult16) {
  return Guarded<PELL_FIELD(PsamInternalAuth)>(samID, keyIndex, authdata16, authResult16);
}
uint32_t SEAL_STDCALL PsamExternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata,
                                       uint8_t authdatalen) {
  return Guarded<PELL_FIELD(PsamExternalAuth)>(samID, keyIndex, authdata, authdatalen);
}
// `len` is 8 bits wide here, unlike in PsamFileWrite and the card file calls. A length of 300
// would be narrowed to 44 before it reached the driver.
uint32_t SEAL_STDCALL PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset,
                                   uint8_t len, MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  return Guarded<PELL_FIELD(PsamFileRead)>(samID, mode, fileId, offset, len, mMacMethod, pucContent,
                                           pusOutLen);
}
uint32_t SEAL_STDCALL PsamFileWrite(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset,
                                    uint16_t len, MacFn mMacMethod, const uint8_t* data) {
  return Guarded<PELL_FIELD(PsamFileWrite)>(samID, mode, fileId, offset, len, mMacMethod, data);
}
uint32_t SEAL_STDCALL PsamKeyInstall(const uint8_t* samID, int32_t mode,
                                     const PsamKeyInstallRecord* pstParam) {
  return Guarded<PELL_FIELD(PsamKeyInstall)>(samID, mode, pstParam);
}
uint32_t SEAL_STDCALL PsamKeyModify(const uint8_t* samID, int32_t mode, const PsamKeyModifyRecord* pstParam) {
  return Guarded<PELL_FIELD(PsamKeyModify)>(samID, mode, pstParam);
}
// The record is not const: the driver gets the caller's own object, not a copy, and can write
// results into it.
uint32_t SEAL_STDCALL PsamCipher(const uint8_t* samID, PsamCipherRequest* pstParam) {
  return Guarded<PELL_FIELD(PsamCipher)>(samID, pstParam);
}
uint32_t SEAL_STDCALL PsamGenerateToken1(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId,
                                         uint8_t* token1) {
  return Guarded<PELL_FIELD(PsamGenerateToken1)>(samID, keyUsage, keyId, token1);
}
uint32_t SEAL_STDCALL PsamGenerateSK(const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage,
                                     uint8_t keyId, uint32_t* SKIndex) {
  return Guarded<PELL_FIELD(PsamGenerateSK)>(samID, token2, keyUsage, keyId, SKIndex);
}
uint32_t SEAL_STDCALL PsamGetSKIndex(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId,
                                     uint32_t* SKIndex) {
  return Guarded<PELL_FIELD(PsamGetSKIndex)>(samID, keyUsage, keyId, SKIndex);
}
uint32_t SEAL_STDCALL PsamGetRandom(const uint8_t* samID, uint8_t length, uint8_t* random) {
  return Guarded<PELL_FIELD(PsamGetRandom)>(samID, length, random);
}
uint32_t SEAL_STDCALL PsamCreateFile(const uint8_t* samID, uint8_t p2, uint8_t length,
                                     const uint8_t* pFileData) {
  return Guarded<PELL_FIELD(PsamCreateFile)>(samID, p2, length, pFileData);
}
uint32_t SEAL_STDCALL PsamSerialWritable(const uint8_t* samID) {
  return Guarded<PELL_FIELD(PsamSerialWritable)>(samID);
}
uint32_t SEAL_STDCALL PsamEndPerso(const uint8_t* samID) { return Guarded<PELL_FIELD(PsamEndPerso)>(samID); }

// From here on calls name a card by its handle instead of a reader by its id, but they go through
// the same single choice.
uint32_t SEAL_STDCALL CardReset(uint32_t cardHandle) { return Guarded<PELL_FIELD(CardReset)>(cardHandle); }
uint32_t SEAL_STDCALL CardGetSerial(uint32_t cardHandle, uint8_t* serial8) {
  return Guarded<PELL_FIELD(CardGetSerial)>(cardHandle, serial8);
}
uint32_t SEAL_STDCALL CardReadSerialFile(uint32_t cardHandle, uint8_t* serial8) {
  return Guarded<PELL_FIELD(CardReadSerialFile)>(cardHandle, serial8);
}
uint32_t SEAL_STDCALL CardReadAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return Guarded<PELL_FIELD(CardReadAuth)>(cardHandle, cardKey, keyUsage, keyId);
}
uint32_t SEAL_STDCALL CardWriteAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return Guarded<PELL_FIELD(CardWriteAuth)>(cardHandle, cardKey, keyUsage, keyId);
}
uint32_t SEAL_STDCALL CardFileRead(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                   uint16_t len, MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  return Guarded<PELL_FIELD(CardFileRead)>(cardHandle, mode, fileId, offset, len, mMacMethod, pucContent,
                                           pusOutLen);
}
// Adds a callback to CardFileRead. When the driver calls `progress` during the read, it runs
// inside this export's guard::Run.
uint32_t SEAL_STDCALL CardFileReadEx(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                     uint16_t len, MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen,
                                     ProgressFn progress) {
  return Guarded<PELL_FIELD(CardFileReadEx)>(cardHandle, mode, fileId, offset, len, mMacMethod, pucContent,
                                             pusOutLen, progress);
}
uint32_t SEAL_STDCALL CardFileWrite(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                    uint16_t len, MacFn mMacMethod, const uint8_t* data) {
  return Guarded<PELL_FIELD(CardFileWrite)>(cardHandle, mode, fileId, offset, len, mMacMethod, data);
}
// A table entry of its own rather than CardFileWrite with an extra step, so the callback goes
// straight to the driver.
uint32_t SEAL_STDCALL CardFileWriteEx(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                      uint16_t len, MacFn mMacMethod, const uint8_t* data,
                                      ProgressFn progress) {
  return Guarded<PELL_FIELD(CardFileWriteEx)>(cardHandle, mode, fileId, offset, len, mMacMethod, data,
                                              progress);
}
uint32_t SEAL_STDCALL CardKeyModify(uint32_t cardHandle, int32_t mode, const CardKeyModifyRecord* record) {
  return Guarded<PELL_FIELD(CardKeyModify)>(cardHandle, mode, record);
}
uint32_t SEAL_STDCALL CardKeyInstall(uint32_t cardHandle, int32_t mode, const CardKeyInstallRecord* record) {
  return Guarded<PELL_FIELD(CardKeyInstall)>(cardHandle, mode, record);
}
uint32_t SEAL_STDCALL CardGetRandom(uint32_t cardHandle, uint8_t length, uint8_t* random) {
  return Guarded<PELL_FIELD(CardGetRandom)>(cardHandle, length, random);
}
uint32_t SEAL_STDCALL CardPrivate(uint32_t cardHandle, int32_t cmdType) {
  return Guarded<PELL_FIELD(CardPrivate)>(cardHandle, cmdType);
}
// As in PsamCipher, the driver works on the caller's own request record.
uint32_t SEAL_STDCALL CardCipher(uint32_t cardHandle, CardCipherRequest* request) {
  return Guarded<PELL_FIELD(CardCipher)>(cardHandle, request);
}

// Hands no reader id out, so the selection closes the readers it opened.
uint32_t SEAL_STDCALL LogSwitch(int32_t on) {
  // The selection runs whatever the value of `on`, so switching the log off can also change the
  // chosen driver. The value reaches only the driver that was chosen, and none if the selection
  // fails.
  return SelectThenForward<PELL_FIELD(LogSwitch), pell::Then::kNoReaders>(on);
}

// The drivers stay loaded and the choice stays, so every forwarder keeps a
// live driver behind it.
uint32_t SEAL_STDCALL PL_Finalize(int32_t /*reserved*/) { return PELL_OK; }

}  // extern "C"
