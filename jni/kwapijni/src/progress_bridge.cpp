#include "progress_bridge.h"

#include <cstdio>

#include "compat/callconv.h"
#include "core/export_guard.h"

namespace kwjni {
namespace {

void SEAL_STDCALL ProgressToJava(int percent, void* userData) {
  if (userData == nullptr) return;
  guard::RunVoid([&] { static_cast<ProgressScope*>(userData)->Report(percent); });
}

void Say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace

ProgressScope::ProgressScope(JNIEnv* env, jobject progress) : env_(env) {
  if (progress == nullptr) return;
  if (env->GetJavaVM(&vm_) != JNI_OK) {
    vm_ = nullptr;
    return;
  }
  progress_ = env->NewGlobalRef(progress);
  if (env->ExceptionCheck()) env->ExceptionClear();
}

ProgressScope::~ProgressScope() {
  if (progress_ != nullptr) env_->DeleteGlobalRef(progress_);
}

SealProgressFn ProgressScope::callback() const { return progress_ != nullptr ? &ProgressToJava : nullptr; }

void ProgressScope::Report(int percent) {
  if (vm_ == nullptr || progress_ == nullptr) return;
  // KwApi calls back on the caller's own Java thread; a thread of its own
  // is attached for the call and detached again. Detaching a Java thread
  // is refused by the VM, so only what was attached here is detached.
  JNIEnv* env = nullptr;
  bool attached = false;
  const jint state = vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (state == JNI_EDETACHED) {
    if (vm_->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
    attached = true;
  } else if (state != JNI_OK) {
    return;
  }

  jclass cls = env->GetObjectClass(progress_);
  if (cls == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    Say("jclsProcess = NULL\n");
  } else {
    jmethodID mid = env->GetMethodID(cls, "CallBackProcess", "(I)I");
    if (mid == nullptr) {
      // Java sees no exception from the natives: the lookup's own is dropped.
      if (env->ExceptionCheck()) env->ExceptionClear();
      Say("jmidProcess = NULL\n");
    } else {
      env->CallIntMethod(progress_, mid, static_cast<jint>(percent));
      if (env->ExceptionCheck()) env->ExceptionClear();
    }
    env->DeleteLocalRef(cls);
  }
  if (attached) vm_->DetachCurrentThread();
}

}  // namespace kwjni
