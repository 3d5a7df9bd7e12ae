/*
 * Converts text between Java strings and the GBK or UTF-8 bytes used on the native side, with wide
 * strings as the middle step. Inbound, JavaToWide copies the UTF-16 units out and the two string
 * functions encode the result; outbound, the bytes are widened and NewJavaString splits them into
 * UTF-16 again. JavaUtf8 bypasses that path and holds the VM's own buffer until it is destroyed.
 */
#include "java_text.h"

#include <vector>

#include "compat/text.h"
#include "util/codecs.h"

namespace kwjni {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::wstring Utf16ToWide(const jchar* p, jsize n) {
  std::wstring out;
  out.reserve(static_cast<size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    const char32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. This needs a 32-bit
      // wchar_t.
      out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00)));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(kReplacement));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::vector<jchar> WideToUtf16(const std::wstring& text) {
  std::vector<jchar> out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    // A negative wchar_t turns into a huge char32_t here, so it is replaced as well.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<jchar>(0xD800 + (c >> 10)));
      out.push_back(static_cast<jchar>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<jchar>(c));
    }
  }
  return out;
}

jstring NewJavaString(JNIEnv* env, const std::wstring& text) {
  const std::vector<jchar> units = WideToUtf16(text);
  // An empty vector may return a null data pointer, so an empty text passes the address of a real
  // unit with length 0.
  static const jchar kNone = 0;
  jstring s = env->NewString(units.empty() ? &kNone : units.data(), static_cast<jsize>(units.size()));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return s;
}

}  // namespace

// The output is cleared first, so it is empty after a false return; only the result tells a null
// string from "".
bool JavaToWide(JNIEnv* env, jstring s, std::wstring* out) {
  out->clear();
  if (s == nullptr) return false;
  const jsize n = env->GetStringLength(s);
  const jchar* chars = env->GetStringChars(s, nullptr);
  if (chars == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return false;
  }
  *out = Utf16ToWide(chars, n);
  env->ReleaseStringChars(s, chars);
  return true;
}

std::string JavaStringToAnsi(JNIEnv* env, jstring s) {
  std::wstring wide;
  if (!JavaToWide(env, s, &wide) || wide.empty()) return {};
  return compat::WideToGbk(wide);
}

std::string JavaStringToUtf8(JNIEnv* env, jstring s) {
  std::wstring wide;
  if (!JavaToWide(env, s, &wide) || wide.empty()) return {};
  return WideToUtf8(wide);
}

jstring AnsiToJavaString(JNIEnv* env, std::string_view gbk) {
  return NewJavaString(env, gbk.empty() ? std::wstring() : compat::GbkToWide(gbk));
}

jstring Utf8ToJavaString(JNIEnv* env, std::string_view utf8) {
  return NewJavaString(env, utf8.empty() ? std::wstring() : Utf8ToWide(std::string(utf8)));
}

// The holder keeps the env and the reference without taking its own, so it must be destroyed on
// the same thread while s is still valid.
JavaUtf8::JavaUtf8(JNIEnv* env, jstring s) : env_(env), s_(s) {
  if (s == nullptr) return;
  text_ = env->GetStringUTFChars(s, nullptr);
  if (text_ == nullptr && env->ExceptionCheck()) env->ExceptionClear();
}

JavaUtf8::~JavaUtf8() {
  if (text_ != nullptr) env_->ReleaseStringUTFChars(s_, text_);
}

}  // namespace kwjni
