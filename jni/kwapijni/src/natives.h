// The work behind the eleven natives of KwApiJni.KwApi. Each returns the
// code the native hands to Java; none leaves a Java exception pending.
#pragma once

#include <jni.h>

#include <cstdint>

namespace kwjni {

uint32_t SealVerify(JNIEnv* env, jstring url, jobject out, jobject progress, int flag);
uint32_t SealLocalCheck(JNIEnv* env, int withPicture, jobject out, jobject progress);
uint32_t GetSealSerialUID(JNIEnv* env, jobject out);
uint32_t SealRevoke(JNIEnv* env, jstring url, jstring sealCode, jstring sealName, jstring cause, int flag);

// The WIB native takes a WIB file, the standard native a PNG and a source
// picture file as they are.
enum class PictureSource { kWib, kStandard };
uint32_t SealPersonalize(JNIEnv* env, PictureSource source, jstring url, jobject info, jobject progress,
                         int flag);

}  // namespace kwjni
