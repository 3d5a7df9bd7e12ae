// The dedicated reader's security module (PSAM) in its contact slot.
//
// Commands (both reader drivers' forms):
//   00 84 00 00 Le          GET CHALLENGE of Le bytes (00: 256); a 16-byte
//                           one is kept for the next command only
//   00 A4 0x 00 02 FID      SELECT (no FCI)
//   00 B0 OFF Le            READ BINARY; P1 bit 8 set: SFI in P1, offset in P2
//   04 B0 OFF 04 MAC Le     secured READ BINARY (MAC over 04 B0 OFF 04)
//   00 D6 / 04 D6 ...       UPDATE BINARY, plain or with a trailing MAC;
//                           0005 only after 80 E5
//   BF C8 01 00 20          32-byte serial
//   00 88 00 KI 10 d16      INTERNAL AUTHENTICATE: SM4-ECB_K[KI](d16)
//   00 82 00 KI 10 c16      EXTERNAL AUTHENTICATE of SM4-ECB_K[KI](challenge)
//   80 2A KU KID 10         token1 (RC kept for that key)
//   80 3A KU KID 20 t2[32]  session key from token2: its index
//   80 3A KU KID 01         index of the key's session key, 00 when none
//   80 1A KU KID Lc div     cipher init: current key = Div(K[KU,KID], div)
//   80 FA P1 00 Lc data     cipher with the current key: P1 00/02 encrypt,
//                           80/82 decrypt (ECB), 05 single, 07 first (IV
//                           first), 03 middle, 01 last MAC chunk
//   80|84 D4 00|01 P2 ...   key install / modify, plain block or prepared
//                           data, each with or without MAC. A plain block
//                           (type, id, attributes, key) with a 16-byte key
//                           sets K[type, id]; 8-byte keys (type 1F, alone
//                           or in a 16-byte key field) and prepared data
//                           are only recorded (KeyCommands)
//   80 E0 00 P2 Lc data     create file (FID, size: 2 bytes each)
//   80 E0 00 80             end of personalisation (0005 read-only again)
//   80 E5 00 00 [00]        file 0005 writable
// With PsamImage::pcsc (the module on a PC/SC reader) these differ:
//   00 A4 04 00 08 AID          SELECT of the seal application (A0 00 00 04
//                               "KWMP"): 9000; SELECT 4000 works too
//   00 4A 00 00 [00]            RESET: drops session keys and the current key
//   80 FA P1 P2 Lc data         cipher with the current key: P1 00 single, 01
//                               first, 02 middle, 03 last; P2 40 decrypt, 80 MAC
//                               (with 40), 20 an 8-byte diversifier (the key
//                               becomes Div(current key, diversifier)), 01 an
//                               IV; the first chunk is [div][IV] data. SM4 ECB,
//                               CBC with the IV; the MAC is the four words of
//                               the last block of SM4-CBC over pad80(data),
//                               XORed, answered on the last chunk
//   80 D8 00 KI 10              the internal/external authentication key KI
// Reset and power drop session keys, pending RCs, the current key, the
// challenge, MAC chaining, the selected file and the authentication state.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "testbed/engine_base.h"
#include "testbed/scenario.h"

namespace testbed {

class PsamEngine : public CardEngineBase {
 public:
  explicit PsamEngine(PsamImage image);
  ~PsamEngine() override;

  Bytes File(uint16_t fid) const;  // empty when there is no such file
  void SetFile(uint16_t fid, Bytes content);
  std::optional<Bytes> MasterKey(KeyRef ref) const;
  // The session key the module holds for that key, and its index.
  std::optional<Bytes> SessionKey(KeyRef ref) const;
  std::optional<uint8_t> SessionKeyIndex(KeyRef ref) const;
  bool SerialFileWritable() const;
  bool ExternallyAuthenticated(uint8_t keyIndex) const;
  int AuthTriesLeft(uint8_t keyIndex) const;
  std::vector<KeyCommand> KeyCommands() const;

 protected:
  Bytes Process(const Apdu& apdu) override;
  void DropVolatileState() override;

 private:
  struct SessionKeyEntry {
    uint8_t index = 0;
    KeyRef ref;
    Bytes key;
  };

  Bytes GetChallenge(const Apdu& a);
  Bytes Select(const Apdu& a);
  std::optional<uint16_t> TargetFile(const Apdu& a, size_t* offset, uint16_t* error) const;
  Bytes ReadBinary(const Apdu& a, const std::optional<Bytes>& challenge);
  Bytes UpdateBinary(const Apdu& a, const std::optional<Bytes>& challenge);
  Bytes Serial(const Apdu& a);
  Bytes InternalAuth(const Apdu& a);
  Bytes ExternalAuth(const Apdu& a, const std::optional<Bytes>& challenge);
  Bytes Token1(const Apdu& a);
  Bytes SessionKeyCommand(const Apdu& a);
  Bytes CipherInit(const Apdu& a);
  Bytes Cipher(const Apdu& a);
  Bytes KeyWrite(const Apdu& a, const std::optional<Bytes>& challenge);
  Bytes CreateFile(const Apdu& a);
  Bytes MakeSerialWritable(const Apdu& a);
  std::optional<Bytes> PcscCommand(const Apdu& a);
  Bytes PcscCipher(const Apdu& a);
  const SessionKeyEntry* FindSessionKey(KeyRef ref) const;

  PsamImage image_;
  std::map<uint8_t, int> triesLeft_;
  bool serialWritable_ = false;
  std::vector<KeyCommand> keyCommands_;

  // Volatile.
  std::optional<uint16_t> selected_;
  std::optional<Bytes> challenge_;
  std::map<KeyRef, Bytes> pendingRc_;
  std::vector<SessionKeyEntry> sessionKeys_;
  std::optional<Bytes> currentKey_;
  std::optional<Bytes> macChain_;
  struct PcscRun {
    Bytes key;
    Bytes chain;  // CBC chaining value; empty for ECB
    uint8_t p2 = 0;
  };
  std::optional<PcscRun> pcscRun_;
  std::set<uint8_t> externalAuth_;
};

}  // namespace testbed
