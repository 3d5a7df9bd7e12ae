// The Decard reader functions over PC/SC. Each open device holds its own
// PC/SC context and one card connection per slot; all calls on a device are
// serialised by its own lock.
#include "dcreader/dcreader.h"

#include <winscard.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/client_folder.h"
#include "core/export_guard.h"
#include "pairing.h"

namespace {

constexpr uint32_t kMaxCommand = 261;  // short APDU: header, Lc, 255 bytes, Le
constexpr uint8_t kGetUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};

// Tells whether an error means that the connection itself is no longer usable, in which case
// connecting anew may help. Reinitialise retries for these codes only.
bool StaleHandle(LONG r) {
  return r == SCARD_W_REMOVED_CARD || r == SCARD_W_RESET_CARD || r == SCARD_W_UNPOWERED_CARD ||
         r == SCARD_E_INVALID_HANDLE || r == SCARD_E_NO_SMARTCARD || r == SCARD_E_READER_UNAVAILABLE ||
         r == SCARD_E_NOT_TRANSACTED;
}

// One PC/SC reader of the pair.
class Slot {
 public:
  explicit Slot(std::string reader) : reader_(std::move(reader)) {}
  ~Slot() { Disconnect(); }

  // Must run before Connect. The context is borrowed: Device owns and releases it.
  void Attach(SCARDCONTEXT ctx) { ctx_ = ctx; }
  bool Connected() const { return handle_ != 0; }

  // Connects when needed; false when no card is there.
  bool Connect() {
    // An open handle is taken as it is, without asking whether the card is still there. A stale
    // one shows up only when the next PC/SC call fails.
    if (handle_ != 0) return true;
    // Either protocol is accepted; the one agreed on is stored in protocol_, which Transmit needs
    // later.
    LONG r = SCardConnect(ctx_, reader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &handle_, &protocol_);
    if (r != SCARD_S_SUCCESS) handle_ = 0;
    return handle_ != 0;
  }

  // Leaves the card powered and unreset. A zero handle is skipped, so calling this twice does no
  // harm.
  void Disconnect() {
    if (handle_ != 0) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
    handle_ = 0;
  }

  // Resets (warm) or power-cycles the card, reconnecting once over a handle
  // that a removal or another reset made stale.
  bool Reinitialise(DWORD how) {
    if (!Connect()) return false;
    LONG r =
        SCardReconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, how, &protocol_);
    if (r != SCARD_S_SUCCESS && StaleHandle(r)) {
      Disconnect();
      if (!Connect()) return false;
      r = SCardReconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, how, &protocol_);
    }
    // A failed attempt leaves no handle behind, so the next Connect starts from nothing.
    if (r != SCARD_S_SUCCESS) Disconnect();
    return r == SCARD_S_SUCCESS;
  }

  // Needs an open handle; gives an empty vector when the status call fails.
  std::vector<uint8_t> Atr() const {
    uint8_t atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr, state = 0, proto = 0;
    if (SCardStatus(handle_, nullptr, nullptr, &state, &proto, atr, &atrLen) != SCARD_S_SUCCESS) return {};
    return std::vector<uint8_t>(atr, atr + std::min<DWORD>(atrLen, sizeof atr));
  }

  // Sends one command; the answer must hold a status word and fit 256 bytes.
  int16_t Transmit(const uint8_t* cmd, uint32_t len, std::vector<uint8_t>* answer) {
    if (handle_ == 0) return DC_ERR_STATE;
    // The 64 bytes beyond the limit let an answer that is slightly too long arrive and be told
    // apart. One of 258 bytes fits here and gives DC_ERR_ANSWER below, with the connection kept.
    uint8_t buf[DC_MAX_ANSWER + 64];
    DWORD got = sizeof buf;
    // The header passed to SCardTransmit has to match the protocol agreed on when the card was
    // connected or reset.
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    LONG r = SCardTransmit(handle_, pci, cmd, len, nullptr, buf, &got);
    if (r != SCARD_S_SUCCESS) {
      // Dropping the handle is also the signal to callers: they check Connected afterwards to
      // decide whether the card's state is lost.
      Disconnect();
      return DC_ERR_COMM;
    }
    // vpcd gives a broken exchange as an empty answer.
    if (got < 2) {
      Disconnect();
      return DC_ERR_COMM;
    }
    if (got > DC_MAX_ANSWER) return DC_ERR_ANSWER;
    answer->assign(buf, buf + got);
    return DC_OK;
  }

 private:
  std::string reader_;
  SCARDCONTEXT ctx_ = 0;
  SCARDHANDLE handle_ = 0;
  DWORD protocol_ = 0;
};

