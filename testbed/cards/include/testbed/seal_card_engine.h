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
// Key and seal commands (TLV tags as in the card-access library; chained
// commands collect their data until the last chunk):
//   80 4A code|pos wrap|10 ...  IMPORT SESSION KEY: pos 08 first, 10 middle, 20
//                               last; C1 key, or C2 02 fid C1 wrapped (wrap 80
//                               RSA-1024, E0 RSA-2048, A0 SM2); the last answer
//                               is the key index (0-4)
//   80 4A FF idx+1 00           DELETE SESSION KEY
//   80 D8 code wrap|idx ...     EXPORT SESSION KEY: C1 key, or with C0 02 fid the
//                               key wrapped under that public key
//   80 FA pos P2 ...            SESSION KEY CIPHER: P1 00 single, 01 first, 02
//                               middle, 03 last; first P2 80 decrypt, 01 IV; first
//                               data 00 00 00 idx [IV] input (index 6: the fixed
//                               SM4 key); SM4 for codes 1, 2, 7, DES 4, 3DES 5, 6
//   80 C4 41 alg 04 C0 02 fid   HASH of a whole file (1 SHA-1, 2 SHA-256, 3 SM3)
//   80 C4 pos|80 alg ...        HASH of data in chunks (01 single, 00 first, 02
//                               middle, 03 last; 80: the file's content first)
//   80 42 bits 00 / 80 40 00 k  GENERATE RSA (1024/1280/2048) / SM2 key pair:
//                               C0 02 pub C2 02 priv; pub 0 answers the key
//   80 46 / 80 48 pos bits ...  RSA raw public / private operation (C0 single,
//                               C1 first, C2 middle, C3 last)
//   80 4C 00 00|01              SM2 verify of e || r || s / encrypt (C1 C3 C2)
//   80 4E 00 00|01              SM2 sign of e (r || s) / decrypt
//   84 C6 P1 01 ... MAC         WRITE RSA KEY part (C3, C9, C4-C8), protected
//   80|84 C2 40|k 00|01 ...     WRITE SM2 KEY: C0 02 fid CA 40 XY / C2 02 fid CB 20 d
//   80 C9 P1 P2                 EXPORT PUBLIC KEY: phase 1 (C0 02 fid) answers
//                               C1 04 MAC, phase 2 (P2 80) CA 40 XY or C3 n C9 e
//   80 C8 P1 P2                 VERIFY CERT DATA: the file ids (CC CD CE CF),
//                               then (P1 80) C1 cert, stored in CF's cert file
//   80 CC off Lc data / 00      SEAL WRITE; the close answers SM3 of all data
//   80 CD 00 op TLV             SEAL OPERATION: 0 watermark / 2 picture
//                               (CA 02 fid CB len), 1 sign (C1 40 r || s)
// With a bank application (image.bank, or SetBank at any time):
//   00 A4 04 00 0E "xPAY.SYS.DDF01" [Le]   the configured directory; 67 00
//                               to the first one when pseWrongLengthFirst
//   00 A4 04 00 08 A0 00 00 03 33 01 01 kind [Le]   the configured kind
//   00 B2 01 0C Le              READ RECORD: the record, 6C xx for another Le
// Private-key use (signing, decryption, unwrapping) needs the PIN; key writes,
// certificates and seal writes need key 4. 80 1A, 80 2A, 80 3A (security
// module commands) and 80 D8 00 (application key export) are refused.
// A power event or reset drops the security state (PIN verified, external
// authentications), the challenge, the current file, session keys and every
// chained command; counters and files stay.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "testbed/engine_base.h"
#include "testbed/scenario.h"
#include "testbed/t0_layer.h"

namespace testbed {
namespace carrier {
class SessionCipher;
}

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
  // Switches the bank application on (or off with nullopt).
  void SetBank(std::optional<BankApplication> bank);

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
  Bytes ImportSessionKey(const Apdu& a);
  Bytes ExportSessionKey(const Apdu& a);
  Bytes SessionKeyCipher(const Apdu& a);
  Bytes Hash(const Apdu& a);
  Bytes GenerateKeyPair(const Apdu& a);
  Bytes RsaCalc(const Apdu& a);
  Bytes Sm2Calc(const Apdu& a);
  Bytes RsaWriteKey(const Apdu& a);
  Bytes Sm2WriteKey(const Apdu& a);
  Bytes ExportPublicKey(const Apdu& a);
  Bytes VerifyCertData(const Apdu& a);
  Bytes SealWrite(const Apdu& a);
  Bytes SealOperation(const Apdu& a);
  Bytes SelectBank(const Apdu& a);
  Bytes ReadRecord(const Apdu& a);

  uint8_t SecurityState() const;
  bool Allowed(uint8_t rule) const;
  CarrierFile* CurrentFile(uint16_t* error);
  uint16_t CheckPin(const Bytes& bcd);
  Bytes PinQuery() const;
  // The protected-command check: 0 and the body without its MAC, or the
  // status word. Spends the challenge.
  uint16_t OpenProtected(const Apdu& a, Bytes* body, Bytes* key);
  void ClearSecurity();
  // Chained commands: the data so far, by INS. first restarts it.
  Bytes& Chain(uint8_t ins, bool first);
  const Bytes* KeyFile(uint16_t fid) const;
  std::optional<Bytes> Unwrap(uint8_t index, const Bytes& value) const;

  struct SessionKey {
    uint8_t code = 0;
    Bytes key;
  };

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
  std::map<uint8_t, SessionKey> sessionKeys_;
  std::map<uint8_t, Bytes> chains_;
  uint8_t hashAlg_ = 0;
  std::unique_ptr<carrier::SessionCipher> cipher_;
  Bytes sealData_;
  bool sealWriting_ = false;
  std::optional<uint16_t> exportedKey_;
  std::optional<uint16_t> certTarget_;
  bool bankSelected_ = false;
  bool pseFaultSpent_ = false;
};

// The carrier on the PC/SC line (behind a T0Layer under a T=0 ATR).
using SealCardSlot = LineSlot<SealCardEngine>;

// Packed BCD of a PIN's hex digits, F after an odd count; empty when a
// character is not a hex digit.
Bytes PinToBcd(const std::string& pin);

}  // namespace testbed
