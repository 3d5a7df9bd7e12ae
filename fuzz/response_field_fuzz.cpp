/*
 * Looks up two named fields in arbitrary text, copied first because fuzz input carries no
 * terminating NUL.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "errtext/response_field.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CTriString value;
  (void)GetJsonField(text.c_str(), "result_status", &value);
  (void)GetResponseField(text.c_str(), "sam_id", &value);
  return 0;
}
