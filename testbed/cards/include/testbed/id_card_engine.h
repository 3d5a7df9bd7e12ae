// The identity card on a PC/SC reader (serve it behind a T0Layer: its ATR
// says T=0).
//
// Commands (TLV lengths in BER: short, 81 xx, 82 xx xx):
//   00 A4 04 00 Lc AID       identity application A0 00 00 00 03 "ZUN" (clears
//                            PIN and authentication state), the payment
//                            directories and A0 00 00 03 33 01 01 xx; 6A82 else
//   00 A4 00|02 00|0C 02 FID any file of the image, 3F00; 6A82 else
//   00 B0 OFF Le             READ BINARY; an Le beyond the end gets 6C with
//                            what is left (so Le 00 asks the length); key files 6982
//   00|04 D6 OFF Lc data     UPDATE BINARY; 04: data = SM4-ECB_line(len ‖ chunk,
//                            zero-padded) ‖ MAC. Plain writes need the PIN or
//                            authentication
//   00 B2 01 0C Le           READ RECORD of the payment application
//   00 84 00 00 Le           GET CHALLENGE (1-256 bytes), kept for the next command
//   00 82 00 00 Lc crypt     EXTERNAL AUTHENTICATE: SM4-ECB_auth(challenge, zero-padded)
//   00 20 00 00|81 [Lc pin]  VERIFY (no data: tries query)
//   80 5E 01 00|81 [Lc old FF new]  CHANGE PIN (no data: tries query)
//   00 4A 00 00              clears PIN and authentication state
//   F0 F2 00 00|01, F0 F2 10 00 00  the PIN pad: start, then 8060 while the user types
//   84 D4 00 00 Lc data ‖ MAC  protected command (data up to 26 bytes, recorded)
//   80 4A / 80 D8 / 80 FA    session keys in slots 0-4: import, delete, export, cipher
//   80 C4 P1 alg             HASH (1 SHA-1, 2 SHA-256, 3 SM3): P1 41 a file; P1 01/00/02/03
//                            data chunks, 80 added with a file on the last chunk
//   80 42 size 00            RSA key generation (size 0/1/2: 1024/1280/2048)
//   80 46 / 80 48 40-43 size raw RSA with the public / private key, chunked
//   84 C6 P1 mode            RSA key write, chunked, each chunk with a MAC
//   80 40 00 curve           SM2 key generation
//   80 4C 00 op / 80 4E 00 op  SM2 verify e‖r‖s, encrypt / sign 32 bytes, decrypt
//   80|84 C2 P1 part         SM2 key write (84: with a MAC)
//   80 C9 P1 00|80           EXPORT PUBLIC KEY: C1 SM3(key) first, then the key
//   80 C8 P1 P2              VERIFY CERTIFICATE DATA: file ids, then the certificate,
//                            stored in the certificate file named by CF
// Private-key operations, key generation and key writes need the PIN or
// external authentication (6982). A power event or reset drops the PIN and
// authentication state, the challenge, session keys and unfinished chains.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/engine_base.h"
#include "testbed/id_card_image.h"

namespace testbed {

class IdCardEngine : public CardEngineBase {
 public:
  explicit IdCardEngine(IdCardImage image);
  ~IdCardEngine() override;

  Bytes File(uint16_t fid) const;  // empty when there is no such file
  void SetFile(uint16_t fid, Bytes content);
  std::string Pin() const;
  int PinTriesLeft() const;
  bool PinVerified() const;
  int AuthTriesLeft() const;
  // The key held in that key file (public or private): SubjectPublicKeyInfo
  // DER of its public key, and PKCS#8 DER of the private key (empty when the
  // file has only a public key or no key).
  Bytes PublicKeyDer(uint16_t fid) const;
  Bytes PrivateKeyDer(uint16_t fid) const;
  // A session key slot's key, when one is loaded.
  std::optional<Bytes> SessionKey(uint8_t index) const;
  std::vector<KeyCommand> ProtectedCommands() const;
  void SetSwitches(IdCardSwitches switches);
  IdCardSwitches Switches() const;

 protected:
  Bytes Process(const Apdu& apdu) override;
  void DropVolatileState() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Any other card: its ATR, and one refusal status word for every command.
class ForeignCardEngine : public CardEngineBase {
 public:
  explicit ForeignCardEngine(Bytes atr = DefaultAtr(), uint16_t refusal = sw::kFileNotFound);
  static Bytes DefaultAtr();

 protected:
  Bytes Process(const Apdu& apdu) override;
  void DropVolatileState() override {}

 private:
  uint16_t refusal_;
};

}  // namespace testbed
