// The QuorZun and dialog functions the workers call, as one table: the
// deliverable fills it from the linked libraries, tests from a scripted
// in-process fake.
#pragma once

#include <cstdint>

namespace zundll {

struct QuorZunTable {
  uint32_t (*getDeviceList)(char*** names, uint32_t* count, int reserved);
  uint32_t (*cancelDetectDeviceChange)(int flag);
  uint32_t (*openDevice)(const char* readerName, void** device, int reserved);
  uint32_t (*closeDevice)(void* device, int reserved);
  uint32_t (*reset)(void* device, int reserved);
  uint32_t (*lock)(void* device, int reserved);
  uint32_t (*unlock)(void* device, int reserved);
  uint32_t (*verifyPin)(void* device, const char* pin, uint32_t* triesLeft, uint32_t flags);
  uint32_t (*getAbilityInfo)(void* device, uint8_t* info64, int reserved);
  uint32_t (*getCardNumber)(void* device, char* number, uint32_t* length, int reserved);
  uint32_t (*getState)(void* device, uint32_t type, uint32_t* state, int reserved);
  uint32_t (*readFile)(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length,
                       int reserved);
  uint32_t (*transmit)(void* device, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                       uint32_t* responseLength, uint32_t* statusWord, int reserved);
  uint32_t (*hash)(void* device, uint32_t kind, uint32_t algorithm, const uint8_t* data, uint32_t length,
                   uint8_t* out, uint32_t* outLength, int reserved);
  uint32_t (*readCert)(void* device, const char* container, uint8_t* buffer, uint32_t* length, int reserved);
  uint32_t (*privateKeyCalc)(void* device, const char* container, uint32_t pad, const uint8_t* in,
                             uint32_t inLength, uint8_t* out, uint32_t* outLength, int reserved);
  uint32_t (*detectDeviceChange)(void (*fn)(const char* readerName, int event, void* userData, int reserved),
                                 void* userData, int reserved);
  // libZunGUI's PIN dialog on an open, locked device.
  uint32_t (*guiVerifyPin)(void* device, int32_t mode);
  // Closes the PIN dialog of that reader: 0 or a code.
  uint32_t (*closePinWindow)(const wchar_t* readerName);
  // Tests only: nonzero refuses to start the next worker thread.
  int (*refuseThread)();
};

// The table of this library; set once while it loads.
const QuorZunTable& Table();
void SetTable(const QuorZunTable& table);

}  // namespace zundll
