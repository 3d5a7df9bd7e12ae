/*
 * Starts one Java VM on first use and wraps JNI so that tests can create Java objects, move field
 * values in and out and call methods by name. The helpers get the VM through Env(), which runs
 * Start() once and caches the environment that the rest of the code then reads directly. A failed
 * lookup or an unexpected Java exception ends the process through Die(), except that CallLong()
 * leaves an exception pending for TakeException() to find. OutputCapture stands apart from the VM:
 * it points descriptors 1 and 2 at a temporary file until Stop() puts the old ones back.
 */
#include "jvm_harness.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace jvmtest {
namespace {

JavaVM* g_vm = nullptr;
// A JNIEnv belongs to one thread, so the helpers must run on the thread whose first Env() call
// created the VM.
JNIEnv* g_env = nullptr;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "jvm harness: %s\n", what);
  std::abort();
}

void CheckNoException(const char* what) {
  if (g_env->ExceptionCheck()) {
    g_env->ExceptionDescribe();
    g_env->ExceptionClear();
    Die(what);
  }
}

// Returns a local reference that the caller has to delete, as New() does once its object exists.
jclass ClassOf(const char* name) {
  const std::string path = std::string("KwApiJni/") + name;
  jclass cls = Env()->FindClass(path.c_str());
  CheckNoException(path.c_str());
  return cls;
}

void Start() {
  // The option keeps a bare pointer into this string, so it must live until JNI_CreateJavaVM has
  // returned.
  std::string classPath = std::string("-Djava.class.path=") + KWJNI_TEST_JAR;
  std::vector<JavaVMOption> options(2);
  options[0].optionString = classPath.data();
  options[1].optionString = const_cast<char*>("-Xcheck:jni");
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  // An option the VM does not know makes the start fail instead of being dropped silently.
  args.ignoreUnrecognized = JNI_FALSE;
  if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&g_env), &args) != JNI_OK)
    Die("JNI_CreateJavaVM failed");

  // Through a class of the test jar: the library belongs to its loader.
  jclass system = g_env->FindClass("KwApiJni/KwApiLoader");
  CheckNoException("KwApiJni/KwApiLoader");
  jmethodID load = g_env->GetStaticMethodID(system, "load", "(Ljava/lang/String;)V");
  CheckNoException("KwApiLoader.load");
  jstring path = g_env->NewStringUTF(KWJNI_LIBRARY);
  CheckNoException("NewStringUTF");
  g_env->CallStaticVoidMethod(system, load, path);
  CheckNoException("System.load(" KWJNI_LIBRARY ")");
  g_env->DeleteLocalRef(path);
  g_env->DeleteLocalRef(system);
}

jfieldID Field(jobject obj, const char* name, const char* sig) {
  jclass cls = Env()->GetObjectClass(obj);
  jfieldID id = g_env->GetFieldID(cls, name, sig);
  CheckNoException(name);
  g_env->DeleteLocalRef(cls);
  return id;
}

jmethodID Method(jobject obj, const char* name, const char* sig) {
  jclass cls = Env()->GetObjectClass(obj);
  jmethodID id = g_env->GetMethodID(cls, name, sig);
  CheckNoException(name);
  g_env->DeleteLocalRef(cls);
  return id;
}

}  // namespace

JNIEnv* Env() {
  if (g_env == nullptr) Start();
  return g_env;
}

jobject Api() { return New("KwApi"); }

jobject New(const char* name) {
  jclass cls = ClassOf(name);
  jmethodID init = g_env->GetMethodID(cls, "<init>", "()V");
  CheckNoException("<init>");
  jobject obj = g_env->NewObject(cls, init);
  CheckNoException(name);
  g_env->DeleteLocalRef(cls);
  return obj;
}

// NewStringUTF reads modified UTF-8, which matches plain UTF-8 except for U+0000 and characters
// above U+FFFF.
jstring JString(const std::string& utf8) {
  jstring s = Env()->NewStringUTF(utf8.c_str());
  CheckNoException("NewStringUTF");
  return s;
}