// An open reader pair with its PC/SC context and the progress made in each slot. The contact side
// goes from dc_setcpu to dc_cpureset to dc_cpuapduInt, the contactless side from dc_card_n to
// dc_pro_reset to dc_pro_commandlinkInt. The flags record how far each side has come, and a call
// made too early gets DC_ERR_STATE.
struct Device {
  Device(const dcreader::Pair& pair, SCARDCONTEXT c)
      : ctx(c), contact(pair.contact), contactless(pair.contactless) {
    contact.Attach(ctx);
    contactless.Attach(ctx);
  }
  // Card handles belong to the context, so they are closed before it is released. The Slot
  // destructors run after this body and then find nothing left to close.
  ~Device() {
    contact.Disconnect();
    contactless.Disconnect();
    SCardReleaseContext(ctx);
  }

  std::mutex lock;
  SCARDCONTEXT ctx;
  Slot contact;
  Slot contactless;
  std::string version;
  std::string model;
  int32_t reserved = 0;
  uint8_t cpuSlot = 0;  // none selected
  // Set once dc_cpureset has delivered an ATR; cleared when a new reset starts or the connection
  // is lost.
  bool cpuReady = false;
  // Set by dc_card_n and required by dc_pro_reset.
  bool chipFound = false;
  // Set by dc_pro_reset and required by dc_pro_commandlinkInt.
  bool chipActive = false;
  uint8_t timeout = 0;
};

// Never destroyed: a device may still be open, or in use on another
// thread, when the process exits.
std::mutex& g_lock = *new std::mutex;
// Shared ownership lets a call that already holds a device finish after dc_exit has removed it
// from the map.
std::map<int32_t, std::shared_ptr<Device>>& g_devices = *new std::map<int32_t, std::shared_ptr<Device>>;
// Guarded by g_lock. Starts at 1 because results of zero or below are not valid handles.
int32_t g_nextHandle = 1;

// The variable, else dcreader.ini in the client folder, else pairing by name.
std::vector<dcreader::Pair> ConfiguredPairs(const std::vector<std::string>& readers) {
  // Once the variable is set its result is final, even when it yields no pairs. An ini file
  // without pairs falls through to pairing by name.
  if (const char* setting = std::getenv(dcreader::kPairsVariable)) return dcreader::ParsePairs(setting);
  const std::string folder = compat::ClientFolder();
  if (!folder.empty()) {
    auto pairs = dcreader::IniPairs(folder + dcreader::kIniName);
    if (!pairs.empty()) return pairs;
  }
  return dcreader::PairByName(readers);
}

// Returns a counted reference and lets go of g_lock on return, so a slow card exchange on one
// device does not hold up calls on another.
std::shared_ptr<Device> Find(int32_t dev) {
  if (dev <= 0) return nullptr;
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_devices.find(dev);
  return it == g_devices.end() ? nullptr : it->second;
}

