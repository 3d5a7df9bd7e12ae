// The natives in a real Java VM (-Xcheck:jni) over the stand-in libKwApi.so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "fake_kwapi.h"
#include "jvm_harness.h"
#include "seal_bmp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jvmtest::J;
namespace fs = std::filesystem;

// The code the natives return when they refuse an argument themselves, without a call to KwApi.
constexpr uint32_t kInvalidParam = 0xE0170005;
// Widens without sign extension, since Java receives the codes as positive longs: 0xE0170019
// becomes 3759603737.
constexpr jlong kUnsigned(uint32_t code) { return static_cast<jlong>(code); }

fakekw::State& Fake() { return *FakeKwApi_State(); }

// GBK of a UTF-8 text, through iconv directly.
std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // Twice the UTF-8 length is ample, as GBK needs at most two bytes a character. For "张三" the
  // buffer has 6 * 2 + 4 = 16 bytes, iconv leaves 12 unused and the result is cut to 4. Texts
  // without a GBK form must not come here, because the conversion would stop at them; the tables
  // mark those as utf8Slot.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Counts of non-overlapping occurrences.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Every case: a fresh local frame, everything written to fds 1 and 2
// captured and checked for -Xcheck:jni warnings, no exception left pending.
class Jni : public ::testing::Test {
 protected:
  void SetUp() override {
    env = jvmtest::Env();
    ASSERT_EQ(env->PushLocalFrame(256), 0);
    Fake().Reset();
    api = jvmtest::Api();
    // Comes last, so what the VM prints while starting or while the KwApi object is created does
    // not count against the test.
    capture = std::make_unique<jvmtest::OutputCapture>();
  }
  void TearDown() override {
    // The descriptors are restored before anything is reported; otherwise the replayed text and
    // the failure messages would go into the capture file.
    const std::string text = capture->Stop();
    std::fputs(text.c_str(), stdout);
    EXPECT_EQ(Count(text, "WARNING"), 0u) << text;
    EXPECT_FALSE(jvmtest::TakeException());
    env->PopLocalFrame(nullptr);
    // dir_ is still empty when a test never asked for a folder, and then nothing is removed.
    fs::remove_all(dir_);
  }

  // Edits the current script in place under the state's lock, so earlier settings stay until
  // Reset(). The edit must not call Reset() or Calls(): they take the same mutex, which is not
  // recursive.
  void Script(const std::function<void(fakekw::Script&)>& edit) {
    std::lock_guard<std::mutex> g(Fake().lock);
    edit(Fake().script);
  }

  // A null url becomes a Java null, not an empty string. The method is called by its full
  // signature, so the arguments pass through Java's declaration of the native.
  jlong Verify(jobject info, jobject progress = nullptr, const char* url = "http://127.0.0.1:1",
               jlong flag = 0) {
    return jvmtest::CallLong(api, "KW_SealVerify",
                             "(Ljava/lang/String;LKwApiJni/KwApiAuthInfo;Ljava/lang/Object;J)J",
                             {J(url ? jvmtest::JString(url) : nullptr), J(info), J(progress), J(flag)});
  }
  jlong LocalCheck(jbyte withPicture, jobject info, jobject progress = nullptr) {
    return jvmtest::CallLong(api, "KW_SealLocalCheck", "(BLKwApiJni/KwApiAuthInfo;Ljava/lang/Object;J)J",
                             {jvmtest::JByte(withPicture), J(info), J(progress), J(jlong{0})});
  }
  // Serves both personalisation natives, which share one signature. The flag is fixed at 7, the
  // value the record test later looks for in the recorded call.
  jlong Personalize(const char* method, jobject info, jobject progress = nullptr,
                    const char* url = "http://127.0.0.1:1") {
    return jvmtest::CallLong(api, method, "(Ljava/lang/String;Ljava/lang/Object;Ljava/lang/Object;J)J",
                             {J(url ? jvmtest::JString(url) : nullptr), J(info), J(progress), J(jlong{7})});
  }

  // Creates the folder at the first request, and TearDown removes it with its contents. Later
  // calls in the same test return the same path.
  std::string Dir() {
    if (dir_.empty()) {
      char name[] = "/tmp/kwjni-test-XXXXXX";
      dir_ = mkdtemp(name);
    }
    return dir_;
  }
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = Dir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  JNIEnv* env = nullptr;
  jobject api = nullptr;
  std::unique_ptr<jvmtest::OutputCapture> capture;

 private:
  std::string dir_;
};

// ---- Verification and the offline check

struct AuthSlot {
  const char* field;
  size_t offset, size;
  std::string utf8;  // what Java reads
  bool utf8Slot;     // stored as UTF-8, not GBK
};

