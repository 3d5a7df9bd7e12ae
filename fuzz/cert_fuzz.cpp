/*
 * Parses arbitrary bytes as a certificate and, when Parse returns 0, looks up one extension.
 */
#include <cstddef>
#include <cstdint>

#include "cert/cert_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CertInfo info;
  if (info.Parse(data, static_cast<unsigned>(size)) == 0) {
    (void)info.GetExtension("1.2.3.4");
  }
  return 0;
}
