// Keys and card images of a test: the masters a security module and the
// servers share, and the PSAM and seal-chip images made from them. The
// defaults are test keys that exist only in the test bed; every field may be
// changed before the images are made.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/seal_carrier.h"
#include "testbed/bytes.h"
#include "testbed/id_card_image.h"

namespace testbed {

// A security-module key by (key usage, key id).
struct KeyRef {
  uint8_t usage = 0;
  uint8_t id = 0;
  friend auto operator<=>(const KeyRef&, const KeyRef&) = default;
};

inline constexpr KeyRef kVerifySessionMaster{0x1B, 0x51};
inline constexpr KeyRef kPersoSessionMaster{sealcarrier::kKeyUsage, sealcarrier::kModuleKeySession};
inline constexpr KeyRef kChipReadAuthMaster{0x3B, 0x21};
inline constexpr KeyRef kChipWriteAuthMaster{0x3B, 0x31};
inline constexpr KeyRef kSealDataMaster{0x38, 0x41};
// The PC/SC seal carrier's keys, each diversified with the carrier serial:
// key 1 (the seal-key server's), keys 3 and 4 and the PIN reload key. The
// security module holds the last three under these references.
inline constexpr KeyRef kCarrierKey1Master{0x1B, 0x11};
inline constexpr KeyRef kCarrierKey3Master{sealcarrier::kKeyUsage, sealcarrier::kModuleKeyCarrier3};
inline constexpr KeyRef kCarrierKey4Master{sealcarrier::kKeyUsage, sealcarrier::kModuleKeyCarrier4};
inline constexpr KeyRef kCarrierReloadMaster{sealcarrier::kKeyUsage, sealcarrier::kModuleKeyReload};

// Byte 1 of the PSAM's file 0005 (the first byte of the SAM id).
inline constexpr uint8_t kRolePersonalisation = 0x10;
inline constexpr uint8_t kRoleVerification = 0x00;

using sealcarrier::kFileSealData;
using sealcarrier::kFileSealPicture;
using sealcarrier::kFileSerial;

struct PsamImage {
  Bytes atr;
  Bytes serial;                     // 32 bytes, answered to BF C8
  std::map<uint16_t, Bytes> files;  // 0005: byte 0 free, bytes 1-8 the SAM id
  std::map<KeyRef, Bytes> masters;
  std::map<uint8_t, Bytes> authKeys;  // internal/external authentication, by key index
  Bytes lineKey;                      // checks the MAC of secured commands
  int authTries = 3;
  size_t sessionKeySlots = 8;
  // The command set of a security module on a PC/SC reader (opened through
  // the card-access library) in place of the dedicated reader's: see
  // psam_engine.h.
  bool pcsc = false;
};

struct ChipFile {
  Bytes content;
  bool readNeedsAuth = false;
  bool writeNeedsAuth = true;
};

struct ChipImage {
  Bytes atr;
  Bytes uid;                            // answered to FF CA 00 00
  Bytes historicalBytes;                // of the ATS, answered to FF CA 01 00
  std::map<uint16_t, ChipFile> files;   // 0005 bytes 1-8: the chip serial
  Bytes readKey;                        // checks 00 82 00
  Bytes writeKey;                       // checks 00 82 01
  std::map<uint8_t, Bytes> cipherKeys;  // the chip cipher's keys, by key id
  Bytes lineKey;
  int authTries = 3;