// Derives the Java field name, the offset and the size from a single token, so this works only
// where the Java field and the SealRecord member are spelled alike.
#define SLOT(f, text, utf8) \
  AuthSlot { #f, offsetof(SealRecord, f), sizeof(SealRecord::f), text, utf8 }
// Used in both directions: ScriptedInfo() writes these texts into the record, and the tests expect
// the same texts back from the Java object.
std::vector<AuthSlot> AuthSlots() {
  return {
      SLOT(strSealSerial, "33010600123456789012", false),  // fills the slot: no terminator
      SLOT(strSealName, "杭州示例科技有限公司合同专用章", false),
      SLOT(strStateCode, "1", false),
      SLOT(strUserCompanyNameChs, "杭州示例科技有限公司", false),
      SLOT(strUserCompanyNameMin, "ᠬᠠᠩᠵᠸᠦ ᠵᠢᠱᠢᠶ᠎ᠡ", true),  // Mongolian: no GBK for it
      SLOT(strUserCompanyNameEng, "Hangzhou Example Co.", false),
      SLOT(strApprovalCompanyCode, "330106", false),
      SLOT(strApprovalCompanyNameChs, "西湖区分局", false),
      SLOT(strProductCompanyCode, "330106000001", false),
      SLOT(strProductCompanyNameChs, "刻章有限公司", false),
      SLOT(strProductCompanyNameMin, "ᠬᠠᠩ", true),
      SLOT(strProductCompanyNameEng, "Seal Maker Ltd.", false),
      SLOT(strSealTypeCode, "05", false),
      SLOT(strMaterialCode, "02", false),
      SLOT(strOperator, "张三", false),
      SLOT(strOperatorID, "330106199001011234", false),
      SLOT(strApprovalDate, "20261220", false),
      SLOT(strProductDate, "20261221", false),
      SLOT(strPersonName, "王五", false),
      SLOT(strPersonIdentity, "330106198501015678", false),
      SLOT(strSocialCredit, "91330106MA2ABCDE1X", false),
      SLOT(strCompanyType, "01", false),
      SLOT(strSealSpec, "42mm", false),
      SLOT(strExtension1, "extension one", false),
      SLOT(strExtension2, "二", false),
      SLOT(strExtension3, "3", false),
      SLOT(strExtension4, "four", false),
      SLOT(strExtension5, "", false),  // empty slot: "" in Java, not null
  };
}
#undef SLOT

SealInfo ScriptedInfo() {
  // Zeroed first, so a text shorter than its slot is followed by zero bytes and ends there.
  SealInfo info{};
  char* record = reinterpret_cast<char*>(&info.record);
  for (const AuthSlot& s : AuthSlots()) {
    const std::string bytes = s.utf8Slot ? s.utf8 : Gbk(s.utf8);
    // The copy is capped at the slot size and adds no terminator. The 20-digit serial therefore
    // runs right up to the next member, and a reader that looked only for a zero byte would pick
    // up the seal name too.
    std::memcpy(record + s.offset, bytes.data(), std::min(bytes.size(), s.size));
  }
  info.width = -1;  // 0xFFFFFFFF
  info.height = 240;
  // The zero in the middle shows that the picture's length comes from pictureCount and not from a
  // terminator: all five bytes must appear in the hex text.
  const uint8_t picture[] = {0x89, 0x50, 0x00, 0xAB, 0xFF};
  std::memcpy(info.picture, picture, sizeof picture);
  info.pictureCount = sizeof picture;
  return info;
}

// Untouched here means as constructed: strings still null and numbers still 0. It suits only
// objects that no test has filled beforehand.
void ExpectUntouched(jobject info) {
  for (const AuthSlot& s : AuthSlots()) EXPECT_FALSE(jvmtest::GetString(info, s.field)) << s.field;
  EXPECT_FALSE(jvmtest::GetString(info, "pbPicCompress"));
  for (const char* f : {"dwPictureWidth", "dwPictureHeight", "dwPicCompressLen"})
    EXPECT_EQ(jvmtest::GetLong(info, f), 0) << f;
}

TEST_F(Jni, VerifyFillsEveryFieldFromTheRecord) {
  Script([](fakekw::Script& s) { s.info = ScriptedInfo(); });
  jobject info = jvmtest::New("KwApiAuthInfo");
  // The flag has bit 32 set on top of the value 2. A Java long is wider than KwApi's flag, so only
  // the 2 may arrive.
  ASSERT_EQ(Verify(info, nullptr, "http://127.0.0.1:8/base", 0x100000002LL), 0);

  for (const AuthSlot& s : AuthSlots()) EXPECT_EQ(jvmtest::GetString(info, s.field), s.utf8) << s.field;
  EXPECT_EQ(jvmtest::GetString(info, "pbPicCompress"), "895000ABFF");
  // The record holds a signed -1, which Java has to see as 4294967295 and not as a negative width.
  EXPECT_EQ(jvmtest::GetLong(info, "dwPictureWidth"), 4294967295LL);
  EXPECT_EQ(jvmtest::GetLong(info, "dwPictureHeight"), 240);
  EXPECT_EQ(jvmtest::GetLong(info, "dwPicCompressLen"), 5);

  const auto calls = Fake().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "KW_SealVerify");
  EXPECT_EQ(calls[0].url, "http://127.0.0.1:8/base");
  EXPECT_EQ(calls[0].flag, 2);  // the low 32 bits of the Java long
  // Without a progress object the native passes no callback at all, so KwApi is not asked to
  // report.
  EXPECT_FALSE(calls[0].callback);
  EXPECT_FALSE(calls[0].userData);
}

// Each row has just one reason to fail: either KwApi returns a code while the picture count is
// usable, or KwApi succeeds with a count out of range. In the second group the native replaces the
// 0 with a code of its own.
TEST_F(Jni, VerifyFailureOrUnusablePictureLeavesTheObjectUntouched) {
  struct Case {
    uint32_t result;
    int32_t pictureCount;
    jlong expected;
  } cases[] = {
      {2, 5, 2},
      {0xE0170019, 5, 3759603737LL},
      {0xE0220194, 5, kUnsigned(0xE0220194)},
      {0xFFFFFFFF, 5, 4294967295LL},
      {0, -1, kUnsigned(0xE0170032)},     // a count no record holds
      {0, 51201, kUnsigned(0xE0170032)},  // one past the picture slot
  };
  for (const Case& c : cases) {
    Script([&](fakekw::Script& s) {
      s.result = c.result;
      // The record is filled even in the failing rows, so a native that copied it before looking
      // at the result would be caught by ExpectUntouched().
      s.info = ScriptedInfo();
      s.info.pictureCount = c.pictureCount;
    });
    jobject info = jvmtest::New("KwApiAuthInfo");
    EXPECT_EQ(Verify(info), c.expected) << std::hex << c.result;
    ExpectUntouched(info);
  }
}

