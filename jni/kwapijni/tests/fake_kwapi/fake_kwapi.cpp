/*
 * Stands in for the seal-key API in tests: its functions return scripted results and keep a record
 * of the arguments they were given. A test reaches the shared State through FakeKwApi_State, sets
 * the script, runs a native and then inspects the calls. The entry points read the script and
 * append their record through helpers that each take the state's lock for a moment. It is not held
 * while a progress callback runs.
 */
#include "fake_kwapi.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

fakekw::State& S() {
  static fakekw::State state;
  return state;
}

// Returns a copy, so a running call keeps its script even if the test changes the state meanwhile.
// The mutex is not recursive, so this must not be called with the lock held.
fakekw::Script Script() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().script;
}

void Record(fakekw::Call call) {
  std::lock_guard<std::mutex> g(S().lock);
  S().calls.push_back(std::move(call));
}

fakekw::Call Named(const char* function, const char* url, SealProgressFn cb, void* userData) {
  fakekw::Call c;
  c.function = function;
  // Kept apart from the text, because a null URL and an empty one would otherwise look the same.
  c.urlNull = url == nullptr;
  if (url != nullptr) c.url = url;
  c.callback = cb != nullptr;
  c.userData = userData != nullptr;
  return c;
}

void Progress(const fakekw::Script& s, SealProgressFn cb, void* userData) {
  if (cb == nullptr) return;
  for (int p : s.milestones) {
    if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    // The join after each milestone keeps the reports in order and inside the API call, while
    // still making the callback arrive on a foreign thread.
    if (s.progressOnOwnThread)
      std::thread([&] { cb(p, userData); }).join();
    else
      cb(p, userData);
  }
}

}  // namespace

extern "C" {

fakekw::State* FakeKwApi_State() { return &S(); }

uint32_t KW_SealPersonalize(const char* url, PersonalizeInfo* info, SealProgressFn cb, void* userData,
                            int flag) {
  const fakekw::Script s = Script();
  fakekw::Call c = Named("KW_SealPersonalize", url, cb, userData);
  c.flag = flag;
  if (info != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(info);
    // The record and the source picture belong to the caller and may be gone once the call
    // returns, so both are copied. The pointer inside the copied record must not be followed
    // later.
    c.record.assign(bytes, bytes + sizeof *info);
    if (info->sourcePicture != nullptr)
      c.sourcePicture.assign(info->sourcePicture, info->sourcePicture + info->sourcePictureCount);
  }
  Progress(s, cb, userData);
  Record(std::move(c));
  return s.result;
}

uint32_t KW_SealVerify(const char* url, const void*, SealInfo* out, SealProgressFn cb, void* userData,
                       int flag) {
  const fakekw::Script s = Script();
  fakekw::Call c = Named("KW_SealVerify", url, cb, userData);
  c.flag = flag;
  Progress(s, cb, userData);
  // The scripted info is written whatever the result code is, so a test can pair a failure with
  // filled output.
  if (out != nullptr) std::memcpy(out, &s.info, sizeof *out);
  Record(std::move(c));
  return s.result;
}

uint32_t KW_SealLocalCheck(const int* withPicture, SealInfo* out, SealProgressFn cb, void* userData) {
  const fakekw::Script s = Script();
  fakekw::Call c = Named("KW_SealLocalCheck", nullptr, cb, userData);
  // -1 marks a null pointer; it cannot clash with a value from the Java byte, which arrives as 0
  // to 255.
  c.withPicture = withPicture != nullptr ? *withPicture : -1;
  Progress(s, cb, userData);
  if (out != nullptr) std::memcpy(out, &s.info, sizeof *out);
  Record(std::move(c));
  return s.result;
}

uint32_t KW_GetSealSerialUID(uint8_t* uid8, char* sealCode20) {
  const fakekw::Script s = Script();
  // With writeUid off the caller's buffers stay untouched, whatever result is scripted.
  if (s.writeUid) {
    std::memcpy(uid8, s.uid, sizeof s.uid);
    std::memcpy(sealCode20, s.sealCode, sizeof s.sealCode);
  }
  Record(Named("KW_GetSealSerialUID", nullptr, nullptr, nullptr));
  return s.result;
}

const char* KW_GetErrorString(int code) {
  // Static storage keeps the returned pointer valid after the call; the next call overwrites the
  // text.
  static std::string text;
  text = Script().errorText;
  fakekw::Call c = Named("KW_GetErrorString", nullptr, nullptr, nullptr);
  c.errorCode = code;
  Record(std::move(c));
  return text.c_str();
}

uint32_t KW_SealRevoke(const char* url, const char* sealCode, const char* sealName, const char* cause,
                       const void*, int flag) {
  fakekw::Call c = Named("KW_SealRevoke", url, nullptr, nullptr);
  c.sealCode = sealCode != nullptr ? sealCode : "";
  c.sealName = sealName != nullptr ? sealName : "";
  c.cause = cause != nullptr ? cause : "";
  c.flag = flag;
  Record(std::move(c));
  return Script().result;
}

uint32_t KW_ClearCard(void) {
  Record(Named("KW_ClearCard", nullptr, nullptr, nullptr));
  return Script().result;
}

uint32_t KW_ReadCardInfo(void) {
  Record(Named("KW_ReadCardInfo", nullptr, nullptr, nullptr));
  return Script().result;
}

}  // extern "C"
