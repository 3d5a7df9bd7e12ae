// The exported names, each a thin wrapper over the library instance. The
// identity-card library exports many of the same names, so nothing inside
// calls one of these.
#include "core/export_guard.h"
#include "library.h"
#include "quorseal/quorseal.h"

namespace {

// Never destroyed: watcher threads and open devices must not be torn down
// by static destructors at exit.
quorseal::Library& Instance() {
  static quorseal::Library* library = new quorseal::Library();
  return *library;
}

template <class F>
uint32_t Call(F&& f) {
  return guard::Run([&] { return f(Instance()); });
}

using quorseal::Library;

}  // namespace

extern "C" {

uint32_t Quor_Initialize(int) {
  return Call([](Library& l) { return l.Initialize(); });
}
uint32_t Quor_Finalize(int) {
  return Call([](Library& l) { return l.Finalize(); });
}
uint32_t Quor_GetDeviceList(char*** names, uint32_t* count, int family) {
  return Call([&](Library& l) { return l.GetDeviceList(names, count, family); });
}
uint32_t Quor_DetectDeviceChange(QuorDeviceChangeFn fn, void* userData, int family) {
  return Call([&](Library& l) { return l.DetectDeviceChange(fn, userData, family); });
}
uint32_t Quor_CancelDetectDeviceChange(int which) {
  return Call([&](Library& l) { return l.CancelDetectDeviceChange(which); });
}
uint32_t Quor_OpenDevice(const char* readerName, void** device, int) {
  return Call([&](Library& l) { return l.OpenDevice(readerName, device); });
}
uint32_t Quor_CloseDevice(void* device, int) {
  return Call([&](Library& l) { return l.CloseDevice(device); });
}
uint32_t Quor_Reset(void* device, int) {
  return Call([&](Library& l) { return l.Reset(device); });
}
uint32_t Quor_Lock(void* device, int) {
  return Call([&](Library& l) { return l.Lock(device); });
}
uint32_t Quor_Unlock(void* device, int) {
  return Call([&](Library& l) { return l.Unlock(device); });
}
uint32_t Quor_GetAtr(const char* readerName, uint8_t* atr, uint32_t* atrLength, int) {
  return Call([&](Library& l) { return l.GetAtr(readerName, atr, atrLength); });
}
uint32_t Quor_Transmit(void* device, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                       uint32_t* responseLength, uint32_t* statusWord, int) {
  return Call([&](Library& l) {
    return l.Transmit(device, command, commandLength, response, responseLength, statusWord);
  });
}
uint32_t Quor_ClearSecureState(void* device, int) {
  return Call([&](Library& l) { return l.ClearSecureState(device); });
}
uint32_t Quor_VerifyPIN(void* device, const char* pin, uint32_t* triesLeft, uint32_t flags) {
  return Call([&](Library& l) { return l.VerifyPin(device, pin, triesLeft, flags); });
}
uint32_t Quor_ChangePIN(void* device, const char* oldPin, const char* newPin, uint32_t* triesLeft,
                        uint32_t flags) {
  return Call([&](Library& l) { return l.ChangePin(device, oldPin, newPin, triesLeft, flags); });
}
uint32_t Quor_ReloadPIN(void* device, uint32_t challengeLength, QuorReloadAuthFn encrypt, QuorReloadMacFn mac,
                        const char* pin, uint32_t* triesLeft, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.ReloadPin(device, challengeLength, encrypt, mac, pin, triesLeft, userData, flags);
  });
}
uint32_t Quor_ReadFile(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length,
                       QuorProgressFn progress, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.ReadFile(device, fileId, offset, buffer, length, progress, userData, flags);
  });
}
uint32_t Quor_WriteFile(void* device, uint32_t fileId, uint32_t offset, const uint8_t* data, uint32_t length,
                        uint32_t challengeLength, QuorReloadAuthFn encrypt, QuorReloadMacFn mac,
                        QuorProgressFn progress, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.WriteFile(device, fileId, offset, data, length, challengeLength, encrypt, mac, progress,
                       userData, flags);
  });
}
uint32_t Quor_ClearAppFile(void* device, uint32_t fileId, int) {
  return Call([&](Library& l) { return l.ClearAppFile(device, fileId); });
}

}  // extern "C"
