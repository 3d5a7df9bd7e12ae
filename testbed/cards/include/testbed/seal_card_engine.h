// The seal carrier: a PC/SC contact card holding the seal application
// (AID A0 00 00 04 "KWMP", DF 3F01 under the MF), implicitly selected at
// power-on. Commands:
//   00 A4 04 00 08 AID [Le]     SELECT the application: FCI 6F { A5 { 97 01 b } }
//   00 A4 00|02 00|0C 02 FID    SELECT 3F00 (MF), 3F01 (the application) or an
//                               EF of the application (no FCI); selecting the
//                               application or the MF clears the security state
//   00 Bx P1 P2 Le              READ BINARY, offset = x << 16 | P1 P2; Le 00 reads
//                               what is there up to 256 bytes; past the end 6B00,
//                               a longer Le than the rest 6C xx
//   00 D6 P1 P2 Lc data         UPDATE BINARY at the 16-bit offset P1 P2
//   04 D6 P1 P2 Lc body MAC     protected UPDATE BINARY (the reload scheme below;
//                               the body is [n][data] encrypted)
//   00 B5 00 00 02 FID          CLEAR APP FILE: the file zeroed (write rights)
//   00 84 00 00 Le              GET CHALLENGE, Le 4, 8 or 16; the challenge stays
//                               until used by an authentication or protected
//                               command, replaced, or dropped by a reset
//   00 82 00 KID 10 c16         EXTERNAL AUTHENTICATE: c16 = SM4-ECB_K[KID](16-byte
//                               challenge); per-key counters, 63 Cx then 6983
//   00 88 00 KID 10 x16 [Le]    INTERNAL AUTHENTICATE: SM4-ECB_K[KID](x16), after
//                               an external authentication with that key
//   00 4A 00 00 [00]            RESET CARD: volatile state dropped, application
//                               selected
//   00 20 00 00 Lc BCD          VERIFY; Lc 0 (or no Lc) asks: 9000 verified, 63 Cx
//   80 5E 01 00 Lc old FF new   CHANGE PIN (the same counter); Lc 0 asks
//   84 5E 00 02|00 Lc body MAC  RELOAD PIN after a 16-byte challenge:
//                               K = SM4-ECB_Kreload(challenge), body =
//                               SM4-ECB_K(pad80([n][BCD])) (P2 02) or [n][BCD]
//                               (P2 00), MAC = the four words of the last block
//                               of SM4-CBC_K(IV challenge, pad80(header Lc body))
//                               XORed; sets the PIN, resets and unblocks the counter
// A power event or reset drops the security state (PIN verified, external
// authentications), the challenge and the current file; counters and files
// stay.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "testbed/engine_base.h"
#include "testbed/scenario.h"
#include "testbed/t0_layer.h"

namespace testbed {

class SealCardEngine : public CardEngineBase {
 public:
  explicit SealCardEngine(SealCardImage image);
  ~SealCardEngine() override;

  Bytes File(uint16_t fid) const;  // empty when there is no such file
  void SetFile(uint16_t fid, Bytes content);
  Bytes Serial() const;
  bool PinVerified() const;
  int PinTriesLeft() const;
  std::string Pin() const;  // as hex digits
  bool Authenticated(uint8_t keyId) const;
  int AuthTriesLeft(uint8_t keyId) const;
  uint16_t PictureLength() const;

 protected:
  Bytes Process(const Apdu& apdu) override;
  void DropVolatileState() override;

 private:
  enum class Df { kMf, kSeal };

  Bytes Select(const Apdu& a);
  Bytes ReadBinary(const Apdu& a);
  Bytes UpdateBinary(const Apdu& a);
  Bytes ClearAppFile(const Apdu& a);
  Bytes GetChallenge(const Apdu& a);
  Bytes ExternalAuth(const Apdu& a);
  Bytes InternalAuth(const Apdu& a);
  Bytes ResetCard(const Apdu& a);
  Bytes Verify(const Apdu& a);
  Bytes ChangePin(const Apdu& a);
  Bytes ReloadPin(const Apdu& a);

  uint8_t SecurityState() const;
  bool Allowed(uint8_t rule) const;
  CarrierFile* CurrentFile(uint16_t* error);
  uint16_t CheckPin(const Bytes& bcd);
  Bytes PinQuery() const;
  // The protected-command check: 0 and the body without its MAC, or the
  // status word. Spends the challenge.
  uint16_t OpenProtected(const Apdu& a, Bytes* body, Bytes* key);
  void ClearSecurity();

  SealCardImage image_;
  Bytes pinBcd_;
  int pinTries_ = 0;
  std::map<uint8_t, int> authTries_;

  // Volatile.
  Df df_ = Df::kSeal;
  std::optional<uint16_t> selected_;
  Bytes challenge_;
  bool verified_ = false;
  std::set<uint8_t> authenticated_;
};

// The carrier as the PC/SC line presents it: behind a T0Layer when its ATR
// offers only T=0, so 61 xx and GET RESPONSE are real. Give line() to a
// vpcd::VirtualCard.
class SealCardSlot {
 public:
  explicit SealCardSlot(SealCardImage image);
  SealCardEngine& card() { return card_; }
  CardEngine& line() { return t0_ ? static_cast<CardEngine&>(*t0_) : card_; }
  T0Layer* t0() { return t0_.get(); }  // null under T=1

 private:
  SealCardEngine card_;
  std::unique_ptr<T0Layer> t0_;
};

// Packed BCD of a PIN's hex digits, F after an odd count; empty when a
// character is not a hex digit.
Bytes PinToBcd(const std::string& pin);

}  // namespace testbed