// With 0 the texts are still written, but the picture and its three numbers must keep what Java
// had there. A Java byte of -1 reaches KwApi as 255, since its bits are taken as unsigned, and it
// counts as asking for the picture.
TEST_F(Jni, LocalCheckWritesThePictureOnlyWhenAsked) {
  struct Case {
    jbyte withPicture;
    int reachesKwApi;
    bool picture;
  } cases[] = {{0, 0, false}, {1, 1, true}, {-1, 255, true}};
  for (const Case& c : cases) {
    // Clears the recorded calls of the previous row, without which the count of one below would
    // fail from the second row on.
    Fake().Reset();
    Script([](fakekw::Script& s) { s.info = ScriptedInfo(); });
    jobject info = jvmtest::New("KwApiAuthInfo");
    // Recognisable starting values: a native that wrote blanks or zeros into the picture fields
    // would show, which it would not with a fresh object.
    jvmtest::SetString(info, "pbPicCompress", "kept");
    jvmtest::SetLong(info, "dwPictureWidth", 7);
    jvmtest::SetLong(info, "dwPictureHeight", 8);
    jvmtest::SetLong(info, "dwPicCompressLen", 9);
    ASSERT_EQ(LocalCheck(c.withPicture, info), 0);
    for (const AuthSlot& s : AuthSlots()) EXPECT_EQ(jvmtest::GetString(info, s.field), s.utf8) << s.field;
    EXPECT_EQ(jvmtest::GetString(info, "pbPicCompress"), c.picture ? "895000ABFF" : "kept");
    EXPECT_EQ(jvmtest::GetLong(info, "dwPictureWidth"), c.picture ? 4294967295LL : 7);
    EXPECT_EQ(jvmtest::GetLong(info, "dwPictureHeight"), c.picture ? 240 : 8);
    EXPECT_EQ(jvmtest::GetLong(info, "dwPicCompressLen"), c.picture ? 5 : 9);
    const auto calls = Fake().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].withPicture, c.reachesKwApi);
  }
}

// ---- UID

TEST_F(Jni, UidFieldsByResult) {
  // Three outcomes are covered. Result 0 fills both fields, 0xE0170083 fills only the UID, and the
  // other codes leave both null although KwApi has written its buffers.
  struct Case {
    uint32_t result;
    bool writes;
    const char* uid;     // null: untouched
    const char* serial;  // null: untouched
  } cases[] = {
      {0, true, "0123456789ABCDEF", "33010600123456789012"},
      {2, true, nullptr, nullptr},
      {0xE0170019, true, nullptr, nullptr},
      {0xE0330001, true, nullptr, nullptr},
      {0xE0330002, true, nullptr, nullptr},
      {0xE0330003, true, nullptr, nullptr},
      {0xE0170083, true, "0123456789ABCDEF", nullptr},
      {0xE0170083, false, "0000000000000000", nullptr},  // KwApi wrote nothing
  };
  for (const Case& c : cases) {
    Script([&](fakekw::Script& s) {
      s.result = c.result;
      s.writeUid = c.writes;
      const uint8_t uid[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
      std::memcpy(s.uid, uid, 8);
      std::memcpy(s.sealCode, "33010600123456789012", 20);  // all 20 bytes, no terminator
    });
    jobject info = jvmtest::New("KwApiUIDInfo");
    EXPECT_EQ(
        jvmtest::CallLong(api, "KW_GetSealSerialUID", "(LKwApiJni/KwApiUIDInfo;J)J", {J(info), J(jlong{0})}),
        kUnsigned(c.result));
    // A null in the table becomes an empty optional, which equals only a Java null, so an empty
    // string written by the native would fail here.
    EXPECT_EQ(jvmtest::GetString(info, "StrUID"), c.uid ? std::optional<std::string>(c.uid) : std::nullopt)
        << std::hex << c.result;
    EXPECT_EQ(jvmtest::GetString(info, "strSealSerial"),
              c.serial ? std::optional<std::string>(c.serial) : std::nullopt)
        << std::hex << c.result;
  }
}

// ---- Progress

TEST_F(Jni, ProgressReachesJavaOnTheCallingThread) {
  Script([](fakekw::Script& s) { s.milestones = {5, 20, 60, 100}; });
  jobject progress = jvmtest::New("KwApiProgress");
  ASSERT_EQ(Verify(jvmtest::New("KwApiAuthInfo"), progress), 0);
  EXPECT_EQ(jvmtest::CallString(progress, "percents"), "5,20,60,100");
  EXPECT_EQ(jvmtest::CallString(progress, "thread"), "main");
  const auto calls = Fake().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].callback);
}

