// The natives of the Java class KwApiJni.KwApi: each takes its Java
// arguments, runs its work under the guard and hands back a code, so no
// C++ exception and no Java exception leaves a native.
#include <jni.h>

#include "core/export_guard.h"
#include "java_text.h"
#include "kwapi/kwapi.h"
#include "natives.h"
#include "wib/wib_files.h"

namespace {

// Java's flags and codes are longs; KwApi takes their low 32 bits.
int Low32(jlong v) { return static_cast<int>(static_cast<uint32_t>(v)); }

// The unsigned code is zero-extended, so Java sees a positive long: 0xE0170067 arrives as
// 3759603815, never as a negative number. Java callers must compare against the long value, not an
// int.
jlong Code(uint32_t code) { return static_cast<jlong>(code); }

// The exception check comes after the body, so an exception raised by Java code or by a JNI call
// inside it is dropped without changing the code that is returned. Work that has to report such a
// failure must turn it into a code itself.
template <class F>
jlong Guarded(JNIEnv* env, F&& body) {
  const uint32_t code = guard::Run(body);
  if (env->ExceptionCheck()) env->ExceptionClear();
  return Code(code);
}

}  // namespace

extern "C" {

// In a JNI export name "_1" stands for an underscore, so this binds to the Java method
// KW_SealPersonalize. The name and parameter list must match the Java declaration, or the VM
// cannot link the call properly.
JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1SealPersonalize(JNIEnv* env, jobject, jstring url,
                                                                jobject info, jobject progress, jlong flag) {
  return Guarded(env, [&] {
    return kwjni::SealPersonalize(env, kwjni::PictureSource::kWib, url, info, progress, Low32(flag));
  });
}

// Only the PictureSource differs from KW_SealPersonalize; it decides which Java fields are read
// and how the picture is loaded.
JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1SealPerStandard(JNIEnv* env, jobject, jstring url,
                                                                jobject info, jobject progress, jlong flag) {
  return Guarded(env, [&] {
    return kwjni::SealPersonalize(env, kwjni::PictureSource::kStandard, url, info, progress, Low32(flag));
  });
}

JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1SealVerify(JNIEnv* env, jobject, jstring url, jobject out,
                                                           jobject progress, jlong flag) {
  return Guarded(env, [&] { return kwjni::SealVerify(env, url, out, progress, Low32(flag)); });
}

// The trailing long is part of the Java signature but is not used, as KW_SealLocalCheck has no
// flag parameter.
JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1SealLocalCheck(JNIEnv* env, jobject, jbyte withPicture,
                                                               jobject out, jobject progress, jlong) {
  // The byte reaches KwApi widened as unsigned: (byte)-1 is 255.
  const int picture = static_cast<unsigned char>(withPicture);
  return Guarded(env, [&] { return kwjni::SealLocalCheck(env, picture, out, progress); });
}

JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1GetSealSerialUID(JNIEnv* env, jobject, jobject out, jlong) {
  return Guarded(env, [&] { return kwjni::GetSealSerialUID(env, out); });
}

JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1SealRevoke(JNIEnv* env, jobject, jstring url,
                                                           jstring sealCode, jstring sealName, jstring cause,
                                                           jlong flag) {
  return Guarded(env, [&] { return kwjni::SealRevoke(env, url, sealCode, sealName, cause, Low32(flag)); });
}

// A string result cannot go through Guarded, so a C++ exception gives null instead of a code.
// Low32 undoes the widening of Code: 3759603815 becomes the int -535363481, which has the same 32
// bits.
JNIEXPORT jstring JNICALL Java_KwApiJni_KwApi_KW_1GetErrorString(JNIEnv* env, jobject, jlong code) {
  return guard::RunOr<jstring>(nullptr, [&] {
    const char* text = KW_GetErrorString(Low32(code));
    return kwjni::AnsiToJavaString(env, text != nullptr ? text : "");
  });
}

JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1ClearCard(JNIEnv* env, jobject, jlong) {
  return Guarded(env, [] { return KW_ClearCard(); });
}

JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1ReadCardInfo(JNIEnv* env, jobject, jlong) {
  return Guarded(env, [] { return KW_ReadCardInfo(); });
}

// The file conversions report nothing to Java: the result is fixed.
JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1BmptoWib(JNIEnv* env, jobject, jstring bmpPath,
                                                         jstring wibPath) {
  Guarded(env, [&] {
    // Both holders live until the conversion has returned, which keeps the path pointers valid.
    // Java's UTF-8 form writes a character above U+FFFF as two three-byte sequences, where
    // JavaStringToUtf8 gives four bytes.
    const kwjni::JavaUtf8 bmp(env, bmpPath), wib(env, wibPath);
    return BmpFileToWibFile(bmp.get(), wib.get());
  });
  return 1;
}

JNIEXPORT jlong JNICALL Java_KwApiJni_KwApi_KW_1WibtoBmp(JNIEnv* env, jobject, jstring wibPath,
                                                         jstring bmpPath) {
  Guarded(env, [&] {
    const kwjni::JavaUtf8 wib(env, wibPath), bmp(env, bmpPath);
    return WibFileToBmpFile(wib.get(), bmp.get());
  });
  return 0;
}

}  // extern "C"
