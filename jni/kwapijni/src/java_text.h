// Texts between Java strings and the seal-key API. Java hands out UTF-16;
// wide text here is UTF-32, so every conversion goes through std::wstring
// and never hands a wchar_t* to NewString.
#pragma once

#include <jni.h>

#include <string>
#include <string_view>

namespace kwjni {

// The string's characters as UTF-32 (a lone surrogate becomes U+FFFD).
// False for a null string or when the characters cannot be had; no
// exception is left pending.
bool JavaToWide(JNIEnv* env, jstring s, std::wstring* out);

// GBK text of the string; empty for null, an empty string or a failure.
std::string JavaStringToAnsi(JNIEnv* env, jstring s);
// Standard UTF-8 of the string; empty for null or a failure.
std::string JavaStringToUtf8(JNIEnv* env, jstring s);

// A new Java string; an empty text gives "". Null only when the VM is out
// of memory (the exception is then cleared).
jstring AnsiToJavaString(JNIEnv* env, std::string_view gbk);
jstring Utf8ToJavaString(JNIEnv* env, std::string_view utf8);

// Java's own UTF-8 form of a string, released when the holder goes.
// get() is null for a null string.
class JavaUtf8 {
 public:
  JavaUtf8(JNIEnv* env, jstring s);
  ~JavaUtf8();
  JavaUtf8(const JavaUtf8&) = delete;
  JavaUtf8& operator=(const JavaUtf8&) = delete;
  const char* get() const { return text_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* text_ = nullptr;
};

}  // namespace kwjni