// A thread that the VM did not create has no JNI environment, so the native has to attach it
// before it can call the Java object. The thread name shows that the callback did run there and
// was not passed to the caller.
TEST_F(Jni, ProgressFromAThreadOfKwApisOwnIsAttachedForTheCall) {
  Script([](fakekw::Script& s) {
    s.milestones = {10, 90};
    s.progressOnOwnThread = true;
  });
  jobject progress = jvmtest::New("KwApiProgress");
  ASSERT_EQ(LocalCheck(1, jvmtest::New("KwApiAuthInfo"), progress), 0);
  EXPECT_EQ(jvmtest::CallString(progress, "percents"), "10,90");
  EXPECT_NE(jvmtest::CallString(progress, "thread"), "main");
}

TEST_F(Jni, ProgressObjectsWithoutAUsableCallback) {
  Script([](fakekw::Script& s) { s.milestones = {5, 50, 100}; });

  // No method: one line per milestone, the call goes on.
  ASSERT_EQ(Verify(jvmtest::New("KwApiAuthInfo"), jvmtest::New("KwApiNoProgress")), 0);
  // Text() reads what has been printed so far and leaves the capture running, so TearDown can
  // still search the whole output for warnings.
  EXPECT_EQ(Count(capture->Text(), "jmidProcess = NULL\n"), 3u);
  EXPECT_FALSE(jvmtest::TakeException());

  // A callback that throws: every milestone still reaches it, and Java sees
  // no exception from the native.
  jobject throwing = jvmtest::New("KwApiThrowingProgress");
  ASSERT_EQ(Verify(jvmtest::New("KwApiAuthInfo"), throwing), 0);
  EXPECT_FALSE(jvmtest::TakeException());
  // A pending exception would get in the way of the next call into Java, so three calls show that
  // it was cleared after each callback and not just once at the end.
  EXPECT_EQ(jvmtest::GetInt(throwing, "calls"), 3);
}

// Each call must report to its own progress object. If the natives kept the object in one shared
// place, the second caller would replace the first one's, and percentages would be missing from
// one list or appear in the other.
TEST_F(Jni, TwoJavaThreadsInLongNativesAtOnce) {
  Script([](fakekw::Script& s) {
    s.milestones = {10, 20, 30, 40, 50, 60};
    // Six callbacks with 15 ms before each keep a call busy for about 90 ms, long enough for the
    // two callers to overlap.
    s.delayMs = 15;
    s.info = ScriptedInfo();
  });
  jobject callers = jvmtest::New("KwApiTwoCallers");
  jvmtest::CallVoid(callers, "run", "(LKwApiJni/KwApi;Ljava/lang/String;)V",
                    {J(api), J(jvmtest::JString("u"))});
  EXPECT_EQ(jvmtest::GetLong(callers, "firstCode"), 0);
  EXPECT_EQ(jvmtest::GetLong(callers, "secondCode"), 0);
  for (const char* field : {"first", "second"}) {
    jclass cls = env->GetObjectClass(callers);
    jobject p = env->GetObjectField(callers, env->GetFieldID(cls, field, "LKwApiJni/KwApiProgress;"));
    EXPECT_EQ(jvmtest::CallString(p, "percents"), "10,20,30,40,50,60") << field;
    // Besides a complete list, each object must have been called on its own caller's thread.
    EXPECT_EQ(jvmtest::CallString(p, "thread"), std::string(field) == "first" ? "caller-1" : "caller-2");
  }
}

// ---- Scalars

TEST_F(Jni, ScalarPlumbing) {
  // The one scripted result answers the three calls that return a code; KW_GetErrorString answers
  // with the scripted GBK text, which the native has to convert for Java.
  Script([](fakekw::Script& s) {
    s.result = 0xE0170019;
    s.errorText = Gbk("无法找到设备");
  });
  const jlong flag = 0x100000002LL;
  EXPECT_EQ(jvmtest::CallLong(api, "KW_SealRevoke",
                              "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;J)J",
                              {J(jvmtest::JString("http://h/")), J(jvmtest::JString("3301060012345")),
                               J(jvmtest::JString("合同专用章")), J(jvmtest::JString("遗失 lost")), J(flag)}),
            3759603737LL);
  EXPECT_EQ(jvmtest::CallLong(api, "KW_ClearCard", "(J)J", {J(flag)}), 3759603737LL);
  EXPECT_EQ(jvmtest::CallLong(api, "KW_ReadCardInfo", "(J)J", {J(flag)}), 3759603737LL);
  // The argument is 0xE0170019 with bit 32 added. The native drops the upper half, so the recorded
  // code below is the plain 32-bit one.
  EXPECT_EQ(jvmtest::CallString(api, "KW_GetErrorString", "(J)Ljava/lang/String;", {J(jlong{0x1E0170019LL})}),
            "无法找到设备");

  const auto calls = Fake().Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].function, "KW_SealRevoke");
  EXPECT_EQ(calls[0].url, "http://h/");
  EXPECT_EQ(calls[0].sealCode, "3301060012345");
  EXPECT_EQ(calls[0].sealName, "合同专用章");  // UTF-8 bytes, as Java gives them
  EXPECT_EQ(calls[0].cause, "遗失 lost");
  EXPECT_EQ(calls[0].flag, 2);
  EXPECT_EQ(calls[1].function, "KW_ClearCard");
  EXPECT_EQ(calls[2].function, "KW_ReadCardInfo");
  EXPECT_EQ(calls[3].function, "KW_GetErrorString");
  // The code is recorded as a signed int and is negative there, so it is cast back before the
  // comparison.
  EXPECT_EQ(static_cast<uint32_t>(calls[3].errorCode), 0xE0170019u);
}

// ---- Robustness: refused before KwApi, no crash, no exception pending

