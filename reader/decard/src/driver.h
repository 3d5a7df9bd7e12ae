// The Decard reader driver behind the exports: the reader table, the two
// exchanges (PSAM in the contact slot, seal chip in the field) and every
// interface operation. One caller at a time; the exports serialise calls.
#pragma once

#include <cstdint>
#include <span>

#include "apdu.h"
#include "core/result_codes.h"
#include "dc_library.h"
#include "pell/pell_api.h"
#include "trace.h"

namespace decard {

inline constexpr int kReaderSlots = 2;
inline constexpr int32_t kFirstPort = 100;

class Driver {
 public:
  explicit Driver(DcLibrary& lib) : lib_(lib) {}

  // Readers
  rc::Code GetReaderList(uint8_t* samIDList, int32_t* piCount);
  rc::Code GetSamIDBySNum(const char* devPath, uint8_t* samID);
  rc::Code ConnectDev(const uint8_t* samID, uint32_t* cardHandle);
  rc::Code DisconnectDev(const uint8_t* samID);
  rc::Code PsamReset(const uint8_t* samID);
  rc::Code CardReset(uint32_t cardHandle);
  rc::Code LogSwitch(int32_t on);
  rc::Code GetDevIsuueInfo(uint8_t* text, int32_t* textLen, int32_t reserved);

  // Security module
  rc::Code PsamGetSerial(const uint8_t* samID, uint8_t* serial32);
  rc::Code PsamReadSerialFile(const uint8_t* samID, uint8_t* serial8);
  rc::Code PsamInternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata16,
                            uint8_t* authResult16);
  rc::Code PsamExternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata,
                            uint8_t authdatalen);
  rc::Code PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint8_t len,
                        MacFn mac, uint8_t* pucContent, uint16_t* pusOutLen);
  rc::Code PsamFileWrite(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                         MacFn mac, const uint8_t* data);
  rc::Code PsamKeyInstall(const uint8_t* samID, int32_t mode, const PsamKeyInstallRecord* rec);
  rc::Code PsamKeyModify(const uint8_t* samID, int32_t mode, const PsamKeyModifyRecord* rec);
  rc::Code PsamCipher(const uint8_t* samID, PsamCipherRequest* req);
  rc::Code PsamGenerateToken1(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint8_t* token1);
  rc::Code PsamGenerateSK(const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage, uint8_t keyId,
                          uint32_t* skIndex);
  rc::Code PsamGetSKIndex(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint32_t* skIndex);
  rc::Code PsamGetRandom(const uint8_t* samID, uint8_t length, uint8_t* random);
  rc::Code PsamCreateFile(const uint8_t* samID, uint8_t p2, uint8_t length, const uint8_t* fileData);
  rc::Code PsamSerialWritable(const uint8_t* samID);
  rc::Code PsamEndPerso(const uint8_t* samID);

  // Seal chip
  rc::Code CardGetSerial(uint32_t cardHandle, uint8_t* serial8, const char* name = "CardGetSerial");
  rc::Code CardReadSerialFile(uint32_t cardHandle, uint8_t* serial8);
  rc::Code CardReadAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId);
  rc::Code CardWriteAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId);
  rc::Code CardFileRead(const char* name, uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                        uint16_t len, MacFn mac, uint8_t* pucContent, uint16_t* pusOutLen,
                        ProgressFn progress, bool reportProgress);
  rc::Code CardFileWrite(const char* name, uint32_t cardHandle, int32_t mode, uint16_t fileId,
                         uint16_t offset, uint16_t len, MacFn mac, const uint8_t* data, ProgressFn progress,
                         bool reportProgress);
  rc::Code CardKeyModify(uint32_t cardHandle, int32_t mode, const CardKeyModifyRecord* rec);
  rc::Code CardKeyInstall(uint32_t cardHandle, int32_t mode, const CardKeyInstallRecord* rec);
  rc::Code CardGetRandom(uint32_t cardHandle, uint8_t length, uint8_t* random);
  rc::Code CardPrivate(uint32_t cardHandle, int32_t cmdType);
  rc::Code CardCipher(uint32_t cardHandle, CardCipherRequest* req);

  Trace& trace() { return trace_; }

 private:
  enum class Target { kPsam, kChip };

  struct Entry {
    uint8_t id[PELL_SAMID_LEN] = {};
    uint32_t cardHandle = 0;
    int32_t dev = 0;  // 0: not open
  };

  // Reader table.
  rc::Code OpenReaders();
  rc::Code ListReaders(uint8_t* list, int32_t* count);
  void CloseReaders();
  int32_t FindById(const uint8_t* samID);
  int32_t FindByHandle(uint32_t cardHandle);
  static void SlotId(int slot, uint8_t* id);
  rc::Code ActivateChip(int32_t dev, uint32_t* cardHandle);
  rc::Code ReadVersion();

  // One exchange, traced: 0xE0330001 on device 0, 0xE0330005 when the
  // library fails or the answer has no status word.
  rc::Code Transmit(Target t, int32_t dev, const Command& cmd, Answer& ans);
  // Transmit, fetching what a bare 61 xx announces; then the status word's
  // code.
  rc::Code Send(Target t, int32_t dev, const Command& cmd, Answer& ans);
  // GET CHALLENGE of n bytes: exactly n come back.
  rc::Code GetChallenge(Target t, int32_t dev, uint8_t n, uint8_t* out);
  // The 16-byte challenge of a secured command.
  rc::Code Challenge(Target t, int32_t dev, uint8_t* challenge16);
  // Challenge, then the MAC of `cmd` as built so far appended to it.
  rc::Code SecureWithMac(Target t, int32_t dev, MacFn mac, Command& cmd);
  rc::Code AppendMac(MacFn mac, const uint8_t* challenge16, Command& cmd);
  rc::Code SelectFile(Target t, int32_t dev, uint16_t fileId);
  rc::Code ReadSerial(Target t, int32_t dev, uint8_t* serial8);
  rc::Code FixedAnswer(const Answer& ans, size_t n, uint8_t* out);
  // The four forms of a key command: the plain block (mode 0, or 3 with a
  // MAC) and the caller's prepared data (mode 2, or 1 with a MAC).
  struct KeyForms {
    uint8_t plain[4];
    uint8_t plainWithMac[4];
    uint8_t prepared[4];
    std::span<const uint8_t> block;
    const uint8_t* preparedData;
    uint8_t preparedLen;
    MacFn mac;
  };
  static rc::Code CheckKeyForms(int32_t mode, const KeyForms& forms);
  rc::Code KeyWrite(Target t, int32_t dev, int32_t mode, const KeyForms& forms);
  // One 80 FA piece: prefix and `n` data bytes out; the answer's data, of
  // exactly `limit` bytes, to `out` unless it is null.
  rc::Code CipherPiece(Target t, int32_t dev, uint8_t p1, uint8_t p2, std::span<const uint8_t> prefix,
                       const uint8_t* data, size_t n, uint8_t* out, size_t limit);
  // A PSAM key install (P1 00) or modify (P1 01) with its plain block.
  rc::Code PsamKey(const uint8_t* samID, int32_t mode, uint8_t p1, uint8_t keyIndex, uint8_t keyId,
                   std::span<const uint8_t> block, const uint8_t* prepared, uint8_t preparedLen, MacFn mac);
  rc::Code ChipAuth(const char* name, uint32_t cardHandle, uint8_t direction, uint8_t cardKey,
                    uint8_t keyUsage, uint8_t keyId);

  DcLibrary& lib_;
  Entry table_[kReaderSlots];
  int current_ = 0;
  Trace trace_;
};

}  // namespace decard
