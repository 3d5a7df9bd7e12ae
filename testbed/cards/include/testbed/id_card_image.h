// The identity card's image: ATR, files, PIN, keys and the switches that make
// it misbehave. `Scenario::MakeIdCard()` fills one; every field may be
// changed before the engine is built.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testbed/bytes.h"

namespace testbed {

inline constexpr uint16_t kIdFileAbility = 0x4000;
inline constexpr uint16_t kIdFileMarker = 0x1011;  // byte 999: 01 once the PIN was changed
inline constexpr uint16_t kIdFileHash = 0x3000;
inline constexpr uint16_t kIdFileNumber = 0x3002;
inline constexpr uint16_t kIdFileState = 0xA0F3;
inline constexpr uint16_t kIdFileContainerCount = 0x3001;
inline constexpr uint16_t kIdFileContainers = 0x0FFF;

// Each container's certificate file holds the DER of a certificate of its
// key (then zeros), issued by this issuer; RSA-1024 gives about 500 bytes.
inline constexpr uint16_t kIdFirstCertificate = 0x1014;
inline constexpr uint16_t kIdSecondCertificate = 0x1214;
// The public-key files: 2 bytes of length, then X and Y (SM2) or the modulus
// and a 4-byte exponent (RSA), in 200 bytes.
inline constexpr uint16_t kIdFirstPublicKey = 0x1013;
inline constexpr uint16_t kIdSecondPublicKey = 0x1213;
inline constexpr const char* kIdCertIssuer = "Zun Test CA";
inline constexpr const char* kIdCertIssuerSerial = "ZTCA0001";

inline constexpr const char* kIdFirstContainer = "{4A7A26B1-ABA5-48ef-8B6A-24A4BA42E787}";
inline constexpr const char* kIdSecondContainer = "{A677D82B-35F5-4094-BC41-883EC0F67D79}";

// Container key types as the 60-byte records of file 0FFF store them.
inline constexpr uint8_t kIdKeyRsa1024 = 1;
inline constexpr uint8_t kIdKeySm2 = 4;

// A key pair held in two key files; `der` is the private key (PKCS#8 DER).
struct IdKeyPair {
  uint16_t publicFid = 0;
  uint16_t privateFid = 0;
  Bytes der;
};

// Misbehaviour the host code must survive. Counters count down and survive
// power events and resets.
struct IdCardSwitches {
  bool verifyWantsP281 = false;     // VERIFY and CHANGE PIN with P2 00 get 6A86
  int deniedAbilityReads = 0;       // READ BINARY of 4000 gets 6982 this many times
  bool pseWantsLe = false;          // a payment-directory SELECT without Le gets 6700
  int wrongLeReads = 0;             // READ BINARY / READ RECORD get 6C xx this many times
  bool authFailure6300 = false;     // a wrong EXTERNAL AUTHENTICATE cryptogram gets 6300
  std::set<uint16_t> missingFiles;  // SELECT of these file ids gets 6A82
};

// The bank (debit) application beside the identity application.
struct IdBankApp {
  std::set<std::string> directories{"1PAY.SYS.DDF01"};  // the answering payment directories
  uint8_t application = 0x01;                           // last byte of A0 00 00 03 33 01 01 xx; 0: none
  Bytes record;                                         // answered to READ RECORD 00 B2 01 0C
};

struct IdCardImage {
  Bytes atr;
  std::map<uint16_t, Bytes> files;  // every file id SELECT FID finds, with its content
  std::vector<IdKeyPair> keys;      // key files are not readable
  std::string pin;                  // 4-16 digits
  int pinTries = 6;
  Bytes authKey;  // EXTERNAL AUTHENTICATE: SM4-ECB of the challenge, zero-padded to 16 bytes
  int authTries = 3;
  Bytes lineKey;  // wrap and MAC key of the secured commands (CLA 04 and 84)
  // The PIN the user types on a PIN-pad reader, and how many 8060 polls pass first.
  std::string pinPadEntry;
  int pinPadPolls = 2;
  uint16_t pinPadOutcome = 0;  // 0: check pinPadEntry; else answer this (8005, 8025, 8026)
  IdBankApp bank;
  IdCardSwitches switches;
};

// A container record of file 0FFF.
Bytes IdContainerRecord(const std::string& name, uint8_t keyType, uint16_t certFid, uint16_t privateFid,
                        uint16_t publicFid);

}  // namespace testbed