std::vector<std::string> ListReaders(SCARDCONTEXT ctx) {
  std::vector<std::string> out;
  DWORD len = SCARD_AUTOALLOCATE;
  char* names = nullptr;
  // With SCARD_AUTOALLOCATE the library allocates the list itself and expects the address of the
  // pointer, hence the cast. The memory goes back through SCardFreeMemory.
  if (SCardListReaders(ctx, nullptr, reinterpret_cast<char*>(&names), &len) != SCARD_S_SUCCESS) return out;
  // The names stand one after another, each ended by a zero byte, and an empty name ends the list.
  for (const char* p = names; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
  SCardFreeMemory(ctx, names);
  return out;
}

// The caller passes no buffer size, so rsp must have room for 256 bytes, the most that Transmit
// lets through.
int16_t CopyAnswer(const std::vector<uint8_t>& answer, uint32_t* rlen, uint8_t* rsp) {
  std::memcpy(rsp, answer.data(), answer.size());
  *rlen = static_cast<uint32_t>(answer.size());
  return DC_OK;
}

// Turns a port into a handle: takes a context, works out the pairs, checks that both readers exist
// and registers the new device. Cards are not touched here, so empty slots are no obstacle.
int32_t Open(int32_t port, int32_t reserved, const char* model) {
  // Port 100 gives index 0 and port 102 gives index 2.
  const int32_t index = port - DC_PORT_BASE;
  if (index < 0 || index >= dcreader::kMaxPairs) return DC_ERR_NO_READER;
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
    return DC_ERR_NO_READER;
  const std::vector<std::string> readers = ListReaders(ctx);
  const std::vector<dcreader::Pair> pairs = ConfiguredPairs(readers);
  // Configured names must equal a listed reader name exactly.
  auto present = [&](const std::string& n) {
    return std::find(readers.begin(), readers.end(), n) != readers.end();
  };
  if (static_cast<size_t>(index) >= pairs.size() || !present(pairs[index].contact) ||
      !present(pairs[index].contactless)) {
    // No Device owns the context yet, so it has to be released by hand on this path.
    SCardReleaseContext(ctx);
    return DC_ERR_NO_READER;
  }
  auto device = std::make_shared<Device>(pairs[index], ctx);
  device->reserved = reserved;
  // Reads at most 64 bytes of the caller's string, whether or not it is terminated by then.
  device->model = model != nullptr ? std::string(model, strnlen(model, 64)) : std::string();
  device->version = "DCREADER-PCSC 1.0 " + pairs[index].contact;
  // Leaves 127 characters, so that dc_getver writes at most 128 bytes with the terminator.
  if (device->version.size() > DC_VERSION_BYTES - 1) device->version.resize(DC_VERSION_BYTES - 1);

  std::lock_guard<std::mutex> l(g_lock);
  // After INT32_MAX the numbers start again at 1 and may meet handles that are still open; those
  // are skipped, for at most 1000 steps.
  for (int tries = 0; g_devices.count(g_nextHandle) != 0 && tries < 1000; ++tries)
    g_nextHandle = g_nextHandle == INT32_MAX ? 1 : g_nextHandle + 1;
  const int32_t handle = g_nextHandle;
  // Returning here drops the only reference to the device, whose destructor releases the context.
  if (g_devices.count(handle) != 0) return DC_ERR_NO_READER;
  g_nextHandle = g_nextHandle == INT32_MAX ? 1 : g_nextHandle + 1;
  g_devices.emplace(handle, std::move(device));
  return handle;
}

// Runs `body` on the open device, serialised with its other calls.
template <class F>
int16_t OnDevice(int32_t dev, F&& body) {
  return guard::RunOr<int16_t>(DC_ERR_COMM, [&]() -> int16_t {
    std::shared_ptr<Device> d = Find(dev);
    if (!d) return DC_ERR_HANDLE;
    // Declared after d, so the lock is released before the reference that may be the last one
    // keeping the mutex alive.
    std::lock_guard<std::mutex> l(d->lock);
    return body(*d);
  });
}

// Four bytes are a bare command header, the shortest form accepted.
bool CommandLengthOk(uint32_t len, const uint8_t* cmd, const uint32_t* rlen, const uint8_t* rsp) {
  return cmd != nullptr && rlen != nullptr && rsp != nullptr && len >= 4 && len <= kMaxCommand;
}

}  // namespace

DCREADER_API int32_t SEAL_STDCALL dc_init_name(int32_t port, int32_t reserved, const char* model) {
  return guard::RunOr<int32_t>(DC_ERR_NO_READER, [&] { return Open(port, reserved, model); });
}

