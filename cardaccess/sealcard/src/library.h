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

struct SealOperationRequest;

struct ContainerRecord;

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

  // Authentication, session keys, digests and card ciphers.
  rc::Code InternalAuth(void* device, uint32_t keyId, const uint8_t* data, uint32_t length, uint8_t* out,
                        uint32_t* outLength, uint32_t flags);
  rc::Code GenRandom(void* device, uint8_t* out, uint32_t length, uint32_t flags);
  rc::Code ExternalAuth(void* device, uint32_t keyId, uint32_t challengeLength, QuorCryptogramFn fn,
                        uint32_t* triesLeft, void* userData, uint32_t flags);
  rc::Code ImportSessionKey(void* device, uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                            const char* wrapContainer, SessionKeyHandle** out);
  rc::Code ExportSessionKey(void* device, SessionKeyHandle* key, const char* wrapContainer, uint8_t* out,
                            uint32_t* outLength);
  rc::Code DelSessionKey(void* device, SessionKeyHandle* key);
  rc::Code SessionKeyCipher(void* device, bool decrypt, SessionKeyHandle* key, uint32_t useIv,
                            uint32_t padding, const uint8_t* iv, uint32_t ivLength, const uint8_t* in,
                            uint32_t inLength, uint8_t* out, uint32_t* outLength);
  rc::Code GetEnDeKeyHandle(void* device, SessionKeyHandle** out);
  rc::Code Hash(void* device, uint32_t mode, uint32_t algorithm, const uint8_t* data, uint32_t length,
                uint8_t* out, uint32_t* outLength, uint32_t fileId);
  rc::Code DeliveryKey(void* device, uint32_t keyUsage, uint32_t keyId, const uint8_t* diversifier,
                       uint32_t diversifierLength);
  rc::Code CipherData(void* device, CCardSeal::CipherKind kind, const uint8_t* diversifier,
                      uint32_t diversifierLength, const uint8_t* iv, uint32_t ivLength, uint32_t useIv,
                      const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);
  rc::Code GenerateToken1(void* device, uint32_t keyUsage, uint32_t keyId, uint8_t* out, uint32_t* outLength);
  rc::Code GenerateSk(void* device, uint32_t keyUsage, uint32_t keyId, const uint8_t* token2,
                      uint32_t length);
  rc::Code ExportAppAuthKey(void* device, uint32_t keyIndex, uint8_t* out, uint32_t* outLength);

  // Key containers, key pairs and certificates.
  rc::Code GetContainerList(void* device, char*** names, uint32_t* count);
  rc::Code GenKeyPair(void* device, const char* container, uint32_t keyType);
  rc::Code ExportPublicKey(void* device, uint32_t mode, const char* container, uint32_t type, uint8_t* key,
                           uint32_t* keyLength, uint8_t* first, uint32_t* firstLength);
  rc::Code WriteKey(void* device, bool privateKey, const char* container, uint32_t keyType, uint32_t part,
                    const uint8_t* data, uint32_t length, SessionKeyHandle* wrapKey, uint32_t challengeLength,
                    QuorReloadMacFn mac, void* userData, uint32_t flags);
  rc::Code KeyCalc(void* device, bool privateKey, const char* container, uint32_t flag, const uint8_t* in,
                   uint32_t inLength, uint8_t* out, uint32_t* outLength);
  rc::Code ReadCert(void* device, const char* container, uint8_t* buffer, uint32_t* length);
  rc::Code VerifyCertData(void* device, const char* container1, const char* container2,
                          const char* container3, uint32_t type, const uint8_t* data, uint32_t length);

  // Seal data, seal picture and card information.
  rc::Code SealWrite(void* device, const uint8_t* data, uint32_t length, const uint8_t* expected,
                     uint32_t expectedLength);
  rc::Code SealSign(void* device, const char* container, const uint8_t* data, uint32_t length,
                    const char* name, uint8_t* signature, uint32_t* signatureLength);
  rc::Code GetSealPic(void* device, uint32_t fileId, uint8_t* buffer, uint32_t* length);
  rc::Code GetSealWaterMarkPic(void* device, const char* container, uint32_t fileId, const uint8_t* data,
                               uint32_t length, const char* name, uint8_t* buffer, uint32_t* bufferLength);
  rc::Code GetAbilityInfo(void* device, uint8_t* info);
  rc::Code GetSealDeviceAbility(void* device, uint32_t* abilityA, uint32_t* abilityB);
  rc::Code GetCardNumber(void* device, char* number, uint32_t* length);
  rc::Code GetState(void* device, uint32_t type, uint32_t* state);

  // The seal application selected, the container's private-key file into
  // the seal operation.
  rc::Code ContainerKey(QuorDevice& device, const char* container, SealOperationRequest* request);

  // The seal application on the device's card, chosen by its reader's ATR.
  rc::Code SelectSealApp(QuorDevice& device, bool skipFileSelect);

  // The application selected again, then the container named exactly so.
  rc::Code SelectContainer(QuorDevice& device, const char* name, ContainerRecord* record);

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

  // A raw command under Quor_Transmit's rule (61xx followed), after the
  // handle checks.
  static rc::Code TransmitRaw(QuorDevice& device, const uint8_t* command, uint32_t commandLength,
                              uint8_t* response, uint32_t* responseLength, uint32_t* statusWord);

  // Open devices (for tests).
  size_t OpenDevices() const;

 private:
  // A name array handed out: the reader names of the last listing (each its
  // length + 101 bytes) or a device's container names.
  struct DeviceNameList {
    DeviceNameList() = default;
    DeviceNameList(const DeviceNameList&) = delete;
    DeviceNameList& operator=(const DeviceNameList&) = delete;
    ~DeviceNameList();
    char** array = nullptr;
    uint32_t count = 0;
  };
  struct DeviceEntry {
    uintptr_t handle = 0;
    std::unique_ptr<QuorDevice> device;
    // Handed out for this device and freed with its entry.
    std::vector<std::unique_ptr<SessionKeyHandle>> sessionKeys;
    std::vector<std::unique_ptr<DeviceNameList>> containerNames;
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
  DeviceEntry* FindEntry(void* handle);
  // WithDevice's checks, then `op` on the device's entry. The entry may move
  // when a callback of the operation opens a device: `op` must not keep it
  // across a callback.
  template <class Op>
  rc::Code WithEntry(void* handle, Op&& op) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (context_ == nullptr) return rc::kNotInitialized;
    DeviceEntry* entry = FindEntry(handle);
    if (entry == nullptr) return rc::kBadDeviceHandle;
    if (!context_->initialised) return rc::kNotInitialized;
    return op(*entry);
  }
  // The session-key handle when it is one of the entry's, else null.
  static SessionKeyHandle* OwnKey(DeviceEntry& entry, const SessionKeyHandle* key);
  static rc::Code AddKey(DeviceEntry& entry, uint32_t keyIndex, uint32_t algorithmId, SessionKeyHandle** out);
  // Ends transactions and disconnects every device still open.
  static void CloseAll(Context& context);

  cardaccess::pcsc::Api& api_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<Context> context_;
  int32_t refCount_ = 0;
};

}  // namespace quorseal
