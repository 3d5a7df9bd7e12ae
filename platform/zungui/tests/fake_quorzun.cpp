// QuorZun's Quor_VerifyPIN as the dialog library sees it: "1234" verifies,
// "0000" behaves as a carrier pulled mid-command, anything else is wrong.
#include <cstdint>
#include <cstring>

extern "C" __attribute__((visibility("default"))) uint32_t Quor_VerifyPIN(void* device, const char* pin,
                                                                          uint32_t* triesLeft,
                                                                          uint32_t flags) {
  if (device == nullptr || pin == nullptr || flags != 0) return 0xE0170005;
  if (std::strcmp(pin, "1234") == 0) return 0;
  if (std::strcmp(pin, "0000") == 0) return 0x80100069;
  *triesLeft = 2;
  return 0xE01863C2;
}
