// The seal-key API's progress callback turned into calls of the Java
// object's CallBackProcess(int). Each long call carries its own context as
// the callback's user data, so calls on two Java threads never meet.
#pragma once

#include <jni.h>

#include "kwapi/kwapi.h"

namespace kwjni {

class ProgressScope {
 public:
  // No progress object: no callback.
  ProgressScope(JNIEnv* env, jobject progress);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  SealProgressFn callback() const;
  void* userData() { return progress_ != nullptr ? this : nullptr; }

  // Called by KwApi on any thread, inside the call.
  void Report(int percent);

 private:
  JNIEnv* env_;
  JavaVM* vm_ = nullptr;
  jobject progress_ = nullptr;  // global reference
};

}  // namespace kwjni
