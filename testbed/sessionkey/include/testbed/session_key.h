// Session-key handshake between a security module and a server, both holding
// the master K of one key reference:
//   module:  RC random, token1 = SM4-ECB_K(RC)
//   server:  RC = SM4-ECB^-1_K(token1), RS random, token2 = SM4-ECB_K(RC || RS)
//   both:    SK = SM4-ECB_K'(RS) with K' = SM4-ECB_K(NOT RC)
// The module accepts token2 only when its first half decrypts to its own RC.
#pragma once

#include <optional>

#include "testbed/bytes.h"

namespace testbed::sessionkey {

struct Token1 {
  Bytes rc;
  Bytes token1;
};

struct ServerAnswer {
  Bytes rc;
  Bytes rs;
  Bytes token2;
  Bytes sessionKey;
};

// The module's side: a fresh RC and its token1.
Token1 MakeToken1(const Bytes& master);

// The server's side. An empty rs draws a fresh one.
ServerAnswer AnswerToken1(const Bytes& master, const Bytes& token1, const Bytes& rs = {});

// The bare derivation from token2, without any check: P1 || P2 =
// SM4-ECB^-1_K(token2), K' = SM4-ECB_K(NOT P1), SK = SM4-ECB_K'(P2).
Bytes SessionKeyFromToken2(const Bytes& master, const Bytes& token2);

// The module's side: nullopt when the first half of the decrypted token2 is
// not rc (the module then answers 6A 81).
std::optional<Bytes> AcceptToken2(const Bytes& master, const Bytes& rc, const Bytes& token2);

}  // namespace testbed::sessionkey
