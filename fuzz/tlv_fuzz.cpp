/*
 * Feeds raw input to the TLV list parser, whose result is ignored.
 */
#include <cstddef>
#include <cstdint>

#include "cardaccess/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cardaccess::TlvList list;
  (void)cardaccess::ParseTlvList(list, data, static_cast<uint32_t>(size));
  return 0;
}