// An empty optional stores a Java null, which stays distinct from an empty string.
void SetString(jobject obj, const char* field, const std::optional<std::string>& utf8) {
  jstring s = utf8 ? JString(*utf8) : nullptr;
  Env()->SetObjectField(obj, Field(obj, field, "Ljava/lang/String;"), s);
  if (s != nullptr) g_env->DeleteLocalRef(s);
}

std::optional<std::string> GetString(jobject obj, const char* field) {
  auto s = static_cast<jstring>(Env()->GetObjectField(obj, Field(obj, field, "Ljava/lang/String;")));
  if (s == nullptr) return std::nullopt;
  const char* chars = g_env->GetStringUTFChars(s, nullptr);
  std::string out(chars);
  g_env->ReleaseStringUTFChars(s, chars);
  g_env->DeleteLocalRef(s);
  return out;
}

jlong GetLong(jobject obj, const char* field) { return Env()->GetLongField(obj, Field(obj, field, "J")); }
void SetLong(jobject obj, const char* field, jlong v) { Env()->SetLongField(obj, Field(obj, field, "J"), v); }
jint GetInt(jobject obj, const char* field) { return Env()->GetIntField(obj, Field(obj, field, "I")); }

// The ExceptionCheck() after the call also satisfies -Xcheck:jni, which would otherwise print a
// warning at the next JNI call.
jlong CallLong(jobject obj, const char* method, const char* sig, std::initializer_list<jvalue> args) {
  std::vector<jvalue> a(args);
  const jlong r = Env()->CallLongMethodA(obj, Method(obj, method, sig), a.data());
  // Checked, not cleared: the tests look for an exception left by a native.
  (void)g_env->ExceptionCheck();
  return r;
}

std::string CallString(jobject obj, const char* method, const char* sig, std::initializer_list<jvalue> args) {
  std::vector<jvalue> a(args);
  auto s = static_cast<jstring>(Env()->CallObjectMethodA(obj, Method(obj, method, sig), a.data()));
  CheckNoException(method);
  if (s == nullptr) return "(null)";
  const char* chars = g_env->GetStringUTFChars(s, nullptr);
  std::string out(chars);
  g_env->ReleaseStringUTFChars(s, chars);
  g_env->DeleteLocalRef(s);
  return out;
}

void CallVoid(jobject obj, const char* method, const char* sig, std::initializer_list<jvalue> args) {
  std::vector<jvalue> a(args);
  Env()->CallVoidMethodA(obj, Method(obj, method, sig), a.data());
  CheckNoException(method);
}

void* Native(const char* exportName) {
  Env();
  // RTLD_NOLOAD gives a handle only to a library already in the process, so the address comes from
  // the copy the VM loaded.
  void* lib = dlopen(KWJNI_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) Die("libKwApiJni.so is not loaded");
  void* fn = dlsym(lib, exportName);
  // Drops only the reference taken here; the VM still holds the library, so fn stays valid.
  dlclose(lib);
  if (fn == nullptr) Die(exportName);
  return fn;
}

bool TakeException() {
  if (!Env()->ExceptionCheck()) return false;
  g_env->ExceptionDescribe();
  g_env->ExceptionClear();
  return true;
}

OutputCapture::OutputCapture() {
  // Text buffered before the capture has to reach the old descriptors first, or it would land in
  // the file.
  std::fflush(stdout);
  std::fflush(stderr);
  char name[] = "/tmp/kwjni-output-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) Die("mkstemp");
  // The file stays usable through its descriptor and disappears with the last one, even when a
  // test aborts.
  unlink(name);
  out_ = dup(1);
  err_ = dup(2);
  dup2(file_, 1);
  dup2(file_, 2);
}

OutputCapture::~OutputCapture() { Stop(); }

std::string OutputCapture::Text() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string text;
  if (file_ < 0) return text;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread leaves the file offset alone. Descriptors 1 and 2 share that offset, so an ordinary
    // seek and read would shift where later output is written.
    const ssize_t n = pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::string OutputCapture::Stop() {
  // A second call, such as the destructor's after an explicit Stop(), finds file_ at -1 and
  // changes nothing.
  if (file_ < 0) return {};
  std::string text = Text();
  dup2(out_, 1);
  dup2(err_, 2);
  close(out_);
  close(err_);
  close(file_);
  file_ = -1;
  return text;
}

}  // namespace jvmtest
