/*
 * Parses the input, taken as text, as an update description; any result is accepted.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "update_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  update::UpdateInfo info;
  (void)update::ParseUpdateDescription(std::string(reinterpret_cast<const char*>(data), size), &info);
  return 0;
}
