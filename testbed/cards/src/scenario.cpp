#include "testbed/scenario.h"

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
  for (KeyRef ref : {kVerifySessionMaster, kPersoSessionMaster, kChipReadAuthMaster, kChipWriteAuthMaster,
                     kSealDataMaster}) {
    masters[ref] = TestKey(static_cast<uint8_t>(ref.usage + ref.id));
  }
  for (uint8_t i = 1; i <= 3; ++i) psamAuthKeys[i] = TestKey(static_cast<uint8_t>(0xA0 + i));
  for (uint8_t i = 1; i <= 2; ++i) chipCipherKeys[i] = TestKey(static_cast<uint8_t>(0xC0 + i));
  psamLineKey = TestKey(0xE1);
  chipLineKey = TestKey(0xE2);
  idCardAuthKey = TestKey(0xD1);
  idCardLineKey = TestKey(0xD2);
  psamSerial = AsciiBytes("TESTBED-PSAM-SERIAL-000000000001");
}

const Bytes& Scenario::Master(KeyRef ref) const { return masters.at(ref); }

Bytes Scenario::DefaultSamId(uint8_t role) { return Bytes{role, 0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x01}; }

Bytes Scenario::DefaultChipSerial() { return Bytes{0x86, 0x10, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}; }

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

Bytes Scenario::SealDataKey(const Bytes& chipSerial) const {
  return sm4::Diversify(Master(kSealDataMaster), chipSerial);
}

}  // namespace testbed