using VerifyNative = jlong (*)(JNIEnv*, jobject, jstring, jobject, jobject, jlong);
using LocalCheckNative = jlong (*)(JNIEnv*, jobject, jbyte, jobject, jobject, jlong);
using UidNative = jlong (*)(JNIEnv*, jobject, jobject, jlong);
using PersoNative = jlong (*)(JNIEnv*, jobject, jstring, jobject, jobject, jlong);
using RevokeNative = jlong (*)(JNIEnv*, jobject, jstring, jstring, jstring, jstring, jlong);

TEST_F(Jni, RefusesNullsAndClassesMissingAField) {
  // In a JNI export name, "_1" stands for an underscore in the Java name, so KW_SealVerify appears
  // as KW_1SealVerify.
  auto verify = reinterpret_cast<VerifyNative>(jvmtest::Native("Java_KwApiJni_KwApi_KW_1SealVerify"));
  auto local = reinterpret_cast<LocalCheckNative>(jvmtest::Native("Java_KwApiJni_KwApi_KW_1SealLocalCheck"));
  auto uid = reinterpret_cast<UidNative>(jvmtest::Native("Java_KwApiJni_KwApi_KW_1GetSealSerialUID"));
  auto perso = reinterpret_cast<PersoNative>(jvmtest::Native("Java_KwApiJni_KwApi_KW_1SealPersonalize"));
  auto standard = reinterpret_cast<PersoNative>(jvmtest::Native("Java_KwApiJni_KwApi_KW_1SealPerStandard"));
  auto revoke = reinterpret_cast<RevokeNative>(jvmtest::Native("Java_KwApiJni_KwApi_KW_1SealRevoke"));
  jstring url = jvmtest::JString("http://127.0.0.1:1");
  jobject auth = jvmtest::New("KwApiAuthInfo");
  // Objects of the wrong class stand in for ones with a missing field: this one for the
  // verification natives, and auth for the UID and personalisation natives, which look for fields
  // it does not have.
  jobject broken = jvmtest::New("KwApiAuthFields");
  jobject person = jvmtest::New("KwApiPersonalizeInfo");

  struct Case {
    const char* name;
    std::function<jlong()> call;
  } cases[] = {
      {"verify, null out", [&] { return verify(env, api, url, nullptr, nullptr, 0); }},
      {"verify, null url", [&] { return verify(env, api, nullptr, auth, nullptr, 0); }},
      {"verify, missing field", [&] { return verify(env, api, url, broken, nullptr, 0); }},
      {"local check, null out", [&] { return local(env, api, 1, nullptr, nullptr, 0); }},
      {"local check, missing field", [&] { return local(env, api, 1, broken, nullptr, 0); }},
      {"uid, null out", [&] { return uid(env, api, nullptr, 0); }},
      {"uid, missing field", [&] { return uid(env, api, auth, 0); }},
      {"personalise, null info", [&] { return perso(env, api, url, nullptr, nullptr, 0); }},
      {"personalise, null url", [&] { return perso(env, api, nullptr, person, nullptr, 0); }},
      {"personalise, missing field", [&] { return perso(env, api, url, auth, nullptr, 0); }},
      {"standard, missing field", [&] { return standard(env, api, url, auth, nullptr, 0); }},
      {"revoke, null url", [&] { return revoke(env, api, nullptr, url, url, url, 0); }},
      {"revoke, null cause", [&] { return revoke(env, api, url, url, url, nullptr, 0); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), kUnsigned(kInvalidParam)) << c.name;
    // A failed field lookup raises a Java error inside the native. It has to be cleared there, or
    // the caller would get an exception instead of the code.
    EXPECT_FALSE(jvmtest::TakeException()) << c.name;
  }
  EXPECT_TRUE(Fake().Calls().empty());
  // auth was passed with a null url and as the wrong class, and none of these calls may have
  // written to it.
  ExpectUntouched(auth);
}

// ---- Personalisation

struct PersoField {
  const char* field;
  size_t offset, size;  // size 0: a path, in no slot
  std::string utf8;
  bool utf8Slot;
};

