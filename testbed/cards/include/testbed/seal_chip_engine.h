// The contactless seal chip of a dedicated reader.
//
// Commands (both reader drivers' forms):
//   00 A4 0x 00 02 FID        SELECT 0005, 0007, 0009 (no FCI)
//   00 B0 OFF Le              READ BINARY, the 16-bit offset taken whole;
//                             0007/0009 need read authentication
//   04 B0 OFF 04 MAC Le       secured READ BINARY: data, then a 4-byte MAC
//                             over the data with the same challenge as IV
//   00 D6 / 04 D6 ...         UPDATE BINARY, plain or with a trailing MAC;
//                             every file needs write authentication
//   00 84 00 00 Le            GET CHALLENGE of Le bytes (00: 256)
//   00 82 P1 KN 10 c16        EXTERNAL AUTHENTICATE: c16 = SM4-ECB of the
//                             challenge under the read (P1 00) or write (01)
//                             key; KN 0 and 1 name the same key
//   00 88 P1 KN 10 d16        INTERNAL AUTHENTICATE: SM4-ECB_Kdir(d16)
//   80|84 D4 00|80 00 ...     key install: a plain 24-byte block sets the
//                             cipher key named by its byte 1 to its last 16
//                             bytes
//   80|84 D4 01|81 KI ...     key modify: the 18 bytes' last 16 replace key KI;
//                             prepared data (CLA 84) is only recorded
//   80 FA P1 P2 Lc data       chip cipher: P1 00 single, 01 first, 02 middle,
//                             03 last; P2 40/C0 ECB, 41/C1 CBC (42/C2/43/C3
//                             alike; later chunks may carry 00); the first
//                             chunk is 00 00 00 keyId [IV] input
//   FF CA 00|01 00 Le         UID / historical bytes of the ATS
//   00 F6 02 00 08            the serial (bytes 1-8 of 0005)
//   00 F6 00 cmdtype          a maker's private command (0-2), recorded
// A field reset (power off, on or reset) clears both authentication flags,
// the challenge, the selected file and cipher chaining; retry counters stay.
#pragma once

#include <optional>
#include <vector>

#include "testbed/engine_base.h"
#include "testbed/scenario.h"

namespace testbed {

class SealChipEngine : public CardEngineBase {
 public:
  enum class Direction { kRead = 0, kWrite = 1 };

  explicit SealChipEngine(ChipImage image);
  ~SealChipEngine() override;

  Bytes File(uint16_t fid) const;  // empty when there is no such file
  void SetFile(uint16_t fid, Bytes content);
  Bytes Uid() const;
  Bytes HistoricalBytes() const;
  // The ATS as a contactless reader receives it: TL, T0 (TA, TB, TC and
  // FSCI 8), TA, TB, TC, the historical bytes.
  Bytes Ats() const;
  Bytes Serial() const;
  bool Authenticated(Direction d) const;
  int TriesLeft(Direction d) const;
  std::optional<Bytes> CipherKey(uint8_t keyId) const;
  std::vector<KeyCommand> KeyCommands() const;
  std::vector<uint8_t> PrivateCommands() const;

 protected:
  Bytes Process(const Apdu& apdu) override;
  void DropVolatileState() override;

 private:
  struct CipherRun {
    Bytes key;
    Bytes chain;
    uint8_t p2 = 0;
    bool decrypt = false;
    bool cbc = false;
  };

  Bytes Select(const Apdu& a);
  Bytes ReadBinary(const Apdu& a, const std::optional<Bytes>& challenge);
  Bytes UpdateBinary(const Apdu& a, const std::optional<Bytes>& challenge);
  Bytes GetChallenge(const Apdu& a);
  Bytes ExternalAuth(const Apdu& a, const std::optional<Bytes>& challenge);
  Bytes InternalAuth(const Apdu& a);
  Bytes KeyWrite(const Apdu& a, const std::optional<Bytes>& challenge);
  Bytes Cipher(const Apdu& a);
  Bytes GetData(const Apdu& a);
  Bytes Proprietary(const Apdu& a);
  const Bytes* DirectionKey(const Apdu& a, uint16_t* error) const;
  Bytes RunCipher(const Bytes& input);

  ChipImage image_;
  int triesLeft_[2];
  std::vector<KeyCommand> keyCommands_;
  std::vector<uint8_t> privateCommands_;

  // Volatile: lost with the field.
  std::optional<uint16_t> selected_;
  std::optional<Bytes> challenge_;
  bool auth_[2] = {false, false};
  std::optional<CipherRun> cipher_;
};

}  // namespace testbed
