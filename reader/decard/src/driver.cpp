// Reader table, exchanges and the reader-management operations.
#include "driver.h"

#include <openssl/crypto.h>

#include <cstring>

#include "status_words.h"

namespace decard {
namespace {

constexpr const char* kModel = "t10-u";
// Selects the contact slot in SetCpu and is also the base of the ids SlotId builds, so changing it
// changes the ids callers hold.
constexpr uint8_t kPsamSlot = 0x0C;
constexpr uint8_t kChipTimeout = 7;
constexpr uint16_t kFieldResetDuration = 10;
constexpr size_t kChallengeLen = 16;
constexpr char kDriverText[] = "deka";
// 61 xx announces at most 256 bytes, which one GET RESPONSE fetches.
constexpr int kMaxGetResponse = 1;

}  // namespace

// The id is zero but for its last byte: slot 0 ends in 0x0C, slot 1 in 0x0D. FindById compares the
// whole id.
void Driver::SlotId(int slot, uint8_t* id) {
  std::memset(id, 0, PELL_SAMID_LEN);
  id[PELL_SAMID_LEN - 1] = static_cast<uint8_t>(kPsamSlot + slot);
}

// Slots 0 and 1 map to ports 100 and 101, and one that opens is enough. A device still open is
// exited before its entry is cleared, since clearing loses the handle. It also voids card handles
// given out earlier.
rc::Code Driver::OpenReaders() {
  int opened = 0;
  for (int i = 0; i < kReaderSlots; ++i) {
    Entry& e = table_[i];
    if (e.dev != 0) lib_.Exit(e.dev);
    e = Entry{};
    int32_t dev = lib_.InitName(kFirstPort + i, 0, kModel);
    if (dev > 0) {
      e.dev = dev;
      ++opened;
    }
  }
  return opened == 0 ? PELL_E_NO_READER : rc::kOk;
}

// Resets the PSAM in each open reader and stores the id FindById looks for. The list is packed:
// with slot 0 closed, slot 1's id comes first. The first PSAM that does not answer ends the
// listing and leaves *count untouched.
rc::Code Driver::ListReaders(uint8_t* list, int32_t* count) {
  int32_t n = 0;
  for (int i = 0; i < kReaderSlots; ++i) {
    Entry& e = table_[i];
    if (e.dev == 0) continue;
    uint8_t atr[kResetBuffer] = {};
    uint8_t atrLen = 0;
    if (lib_.SetCpu(e.dev, kPsamSlot) != 0 || lib_.CpuReset(e.dev, &atrLen, atr) != 0) return PELL_E_NO_PSAM;
    SlotId(i, e.id);
    if (list != nullptr) std::memcpy(list + PELL_SAMID_LEN * n, e.id, PELL_SAMID_LEN);
    ++n;
  }
  *count = n;
  return rc::kOk;
}

// Entries are cleared as they are exited, so a second call finds dev 0 and exits nothing.
void Driver::CloseReaders() {
  trace_.Line("CloseUSB\r\n");
  int closed = 0;
  for (int i = 0; i < kReaderSlots; ++i) {
    Entry& e = table_[i];
    trace_.Line("g_psam_handle[%d].handle = %d\r\n", i, e.dev);
    if (e.dev != 0) {
      trace_.Line("dc_exit_%d\r\n", closed++);
      lib_.Exit(e.dev);
    }
    e = Entry{};
  }
}

// Returns 0 when no open reader matches; that may be passed on, as Transmit turns it into
// PELL_E_NO_READER. A match also moves current_, from which ReadVersion takes its device.
int32_t Driver::FindById(const uint8_t* samID) {
  if (samID == nullptr) return 0;
  for (int i = 0; i < kReaderSlots; ++i) {
    if (std::memcmp(table_[i].id, samID, PELL_SAMID_LEN) == 0 && table_[i].dev != 0) {
      current_ = i;
      return table_[i].dev;
    }
  }
  return 0;
}

int32_t Driver::FindByHandle(uint32_t cardHandle) {
  // Entries without an activated chip hold 0, so a zero handle would otherwise match an open
  // reader.
  if (cardHandle == 0) return 0;
  for (int i = 0; i < kReaderSlots; ++i) {
    if (table_[i].cardHandle == cardHandle && table_[i].dev != 0) {
      current_ = i;
      return table_[i].dev;
    }
  }
  return 0;
}

// The command is traced before the device check, so an attempt without a reader still shows in the
// trace. On success ans.len is 2 to 256; a library error or an overlong length resets it to 0.
rc::Code Driver::Transmit(Target t, int32_t dev, const Command& cmd, Answer& ans) {
  const bool psam = t == Target::kPsam;
  // Sensitive commands keep CLA INS P1 P2 and Lc, their answers the status word.
  trace_.Bytes(psam ? "Psam_CMD" : "CPU_CMD", cmd.data(), cmd.size(), cmd.sensitive, 5, 0);
  if (dev == 0) return PELL_E_NO_READER;
  ans.len = 0;
  const uint32_t len = static_cast<uint32_t>(cmd.size());
  int16_t r = psam ? lib_.CpuApdu(dev, len, cmd.data(), &ans.len, ans.buf.data())
                   : lib_.ProCommandLink(dev, len, cmd.data(), &ans.len, ans.buf.data(), kChipTimeout);
  if (r != 0 || ans.len > kAnswerLimit) {
    ans.len = 0;
    return PELL_E_EXCHANGE;
  }
  trace_.Bytes(psam ? "Psam_RECV" : "CPU_RECV", ans.buf.data(), ans.len, cmd.sensitive, 0, 2);
  // Without two bytes there is no status word to read.
  if (ans.len < 2) return PELL_E_EXCHANGE;
  return rc::kOk;
}

// For example, a bare 61 10 makes this send 00 C0 00 00 10. The 16 data bytes and new status word
// replace the 61 10 in `ans`, giving len 18, and the returned code comes from the second status
// word.
rc::Code Driver::Send(Target t, int32_t dev, const Command& cmd, Answer& ans) {
  if (rc::Code r = Transmit(t, dev, cmd, ans)) return r;
  // A T=0 card answers a command with data by a bare 61 xx and holds the
  // data for GET RESPONSE; data that came with 61 xx is used as it is.
  for (int round = 0; round < kMaxGetResponse && ans.len == 2 && ans.buf[0] == 0x61; ++round) {
    Command fetch(0x00, 0xC0, 0x00, 0x00);
    // The fetched bytes are the original command's answer, so they need the same masking in the
    // trace.
    fetch.sensitive = cmd.sensitive;
    fetch.Put(ans.buf[1]);
    Answer part;
    if (rc::Code r = Transmit(t, dev, fetch, part)) return r;
    ans.len = part.len;
    // Both buffers have the same size and Transmit caps part.len at 256, so the copy fits.
    std::memcpy(ans.buf.data(), part.buf.data(), part.len);
  }
  return MapStatusWord(ans.Sw());
}

rc::Code Driver::FixedAnswer(const Answer& ans, size_t n, uint8_t* out) {
  auto data = ans.Data();
  if (data.size() != n) return PELL_E_BAD_ANSWER;
  std::memcpy(out, data.data(), n);
  return rc::kOk;
}

// `n` is both the Le sent and the exact answer length required, so `out` must hold n bytes. It is
// written only on success.
rc::Code Driver::GetChallenge(Target t, int32_t dev, uint8_t n, uint8_t* out) {
  Command cmd(0x00, 0x84, 0x00, 0x00);
  cmd.Put(n);
  Answer ans;
  if (rc::Code r = Send(t, dev, cmd, ans)) return r;
  return FixedAnswer(ans, n, out);
}

rc::Code Driver::Challenge(Target t, int32_t dev, uint8_t* challenge16) {
  return GetChallenge(t, dev, static_cast<uint8_t>(kChallengeLen), challenge16);
}

// The MAC covers whatever cmd holds now, so header, Lc and data must be final, with Lc already
// counting these four bytes. A nonzero result from the callback is returned unchanged as the code.
rc::Code Driver::AppendMac(MacFn mac, const uint8_t* challenge16, Command& cmd) {
  if (mac == nullptr) return PELL_E_NO_MACFN;
  uint8_t mac4[4] = {};
  int32_t r = mac(challenge16, cmd.data(), static_cast<int32_t>(cmd.size()), mac4);
  if (r != 0) return static_cast<rc::Code>(r);
  return cmd.Put(mac4, sizeof mac4) ? rc::kOk : PELL_E_BAD_MODE;
}

// The target must be the one that will receive cmd, because the MAC is bound to its challenge.
// Fetching the challenge is an exchange of its own, so send cmd next, with nothing in between. The
// challenge is wiped whether or not the MAC succeeds.
rc::Code Driver::SecureWithMac(Target t, int32_t dev, MacFn mac, Command& cmd) {
  uint8_t challenge[kChallengeLen] = {};
  rc::Code r = Challenge(t, dev, challenge);
  if (r == rc::kOk) r = AppendMac(mac, challenge, cmd);
  OPENSSL_cleanse(challenge, sizeof challenge);
  return r;
}

rc::Code Driver::SelectFile(Target t, int32_t dev, uint16_t fileId) {
  Command cmd(0x00, 0xA4, 0x02, 0x00);
  cmd.Put(0x02);
  cmd.Put16(fileId);
  Answer ans;
  return Send(t, dev, cmd, ans);
}

// The read names no file and acts on the one just selected, so the order matters. Eight bytes are
// read from offset 1, skipping the file's first byte.
rc::Code Driver::ReadSerial(Target t, int32_t dev, uint8_t* serial8) {
  if (rc::Code r = SelectFile(t, dev, 0x0005)) return r;
  Command cmd(0x00, 0xB0, 0x00, 0x01);
  cmd.Put(0x08);
  Answer ans;
  if (rc::Code r = Send(t, dev, cmd, ans)) return r;
  return FixedAnswer(ans, 8, serial8);
}

rc::Code Driver::CheckKeyForms(int32_t mode, const KeyForms& f) {
  switch (mode) {
    case PELL_MODE_PLAIN:
    case PELL_MODE_PLAIN_WITH_MAC:
      return rc::kOk;
    case PELL_MODE_MAC:
    case PELL_MODE_SECURE_NO_MAC: {
      // The four MAC bytes come out of the 251 data bytes, so prepared data may be 247 bytes long
      // in mode 1 and 251 in mode 2. A null pointer passes only with length 0.
      size_t limit = Command::kMaxData - (mode == PELL_MODE_MAC ? 4 : 0);
      if (f.preparedLen > limit || (f.preparedData == nullptr && f.preparedLen > 0)) return PELL_E_BAD_MODE;
      return rc::kOk;
    }
    default:
      return PELL_E_BAD_MODE;
  }
}

// Expects a mode CheckKeyForms has accepted; another value would fall through to the prepared
// form. Each form has its own header, while the body is the block for modes 0 and 3 and the
// prepared data for 1 and 2.
rc::Code Driver::KeyWrite(Target t, int32_t dev, int32_t mode, const KeyForms& f) {
  const bool plain = mode == PELL_MODE_PLAIN || mode == PELL_MODE_PLAIN_WITH_MAC;
  const bool withMac = mode == PELL_MODE_MAC || mode == PELL_MODE_PLAIN_WITH_MAC;
  const uint8_t* hdr = mode == PELL_MODE_PLAIN            ? f.plain
                       : mode == PELL_MODE_PLAIN_WITH_MAC ? f.plainWithMac
                                                          : f.prepared;
  const uint8_t* body = plain ? f.block.data() : f.preparedData;
  const size_t bodyLen = plain ? f.block.size() : f.preparedLen;
  Command cmd(hdr[0], hdr[1], hdr[2], hdr[3]);
  cmd.sensitive = true;
  // Lc counts the MAC before it exists because the MAC is computed over Lc too: 32 bytes of data
  // with a MAC give 0x24.
  cmd.Put(static_cast<uint8_t>(bodyLen + (withMac ? 4 : 0)));
  if (!cmd.Put(body, bodyLen)) return PELL_E_BAD_MODE;
  if (withMac) {
    if (rc::Code r = SecureWithMac(t, dev, f.mac, cmd)) return r;
  }
  Answer ans;
  return Send(t, dev, cmd, ans);
}

// The prefix counts towards Lc: a 20-byte prefix with 231 data bytes gives 0xFB, which with the
// header and Lc fills the 256-byte buffer exactly. When `out` is null, the answer's data is
// dropped and `limit` plays no part.
rc::Code Driver::CipherPiece(Target t, int32_t dev, uint8_t p1, uint8_t p2, std::span<const uint8_t> prefix,
                             const uint8_t* data, size_t n, uint8_t* out, size_t limit) {
  Command cmd(0x80, 0xFA, p1, p2);
  cmd.sensitive = true;
  cmd.Put(static_cast<uint8_t>(prefix.size() + n));
  if (!cmd.Put(prefix.data(), prefix.size()) || !cmd.Put(data, n)) return PELL_E_BAD_MODE;
  Answer ans;
  if (rc::Code r = Send(t, dev, cmd, ans)) return r;
  return out == nullptr ? rc::kOk : CopyAnswerData(ans, limit, out);
}

// --- Reader management ---

rc::Code Driver::GetReaderList(uint8_t* samIDList, int32_t* piCount) {
  trace_.Header("GetReaderList");
  if (samIDList == nullptr || piCount == nullptr) return PELL_E_BAD_MODE;
  // Each call reopens the readers, which ends earlier connections and voids their card handles.
  if (rc::Code r = OpenReaders()) return r;
  rc::Code r = ListReaders(samIDList, piCount);
  if (r != rc::kOk) {
    // A failed listing hands out no id, so no caller could release the
    // readers it opened.
    for (Entry& e : table_) {
      if (e.dev != 0) lib_.Exit(e.dev);
      e = Entry{};
    }
  }
  return r;
}

// Gives the id of the first open reader, whatever path is passed. It opens nothing itself, so
// GetReaderList must have run before, and ListReaders resets each open reader's PSAM again on the
// way.
rc::Code Driver::GetSamIDBySNum(const char* /*devPath*/, uint8_t* samID) {
  trace_.Header("GetSamIDBySNum");
  if (samID == nullptr) return PELL_E_BAD_MODE;
  uint8_t list[kReaderSlots * PELL_SAMID_LEN] = {};
  int32_t count = 0;
  if (rc::Code r = ListReaders(list, &count)) return r;
  // No reader open: there is no id to give.
  if (count == 0) return PELL_E_NO_READER;
  std::memcpy(samID, list, PELL_SAMID_LEN);
  return rc::kOk;
}

rc::Code Driver::ActivateChip(int32_t dev, uint32_t* cardHandle) {
  Entry* entry = nullptr;
  for (auto& e : table_) {
    if (dev != 0 && e.dev == dev) entry = &e;
  }
  if (entry == nullptr) return PELL_E_NO_PSAM;
  // A new activation voids the handle of the chip activated before.
  entry->cardHandle = 0;
  uint8_t serial[kSerialBuffer] = {};
  uint32_t serialLen = 0;
  // CardN finds the card in the field and ProReset then activates it, so the order is fixed. If
  // either fails, the entry keeps handle 0 and FindByHandle will not return it.
  if (lib_.CardN(dev, 0, &serialLen, serial) != 0 || serialLen > kSerialBuffer) return PELL_E_NO_CARD;
  uint8_t ats[kResetBuffer] = {};
  uint8_t atsLen = 0;
  if (lib_.ProReset(dev, &atsLen, ats) != 0) return PELL_E_NO_CARD;
  // The first serial byte is the lowest: 01 02 03 04 gives 0x04030201. The buffer starts zeroed,
  // so a shorter serial leaves the high bytes 0.
  uint32_t handle = static_cast<uint32_t>(serial[0]) | static_cast<uint32_t>(serial[1]) << 8 |
                    static_cast<uint32_t>(serial[2]) << 16 | static_cast<uint32_t>(serial[3]) << 24;
  // 0 names no chip.
  if (handle == 0) return PELL_E_NO_CARD;
  trace_.Line("Card Snr = %d\r\n", static_cast<int>(handle));
  entry->cardHandle = handle;
  *cardHandle = handle;
  return rc::kOk;
}

// The lookup runs even when no handle is wanted, because it makes this reader the current one.
rc::Code Driver::ConnectDev(const uint8_t* samID, uint32_t* cardHandle) {
  trace_.Header("ConnectDev");
  int32_t dev = FindById(samID);
  if (cardHandle == nullptr) return rc::kOk;
  return ActivateChip(dev, cardHandle);
}

// Closes all readers, whichever id is given; the looked-up device only goes to the trace. Card
// handles on the other reader end too.
rc::Code Driver::DisconnectDev(const uint8_t* samID) {
  trace_.Header("DisconnectDev");
  int32_t dev = FindById(samID);
  trace_.Line("ClosePsam, ID = %d \r\n", dev);
  trace_.Header("CloseUSB");
  CloseReaders();
  return rc::kOk;
}

rc::Code Driver::PsamReset(const uint8_t* samID) {
  trace_.Header("PsamReset");
  int32_t dev = FindById(samID);
  trace_.Line("ResetPsam, ID = %d \r\n", dev);
  uint8_t atr[kResetBuffer] = {};
  uint8_t atrLen = 0;
  if (dev == 0 || lib_.CpuReset(dev, &atrLen, atr) != 0) return PELL_E_EXCHANGE;
  return rc::kOk;
}

rc::Code Driver::CardReset(uint32_t cardHandle) {
  trace_.Header("CardReset");
  int32_t dev = FindByHandle(cardHandle);
  trace_.Line("ResetCard, ID = %d \r\n", dev);
  if (dev == 0 || lib_.Reset(dev, kFieldResetDuration) != 0) return PELL_E_EXCHANGE;
  return rc::kOk;
}

rc::Code Driver::LogSwitch(int32_t on) {
  trace_.Header("LogSwitch");
  trace_.SetLevel(0);
  trace_.SetOn(on != 0);
  return rc::kOk;
}

// Checks that a device answers; the version text itself is dropped. Without an open current reader
// it borrows the first port and exits it whether or not GetVer succeeds, leaving the table
// unchanged.
rc::Code Driver::ReadVersion() {
  trace_.Line("g_psam_handle[%d].handle = %d\r\n", current_, table_[current_].dev);
  char version[kVersionBuffer] = {};
  if (table_[current_].dev > 0)
    return lib_.GetVer(table_[current_].dev, version) == 0 ? rc::kOk : PELL_DEVINFO_NONE;
  trace_.Line("dc_init_name\r\n");
  int32_t dev = lib_.InitName(kFirstPort, 0, kModel);
  if (dev <= 0) return PELL_DEVINFO_NONE;
  int16_t r = lib_.GetVer(dev, version);
  lib_.Exit(dev);
  return r == 0 ? rc::kOk : PELL_DEVINFO_NONE;
}

rc::Code Driver::GetDevIsuueInfo(uint8_t* text, int32_t* textLen, int32_t /*reserved*/) {
  trace_.Header("GetDevIsuueInfo");
  if (text == nullptr || textLen == nullptr) return PELL_DEVINFO_NONE;
  if (ReadVersion() != rc::kOk) {
    text[0] = 0;
    *textLen = 0;
    return PELL_DEVINFO_NONE;
  }
  // Copies five bytes, the terminator included, but reports a length of 4, so `text` needs room
  // for one more byte than *textLen says.
  std::memcpy(text, kDriverText, sizeof kDriverText);
  *textLen = static_cast<int32_t>(sizeof kDriverText - 1);
  return rc::kOk;
}

}  // namespace decard
