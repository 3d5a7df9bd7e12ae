// Keys and card images of a test: the masters a security module and the
// servers share, and the PSAM and seal-chip images made from them. The
// defaults are test keys that exist only in the test bed; every field may be
// changed before the images are made.
#pragma once

#include <compare>
#include <cstdint>
#include <map>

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
inline constexpr KeyRef kPersoSessionMaster{0x1B, 0x61};
inline constexpr KeyRef kChipReadAuthMaster{0x3B, 0x21};
inline constexpr KeyRef kChipWriteAuthMaster{0x3B, 0x31};
inline constexpr KeyRef kSealDataMaster{0x38, 0x41};

// Byte 1 of the PSAM's file 0005 (the first byte of the SAM id).
inline constexpr uint8_t kRolePersonalisation = 0x10;
inline constexpr uint8_t kRoleVerification = 0x00;

inline constexpr uint16_t kFileSerial = 0x0005;
inline constexpr uint16_t kFileSealData = 0x0007;
inline constexpr uint16_t kFileSealPicture = 0x0009;

struct PsamImage {
  Bytes atr;
  Bytes serial;                     // 32 bytes, answered to BF C8
  std::map<uint16_t, Bytes> files;  // 0005: byte 0 free, bytes 1-8 the SAM id
  std::map<KeyRef, Bytes> masters;
  std::map<uint8_t, Bytes> authKeys;  // internal/external authentication, by key index
  Bytes lineKey;                      // checks the MAC of secured commands
  int authTries = 3;
  size_t sessionKeySlots = 8;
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

  // A blank chip with that serial: files 0005 (16 bytes), 0007 (4,096) and
  // 0009 (57,344, room for a 17-byte picture header and 51,200 bytes); read
  // key Div(K 3B21, serial), write key Div(K 3B31, serial).
  ChipImage MakeChip(const Bytes& serial) const;
  ChipImage MakeChip() const;

  // The key the seal data in file 0007 is encrypted with for the offline
  // check: Div(K 3841, serial).
  Bytes SealDataKey(const Bytes& chipSerial) const;

  // The identity card (id_card_image.cpp): first container RSA-1024 or SM2
  // (kIdKeyRsa1024, kIdKeySm2), the second SM2; fresh key pairs each call.
  IdCardImage MakeIdCard(uint8_t firstContainerKey = kIdKeyRsa1024) const;

  static Bytes DefaultSamId(uint8_t role);
  static Bytes DefaultChipSerial();
};

}  // namespace testbed
