/*
 * Manages the attached HID readers and carries TPDUs to the PSAM or the chip in each.
 * EnumerateReaders numbers the devices, connectReader opens one and caches the card serials,
 * setProtocol picks the target, and transmitTPDU sends to that target. Each entry holds the device
 * handle, target, activity flags and serials that these steps share. listMutex_ covers only the
 * list; the entry's own mutex is taken through LockCard and not by the other methods, so callers
 * hold that lock around a sequence of calls. Negative frame results become ScError exceptions
 * here.
 */
#include "hid_smart_card.h"

#include <algorithm>

#include "hid_frame.h"
#include "smartcard_exception.h"
#include "trace.h"
#include "wipe.h"

namespace deka {

namespace {

struct FrameFailure {
  int frame;
  ScError error;
};

// An error answer (-1) names the missing card and is mapped by the caller.
constexpr FrameFailure kFrameFailures[] = {
    {kFrameTimeout, ScError::CONNECT_TIMEOUT},
    {kFrameWriteFailed, ScError::CONNECT_ERROR},
    {kFrameReadFailed, ScError::CONNECT_ERROR},
    {kFrameBadLength, ScError::R_TPDU_LEN_ERR},
};

// The error answer has a different meaning for each card, so the caller supplies its code; results
// outside the table fall back to CONNECT_ERROR.
ScError FrameError(int frame, ScError onErrorAnswer) {
  if (frame == kFrameErrorAnswer) return onErrorAnswer;
  for (const FrameFailure& f : kFrameFailures)
    if (f.frame == frame) return f.error;
  return ScError::CONNECT_ERROR;
}

constexpr uint8_t kReadPsamSerial[] = {0x00, 0xB0, 0x85, 0x01, 0x08};
constexpr uint8_t kSelectChipSerial[] = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x05};
constexpr uint8_t kReadChipSerial[] = {0x00, 0xB0, 0x00, 0x01, 0x08};

constexpr const char* kPsamInactive = "PSAM is deactive , connect first!";
constexpr const char* kUserInactive = "UserCard is deactive , connect first!";

void Log(const HidReaderEntry& e, const char* op, std::string_view text, int lvl = level::kCall) {
  Trace::Get().Line(lvl, e.number, op, text);
}

// May be called on a closed entry. It clears both activity flags, so later exchanges are refused,
// but leaves target and the cached serials as they were.
void CloseDevice(HidReaderEntry& e) {
  if (e.device != nullptr) hid_close(e.device);
  e.device = nullptr;
  e.psamActive = false;
  e.userActive = false;
}

// The first 8 bytes of a serial read; fewer when the answer was shorter.
void StoreSerial(std::span<uint8_t> dest, std::span<const uint8_t> answer) {
  std::fill(dest.begin(), dest.end(), 0);
  // A full answer has 10 bytes, 8 of serial and 2 of status word, so the cut to dest's 8 drops the
  // status. The fill above keeps bytes of an earlier serial from showing behind a shorter answer.
  std::copy_n(answer.begin(), std::min(answer.size(), dest.size()), dest.begin());
}

}  // namespace

// The card gets the manager and the reader number, not this entry, so each exchange it makes looks
// the entry up again by number.
HidReaderEntry::HidReaderEntry(uint32_t n, std::string p, ISmartCard* manager)
    : number(n), path(std::move(p)), card(manager, n) {}

HidReaderEntry::~HidReaderEntry() {
  if (device != nullptr) hid_close(device);
}

HIDSmartCard::HIDSmartCard() { hid_init(); }

HIDSmartCard::~HIDSmartCard() {
  {
    std::lock_guard lock(listMutex_);
    // Entries close their devices when destroyed, which has to happen before hid_exit shuts the
    // library down.
    entries_.clear();
  }
  hid_exit();
}

// Returns a shared owner, so the entry outlives the list lock even if an enumeration drops it
// meanwhile. An unknown number gives null here and an exception in Find.
std::shared_ptr<HidReaderEntry> HIDSmartCard::Lookup(uint32_t reader, const char* op) {
  {
    std::lock_guard lock(listMutex_);
    for (const auto& e : entries_)
      if (e->number == reader) return e;
  }
  Trace::Get().Line(level::kFailure, reader, op, "Device not found!");
  return nullptr;
}

std::shared_ptr<HidReaderEntry> HIDSmartCard::Find(uint32_t reader, const char* op) {
  auto e = Lookup(reader, op);
  if (!e) Throw(ScError::CONNECT_ERROR);
  return e;
}

