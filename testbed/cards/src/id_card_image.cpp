#include <stdexcept>

#include "id_card_crypto.h"
#include "testbed/scenario.h"

namespace testbed {
namespace {

// File ids of the two containers: private key, public key, certificate.
constexpr uint16_t kFirstPrivate = 0x1012, kFirstPublic = kIdFirstPublicKey, kFirstCert = kIdFirstCertificate;
constexpr uint16_t kSecondPrivate = 0x1212, kSecondPublic = kIdSecondPublicKey,
                   kSecondCert = kIdSecondCertificate;

Bytes Text(const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); }

IdKeyPair Pair(uint16_t pub, uint16_t priv, const idcrypto::Key& key) {
  if (!key) throw std::runtime_error("key generation failed");
  return IdKeyPair{pub, priv, idcrypto::ToPkcs8(key)};
}

// Track-2 data of the debit card in its record template: 70 { 57 track2 }.
Bytes DebitRecord() {
  Bytes track2 = HexBytes("62 28 48 00 12 34 56 78 90 1D 25 12 20 10 00 00 00 0F");
  Bytes record{0x70, static_cast<uint8_t>(track2.size() + 2), 0x57, static_cast<uint8_t>(track2.size())};
  record.insert(record.end(), track2.begin(), track2.end());
  return record;
}

}  // namespace

Bytes IdContainerRecord(const std::string& name, uint8_t keyType, uint16_t certFid, uint16_t privateFid,
                        uint16_t publicFid) {
  if (name.size() > 40) throw std::invalid_argument("a container name has at most 40 characters");
  Bytes r(60, 0x00);
  std::copy(name.begin(), name.end(), r.begin());
  r[41] = keyType;
  auto le = [&](size_t at, uint16_t v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  le(48, certFid);
  le(50, privateFid);
  le(52, publicFid);
  return r;
}

IdCardImage Scenario::MakeIdCard(uint8_t firstContainerKey) const {
  if (firstContainerKey != kIdKeyRsa1024 && firstContainerKey != kIdKeySm2) {
    throw std::invalid_argument("the first container holds RSA-1024 or SM2");
  }
  IdCardImage c;
  c.atr = Concat({Bytes{0x3B, 0x0A}, Text("TB ZUN ID1")});  // T=0, historical bytes only
  c.pin = "123456";
  c.pinPadEntry = c.pin;
  c.authKey = idCardAuthKey;
  c.lineKey = idCardLineKey;

  // Ability record: issuer 000A (bank) at 6, the card id at 8, the SM2
  // container selector at 24 (0101: the first container), key flags at 26.
  Bytes ability(64, 0x00);
  ability[1] = 0x01;
  ability[3] = 0x01;
  ability[7] = 0x0A;
  Bytes cardId{0x20, 0x26, 0x12, 0x26, 0x00, 0x00, 0x00, 0x01};
  std::copy(cardId.begin(), cardId.end(), ability.begin() + 8);
  bool sm2First = firstContainerKey == kIdKeySm2;
  ability[24] = ability[25] = sm2First ? 0x01 : 0x00;
  ability[26] = sm2First ? 0x02 : 0x03;
  c.files[kIdFileAbility] = ability;

  c.files[kIdFileMarker] = Bytes(1024, 0x00);
  Bytes hashFile(256);
  for (size_t i = 0; i < hashFile.size(); ++i) hashFile[i] = static_cast<uint8_t>(i * 7 + 3);
  c.files[kIdFileHash] = hashFile;
  Bytes number = Text("3100000000000000000000000000000000000000000000000000000000000001");
  c.files[kIdFileNumber] = number;
  c.files[kIdFileState] = Bytes(4, 0x00);
  for (uint16_t fid : {kFirstPublic, kSecondPublic}) c.files[fid] = Bytes(200, 0x00);

  c.files[kIdFileContainerCount] = Bytes{2};
  c.files[kIdFileContainers] = Concat(
      {IdContainerRecord(kIdFirstContainer, firstContainerKey, kFirstCert, kFirstPrivate, kFirstPublic),
       IdContainerRecord(kIdSecondContainer, kIdKeySm2, kSecondCert, kSecondPrivate, kSecondPublic)});
  const idcrypto::Key first = sm2First ? idcrypto::GenerateSm2() : idcrypto::GenerateRsa(1024);
  const idcrypto::Key second = idcrypto::GenerateSm2();
  c.keys.push_back(Pair(kFirstPublic, kFirstPrivate, first));
  c.keys.push_back(Pair(kSecondPublic, kSecondPrivate, second));
  // Serial numbers without the top bit, so their DER has no leading zero.
  const struct {
    uint16_t fid;
    const idcrypto::Key& key;
    const char* holder;
    uint64_t serial;
  } certificates[] = {{kFirstCert, first, "Zun Holder One", 0x5A01020304050607},
                      {kSecondCert, second, "Zun Holder Two", 0x5A11121314151617}};
  for (const auto& cert : certificates) {
    Bytes der =
        idcrypto::IssueCertificate(cert.key, cert.holder, kIdCertIssuer, kIdCertIssuerSerial, cert.serial);
    if (der.empty()) throw std::runtime_error("certificate issue failed");
    der.resize(2048, 0x00);
    c.files[cert.fid] = der;
  }

  c.bank.record = DebitRecord();
  return c;
}

}  // namespace testbed
