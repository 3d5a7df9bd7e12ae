// The exported names, each a thin guarded wrapper over the requests; the
// workers reach QuorZun and the PIN dialog through the table filled here.
#include "carrier.h"
#include "core/export_guard.h"
#include "device_change.h"
#include "frame.h"
#include "requests.h"
#include "signing.h"
#include "zundll/zundll.h"

#ifdef ZUNDLL_TABLE_PROVIDER
// A build over a stand-in table (tests).
zundll::QuorZunTable ZUNDLL_TABLE_PROVIDER();
#else
#include "quorzun/quorzun.h"
#include "zungui/zungui.h"
#endif

namespace {

// The provider and the linked entries both yield a complete table by value, which SetTable copies
// into the library's one global before any worker can read it.
zundll::QuorZunTable LinkedTable() {
#ifdef ZUNDLL_TABLE_PROVIDER
  return ZUNDLL_TABLE_PROVIDER();
#else
  // Entries are matched to QuorZunTable's members by position. closeDevice, reset, lock and unlock
  // share one signature, so swapping two of them would still compile. The last entry,
  // refuseThread, is null, which StartWorker takes as leave to start each thread.
  return zundll::QuorZunTable{&Quor_GetDeviceList,
                              &Quor_CancelDetectDeviceChange,
                              &Quor_OpenDevice,
                              &Quor_CloseDevice,
                              &Quor_Reset,
                              &Quor_Lock,
                              &Quor_Unlock,
                              &Quor_VerifyPIN,
                              &Quor_GetAbilityInfo,
                              &Quor_GetCardNumber,
                              &Quor_GetState,
                              &Quor_ReadFile,
                              &Quor_Transmit,
                              &Quor_Hash,
                              &Quor_ReadCert,
                              &Quor_PrivateKeyCalc,
                              &Quor_DetectDeviceChange,
                              &GUI_Zun_VerifyPin,
                              &zundll::ClosePinWindow,
                              nullptr};
#endif
}

// Loading sets the table; unloading cancels watching, waits for the workers
// and drops this process's hold on the shared cache.
struct Library {
  Library() { zundll::SetTable(LinkedTable()); }
  ~Library() {
    guard::RunVoid([] {
      // Read before the registry goes, because DetachCache needs the same answer. On a dlclose the
      // workers are joined first, so none of them is still running when the cache is detached.
      const bool exiting = zundll::ProcessExiting();
      zundll::UnloadRegistry();
      zundll::DetachCache(exiting);
    });
  }
};
Library g_library;
// Constructed after g_library, so its exit handler runs before the unload.
struct ExitWatch {
  // The handler posts a semaphore at exit, and ProcessExiting tests its value: 1 after the handler
  // has run, 0 during a dlclose, where it has not.
  ExitWatch() { zundll::WatchProcessExit(); }
};
ExitWatch g_exitWatch;

}  // namespace

extern "C" {

// A returned 0 means only that the worker started; the version's own status comes with the
// callback, on the worker's thread.
uint32_t Zun_GetVersionDll(void* userContext, ZunVersionFn callback) {
  return guard::Run([&] { return zundll::GetVersion(userContext, callback); });
}
uint32_t Zun_GetReaderListDll(void* userContext, ZunReaderListFn callback) {
  return guard::Run([&] { return zundll::GetReaderList(userContext, callback); });
}
// The record is passed on as a pointer and read on the worker, so the host must keep it alive
// until the callback has run.
uint32_t Zun_VerifyPinDll(VerifyPinParam* record, ZunVerifyPinFn callback) {
  return guard::Run([&] { return zundll::VerifyPin(record, callback); });
}
// A request refused by the argument checks or the busy test is reported twice, by the callback on
// this thread and by the returned code. A null record or callback gives the returned code alone.
uint32_t Zun_HashDll(HashParam* record, ZunHashFn callback) {
  return guard::Run([&] { return zundll::Hash(record, callback); });
}
uint32_t Zun_SignDll(SignParam* record, ZunSignFn callback) {
  return guard::Run([&] { return zundll::Sign(record, callback); });
}
// If the watch cannot start, the callback runs on this thread before the return, with an empty
// list and a null close flag.
uint32_t Zun_OnDeviceChangeDll(void* userContext, ZunDeviceChangeFn callback) {
  return guard::Run([&] { return zundll::WatchDevices(userContext, callback); });
}
uint32_t Zun_OnCancelDeviceChangeDll(void* userContext, ZunCancelFn callback) {
  return guard::Run([&] { return zundll::CancelWatch(userContext, callback); });
}

}  // extern "C"

// There is no return value, so a null argument or a worker that did not start shows only in the
// callback not running.
void Zun_ChangePinDll(ChangePinParam* record, void (*callback)(ChangePinParam*, unsigned int)) {
  guard::RunVoid([&] { zundll::ChangePin(record, callback); });
}
void Zun_QueryState1Dll(QueryState1DataParam* record, void (*callback)(QueryState1DataParam*, unsigned int)) {
  guard::RunVoid([&] { zundll::QueryState(record, callback); });
}
void Zun_QueryState2Dll(QueryState2DataParam* record, void (*callback)(QueryState2DataParam*, unsigned int)) {
  guard::RunVoid([&] { zundll::QueryState(record, callback); });
}