uint32_t HIDSmartCard::EnumerateReaders(ReaderIds* ids) {
  // Held for the whole call so that two scans cannot interleave. The list lock is taken only after
  // the USB scan, so lookups do not wait for it.
  std::lock_guard enumLock(enumMutex_);
  std::vector<std::string> paths;
  hid_device_info* devices = hid_enumerate(kDekaVendorId, kDekaProductId);
  for (hid_device_info* d = devices; d != nullptr; d = d->next)
    if (d->path != nullptr) paths.emplace_back(d->path);
  hid_free_enumeration(devices);

  // Removed entries are released after the list lock, and only once nobody
  // else holds them.
  std::vector<std::shared_ptr<HidReaderEntry>> dropped;
  std::lock_guard listLock(listMutex_);
  // Mark and sweep: entries whose path turns up again are marked present and keep their number,
  // open device and flags; the rest are removed below.
  for (auto& e : entries_) e->present = false;
  for (const std::string& path : paths) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->path == path; });
    if (it != entries_.end()) {
      (*it)->present = true;
      continue;
    }
    // Numbers rise along the list, so the last entry has the highest, and the first reader gets 1.
    // Vanished entries are still listed at this point: if reader 2 of 2 is replaced by a new path
    // in one scan, the new one becomes 3.
    const uint32_t last = entries_.empty() ? 0 : entries_.back()->number;
    // Adding 1 here would wrap to 0, which Dev_path uses for no match. The list is emptied
    // instead, and the next call numbers from 1 again.
    if (last == UINT32_MAX) {
      dropped = std::move(entries_);
      entries_.clear();
      return 0;
    }
    entries_.push_back(std::make_shared<HidReaderEntry>(last + 1, path, this));
  }
  uint32_t listed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!(*it)->present) {
      dropped.push_back(std::move(*it));
      it = entries_.erase(it);
      continue;
    }
    if (ids != nullptr) {
      // Stops before writing past kMaxReaderIds, and the count returned is then that of the ids
      // written. Without an id array the full count is returned.
      if (listed == kMaxReaderIds) return listed;
      (*ids)[listed] = (*it)->number;
    }
    ++listed;
    ++it;
  }
  return static_cast<uint32_t>(entries_.size());
}

// Overwrites e.device without closing it, so callers must have closed the old handle first, as
// connectReader and resetReader do.
void HIDSmartCard::OpenDevice(HidReaderEntry& e, const char* op) {
  e.device = hid_open_path(e.path.c_str());
  if (e.device == nullptr) {
    Log(e, op, "hid_open_path failed", level::kFailure);
    Throw(ScError::CONNECT_ERROR);
  }
}

void HIDSmartCard::PowerOnPsam(HidReaderEntry& e, const char* op) {
  std::array<uint8_t, kConnectBuffer> buf{};
  Log(e, op, "7816 CardConnect !");
  if (int r = CardConnect(e.device, 2, buf); r < 0) {
    CloseDevice(e);
    Throw(FrameError(r, ScError::CONNECT_ERROR_PSAM_NOT_EXIST));
  }
}

// This is the one place that sets psamActive, so a PSAM counts as active only after its serial has
// been read, not on power-up alone.
void HIDSmartCard::ReadPsamSerial(HidReaderEntry& e, const char* op) {
  std::array<uint8_t, kUnitArea> resp{};
  Log(e, op, "7816 CardtransmitTPDU 00b0850108 !");
  int r = CardtransmitTPDU(e.device, kTargetPsam, kReadPsamSerial, resp);
  if (r < 0) {
    CloseDevice(e);
    Throw(FrameError(r, ScError::CONNECT_ERROR_PSAM_NOT_EXIST));
  }
  StoreSerial(std::span(e.serials).first(8), std::span(resp).first(static_cast<size_t>(r)));
  e.psamActive = true;
}

void HIDSmartCard::ChipSteps(HidReaderEntry& e, const char* op, bool inReset) {
  // Cleared first, so a failure in any of the three steps leaves the chip inactive; only the last
  // line sets it again.
  e.userActive = false;
  // Throws in each case, so no later step runs after a failure. During a connect, a missing chip
  // closes the device, and the PSAM's active flag goes with it.
  auto fail = [&](int r) {
    // A missing chip after a reset leaves the PSAM connected.
    if (!(inReset && r == kFrameErrorAnswer)) CloseDevice(e);
    Throw(FrameError(r, ScError::CONNECT_ERROR_USER_NOT_EXIST));
  };
  std::array<uint8_t, kConnectBuffer> buf{};
  Log(e, op, "14443 CardConnect  !");
  if (int r = CardConnect(e.device, 1, buf); r < 0) fail(r);
  std::array<uint8_t, kUnitArea> resp{};
  Log(e, op, "14443 CardtransmitTPDU 00A40200020005 !");
  if (int r = CardtransmitTPDU(e.device, kTargetUser, kSelectChipSerial, resp); r < 0) fail(r);
  Log(e, op, "14443 CardtransmitTPDU 00B0000108 !");
  int r = CardtransmitTPDU(e.device, kTargetUser, kReadChipSerial, resp);
  if (r < 0) fail(r);
  StoreSerial(std::span(e.serials).subspan(8, 8), std::span(resp).first(static_cast<size_t>(r)));
  e.userActive = true;
}

