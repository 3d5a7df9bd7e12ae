/*
 * Checks the form, MAC or cryptogram of a command and moves bytes in or out of a file held in
 * memory. The challenge, tries, records and file belong to the caller and come in as arguments.
 * CheckCommandMac, CheckReadForm, UpdateData and WriteFile return 0 to go on, while ReadFile and
 * CheckCryptogram return kSwOk on success, so a caller must not test those two for zero.
 */
#include "card_helpers.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "testbed/sm4.h"

namespace testbed::detail {

uint16_t CheckCommandMac(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& apdu,
                         Bytes* data) {
  if (!challenge) return sw::kNoChallenge;
  if (apdu.data.size() < 4) return sw::kBadMac;
  // The Lc byte counts the MAC although the MAC itself is left out of the message: 16 data bytes
  // give an Lc of 20 here.
  Bytes message{apdu.cla, apdu.ins, apdu.p1, apdu.p2, static_cast<uint8_t>(apdu.data.size())};
  message.insert(message.end(), apdu.data.begin(), apdu.data.end() - 4);
  Bytes expected = sm4::LineMac(lineKey, *challenge, message);
  if (!SameBytes(expected, Bytes(apdu.data.end() - 4, apdu.data.end()))) return sw::kBadMac;
  *data = Bytes(apdu.data.begin(), apdu.data.end() - 4);
  return 0;
}

uint16_t CheckReadForm(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& a) {
  if (a.cla == 0x04) {
    Bytes rest;
    if (uint16_t e = CheckCommandMac(lineKey, challenge, a, &rest)) return e;
    if (!rest.empty()) return sw::kWrongLength;
    return 0;  // on the T=0 line a case-4 read carries no Le
  } else if (a.hasLc) {
    return sw::kWrongLength;
  }
  return a.le ? 0 : sw::kWrongLength;
}

uint32_t ReadLength(const Apdu& a, size_t fileSize, size_t offset) {
  if (a.le) return *a.le;
  // No Le: as much as the file holds from the offset, up to 256 bytes.
  size_t left = offset < fileSize ? fileSize - offset : 0;
  return static_cast<uint32_t>(left < 256 ? left : 256);
}

uint16_t UpdateData(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& a, Bytes* data) {
  *data = a.data;
  if (a.cla == 0x04) {
    if (uint16_t e = CheckCommandMac(lineKey, challenge, a, data)) return e;
  }
  return !a.hasLc || a.le ? sw::kWrongLength : 0;
}

Bytes FixedAnswer(const Apdu& apdu, const Bytes& data) {
  // 256 bytes of data give 6C00, as only the low byte of the length fits.
  if (apdu.le && *apdu.le < data.size()) return Sw(static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF)));
  return Answer(data);
}

uint16_t ReadFile(const Bytes& file, size_t offset, uint32_t le, Bytes* data) {
  if (offset >= file.size()) return sw::kWrongOffset;
  size_t n = std::min<size_t>(le, file.size() - offset);
  *data = Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                file.begin() + static_cast<std::ptrdiff_t>(offset + n));
  // 8 bytes asked for at offset 16 of a 20-byte file give 4 bytes and kEndOfFile.
  return n < le ? sw::kEndOfFile : kSwOk;
}

uint16_t WriteFile(Bytes& file, size_t offset, const Bytes& data) {
  // Comparing with the room left, once the offset is known to be inside, keeps the subtraction
  // from wrapping.
  if (offset >= file.size() || data.size() > file.size() - offset) return sw::kWrongOffset;
  std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  return 0;
}

Bytes FoldedMac(const Bytes& key, const Bytes& iv, const Bytes& message) {
  Bytes last = sm4::CbcMac(key, iv, message);
  Bytes mac(4);
  for (size_t i = 0; i < last.size(); ++i) mac[i % 4] ^= last[i];
  return mac;
}

bool SameBytes(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Bytes IssueChallenge(const Apdu& a, std::optional<Bytes>* kept) {
  if (a.p1 != 0 || a.p2 != 0) return Sw(sw::kBadP1P2);
  // Any length a short Le names (00 is 256): the Decard driver asks for what its caller wants.
  if (a.hasLc || !a.le) return Sw(sw::kWrongLength);
  Bytes r = sm4::Random(*a.le);
  // Other lengths are answered too, but leave *kept as it was.
  if (r.size() == sm4::kBlock) *kept = r;
  return Answer(r);
}

uint16_t CheckCryptogram(const Bytes& key, const std::optional<Bytes>& challenge, const Apdu& a, int* tries,
                         int maxTries) {
  // Tested first, so a right cryptogram can't reopen a blocked key; a missing challenge or a wrong
  // length costs no try.
  if (*tries <= 0) return sw::kBlocked;
  if (!challenge) return sw::kNoChallenge;
  if (a.data.size() != sm4::kBlock || a.le) return sw::kWrongLength;
  if (!SameBytes(a.data, sm4::EcbEncrypt(key, *challenge))) {
    --*tries;
    return *tries == 0 ? sw::kBlocked : sw::TriesLeft(*tries);
  }
  *tries = maxTries;
  return kSwOk;
}

Bytes RecordPreparedKey(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& a,
                        std::vector<KeyCommand>* records) {
  KeyCommand record{a.cla, a.p1, a.p2, a.data, false};
  if (challenge) {
    if (uint16_t e = CheckCommandMac(lineKey, challenge, a, &record.data)) return Sw(e);
    record.withMac = true;
  }
  // Tested after the MAC is cut off, so a command holding nothing but a MAC is refused and not
  // recorded.
  if (record.data.empty()) return Sw(sw::kWrongLength);
  records->push_back(std::move(record));
  return Sw(kSwOk);
}

}  // namespace testbed::detail