  Bytes Serial() const;
};

// ATRs of the seal carrier (the card-access library's table and the ATRs its
// application selection treats apart).
namespace carrier_atr {
// Family 1, T=0 only.
inline const Bytes kFamily1{0x3B, 0x19, 0x11, 0x81, 0x12, 0x06, 0x00, 0x78, 0x16, 0x12, 0x03, 0x30};
// Family 3, T=0 and T=1 offered (pcsc-lite takes T=1).
inline const Bytes kFamily3{0x3B, 0x86, 0x80, 0x01, 0x81, 0x07, 0x03, 0xDD, 0xB0, 0x10, 0xFF};
// Family 2, T=0: selected by AID, then 3F00 and 3F01.
inline const Bytes kSpecial{0x3B, 0x9F, 0x95, 0x80, 0x3F, 0xC2, 0xA0, 0x80, 0x31, 0xE0, 0x73, 0xFE,
                            0x21, 0x1B, 0x67, 0x51, 0xC4, 0xBF, 0xD2, 0x39, 0x8F, 0x8E, 0x96};
// T=0 cards that get no selection at all.
inline const std::vector<Bytes> kNoSelection{
    {0x3B, 0x7E, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60, 0x86, 0x43, 0x20, 0x16, 0x03, 0x18, 0x16,
     0x13, 0x44},
    {0x3B, 0x7E, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60, 0x86, 0x43, 0x20, 0x16, 0x03, 0x18, 0x16,
     0x13, 0x14},
    {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60,
     0x86, 0x43, 0x20, 0x16, 0x06, 0x14, 0x10, 0x59, 0x41, 0x00},
    {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60,
     0x86, 0x43, 0x20, 0x16, 0x06, 0x14, 0x10, 0x59, 0x22, 0x00},
    {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60,
     0x86, 0x43, 0x20, 0x16, 0x06, 0x14, 0x10, 0x59, 0x59, 0x00},
};
}  // namespace carrier_atr

// Who may read or write a carrier file: kFree, or any one of the bits.
namespace carrier_access {
inline constexpr uint8_t kFree = 0x00;
inline constexpr uint8_t kPin = 0x01;   // PIN verified
inline constexpr uint8_t kKey3 = 0x02;  // external authentication with key 3
inline constexpr uint8_t kKey4 = 0x04;  // external authentication with key 4
inline constexpr uint8_t kNever = 0x80;
}  // namespace carrier_access

struct CarrierFile {
  Bytes content;  // fixed size: the file's capacity
  uint8_t read = carrier_access::kFree;
  uint8_t write = carrier_access::kKey4;
};

// A record of file 0FFF (60 bytes; the count is file 3001's byte 0).
struct CarrierContainer {
  std::string name;
  uint8_t keyType = 4;  // 1 RSA-1024, 2 RSA-2048, 32 RSA-1280, 4 SM2, 8 SM2 second kind
  uint16_t certFile = 0;
  uint16_t privateKeyFile = 0;
  uint16_t publicKeyFile = 0;
};

// A bank application beside the seal application: payment directory, one
// application A0 00 00 03 33 01 01 kind, and record 1 of SFI 1.
struct BankApplication {
  int directory = 1;    // the directory that answers: 1 "1PAY.SYS.DDF01", 2 "2PAY.SYS.DDF01", 0 none
  uint8_t kind = 0x01;  // 01, 02, 03 or 06; anything else answers no application
  Bytes record;         // READ RECORD 00 B2 01 0C: 70 LL 57 LL track-2 ...
  bool pseWrongLengthFirst = false;  // the first directory select answers 67 00
};

struct SealCardImage {
  Bytes atr;
  Bytes serial;                           // 8 bytes; file 0005 holds 08 || serial
  std::map<uint16_t, CarrierFile> files;  // the seal application's files
  std::map<uint8_t, Bytes> authKeys;      // external/internal authentication keys 1, 3, 4
  Bytes reloadKey;                        // PIN reload and protected writes
  Bytes fixedKey;                         // SM4 key of session-key index 6
  std::string pin = "123456";             // hex digits; held as packed BCD
  int pinTries = 6;
  int authTries = 5;
  bool authFailureIs6300 = false;       // a wrong cryptogram answers 63 00, not 63 Cx
  uint8_t ability = 2;                  // tag 97 of the application's FCI
  uint16_t pictureLength = 0;           // of file 0009, as the picture command reports it
  std::optional<BankApplication> bank;  // none unless set

  // Rewrites files 3001 and 0FFF with these records.
  void SetContainers(const std::vector<CarrierContainer>& containers);
};

class Scenario {
 public:
  Scenario();  // the default test keys

  std::map<KeyRef, Bytes> masters;
  std::map<uint8_t, Bytes> psamAuthKeys;
  std::map<uint8_t, Bytes> chipCipherKeys;
  Bytes psamLineKey;
  Bytes chipLineKey;
  Bytes psamSerial;  // 32 bytes
  Bytes idCardAuthKey;
  Bytes idCardLineKey;

  const Bytes& Master(KeyRef ref) const;  // throws std::out_of_range

  // samId: 8 bytes, its first byte the role. The image carries every master.
  PsamImage MakePsam(const Bytes& samId) const;
  PsamImage MakePsam(uint8_t role = kRoleVerification) const;
  // The PC/SC security module: file 0005 holds 08 || SAM id, file 4000 (64
  // bytes) answers the card-access library's application selection.
  PsamImage MakePcscPsam(uint8_t role = kRolePersonalisation) const;

  // A blank chip with that serial: files 0005 (16 bytes), 0007 (4,096) and
  // 0009 (57,344, room for a 17-byte picture header and 51,200 bytes); read
  // key Div(K 3B21, serial), write key Div(K 3B31, serial).
  ChipImage MakeChip(const Bytes& serial) const;
  ChipImage MakeChip() const;

  // The key the seal data in file 0007 is encrypted with for the offline
  // check: Div(K 3841, serial).
  Bytes SealDataKey(const Bytes& chipSerial) const;

  // A seal carrier (PC/SC card) with that serial and ATR; see
  // testbed/cards/README.md for its files and keys.
  SealCardImage MakeSealCard(const Bytes& serial, const Bytes& atr) const;
  SealCardImage MakeSealCard() const;
  // Div(master, serial) for the carrier's keys.
  Bytes CarrierKey(KeyRef master, const Bytes& serial) const;

  Bytes carrierFixedKey;
  // The identity card (id_card_image.cpp): first container RSA-1024 or SM2
  // (kIdKeyRsa1024, kIdKeySm2), the second SM2; fresh key pairs each call.
  IdCardImage MakeIdCard(uint8_t firstContainerKey = kIdKeyRsa1024) const;

  static Bytes DefaultSamId(uint8_t role);
  static Bytes DefaultChipSerial();
  static Bytes DefaultCarrierSerial();
};

}  // namespace testbed
