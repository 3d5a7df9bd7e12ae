#include "testbed/scenario.h"

#include <algorithm>
#include <stdexcept>

#include "testbed/sm4.h"

namespace testbed {
namespace {

// Distinct, recognisable test keys: never used outside the test bed.
Bytes TestKey(uint8_t tag) {
  Bytes k(16);
  for (size_t j = 0; j < k.size(); ++j) k[j] = static_cast<uint8_t>(tag ^ (j * 0x1D) ^ 0x5C);
  return k;
}

Bytes AsciiBytes(const char* text) {
  Bytes out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<uint8_t>(*p));
  return out;
}

// TS, T0 (historical bytes only, so T=0), the historical bytes.
Bytes ContactAtr(const Bytes& historical) {
  Bytes atr{0x3B, static_cast<uint8_t>(historical.size() & 0x0F)};
  atr.insert(atr.end(), historical.begin(), historical.end());
  return atr;
}

// How a PC/SC reader presents an ISO 14443-4 card: 3B 8n 80 01, the ATS's
// historical bytes and TCK.
Bytes ContactlessAtr(const Bytes& historical) {
  Bytes atr{0x3B, static_cast<uint8_t>(0x80 | (historical.size() & 0x0F)), 0x80, 0x01};
  atr.insert(atr.end(), historical.begin(), historical.end());
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

}  // namespace

Bytes ChipImage::Serial() const {
  auto it = files.find(kFileSerial);
  if (it == files.end() || it->second.content.size() < 9) return {};
  return Bytes(it->second.content.begin() + 1, it->second.content.begin() + 9);
}

Scenario::Scenario() {
  for (KeyRef ref :
       {kVerifySessionMaster, kPersoSessionMaster, kChipReadAuthMaster, kChipWriteAuthMaster, kSealDataMaster,
        kCarrierKey1Master, kCarrierKey3Master, kCarrierKey4Master, kCarrierReloadMaster}) {
    masters[ref] = TestKey(static_cast<uint8_t>(ref.usage + ref.id));
  }
  for (uint8_t i = 1; i <= 3; ++i) psamAuthKeys[i] = TestKey(static_cast<uint8_t>(0xA0 + i));
  for (uint8_t i = 1; i <= 2; ++i) chipCipherKeys[i] = TestKey(static_cast<uint8_t>(0xC0 + i));
  psamLineKey = TestKey(0xE1);
  chipLineKey = TestKey(0xE2);
  idCardAuthKey = TestKey(0xD1);
  idCardLineKey = TestKey(0xD2);
  psamSerial = AsciiBytes("TESTBED-PSAM-SERIAL-000000000001");
  carrierFixedKey = TestKey(0xF6);
}

const Bytes& Scenario::Master(KeyRef ref) const { return masters.at(ref); }

Bytes Scenario::DefaultSamId(uint8_t role) { return Bytes{role, 0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x01}; }

Bytes Scenario::DefaultChipSerial() { return Bytes{0x86, 0x10, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}; }

Bytes Scenario::DefaultCarrierSerial() { return Bytes{0x86, 0x20, 0x00, 0x00, 0x87, 0x65, 0x43, 0x21}; }

PsamImage Scenario::MakePsam(const Bytes& samId) const {
  if (samId.size() != 8) throw std::invalid_argument("a SAM id has 8 bytes");
  PsamImage p;
  p.atr = ContactAtr(AsciiBytes("TB PSAM1"));
  p.serial = psamSerial;
  Bytes file5(16, 0x00);
  std::copy(samId.begin(), samId.end(), file5.begin() + 1);
  p.files[kFileSerial] = file5;
  p.masters = masters;
  p.authKeys = psamAuthKeys;
  p.lineKey = psamLineKey;
  return p;
}

PsamImage Scenario::MakePsam(uint8_t role) const { return MakePsam(DefaultSamId(role)); }

PsamImage Scenario::MakePcscPsam(uint8_t role) const {
  PsamImage p = MakePsam(role);
  p.pcsc = true;
  p.files[kFileSerial][0] = 0x08;
  p.files[0x4000] = Bytes(64, 0x00);
  return p;
}

ChipImage Scenario::MakeChip(const Bytes& serial) const {
  if (serial.size() != 8) throw std::invalid_argument("a chip serial has 8 bytes");
  ChipImage c;
  c.historicalBytes = AsciiBytes("TB SEAL1");
  c.atr = ContactlessAtr(c.historicalBytes);
  c.uid = Bytes{0x5A, 0xC3, 0x17, 0xE9};
  Bytes file5(16, 0x00);
  std::copy(serial.begin(), serial.end(), file5.begin() + 1);
  c.files[kFileSerial] = ChipFile{file5, false, true};
  c.files[kFileSealData] = ChipFile{Bytes(4096, 0x00), true, true};
  c.files[kFileSealPicture] = ChipFile{Bytes(57344, 0x00), true, true};
  c.readKey = sm4::Diversify(Master(kChipReadAuthMaster), serial);
  c.writeKey = sm4::Diversify(Master(kChipWriteAuthMaster), serial);
  c.cipherKeys = chipCipherKeys;
  c.lineKey = chipLineKey;
  return c;
}

ChipImage Scenario::MakeChip() const { return MakeChip(DefaultChipSerial()); }

void SealCardImage::SetContainers(const std::vector<CarrierContainer>& containers) {
  constexpr size_t kRecord = 60;
  Bytes records(containers.size() * kRecord, 0x00);
  auto put16 = [&](size_t at, uint16_t v) {  // little-endian on the card
    records[at] = static_cast<uint8_t>(v);
    records[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  for (size_t i = 0; i < containers.size(); ++i) {
    const CarrierContainer& c = containers[i];
    size_t at = i * kRecord;
    std::copy_n(c.name.begin(), std::min<size_t>(c.name.size(), 40),
                records.begin() + static_cast<std::ptrdiff_t>(at));
    records[at + 41] = c.keyType;
    put16(at + 48, c.certFile);
    put16(at + 50, c.privateKeyFile);
    put16(at + 52, c.publicKeyFile);
  }
  files[0x3001] = CarrierFile{Bytes{static_cast<uint8_t>(containers.size())}};
  files[0x0FFF] = CarrierFile{records};
}

Bytes Scenario::CarrierKey(KeyRef master, const Bytes& serial) const {
  return sm4::Diversify(Master(master), serial);
}

SealCardImage Scenario::MakeSealCard() const {
  return MakeSealCard(DefaultCarrierSerial(), carrier_atr::kFamily1);
}

SealCardImage Scenario::MakeSealCard(const Bytes& serial, const Bytes& atr) const {
  using namespace carrier_access;
  if (serial.size() != 8) throw std::invalid_argument("a carrier serial has 8 bytes");
  SealCardImage c;
  c.atr = atr;
  c.serial = serial;
  Bytes file5(96, 0x00);  // byte 64: initialisation marker, 0 before the first personalisation
  file5[0] = 0x08;
  std::copy(serial.begin(), serial.end(), file5.begin() + 1);
  c.files[kFileSerial] = CarrierFile{file5};
  Bytes ability(64, 0x00);
  ability[0] = 0x01;  // record version
  c.files[0x4000] = CarrierFile{ability};
  c.files[kFileSealData] = CarrierFile{Bytes(2048, 0x00)};
  c.files[kFileSealPicture] = CarrierFile{Bytes(65535, 0x00)};
  c.files[sealcarrier::kFileDigest1] = CarrierFile{Bytes(256, 0x00), kFree, kPin};
  c.files[sealcarrier::kFileDigest2] = CarrierFile{Bytes(1024, 0x00), kFree, kPin};
  c.files[sealcarrier::kFileExtension1] =
      CarrierFile{Bytes(sealcarrier::kExtensionFileBytes, 0x00), kFree, kPin};
  c.files[sealcarrier::kFileExtension2] =
      CarrierFile{Bytes(sealcarrier::kExtensionFileBytes, 0x00), kFree, kPin};
  c.files[0xA0F2] = CarrierFile{Bytes(4, 0x00)};
  c.files[sealcarrier::kFileSignPairMarker] = CarrierFile{Bytes(64, 0x00)};
  c.files[sealcarrier::kFileAuthPairMarker] = CarrierFile{Bytes(64, 0x00)};
  // Key files: public keys X || Y (SM2) or n || e (RSA), private keys never
  // leave the card. The issuer keys in 21D3 / 21E3 are read after key 3.
  for (uint16_t pub : {uint16_t{0x2A02}, uint16_t{0x2B02}})
    c.files[pub] = CarrierFile{Bytes(64, 0x00), kFree, kKey4};
  c.files[0x2C02] = CarrierFile{Bytes{}, kFree, kKey4};  // RSA: n || e once generated or written
  c.files[sealcarrier::kFileIssuerSign] = CarrierFile{Bytes(64, 0x00), kKey3 | kKey4, kKey4};
  c.files[sealcarrier::kFileIssuerAuth] = CarrierFile{Bytes(64, 0x00), kKey3 | kKey4, kKey4};
  for (uint16_t priv : {uint16_t{0x2A01}, uint16_t{0x2B01}, uint16_t{0x21D1}, uint16_t{0x21E1}}) {
    c.files[priv] = CarrierFile{Bytes(32, 0x00), kNever, kNever};
  }
  c.files[0x2C01] = CarrierFile{Bytes{}, kNever, kNever};  // RSA: p || q || dp || dq || qinv
  for (uint16_t cert : {uint16_t{0x2A03}, uint16_t{0x2B03}, uint16_t{0x2C03}}) {
    c.files[cert] = CarrierFile{Bytes(2048, 0x00), kFree, kKey4};
  }
  c.SetContainers({
      {sealcarrier::kSignKeyContainer, 4, 0x2A03, 0x2A01, 0x2A02},
      {sealcarrier::kAuthKeyContainer, 4, 0x2B03, 0x2B01, 0x2B02},
      {sealcarrier::kSignContainer, 4, 0x2A03, 0x2A01, 0x2A02},
      {sealcarrier::kAuthContainer, 4, 0x2B03, 0x2B01, 0x2B02},
      {sealcarrier::kSignSecondContainer, 4, 0x2A03, 0x21D1, sealcarrier::kFileIssuerSign},
      {sealcarrier::kAuthSecondContainer, 4, 0x2B03, 0x21E1, sealcarrier::kFileIssuerAuth},
      {"{TESTBED-RSA-1024-CONTAINER}", 1, 0x2C03, 0x2C01, 0x2C02},
  });
  c.authKeys[1] = CarrierKey(kCarrierKey1Master, serial);
  c.authKeys[3] = CarrierKey(kCarrierKey3Master, serial);
  c.authKeys[4] = CarrierKey(kCarrierKey4Master, serial);
  c.reloadKey = CarrierKey(kCarrierReloadMaster, serial);
  c.fixedKey = carrierFixedKey;
  return c;
}

Bytes Scenario::SealDataKey(const Bytes& chipSerial) const {
  return sm4::Diversify(Master(kSealDataMaster), chipSerial);
}

}  // namespace testbed