// As with SLOT, one token gives the Java field and the PersonalizeInfo member, so the two names
// must agree.
#define PSLOT(f, text, utf8) \
  PersoField { #f, offsetof(PersonalizeInfo, f), sizeof(PersonalizeInfo::f), text, utf8 }
std::vector<PersoField> PersoFields() {
  return {
      PSLOT(strSealSerial, "3301060012345", false),
      PSLOT(strSealName, "杭州示例科技有限公司合同专用章", false),
      PSLOT(strStateCode, "1", false),
      PSLOT(strUserCompanyCode, "91330106MA2", false),
      PSLOT(strUserCompanyNameChs, "杭州示例科技有限公司", false),
      PSLOT(strUserCompanyNameMin, "ᠬᠠᠩᠵᠸᠦ", true),
      PSLOT(strUserCompanyNameEng, "Hangzhou Example Co.", false),
      PSLOT(strApprovalCompanyCode, "330106", false),
      PSLOT(strApprovalCompanyNameChs, "西湖区分局", false),
      PSLOT(strProductCompanyCode, "330106000001", false),
      PSLOT(strProductCompanyNameChs, "刻章有限公司", false),
      PSLOT(strProductCompanyNameMin, "刻章 ᠬᠠᠩ", true),
      PSLOT(strProductCompanyNameEng, "Seal Maker", false),
      PSLOT(strSealTypeCode, "05", false),
      PSLOT(strMaterialCode, "02", false),
      PSLOT(strInkpadDesc, "红色印油", false),
      PSLOT(strOperator, "张三", false),
      PSLOT(strOperatorID, "330106199001011234", false),
      PSLOT(strApprover, "李四", false),
      PSLOT(strApprovalDate, "20261220", false),
      PSLOT(strUndertakeDate, "20261220", false),
      PSLOT(strProductDate, "20261221", false),
      PSLOT(strCompressLabel, "1", false),
      PSLOT(strPersonName, "王五", false),
      PSLOT(strPersonIdentity, "330106198501015678", false),
      PSLOT(strApproveNo, "HZ-2026-0001", false),
      PSLOT(strSocialCredit, "91330106MA2ABCDE1X", false),
      PSLOT(strCompanyType, "01", false),
      PSLOT(strSealSpec, "42mm", false),
      PSLOT(strExtension1, "e1", false),
      PSLOT(strExtension2, "二", false),
      PSLOT(strExtension3, "", false),
      PSLOT(strExtension4, std::string(199, 'x'), false),  // the slot's longest text
      PSLOT(strExtension5, "e5", false),
  };
}
#undef PSLOT

// Fills each listed text with a valid value, so a test that changes one field knows what caused
// the answer. The picture path stays empty for the WIB native, which takes its source picture from
// the WIB file.
jobject PersoInfo(const std::string& wibOrPng, const std::string& picture = "") {
  jobject info = jvmtest::New("KwApiPersonalizeInfo");
  for (const PersoField& f : PersoFields()) jvmtest::SetString(info, f.field, f.utf8);
  jvmtest::SetString(info, "strWibDataPath", wibOrPng);
  jvmtest::SetString(info, "strPicturePath", picture);
  return info;
}

// A 1-bit picture whose palette is white, then the ink.
constexpr fixture::Rgb kInk{0xE0, 0x10, 0x10};
Bytes MonoSealBmp(int w, int h) {
  fixture::BmpShape shape;
  shape.width = w;
  shape.height = h;
  shape.bpp = 1;
  shape.palette = {{0xFF, 0xFF, 0xFF}, kInk};
  // A checkerboard of 4-pixel squares: at (0, 0) the sum is 0 and the pixel white, at (4, 0) it is
  // 1 and the pixel ink. The transparency checks on the PNG rely on these two points.
  shape.pixel = [](int x, int y) { return (x / 4 + y / 4) % 2 ? kInk : fixture::Rgb{0xFF, 0xFF, 0xFF}; };
  return fixture::MakeBmp(shape);
}

constexpr const char* kStandard = "KW_SealPerStandard";
constexpr const char* kWibNative = "KW_SealPersonalize";

TEST_F(Jni, StandardNativeHandsOverTheRecordByteExact) {
  // Not a decodable PNG: the standard native has to hand the file's bytes over as they are.
  const Bytes png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  const Bytes picture = kwjnitest::RingSealBmp(20, 10);
  const std::string pngPath = WriteFile("seal.png", png), picturePath = WriteFile("seal.bmp", picture);
  // A failing result shows that KwApi's code comes back unchanged even though the record was
  // accepted and handed over.
  Script([](fakekw::Script& s) { s.result = 0xE0200006; });
  EXPECT_EQ(Personalize(kStandard, PersoInfo(pngPath, picturePath), nullptr, "http://p/"),
            kUnsigned(0xE0200006));

  const auto calls = Fake().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "http://p/");
  EXPECT_EQ(calls[0].flag, 7);
  const Bytes& record = calls[0].record;
  ASSERT_EQ(record.size(), sizeof(PersonalizeInfo));
  for (const PersoField& f : PersoFields()) {
    std::string expected = f.utf8Slot ? f.utf8 : Gbk(f.utf8);
    // Padding with zeros to the full slot makes the comparison cover the tail as well, so leftover
    // bytes behind a text would be noticed.
    expected.resize(f.size, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[f.offset]), f.size), expected) << f.field;
  }
  PersonalizeInfo captured;
  // Copied into a real structure because a byte vector's contents cannot simply be read as one.
  std::memcpy(&captured, record.data(), sizeof captured);
  ASSERT_EQ(captured.pictureCount, png.size());
  EXPECT_EQ(Bytes(captured.picture, captured.picture + png.size()), png);
  EXPECT_EQ(captured.sourcePictureCount, picture.size());
  EXPECT_EQ(calls[0].sourcePicture, picture);
  // The file names are in no slot.
  const std::string bytes(record.begin(), record.end());
  EXPECT_EQ(bytes.find("seal.png"), std::string::npos);
  EXPECT_EQ(bytes.find("seal.bmp"), std::string::npos);
}

