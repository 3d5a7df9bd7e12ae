// The electronic-seal library's LV items, seal data record and the
// seal-information walk of card file 7. Every reader
// stays inside the input; what parses is built again and reads back the same;
// a refused record is left cleared.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "device.h"
#include "fuzz_support.h"
#include "seal_data.h"

namespace {

using fuzzing::Require;

bool InInput(const uint8_t* p, size_t n, const uint8_t* data, size_t size) {
  return p >= data && n <= size && p - data <= static_cast<ptrdiff_t>(size - n);
}

void Items(const uint8_t* data, size_t size) {
  const uint8_t* at = data;
  while (at < data + size) {
    const uint8_t* value = nullptr;
    const uint8_t* next = nullptr;
    size_t len = 0;
    if (sigmora::ReadLv(at, static_cast<size_t>(data + size - at), &value, &len, &next) != rc::kOk) break;
    Require(InInput(value, len, data, size) && next == value + len);
    std::vector<uint8_t> built(len + 5);
    size_t n = 0;
    Require(sigmora::BuildLv(built.data(), built.size(), &n, value, len) == rc::kOk);
    const uint8_t* value2 = nullptr;
    size_t len2 = 0;
    Require(sigmora::ReadLv(built.data(), n, &value2, &len2, nullptr) == rc::kOk && len2 == len &&
            std::equal(value, value + len, value2));
    if (next == at) break;
    at = next;
  }
  const size_t der = sigmora::DerTotalLength(data, size);
  Require(der == 0 || der >= 3);
}

void Record(const uint8_t* data, size_t size) {
  auto record = std::make_unique<sigmora::SealDataRecord>();
  const rc::Code r = sigmora::ParseSealData(data, size, record.get());
  if (r == rc::kOk) {
    Require(record->signCertificateLength <= sizeof record->signCertificate &&
            record->authCertificateLength <= sizeof record->authCertificate &&
            record->sealBlockLength <= sizeof record->sealBlock &&
            record->sealTailLength <= sizeof record->sealTail);
    Require(record->signCertificateLength + record->authCertificateLength + record->sealBlockLength +
                record->sealTailLength <=
            size);
  } else {
    Require(record->signCertificateLength == 0 && record->authCertificateLength == 0 &&
            record->sealBlockLength == 0 && record->sealTailLength == 0);
  }
}

// The seal-information walk of card file 7: the text stays terminated.
void SealInformation(const uint8_t* data, size_t size) {
  char text[11];
  std::memset(text, 0x55, sizeof text);
  const rc::Code r = sigmora::SealInfoText(data, size, text);
  Require(r == rc::kOk || r == rc::kBadLv);
  Require(std::memchr(text, 0, sizeof text) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Items(data, size);
  Record(data, size);
  SealInformation(data, size);
  return 0;
}
