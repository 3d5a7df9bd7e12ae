// The library's process state: the context with its reference count, the
// registries of open devices, handed-out name lists and watchers, and every
// operation behind the exports. The exports are thin wrappers over one
// instance on pcsc-lite; the tests make their own over the fake service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "card_seal.h"
#include "cardaccess/device_watch.h"
#include "cardaccess/pcsc_api.h"
#include "cardaccess/reader.h"
#include "core/result_codes.h"
#include "quorseal/quorseal.h"

namespace quorseal {

// What an open device handle stands for.
struct QuorDevice {
  explicit QuorDevice(cardaccess::pcsc::Api& api) : reader(api), card(reader) {}
  cardaccess::CReaderPCSC reader;
  CCardSeal card;
  char readerName[256] = {};
  // Set while this device holds a PC/SC transaction (Quor_Lock).
  bool inTransaction = false;
};

// PC/SC results after which a card handle is gone: closing it counts as done.
bool IsAlreadyGone(rc::Code r);

class Library {
 public:
  explicit Library(cardaccess::pcsc::Api& api = cardaccess::pcsc::SystemApi());
  // Ends what the last Finalize would.
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  rc::Code Initialize();
  rc::Code Finalize();
  rc::Code GetDeviceList(char*** names, uint32_t* count, int family);
  rc::Code DetectDeviceChange(QuorDeviceChangeFn fn, void* userData, int family);
  rc::Code CancelDetectDeviceChange(int which);
  rc::Code OpenDevice(const char* readerName, void** device);
  rc::Code CloseDevice(void* device);
  rc::Code Reset(void* device);
  rc::Code Lock(void* device);
  rc::Code Unlock(void* device);
  rc::Code GetAtr(const char* readerName, uint8_t* atr, uint32_t* atrLength);

  // Files, PIN and raw access.
  rc::Code Transmit(void* device, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t* statusWord);
  rc::Code ClearSecureState(void* device);
  rc::Code VerifyPin(void* device, const char* pin, uint32_t* triesLeft, uint32_t flags);
  rc::Code ChangePin(void* device, const char* oldPin, const char* newPin, uint32_t* triesLeft,
                     uint32_t flags);
  rc::Code ReloadPin(void* device, uint32_t challengeLength, QuorReloadAuthFn encrypt, QuorReloadMacFn mac,
                     const char* pin, uint32_t* triesLeft, void* userData, uint32_t flags);
  rc::Code ReadFile(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length,
                    QuorProgressFn progress, void* userData, uint32_t flags);
  rc::Code WriteFile(void* device, uint32_t fileId, uint32_t offset, const uint8_t* data, uint32_t length,
                     uint32_t challengeLength, QuorReloadAuthFn encrypt, QuorReloadMacFn mac,
                     QuorProgressFn progress, void* userData, uint32_t flags);
  rc::Code ClearAppFile(void* device, uint32_t fileId);

  // The seal application on the device's card, chosen by its reader's ATR.
  rc::Code SelectSealApp(QuorDevice& device, bool skipFileSelect);

  // The context and handle checks, then `op` on the device.
  template <class Op>
  rc::Code WithDevice(void* handle, Op&& op) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (context_ == nullptr) return rc::kNotInitialized;
    QuorDevice* device = Find(handle);
    if (device == nullptr) return rc::kBadDeviceHandle;
    if (!context_->initialised) return rc::kNotInitialized;
    return op(*device);
  }

  // Open devices (for tests).
  size_t OpenDevices() const;

 private:
  struct DeviceEntry {
    uintptr_t handle = 0;
    std::unique_ptr<QuorDevice> device;
  };
  // Names handed out by the last listing; each has its length + 101 bytes.
  struct DeviceNameList {
    DeviceNameList() = default;
    DeviceNameList(const DeviceNameList&) = delete;
    DeviceNameList& operator=(const DeviceNameList&) = delete;
    ~DeviceNameList();
    char** array = nullptr;
    uint32_t count = 0;
  };
  struct Context {
    explicit Context(cardaccess::pcsc::Api& api)
        : watchers(std::make_shared<cardaccess::DeviceWatchers>(api)) {}
    uint32_t initialised = 0;
    uint32_t readerKind = 0;
    std::shared_ptr<cardaccess::DeviceWatchers> watchers;
    std::unique_ptr<DeviceNameList> names;
    std::vector<DeviceEntry> devices;  // newest first
  };

  QuorDevice* Find(void* handle);
  // Ends transactions and disconnects every device still open.
  static void CloseAll(Context& context);

  cardaccess::pcsc::Api& api_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<Context> context_;
  int32_t refCount_ = 0;
};

}  // namespace quorseal