TEST_F(Jni, TextsLongerThanTheirSlotsAreRefused) {
  // Both files are small but not empty, so their sizes are acceptable and the long text is the
  // only reason to refuse.
  const std::string png = WriteFile("p.png", Bytes(10, 1)), pic = WriteFile("p.bmp", Bytes(10, 2));
  auto repeat = [](const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    // The limit applies to the encoded bytes plus a terminator, not to characters. "章" takes two
    // bytes in GBK, so 81 of them make 162, while the Mongolian letter takes three in UTF-8, so 41
    // make 123.
    const char* field;
    std::string text;
  } cases[] = {
      {"strExtension4", std::string(200, 'x')},  // 200 bytes for 199 and the terminator
      {"strSealSerial", std::string(20, '1')},
      {"strSealName", repeat("章", 81)},           // 162 GBK bytes for 160
      {"strUserCompanyNameMin", repeat("ᠬ", 41)},  // 123 UTF-8 bytes for 120
  };
  for (const Case& c : cases) {
    jobject info = PersoInfo(png, pic);
    jvmtest::SetString(info, c.field, c.text);
    EXPECT_EQ(Personalize(kStandard, info), kUnsigned(kInvalidParam)) << c.field;
  }
  EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(Jni, DateRule) {
  struct Case {
    // The dates are checked in the order approval, undertake, product, and the first bad one
    // decides the code: 0xE0170067, 0xE0170069 and 0xE0170068 in that order. Each text needs eight
    // characters, a year from 1900, a month from 1 to 12 and a day from 1 to 31. In "20201x1y" the
    // month "1x" and the day "1y" both read as 1, so it passes.
    const char* approval;
    const char* undertake;
    const char* product;
    uint32_t expected;  // 0xE0170081: past the dates, stopped by the missing PNG
  } cases[] = {
      {"20261220", "20261220", "20261221", 0xE0170081},
      {"20200230", "20200230", "20200230", 0xE0170081},  // the day is not checked against the month
      {"19000101", "20201231", "20200101", 0xE0170081},
      {"20201x1y", "20200101", "20200101", 0xE0170081},  // numbers end at the first non-digit
      {"18991231", "20200101", "20200101", 0xE0170067},
      {"20201301", "20200101", "20200101", 0xE0170067},
      {"20201200", "20200101", "20200101", 0xE0170067},
      {"20201232", "20200101", "20200101", 0xE0170067},
      {"202012011", "20200101", "20200101", 0xE0170067},
      {"2020121", "20200101", "20200101", 0xE0170067},
      {" 2020011", "20200101", "20200101", 0xE0170067},  // trimmed: month "00"
      {"2020+101", "20200101", "20200101", 0xE0170067},  // no sign read
      {"", "20200101", "20200101", 0xE0170067},
      {"bad", "20200101", "bad", 0xE0170067},  // approval first
      {"20200101", "20200101", "bad", 0xE0170068},
      {"20200101", "bad", "bad", 0xE0170069},  // undertake before product
  };
  for (const Case& c : cases) {
    // The empty PNG path stops a call whose dates are good, so no row gets as far as KwApi.
    jobject info = PersoInfo("");
    jvmtest::SetString(info, "strApprovalDate", c.approval);
    jvmtest::SetString(info, "strUndertakeDate", c.undertake);
    jvmtest::SetString(info, "strProductDate", c.product);
    EXPECT_EQ(Personalize(kStandard, info), kUnsigned(c.expected)) << c.approval << " " << c.product;
  }
  EXPECT_TRUE(Fake().Calls().empty());
}

// The PNG may hold 1 to 51200 bytes and the source picture 1 to 2097152, with each limit tried at
// its last good and first bad size. A missing file gives the same code as an empty one, while a
// folder has a code of its own.
TEST_F(Jni, StandardNativeSizeBoundaries) {
  const std::string okPng = WriteFile("ok.png", Bytes(100, 1)), okPic = WriteFile("ok.bmp", Bytes(100, 2));
  const std::string missing = Dir() + "/missing.bin";
  struct Case {
    const char* name;
    std::string png, picture;
    uint32_t expected;
  } cases[] = {
      {"png 0", WriteFile("p0", {}), okPic, 0xE0170081},
      {"png 51200", WriteFile("p1", Bytes(51200, 3)), okPic, 0},
      {"png 51201", WriteFile("p2", Bytes(51201, 3)), okPic, 0xE017007E},
      {"png missing", missing, okPic, 0xE0170081},
      {"png a folder", Dir(), okPic, 0xE017007F},
      {"picture 0", okPng, WriteFile("s0", {}), 0xE0170082},
      {"picture 2 MiB", okPng, WriteFile("s1", Bytes(2097152, 4)), 0},
      {"picture 2 MiB + 1", okPng, WriteFile("s2", Bytes(2097153, 4)), 0xE017007D},
      {"picture missing", okPng, missing, 0xE0170082},
      {"picture a folder", okPng, Dir(), 0xE0170080},
      {"both sizes bad: png first", WriteFile("p3", {}), WriteFile("s3", {}), 0xE0170081},
  };
  for (const Case& c : cases) {
    // Also resets the script, so the result is 0 and any other code comes from the native itself.
    Fake().Reset();
    EXPECT_EQ(Personalize(kStandard, PersoInfo(c.png, c.picture)), kUnsigned(c.expected)) << c.name;
    EXPECT_EQ(Fake().Calls().size(), c.expected == 0 ? 1u : 0u) << c.name;
  }
  EXPECT_FALSE(fs::exists(missing));  // inputs are never created
}

// The WIB file may hold 1 to 307200 bytes. Too large a file and one that does not decode give
// different codes, so the rows show which of the two checks refused it.
TEST_F(Jni, WibNativeSizeBoundaries) {
  const Bytes bmp = kwjnitest::RingSealBmp(64, 48);
  const std::string bmpPath = WriteFile("seal.bmp", bmp), wibPath = Dir() + "/seal.wib";
  EXPECT_EQ(jvmtest::CallLong(api, "KW_BmptoWib", "(Ljava/lang/String;Ljava/lang/String;)J",
                              {J(jvmtest::JString(bmpPath)), J(jvmtest::JString(wibPath))}),
            1);
  std::ifstream in(wibPath, std::ios::binary);
  Bytes wib((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(wib.empty());
  // Zero bytes after the stream are further codes of the byte 00: the file
  // still decodes, to the BMP with zeros behind it.
  Bytes padded = wib;
  // Fills the file up to exactly the largest size allowed, so the row tests the limit with content
  // that still decodes.
  padded.resize(307200, 0);
  const std::string missing = Dir() + "/missing.wib";
  struct Case {
    const char* name;
    std::string path;
    uint32_t expected;
  } cases[] = {
      {"0 bytes", WriteFile("w0", {}), 0xE017006A},
      {"missing", missing, 0xE017006A},
      {"307200 bytes", WriteFile("w1", padded), 0},
      {"307201 bytes", WriteFile("w2", Bytes(307201, 0)), 0xE0170066},
      {"not a WIB stream", WriteFile("w3", Bytes(100, 0xFF)), 0xE0170032},
  };
  for (const Case& c : cases) {
    Fake().Reset();
    EXPECT_EQ(Personalize(kWibNative, PersoInfo(c.path)), kUnsigned(c.expected)) << c.name;
    EXPECT_EQ(Fake().Calls().size(), c.expected == 0 ? 1u : 0u) << c.name;
  }
  EXPECT_FALSE(fs::exists(missing));
}

// Each byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int. The bytes 84 3D 00 00 give 0x3D84, which is 15748. The vector must
// reach at least to at + 3.
uint32_t Le32(const Bytes& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

TEST_F(Jni, WibNativePictures) {
  const Bytes bmp = MonoSealBmp(64, 48);
  const std::string bmpPath = WriteFile("seal.bmp", bmp), wibPath = Dir() + "/seal.wib";
  const std::string back = Dir() + "/back.bmp";
  // Both conversions take a source and a target path, but they report success differently:
  // KW_BmptoWib with 1 and KW_WibtoBmp with 0.
  auto convert = [&](const char* method, const std::string& from, const std::string& to) {
    return jvmtest::CallLong(api, method, "(Ljava/lang/String;Ljava/lang/String;)J",
                             {J(jvmtest::JString(from)), J(jvmtest::JString(to))});
  };
  EXPECT_EQ(convert("KW_BmptoWib", bmpPath, wibPath), 1);
  EXPECT_EQ(convert("KW_WibtoBmp", wibPath, back), 0);
  std::ifstream in(back, std::ios::binary);
  // The round trip must restore each byte, headers included, so the WIB file carries the whole BMP
  // and not just its pixels.
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bmp);

  jobject progress = jvmtest::New("KwApiProgress");
  Script([](fakekw::Script& s) { s.milestones = {1, 100}; });
  ASSERT_EQ(Personalize(kWibNative, PersoInfo(wibPath), progress), 0);
  EXPECT_EQ(jvmtest::CallString(progress, "percents"), "1,100");
  const auto calls = Fake().Calls();
  ASSERT_EQ(calls.size(), 1u);

  // The source picture: the same BMP at 400 dpi (15,748 pixels a metre).
  const Bytes& source = calls[0].sourcePicture;
  // Checked before the fixed offsets are read, so the reads below stay inside the vector.
  ASSERT_EQ(source.size(), bmp.size());
  // Offsets 38 and 42 hold the horizontal and vertical resolution in a BMP header. 400 dots an
  // inch divided by 0.0254 metres gives 15748 when rounded.
  EXPECT_EQ(Le32(source, 38), 15748u);
  EXPECT_EQ(Le32(source, 42), 15748u);
  Bytes expected = bmp;
  // Takes over only the two resolution values, 8 bytes in all, so any other difference from the
  // original BMP still fails the comparison.
  std::memcpy(&expected[38], &source[38], 8);
  EXPECT_EQ(source, expected);

  // The PNG: 1-bit palette, white transparent, the ink opaque.
  PersonalizeInfo record;
  std::memcpy(&record, calls[0].record.data(), sizeof record);
  ASSERT_GT(record.pictureCount, 0u);
  const fixture::Png png = fixture::ReadPng(Bytes(record.picture, record.picture + record.pictureCount));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.bitDepth, 1);
  EXPECT_EQ(png.colorType, 3);
  // The first checkerboard square is white and must be see-through; the one beginning at x = 4 is
  // ink and must keep both its colour and full opacity.
  EXPECT_EQ(png.AlphaAt(0, 0), 0);  // white
  EXPECT_EQ(png.AlphaAt(4, 0), 255);
  EXPECT_EQ(png.At(4, 0), kInk);
}

TEST_F(Jni, WibNativeRefusesAPictureThatDecodesPastItsBuffer) {
  // 4 MiB of one byte code into a few kilobytes.
  const std::string big = WriteFile("big.bin", Bytes(4 * 1024 * 1024, 0)), wib = Dir() + "/big.wib";
  EXPECT_EQ(jvmtest::CallLong(api, "KW_BmptoWib", "(Ljava/lang/String;Ljava/lang/String;)J",
                              {J(jvmtest::JString(big)), J(jvmtest::JString(wib))}),
            1);
  // The compressed file has to pass the size limit; otherwise the native would refuse it for its
  // size and never reach the decoding that this test is about.
  ASSERT_LE(fs::file_size(wib), 307200u);
  // The code differs from those for a file that is too large or cannot be decoded, so it shows
  // that the decoder stopped at the end of its output buffer.
  EXPECT_EQ(Personalize(kWibNative, PersoInfo(wib)), kUnsigned(0xE017003B));
  EXPECT_TRUE(Fake().Calls().empty());
}

}  // namespace
