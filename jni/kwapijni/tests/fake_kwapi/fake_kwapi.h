// A stand-in libKwApi.so for the binding's unit tests: same soname, its own
// folder. It records every call's arguments and answers from a script.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kwapi/kwapi.h"

namespace fakekw {

struct Script {
  uint32_t result = 0;
  SealInfo info{};  // copied into the caller's record by verify and the offline check, also on failure
  uint8_t uid[8] = {};
  char sealCode[20] = {};
  bool writeUid = true;              // the UID call writes uid and sealCode
  std::vector<int> milestones;       // progress calls of the long calls
  bool progressOnOwnThread = false;  // each callback from a thread of the fake's own
  int delayMs = 0;                   // before each callback
  std::string errorText;             // GBK text of KW_GetErrorString
};

struct Call {
  std::string function;
  bool urlNull = true;
  std::string url, sealCode, sealName, cause;
  int flag = -1;
  int withPicture = -1;
  bool callback = false;
  bool userData = false;
  int errorCode = 0;
  std::vector<uint8_t> record;         // the PersonalizeInfo bytes
  std::vector<uint8_t> sourcePicture;  // what its pointer named
};

struct State {
  std::mutex lock;
  Script script;
  std::vector<Call> calls;

  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    script = Script{};
    calls.clear();
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};

}  // namespace fakekw

extern "C" __attribute__((visibility("default"))) fakekw::State* FakeKwApi_State();
