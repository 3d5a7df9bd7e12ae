// Reader manager of the Deka HID readers: enumeration, connect, reset and
// transfer, one mutex per reader (recursive: a caller's MAC or progress
// function runs under it and may call the driver for the same reader). Entries are shared, so one that a
// caller holds outlives its removal from the list by a later enumeration.
#pragma once

#include <hidapi/hidapi.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "card.h"
#include "smart_card.h"

namespace deka {

inline constexpr uint16_t kDekaVendorId = 0x0483;
inline constexpr uint16_t kDekaProductId = 0x5711;
// HID command bytes that name the current target.
inline constexpr uint8_t kTargetPsam = 2;
inline constexpr uint8_t kTargetUser = 3;

struct HidReaderEntry {
  HidReaderEntry(uint32_t number, std::string path, ISmartCard* manager);
  ~HidReaderEntry();
  HidReaderEntry(const HidReaderEntry&) = delete;
  HidReaderEntry& operator=(const HidReaderEntry&) = delete;

  const uint32_t number;
  const std::string path;
  hid_device* device = nullptr;
  bool psamActive = false;
  bool userActive = false;
  uint8_t target = kTargetPsam;
  bool present = true;  // guarded by the manager's list lock
  std::array<uint8_t, 16> serials{};
  PELLCard card;
  std::recursive_mutex mutex;
};

// Held reader mutex; keeps its entry alive until released.
class ReaderLock {
 public:
  ReaderLock() = default;
  bool locked() const { return lock_.owns_lock(); }
  uint32_t reader() const { return entry_ ? entry_->number : 0; }

 private:
  friend class HIDSmartCard;
  std::shared_ptr<HidReaderEntry> entry_;  // declared first: released after the lock
  std::unique_lock<std::recursive_mutex> lock_;
};

class HIDSmartCard : public ISmartCard {
 public:
  HIDSmartCard();
  ~HIDSmartCard() override;
  HIDSmartCard(const HIDSmartCard&) = delete;
  HIDSmartCard& operator=(const HIDSmartCard&) = delete;

  uint32_t EnumerateReaders(ReaderIds* ids) override;
  void connectReader(uint32_t reader, bool psamOnly) override;
  void disconnectReader(uint32_t reader) override;
  void resetReader(uint32_t reader) override;
  void transmitTPDU(uint32_t reader, TpduBuffer& tpdu) override;
  int getProtocol(uint32_t reader) override;
  int setProtocol(uint32_t reader, int protocol) override;
  void GetCachedSerial(uint32_t reader, int which, std::span<uint8_t, 8> out) override;

  // Waits without limit; an unlocked result means "Device not found!".
  ReaderLock LockCard(uint32_t reader);
  // 0, or -1 when `lock` holds nothing.
  int UnLockCard(ReaderLock& lock);
  // Number of the first listed reader whose path contains `text`, 0 when none.
  uint32_t Dev_path(std::string_view text);
  std::shared_ptr<PELLCard> GetReaderCard(uint32_t reader);

 private:
  std::shared_ptr<HidReaderEntry> Lookup(uint32_t reader, const char* op);
  std::shared_ptr<HidReaderEntry> Find(uint32_t reader, const char* op);
  void OpenDevice(HidReaderEntry& e, const char* op);
  void PowerOnPsam(HidReaderEntry& e, const char* op);
  void ReadPsamSerial(HidReaderEntry& e, const char* op);
  void ChipSteps(HidReaderEntry& e, const char* op, bool inReset);

  std::mutex enumMutex_;
  std::mutex listMutex_;
  std::vector<std::shared_ptr<HidReaderEntry>> entries_;  // creation order
};

}  // namespace deka
