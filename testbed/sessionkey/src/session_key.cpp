/*
 * Plays both ends of the session-key handshake on top of the SM4 helpers. MakeToken1 opens it,
 * AnswerToken1 replies with token2, and AcceptToken2 checks that reply before deriving the key.
 * Both ends reach the key through Derive, so a change there moves them together. No state is kept
 * between calls: the caller holds on to RC from the first step and passes it to the last.
 */
#include "testbed/session_key.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "testbed/sm4.h"

namespace testbed::sessionkey {
namespace {

Bytes Complement(const Bytes& b) {
  Bytes out(b.size());
  for (size_t i = 0; i < b.size(); ++i) out[i] = static_cast<uint8_t>(~b[i]);
  return out;
}

Bytes Derive(const Bytes& master, const Bytes& rc, const Bytes& rs) {
  Bytes notRc = Complement(rc);
  Bytes kPrime = sm4::EcbEncrypt(master, notRc);
  Bytes sk = sm4::EcbEncrypt(kPrime, rs);
  Wipe(kPrime);
  Wipe(notRc);
  return sk;
}

}  // namespace

Token1 MakeToken1(const Bytes& master) {
  Token1 t;
  t.rc = sm4::Random(sm4::kBlock);
  t.token1 = sm4::EcbEncrypt(master, t.rc);
  return t;
}

ServerAnswer AnswerToken1(const Bytes& master, const Bytes& token1, const Bytes& rs) {
  if (token1.size() != sm4::kBlock) throw std::invalid_argument("token1 must be 16 bytes");
  // Empty is allowed here because it asks for a random RS further down.
  if (!rs.empty() && rs.size() != sm4::kBlock) throw std::invalid_argument("RS must be 16 bytes");
  ServerAnswer a;
  a.rc = sm4::EcbDecrypt(master, token1);
  a.rs = rs.empty() ? sm4::Random(sm4::kBlock) : rs;
  a.token2 = sm4::EcbEncrypt(master, Concat({a.rc, a.rs}));
  a.sessionKey = Derive(master, a.rc, a.rs);
  return a;
}

Bytes SessionKeyFromToken2(const Bytes& master, const Bytes& token2) {
  if (token2.size() != 2 * sm4::kBlock) throw std::invalid_argument("token2 must be 32 bytes");
  Bytes p = sm4::EcbDecrypt(master, token2);
  // Without padding, 32 bytes decrypt to exactly 32, so each half is one block.
  Bytes p1(p.begin(), p.begin() + sm4::kBlock);
  Bytes p2(p.begin() + sm4::kBlock, p.end());
  Bytes sk = Derive(master, p1, p2);
  Wipe(p);
  Wipe(p1);
  Wipe(p2);
  return sk;
}

std::optional<Bytes> AcceptToken2(const Bytes& master, const Bytes& rc, const Bytes& token2) {
  if (token2.size() != 2 * sm4::kBlock) throw std::invalid_argument("token2 must be 32 bytes");
  // A wrong-sized RC counts as a mismatch, and this check keeps the 16-byte compare below inside
  // rc.
  if (rc.size() != sm4::kBlock) return std::nullopt;
  Bytes p = sm4::EcbDecrypt(master, token2);
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  bool same = CRYPTO_memcmp(p.data(), rc.data(), sm4::kBlock) == 0;
  Wipe(p);
  if (!same) return std::nullopt;
  // The plaintext is already wiped, so token2 is decrypted a second time here.
  return SessionKeyFromToken2(master, token2);
}

}  // namespace testbed::sessionkey
