// QuorZun's process state: the context with its reference count, the reader
// pool, the registries of open devices, handed-out name lists and watchers,
// and every operation behind the exports. The exports are thin wrappers over
// one instance on pcsc-lite; the tests make their own over the fake service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card_types.h"
#include "card_zun.h"
#include "cardaccess/name_array.h"
#include "core/result_codes.h"
#include "quorzun/quorzun.h"
#include "reader_zun.h"

namespace quorzun {

struct ZunDevice {
  ~ZunDevice();
  std::unique_ptr<CReaderZun> reader;
  std::unique_ptr<CCardZun> card;
  // One operation at a time on a device; taken after the library lock.
  std::mutex mutex;
  bool closed = false;
  bool inTransaction = false;
  std::vector<std::unique_ptr<ZunSessionKeyHandle>> sessionKeys;
  // The names handed out by the last container listing.
  std::vector<std::unique_ptr<char[]>> containerNames;
  std::vector<char*> containerArray;
};

struct LibraryOptions {
  ReaderTiming timing;
  std::chrono::milliseconds watchInterval{30};
  // Name of the lock that serialises enumeration across processes.
  std::string enumerationLock = "Quor_GetDeviceList";
  std::function<HeldLock(const std::string&)> acquireLock = AcquireEnumerationLock;
};

class Library {
 public:
  explicit Library(pcsc::Api& api = pcsc::SystemApi(), CardTypeStore& store = UserCardTypes(),
                   LibraryOptions options = {});
  // Ends what the last Finalize would.
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  rc::Code Initialize();
  rc::Code Finalize();
  rc::Code GetDeviceList(char*** names, uint32_t* count);
  rc::Code DetectDeviceChange(QuorZunDeviceChangeFn fn, void* userData);
  rc::Code CancelDetectDeviceChange(int flag);
  rc::Code OpenDevice(const char* readerName, void** device);
  rc::Code CloseDevice(void* device);
  rc::Code Reset(void* device);
  rc::Code Lock(void* device);
  rc::Code Unlock(void* device);

  rc::Code VerifyPin(void* device, const char* pin, uint32_t* triesLeft, uint32_t flags);
  rc::Code ChangePin(void* device, const char* oldPin, const char* newPin, uint32_t* triesLeft,
                     uint32_t flags);
  rc::Code ExternalAuth(void* device, uint32_t challengeLength, ZunCryptogramFn fn, uint32_t* triesLeft);
  rc::Code ClearSecureState(void* device);
  rc::Code GenRandom(void* device, uint8_t* buffer, uint32_t length);
  rc::Code Hash(void* device, uint32_t kind, uint32_t algorithm, const uint8_t* data, uint32_t length,
                uint8_t* out, uint32_t* outLength);
  rc::Code GetAbilityInfo(void* device, uint8_t* info64);
  rc::Code GetCardNumber(void* device, char* number, uint32_t* length);
  rc::Code GetState(void* device, uint32_t type, uint32_t* state);
  rc::Code ReadFile(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length);
  rc::Code WriteFile(void* device, uint32_t fileId, uint32_t offset, const uint8_t* data, uint32_t length,
                     uint32_t challengeLength, ZunWrapFn wrap, ZunCommandMacFn mac);
  rc::Code Transmit(void* device, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t* statusWord);

  rc::Code ImportSessionKey(void* device, uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                            const char* wrapContainer, ZunSessionKeyHandle** handle);
  rc::Code ExportSessionKey(void* device, ZunSessionKeyHandle* handle, const char* wrapContainer,
                            uint8_t* out, uint32_t* outLength);
  rc::Code DelSessionKey(void* device, ZunSessionKeyHandle* handle);
  rc::Code SessionKeyCipher(bool decrypt, void* device, ZunSessionKeyHandle* handle, uint32_t useIv,
                            uint32_t padding, const uint8_t* iv, uint32_t ivLength, const uint8_t* in,
                            uint32_t inLength, uint8_t* out, uint32_t* outLength);
  rc::Code KeyCalc(bool privateKey, void* device, const char* container, uint32_t pad, const uint8_t* in,
                   uint32_t inLength, uint8_t* out, uint32_t* outLength);
  rc::Code ReadCert(void* device, const char* container, uint8_t* buffer, uint32_t* length);
  rc::Code GenKeyPair(void* device, const char* container, uint32_t keyType);
  rc::Code GetContainerList(void* device, char*** names, uint32_t* count);
  rc::Code WriteKey(bool privateKey, void* device, const char* container, uint32_t keyAlgorithm,
                    uint32_t part, const uint8_t* data, uint32_t length, ZunSessionKeyHandle* wrapKey,
                    uint32_t challengeLength, ZunCommandMacFn mac);
  rc::Code ExportPublicKey(void* device, uint32_t kind, const char* container, const char* wrapContainer,
                           uint32_t wrapType, uint8_t* key, uint32_t* keyLength, uint8_t* first,
                           uint32_t* firstLength);
  rc::Code VerifyCertData(void* device, const char* container1, const char* container2,
                          const char* container3, uint32_t type, const uint8_t* data, uint32_t length);

  // For tests.
  size_t OpenDevices() const;
  size_t Watchers() const;

 private:
  struct Watcher {
    std::thread thread;
    std::thread::id starter;
    QuorZunDeviceChangeFn fn = nullptr;
    void* userData = nullptr;
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable wake;
  };
  struct DeviceEntry {
    uintptr_t handle = 0;
    std::shared_ptr<ZunDevice> device;
  };
  // Names handed out by the last listing; each has its length + 101 bytes.
  using DeviceNameList = cardaccess::NameArray;
  struct Context {
    std::unique_ptr<CReaderZun> pool;  // the reader object that enumerates
    std::unique_ptr<DeviceNameList> names;
    std::vector<DeviceEntry> devices;               // newest first
    std::deque<std::shared_ptr<Watcher>> watchers;  // oldest first
  };

  // The context and handle checks, then `op` on the device under its own
  // lock, outside the library lock.
  template <class Op>
  rc::Code WithDevice(void* handle, Op&& op);
  // Selects the identity application first.
  template <class Op>
  rc::Code WithApp(void* handle, Op&& op);

  rc::Code CreatePool(Context& context);
  // With mutex_ held: the filtered list of the pool.
  rc::Code Enumerate(std::vector<std::string>* names);
  void Watch(const std::shared_ptr<Watcher>& watcher);
  // Ends the watchers (the caller's own is left to end as its callback returns).
  void Stop(std::vector<std::shared_ptr<Watcher>> stopping);
  static void CloseAll(Context& context);

  pcsc::Api& api_;
  CardTypeStore& store_;
  LibraryOptions options_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<Context> context_;
  int32_t refCount_ = 0;
  // Watchers stopped from their own callback: joined by a later stop.
  std::vector<std::shared_ptr<Watcher>> retired_;
};

}  // namespace quorzun
