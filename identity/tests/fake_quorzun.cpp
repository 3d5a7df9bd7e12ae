/*
 * Answers the plug-in's card and dialog calls from a script held in one Fake. FakeTable hands the
 * plug-in pointers to these functions, and they go first through Fake::Enter, which journals the
 * call, waits while it is held and gives the scripted code. On code 0 they then copy out the data
 * the test has set. The test changes the same Fake through ZunFake_Control, so values must be in
 * place before the request that reads them.
 */
#include "fake_quorzun.h"

#include <algorithm>
#include <cstring>

#include "compat/text.h"
#include "frame.h"
#include "quorzun_table.h"

namespace {

zunfake::Fake g_fake;
zunfake::Fake& F() { return g_fake; }

// Its address is the handle given for an opened device. The functions ignore the handle they get,
// so one serves for every reader.
int g_device = 0;

uint32_t GetDeviceList(char*** names, uint32_t* count, int) {
  // Static, so the array outlives the call. Its pointers lead into the strings of Fake::devices
  // and hold until the next call or a change of that list.
  static std::vector<char*> pointers;
  const uint32_t r = F().Enter("Quor_GetDeviceList");
  pointers.clear();
  for (std::string& d : F().devices) pointers.push_back(d.data());
  *names = pointers.data();
  *count = r == 0 ? static_cast<uint32_t>(pointers.size()) : 0;
  return r;
}
uint32_t CancelDetect(int flag) {
  // The flag is part of the key: a code for flag 1 is set under "Quor_CancelDetectDeviceChange 1".
  // Bit 0 of the flag drops the watches; without it they stay.
  const uint32_t r = F().Enter("Quor_CancelDetectDeviceChange " + std::to_string(flag));
  if (r == 0 && (flag & 1) != 0) {
    std::lock_guard<std::mutex> lock(F().mutex);
    F().watches.clear();
  }
  return r;
}
uint32_t OpenDevice(const char* name, void** device, int) {
  // The reader's name goes in a note of its own, so codes and holds for "Quor_OpenDevice" apply
  // whichever reader is opened.
  F().Note(std::string("open ") + name);
  const uint32_t r = F().Enter("Quor_OpenDevice");
  if (r == 0) *device = &g_device;
  return r;
}
uint32_t CloseDevice(void*, int) { return F().Enter("Quor_CloseDevice"); }
uint32_t Reset(void*, int) { return F().Enter("Quor_Reset"); }
uint32_t Lock(void*, int) { return F().Enter("Quor_Lock"); }
uint32_t Unlock(void*, int) { return F().Enter("Quor_Unlock"); }
uint32_t VerifyPin(void*, const char*, uint32_t* tries, uint32_t) {
  const uint32_t r = F().Enter("Quor_VerifyPIN");
  // Filled in on failure too, because the count matters for a wrong PIN: with triesLeft 2 the
  // plug-in reports 0xE01863C2.
  if (tries != nullptr) *tries = F().triesLeft;
  return r;
}
uint32_t GetAbilityInfo(void*, uint8_t* info, int) {
  uint32_t r = F().Enter("Quor_GetAbilityInfo");
  // Counts down: 2 gives two refusals and then the record. A code scripted for this function comes
  // first and uses up no refusal.
  if (r == 0 && F().abilityDenials > 0) {
    --F().abilityDenials;
    return 0xE0186982;
  }
  if (r == 0) std::memcpy(info, F().ability.data(), 64);
  return r;
}
uint32_t GetCardNumber(void*, char* number, uint32_t* length, int) {
  const uint32_t r = F().Enter("Quor_GetCardNumber");
  if (r != 0) return r;
  // The room must include the terminator, but the length given back does not: 19 digits need 20
  // bytes and return 19.
  if (F().cardNumber.size() + 1 > *length) return 0xE017003B;
  std::memcpy(number, F().cardNumber.c_str(), F().cardNumber.size() + 1);
  *length = static_cast<uint32_t>(F().cardNumber.size());
  return 0;
}
uint32_t GetState(void*, uint32_t type, uint32_t* state, int) {
  const uint32_t r = F().Enter("Quor_GetState " + std::to_string(type));
  if (r == 0) *state = F().state;
  return r;
}
uint32_t ReadFile(void*, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length, int) {
  // File id, offset and length are in the key in decimal, so one exact read can be made to fail:
  // "Quor_ReadFile 12290 0 64" is file 0x3002.
  const uint32_t r = F().Enter("Quor_ReadFile " + std::to_string(fileId) + " " + std::to_string(offset) +
                               " " + std::to_string(length));
  if (r != 0) return r;
  auto it = F().files.find(fileId);
  const std::vector<uint8_t>& file = it != F().files.end() ? it->second : F().numberFile;
  // Copies no more than the file holds; the rest of the buffer keeps what it had.
  std::copy_n(file.begin(), std::min<size_t>(length, file.size()), buffer);
  return 0;
}
uint32_t Hash(void*, uint32_t kind, uint32_t alg, const uint8_t*, uint32_t length, uint8_t* out,
              uint32_t* outLength, int reserved) {
  const uint32_t r = F().Enter("Quor_Hash " + std::to_string(kind) + " " + std::to_string(alg) + " " +
                               std::to_string(length) + " " + std::to_string(reserved));
  if (r != 0) return r;
  if (F().digest.size() > *outLength) return 0xE017003B;
  std::copy(F().digest.begin(), F().digest.end(), out);
  *outLength = static_cast<uint32_t>(F().digest.size());
  return 0;
}
uint32_t ReadCert(void*, const char* container, uint8_t* buffer, uint32_t* length, int) {
  const uint32_t r = F().Enter(std::string("Quor_ReadCert ") + container + " " + std::to_string(*length));
  if (r != 0) return r;
  // An unknown container gets an empty entry here, which reads as success with length 0.
  const std::vector<uint8_t>& der = F().certificates[container];
  if (der.size() > *length) return 0xE017003B;
  std::copy(der.begin(), der.end(), buffer);
  *length = static_cast<uint32_t>(der.size());
  return 0;
}
uint32_t PrivateKeyCalc(void*, const char* container, uint32_t pad, const uint8_t* in, uint32_t inLength,
                        uint8_t* out, uint32_t* outLength, int) {
  const uint32_t r = F().Enter(std::string("Quor_PrivateKeyCalc ") + container + " " + std::to_string(pad));
  if (r != 0) return r;
  {
    std::lock_guard<std::mutex> lock(F().mutex);
    // Kept before the room for the signature is checked, so the test sees the input even when the
    // answer does not fit.
    F().keyInput.assign(in, in + inLength);
  }
  if (F().signature.size() > *outLength) return 0xE017003B;
  std::copy(F().signature.begin(), F().signature.end(), out);
  *outLength = static_cast<uint32_t>(F().signature.size());
  return 0;
}
uint32_t DetectDeviceChange(zunfake::Fake::WatchFn fn, void* userData, int) {
  const uint32_t r = F().Enter("Quor_DetectDeviceChange");
  if (r == 0) {
    std::lock_guard<std::mutex> lock(F().mutex);
    // Registered only on success; Fake::Fire later calls these pairs with their own userData.
    F().watches.emplace_back(fn, userData);
  }
  return r;
}
uint32_t ClosePinWindow(const wchar_t* readerName) {
  return F().Enter("ClosePinWindow " + compat::GbkToUtf8(compat::WideToGbk(readerName)));
}
uint32_t Transmit(void*, const uint8_t* command, uint32_t commandLength, uint8_t*, uint32_t* responseLength,
                  uint32_t* sw, int) {
  std::string hex;
  static const char digits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < commandLength; ++i) {
    hex += digits[command[i] >> 4];
    hex += digits[command[i] & 15];
  }
  // The note holds the whole command as hex, such as "Quor_Transmit 00A40000021011 room 256".
  // Enter then adds a plain "Quor_Transmit", which is the key for codes and holds.
  F().Note("Quor_Transmit " + hex + " room " + std::to_string(*responseLength));
  const uint32_t r = F().Enter("Quor_Transmit");
  *sw = command[1] == 0xA4 ? F().selectSw : F().updateSw;
  *responseLength = 0;
  return r;
}
uint32_t GuiVerifyPin(void*, int32_t mode) { return F().Enter("GUI_Zun_VerifyPin " + std::to_string(mode)); }
int RefuseThread() {
  std::lock_guard<std::mutex> lock(F().mutex);
  return F().refuseThread ? 1 : 0;
}

}  // namespace