DCREADER_API int16_t SEAL_STDCALL dc_exit(int32_t dev) {
  return guard::RunOr<int16_t>(DC_ERR_HANDLE, [&]() -> int16_t {
    std::shared_ptr<Device> d;
    {
      std::lock_guard<std::mutex> l(g_lock);
      auto it = dev > 0 ? g_devices.find(dev) : g_devices.end();
      if (it == g_devices.end()) return DC_ERR_HANDLE;
      // Taking the entry out under g_lock makes the handle invalid for new calls at once, before
      // waiting for the device to become idle.
      d = std::move(it->second);
      g_devices.erase(it);
    }
    // A call still running on another thread finishes before the close.
    std::lock_guard<std::mutex> l(d->lock);
    // Done explicitly because another thread may still hold a reference. The context itself is
    // released when the last reference goes.
    d->contact.Disconnect();
    d->contactless.Disconnect();
    return DC_OK;
  });
}

DCREADER_API int16_t SEAL_STDCALL dc_getver(int32_t dev, char* text) {
  return OnDevice(dev, [&](Device& d) -> int16_t {
    if (text == nullptr) return DC_ERR_PARAM;
    std::memcpy(text, d.version.c_str(), d.version.size() + 1);
    return DC_OK;
  });
}

DCREADER_API int16_t SEAL_STDCALL dc_setcpu(int32_t dev, uint8_t slot) {
  return OnDevice(dev, [&](Device& d) -> int16_t {
    // Only records the choice; the card is first contacted by dc_cpureset.
    if (slot != DC_PSAM_SLOT) return DC_ERR_PARAM;
    d.cpuSlot = slot;
    return DC_OK;
  });
}

DCREADER_API int16_t SEAL_STDCALL dc_cpureset(int32_t dev, uint8_t* atrLen, uint8_t* atr) {
  return OnDevice(dev, [&](Device& d) -> int16_t {
    if (atrLen == nullptr || atr == nullptr) return DC_ERR_PARAM;
    if (d.cpuSlot != DC_PSAM_SLOT) return DC_ERR_STATE;
    // Cleared first, so any failure below leaves the slot unready and commands are refused until a
    // reset succeeds.
    d.cpuReady = false;
    if (!d.contact.Reinitialise(SCARD_RESET_CARD)) return DC_ERR_NO_CARD;
    std::vector<uint8_t> a = d.contact.Atr();
    // The length is checked before copying because the caller's buffer is expected to hold 33
    // bytes at most.
    if (a.empty() || a.size() > DC_MAX_ATR) return DC_ERR_ANSWER;
    std::memcpy(atr, a.data(), a.size());
    *atrLen = static_cast<uint8_t>(a.size());
    d.cpuReady = true;
    return DC_OK;
  });
}

DCREADER_API int16_t SEAL_STDCALL dc_cpuapduInt(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen,
                                                uint8_t* rsp) {
  return OnDevice(dev, [&](Device& d) -> int16_t {
    if (!CommandLengthOk(len, cmd, rlen, rsp)) return DC_ERR_PARAM;
    if (d.cpuSlot != DC_PSAM_SLOT || !d.cpuReady) return DC_ERR_STATE;
    std::vector<uint8_t> answer;
    int16_t r = d.contact.Transmit(cmd, len, &answer);
    if (r != DC_OK) {
      // A lost connection calls for another dc_cpureset. An answer that was too long leaves the
      // connection open, so the card stays ready.
      if (!d.contact.Connected()) d.cpuReady = false;
      return r;
    }
    return CopyAnswer(answer, rlen, rsp);
  });
}

