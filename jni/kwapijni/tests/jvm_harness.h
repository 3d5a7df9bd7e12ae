// A Java VM inside the test process (one per process: every test case runs
// in its own), with the test classes on its class path, -Xcheck:jni on and
// libKwApiJni.so loaded by absolute path.
#pragma once

#include <jni.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace jvmtest {

JNIEnv* Env();
// A new KwApiJni.KwApi, the object the natives are called on.
jobject Api();
// A new object of KwApiJni.<name>, through its no-argument constructor.
jobject New(const char* name);

// Texts cross as UTF-8 on the test side.
jstring JString(const std::string& utf8);
void SetString(jobject obj, const char* field, const std::optional<std::string>& utf8);
std::optional<std::string> GetString(jobject obj, const char* field);
jlong GetLong(jobject obj, const char* field);
void SetLong(jobject obj, const char* field, jlong v);
jint GetInt(jobject obj, const char* field);

// Calls an instance method of `obj` by name and signature.
jlong CallLong(jobject obj, const char* method, const char* sig, std::initializer_list<jvalue> args);
std::string CallString(jobject obj, const char* method, const char* sig = "()Ljava/lang/String;",
                       std::initializer_list<jvalue> args = {});
void CallVoid(jobject obj, const char* method, const char* sig, std::initializer_list<jvalue> args);

// A native of libKwApiJni.so by its export name, to call it with arguments
// Java's own type checks would not let through.
void* Native(const char* exportName);

// Whether an exception is pending; it is described and cleared.
bool TakeException();

// Everything written to fds 1 and 2 while it lives.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // What was written so far.
  std::string Text();
  // Restores fds 1 and 2 and returns everything.
  std::string Stop();

 private:
  int file_ = -1, out_ = -1, err_ = -1;
};

inline jvalue J(jobject o) {
  jvalue v;
  v.l = o;
  return v;
}
inline jvalue J(jlong x) {
  jvalue v;
  v.j = x;
  return v;
}
inline jvalue JByte(jbyte x) {
  jvalue v;
  v.b = x;
  return v;
}

}  // namespace jvmtest