void HIDSmartCard::connectReader(uint32_t reader, bool psamOnly) {
  static const char* kOp = "connectReader";
  auto e = Find(reader, kOp);
  // Connecting again starts over with a new handle. The target chosen earlier is not reset, so
  // callers select it with setProtocol.
  if (e->device != nullptr) {
    Log(*e, kOp, "device hasn't been disconnected!");
    CloseDevice(*e);
  }
  Log(*e, kOp, "hid_open_path !");
  OpenDevice(*e, kOp);
  Log(*e, kOp, "CheckCardConnect !");
  int presence = CheckCardConnect(e->device);
  if (presence < 0) {
    CloseDevice(*e);
    Throw(FrameError(presence, ScError::CONNECT_ERROR));
  }
  if (presence == 1) {
    // The PSAM kept its power (and its session keys) since the last connect.
    Log(*e, kOp, "the device is connect before, don't reset card!");
  } else {
    PowerOnPsam(*e, kOp);
  }
  // Needed on both paths, even when the PSAM kept its power, because closing the device cleared
  // psamActive.
  ReadPsamSerial(*e, kOp);
  if (psamOnly) {
    // Bytes 0 to 7 hold the PSAM serial and 8 to 15 the chip's; the latter are zeroed so that no
    // earlier chip's serial remains.
    std::fill(e->serials.begin() + 8, e->serials.end(), 0);
    e->userActive = false;
    Log(*e, kOp, "success !");
    return;
  }
  ChipSteps(*e, kOp, false);
  Log(*e, kOp, "success !");
}

void HIDSmartCard::disconnectReader(uint32_t reader) {
  auto e = Find(reader, "disconnectReader");
  CloseDevice(*e);
}

void HIDSmartCard::resetReader(uint32_t reader) {
  static const char* kOp = "resetReader";
  auto e = Find(reader, kOp);
  if (e->device == nullptr) Throw(ScError::CONNECT_ERROR);
  // The target decides the extent of the reset: for the PSAM the device is reopened and the PSAM
  // powered on again, for the chip only the chip steps run.
  if (e->target == kTargetPsam) {
    // Saved here because CloseDevice clears the flag. It decides whether the chip is brought back
    // after the PSAM.
    const bool chipWasActive = e->userActive;
    CloseDevice(*e);
    Log(*e, kOp, "hid_close !");
    OpenDevice(*e, kOp);
    PowerOnPsam(*e, kOp);
    ReadPsamSerial(*e, kOp);
    if (!chipWasActive) {
      std::fill(e->serials.begin() + 8, e->serials.end(), 0);
      return;
    }
  }
  ChipSteps(*e, kOp, true);
}

void HIDSmartCard::transmitTPDU(uint32_t reader, TpduBuffer& tpdu) {
  static const char* kOp = "transmitTPDU";
  auto e = Find(reader, kOp);
  if (e->device == nullptr) {
    Log(*e, kOp, kPsamInactive, level::kFailure);
    Throw(ScError::CONNECT_ERROR);
  }
  const bool psam = e->target == kTargetPsam;
  if (psam && !e->psamActive) {
    Log(*e, kOp, kPsamInactive, level::kFailure);
    Throw(ScError::CONNECT_ERROR_PSAM_NOT_EXIST);
  }
  if (!psam && !e->userActive) {
    Log(*e, kOp, kUserInactive, level::kFailure);
    Throw(ScError::CONNECT_ERROR_USER_NOT_EXIST);
  }
  std::array<uint8_t, kUnitArea> resp{};
  WipeOnExit wipe(resp);
  int r = CardtransmitTPDU(e->device, e->target, tpdu.Command(), resp);
  // A chip's error answer costs only the chip its active state. After a timeout or transfer
  // failure the device is closed, since a late answer could otherwise be read as the reply to the
  // next command.
  if (r < 0) {
    if (r == kFrameBadLength) Throw(ScError::R_TPDU_LEN_ERR);  // both reports were read: still in step
    if (r == kFrameErrorAnswer && !psam) {
      e->userActive = false;
      Throw(ScError::CONNECT_ERROR_USER_NOT_EXIST);
    }
    CloseDevice(*e);
    Throw(FrameError(r, ScError::CONNECT_ERROR_PSAM_NOT_EXIST));
  }
  tpdu.SetResponse(std::span(resp).first(static_cast<size_t>(r)));
}