DCREADER_API int16_t SEAL_STDCALL dc_card_n(int32_t dev, uint8_t mode, uint32_t* snrLen, uint8_t* snr) {
  (void)mode;  // one chip in the field is all a dedicated reader serves
  return OnDevice(dev, [&](Device& d) -> int16_t {
    if (snrLen == nullptr || snr == nullptr) return DC_ERR_PARAM;
    // A new search voids the earlier result, so a failure below cannot leave the previous chip
    // usable.
    d.chipFound = false;
    d.chipActive = false;
    if (!d.contactless.Connect()) return DC_ERR_NO_CARD;
    std::vector<uint8_t> answer;
    int16_t r = d.contactless.Transmit(kGetUid, sizeof kGetUid, &answer);
    // The handle may date from a chip that has since left the field. Transmit has closed it on
    // failure, so one fresh connection and one more try reach a chip that is there now.
    if (r == DC_ERR_COMM && d.contactless.Connect())
      r = d.contactless.Transmit(kGetUid, sizeof kGetUid, &answer);
    if (r != DC_OK) return r == DC_ERR_COMM ? DC_ERR_NO_CARD : r;
    // Transmit returns at least two bytes, so this cannot wrap. A six-byte answer gives a UID of
    // four bytes, with the status word at indexes 4 and 5.
    const size_t uidLen = answer.size() - 2;
    if (answer[uidLen] != 0x90 || answer[uidLen + 1] != 0x00 || uidLen == 0 || uidLen > DC_MAX_UID)
      return DC_ERR_ANSWER;
    std::memcpy(snr, answer.data(), uidLen);
    *snrLen = static_cast<uint32_t>(uidLen);
    d.chipFound = true;
    return DC_OK;
  });
}

DCREADER_API int16_t SEAL_STDCALL dc_pro_reset(int32_t dev, uint8_t* len, uint8_t* ats) {
  return OnDevice(dev, [&](Device& d) -> int16_t {
    if (len == nullptr || ats == nullptr) return DC_ERR_PARAM;
    if (!d.chipFound) return DC_ERR_STATE;
    d.chipActive = false;
    // Activation starts the chip afresh: no access rights survive it.
    if (!d.contactless.Reinitialise(SCARD_RESET_CARD)) {
      // The chip is gone, so the caller has to begin again with dc_card_n.
      d.chipFound = false;
      return DC_ERR_NO_CARD;
    }
    // PC/SC shows the activation answer inside the ATR it reports.
    std::vector<uint8_t> a = d.contactless.Atr();
    // chipFound stays set here, so activation can be tried again without another search.
    if (a.empty() || a.size() > DC_MAX_ATS) return DC_ERR_ANSWER;
    std::memcpy(ats, a.data(), a.size());
    *len = static_cast<uint8_t>(a.size());
    d.chipActive = true;
    return DC_OK;
  });
}

DCREADER_API int16_t SEAL_STDCALL dc_pro_commandlinkInt(int32_t dev, uint32_t len, const uint8_t* cmd,
                                                        uint32_t* rlen, uint8_t* rsp, uint8_t timeout) {
  return OnDevice(dev, [&](Device& d) -> int16_t {
    if (!CommandLengthOk(len, cmd, rlen, rsp)) return DC_ERR_PARAM;
    d.timeout = timeout;
    if (!d.chipActive) return DC_ERR_STATE;
    std::vector<uint8_t> answer;
    int16_t r = d.contactless.Transmit(cmd, len, &answer);
    if (r != DC_OK) {
      // Losing the connection clears both flags, which sends the caller back to dc_card_n; other
      // errors leave the chip active.
      if (!d.contactless.Connected()) d.chipFound = d.chipActive = false;
      return r;
    }
    return CopyAnswer(answer, rlen, rsp);
  });
}

DCREADER_API int16_t SEAL_STDCALL dc_reset(int32_t dev, uint16_t duration) {
  (void)duration;  // the PC/SC power cycle has no adjustable gap
  return OnDevice(dev, [&](Device& d) -> int16_t {
    // Only the contactless state is dropped; a security module that was reset in the contact slot
    // stays ready.
    d.chipFound = false;
    d.chipActive = false;
    // The field cycles whether or not a chip is there to notice.
    d.contactless.Reinitialise(SCARD_UNPOWER_CARD);
    return DC_OK;
  });
}
