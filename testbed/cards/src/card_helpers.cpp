#include "card_helpers.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "testbed/sm4.h"

namespace testbed::detail {

uint16_t CheckCommandMac(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& apdu,
                         Bytes* data) {
  if (!challenge) return sw::kNoChallenge;
  if (apdu.data.size() < 4) return sw::kBadMac;
  Bytes message{apdu.cla, apdu.ins, apdu.p1, apdu.p2, static_cast<uint8_t>(apdu.data.size())};
  message.insert(message.end(), apdu.data.begin(), apdu.data.end() - 4);
  Bytes expected = sm4::LineMac(lineKey, *challenge, message);
  if (!SameBytes(expected, Bytes(apdu.data.end() - 4, apdu.data.end()))) return sw::kBadMac;
  *data = Bytes(apdu.data.begin(), apdu.data.end() - 4);
  return 0;
}

Bytes FixedAnswer(const Apdu& apdu, const Bytes& data) {
  if (apdu.le && *apdu.le < data.size()) return Sw(static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF)));
  return Answer(data);
}

uint16_t ReadFile(const Bytes& file, size_t offset, uint32_t le, Bytes* data) {
  if (offset >= file.size()) return sw::kWrongOffset;
  size_t n = std::min<size_t>(le, file.size() - offset);
  *data = Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                file.begin() + static_cast<std::ptrdiff_t>(offset + n));
  return n < le ? sw::kEndOfFile : kSwOk;
}

uint16_t WriteFile(Bytes& file, size_t offset, const Bytes& data) {
  if (offset >= file.size() || data.size() > file.size() - offset) return sw::kWrongOffset;
  std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  return 0;
}

bool SameBytes(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace testbed::detail