int HIDSmartCard::getProtocol(uint32_t reader) {
  auto e = Find(reader, "getProtocol");
  if (e->device == nullptr) Throw(ScError::CONNECT_ERROR);
  return e->target == kTargetPsam ? kProtocolPsam : kProtocolUser;
}

int HIDSmartCard::setProtocol(uint32_t reader, int protocol) {
  static const char* kOp = "setProtocol";
  auto e = Find(reader, kOp);
  if (e->device == nullptr) Throw(ScError::CONNECT_ERROR);
  if (protocol == kProtocolPsam) {
    if (!e->psamActive) {
      Log(*e, kOp, kPsamInactive, level::kFailure);
      Throw(ScError::CONNECT_ERROR);
    }
    e->target = kTargetPsam;
  } else if (protocol == kProtocolUser) {
    // Set before the check, so the target is the chip even when this throws. A resetReader call
    // after that takes the chip-only path and can activate it. The PSAM branch changes the target
    // only on success.
    e->target = kTargetUser;
    if (!e->userActive) {
      Log(*e, kOp, kUserInactive, level::kFailure);
      Throw(ScError::CONNECT_ERROR);
    }
  } else {
    Throw(ScError::C_APDU_PROTOCOL_ERR);
  }
  return protocol;
}

// Copies the serial read at the last connect or reset without any card traffic; which is 1 for the
// PSAM and 2 for the chip.
void HIDSmartCard::GetCachedSerial(uint32_t reader, int which, std::span<uint8_t, 8> out) {
  static const char* kOp = "GetCachedSerial";
  auto e = Find(reader, kOp);
  if (which != 1 && which != 2) Throw(ScError::C_APDU_PROTOCOL_ERR);
  if (e->device == nullptr || (which == 1 && !e->psamActive)) {
    Log(*e, kOp, kPsamInactive, level::kFailure);
    Throw(ScError::CONNECT_ERROR);
  }
  if (which == 2 && !e->userActive) {
    Log(*e, kOp, kUserInactive, level::kFailure);
    Throw(ScError::CONNECT_ERROR);
  }
  auto src = std::span(e->serials).subspan(which == 1 ? 0 : 8, 8);
  std::copy(src.begin(), src.end(), out.begin());
}

ReaderLock HIDSmartCard::LockCard(uint32_t reader) {
  static const char* kOp = "LockCard";
  ReaderLock lock;
  lock.entry_ = Lookup(reader, kOp);
  if (!lock.entry_) return lock;
  Log(*lock.entry_, kOp, "begin !");
  // Lookup has released the list lock by now, so waiting for a busy reader does not hold up
  // lookups or enumeration. An unknown reader gives back an unlocked ReaderLock, which callers
  // must check.
  lock.lock_ = std::unique_lock(lock.entry_->mutex);
  Log(*lock.entry_, kOp, "success !");
  return lock;
}

int HIDSmartCard::UnLockCard(ReaderLock& lock) {
  static const char* kOp = "UnLockCard";
  if (!lock.locked()) {
    Trace::Get().Line(level::kFailure, kOp, "Device not found!");
    return -1;
  }
  Log(*lock.entry_, kOp, "begin !");
  // The mutex lives inside the entry, so it is unlocked before entry_ is released, which may
  // destroy both.
  lock.lock_.unlock();
  Log(*lock.entry_, kOp, "success !");
  lock.entry_.reset();
  return 0;
}

uint32_t HIDSmartCard::Dev_path(std::string_view text) {
  std::lock_guard lock(listMutex_);
  for (const auto& e : entries_)
    if (e->path.find(text) != std::string::npos) return e->number;
  return 0;
}

std::shared_ptr<PELLCard> HIDSmartCard::GetReaderCard(uint32_t reader) {
  auto e = Find(reader, "GetReaderCard");
  // The pointer leads to the card inside the entry but shares ownership of the whole entry, so the
  // card stays valid after the reader leaves the list. Its exchanges then fail with CONNECT_ERROR,
  // because the number is no longer found.
  return std::shared_ptr<PELLCard>(e, &e->card);
}

}  // namespace deka