zundll::QuorZunTable FakeTable() {
  // The order must be that of the table's fields. CloseDevice, Reset, Lock and Unlock have the
  // same signature, so swapping them would still compile.
  return zundll::QuorZunTable{&GetDeviceList,
                              &CancelDetect,
                              &OpenDevice,
                              &CloseDevice,
                              &Reset,
                              &Lock,
                              &Unlock,
                              &VerifyPin,
                              &GetAbilityInfo,
                              &GetCardNumber,
                              &GetState,
                              &ReadFile,
                              &Transmit,
                              &Hash,
                              &ReadCert,
                              &PrivateKeyCalc,
                              &DetectDeviceChange,
                              &GuiVerifyPin,
                              &ClosePinWindow,
                              &RefuseThread};
}

// Default visibility and the undecorated C name let the test find this with dlsym.
extern "C" __attribute__((visibility("default"))) zunfake::Fake* ZunFake_Control() { return &F(); }

// This library's registry: device-watch contexts, running workers.
extern "C" __attribute__((visibility("default"))) size_t ZunFake_WatchContexts() {
  // Exported because the test program links the frame's code too, and its own copy of the counters
  // would tell nothing about this library.
  return zundll::WatchContextCount();
}
extern "C" __attribute__((visibility("default"))) size_t ZunFake_Workers() { return zundll::WorkerCount(); }
