/*
 * Inflates the input in three ways into one 64 KiB buffer. The calls take the length by pointer
 * and may change it, so it is set to the full capacity before each.
 */
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zip/zip_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipHelper zip;
  std::vector<unsigned char> out(64 * 1024);
  unsigned len = static_cast<unsigned>(out.size());
  (void)zip.InflateMemory(data, static_cast<unsigned>(size), out.data(), &len);
  len = static_cast<unsigned>(out.size());
  (void)zip.InflateMemoryRaw(data, static_cast<unsigned>(size), out.data(), &len);
  len = static_cast<unsigned>(out.size());
  (void)zip.InflateMemoryAuto(data, static_cast<unsigned>(size), out.data(), &len);
  return 0;
}
