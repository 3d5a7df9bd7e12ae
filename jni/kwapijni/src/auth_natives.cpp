// Verification, offline check, UID and revocation: KwApi's results copied
// into the Java result objects field by field.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "core/result_codes.h"
#include "java_text.h"
#include "kwapi/kwapi.h"
#include "natives.h"
#include "progress_bridge.h"
#include "util/codecs.h"

namespace kwjni {
namespace {

// Fills Java result objects from KwApi's verification, local check and serial queries, and passes
// revocation requests on. The Java field ids are looked up first, so an unsuitable object is
// refused before KwApi is called. Verification and local check then receive a zeroed native record
// and share one writer, which walks a table of text slots and converts each by its encoding.
// Failures come back as result codes.
constexpr char kStringSig[] = "Ljava/lang/String;";

// Which slots were stored as UTF-8 by the personalisation native.
enum class SlotText { kGbk, kUtf8 };

// Describes one fixed-size text in the record. The offset and size let a single loop read all of
// them, and the name is that of the Java field to set.
struct SealSlot {
  const char* name;
  size_t offset;
  size_t size;
  SlotText text;
};

// The member name is also turned into the Java field name, so renaming a record member changes
// which Java field is looked up.
#define SEAL_SLOT(f, t) \
  SealSlot { #f, offsetof(SealRecord, f), sizeof(SealRecord::f), SlotText::t }
// In the Java class's order.
constexpr SealSlot kAuthSlots[] = {
    SEAL_SLOT(strSealSerial, kGbk),
    SEAL_SLOT(strSealName, kGbk),
    SEAL_SLOT(strStateCode, kGbk),
    SEAL_SLOT(strUserCompanyNameChs, kGbk),
    SEAL_SLOT(strUserCompanyNameMin, kUtf8),
    SEAL_SLOT(strUserCompanyNameEng, kGbk),
    SEAL_SLOT(strApprovalCompanyCode, kGbk),
    SEAL_SLOT(strApprovalCompanyNameChs, kGbk),
    SEAL_SLOT(strProductCompanyCode, kGbk),
    SEAL_SLOT(strProductCompanyNameChs, kGbk),
    SEAL_SLOT(strProductCompanyNameMin, kUtf8),
    SEAL_SLOT(strProductCompanyNameEng, kGbk),
    SEAL_SLOT(strSealTypeCode, kGbk),
    SEAL_SLOT(strMaterialCode, kGbk),
    SEAL_SLOT(strOperator, kGbk),
    SEAL_SLOT(strOperatorID, kGbk),
    SEAL_SLOT(strApprovalDate, kGbk),
    SEAL_SLOT(strProductDate, kGbk),
    SEAL_SLOT(strPersonName, kGbk),
    SEAL_SLOT(strPersonIdentity, kGbk),
    SEAL_SLOT(strSocialCredit, kGbk),
    SEAL_SLOT(strCompanyType, kGbk),
    SEAL_SLOT(strSealSpec, kGbk),
    SEAL_SLOT(strExtension1, kGbk),
    SEAL_SLOT(strExtension2, kGbk),
    SEAL_SLOT(strExtension3, kGbk),
    SEAL_SLOT(strExtension4, kGbk),
    SEAL_SLOT(strExtension5, kGbk),
};
#undef SEAL_SLOT
// Also sizes AuthFields::text, so an index means the same slot in both arrays.
constexpr size_t kAuthSlotCount = sizeof kAuthSlots / sizeof kAuthSlots[0];

// The class of an out object and its field ids, all resolved before KwApi
// is called, so a class that lacks a field costs no seal operation.
class FieldIds {
 public:
  // A null object leaves the class null, which makes ok() false and Get() return null without a
  // JNI call.
  FieldIds(JNIEnv* env, jobject out) : env_(env), cls_(out != nullptr ? env->GetObjectClass(out) : nullptr) {}
  ~FieldIds() {
    if (cls_ != nullptr) env_->DeleteLocalRef(cls_);
  }
  // A copy would delete the same local reference a second time.
  FieldIds(const FieldIds&) = delete;
  FieldIds& operator=(const FieldIds&) = delete;

  bool ok() const { return cls_ != nullptr && !failed_; }
  // The first failure sticks: later lookups return null at once, so callers can ask for a whole
  // set and check ok() once at the end.
  jfieldID Get(const char* name, const char* sig) {
    if (cls_ == nullptr || failed_) return nullptr;
    jfieldID id = env_->GetFieldID(cls_, name, sig);
    if (id == nullptr) {
      // A failed lookup leaves a Java exception pending, and most JNI calls aren't allowed until
      // it is cleared. The caller gets a result code instead.
      if (env_->ExceptionCheck()) env_->ExceptionClear();
      failed_ = true;
    }
    return id;
  }

 private:
  JNIEnv* env_;
  jclass cls_;
  bool failed_ = false;
};

// Stops at the slot's size, as a completely filled slot may have no terminator. From here on the
// bare name means this function, while SlotText::kUtf8 still finds the enum.
std::string_view SlotText(const char* slot, size_t size) { return {slot, strnlen(slot, size)}; }

// Sets one String field; the local reference goes at once, as a record
// has more fields than a native frame is guaranteed to hold.
bool SetText(JNIEnv* env, jobject out, jfieldID id, jstring value) {
  if (value == nullptr) return false;
  env->SetObjectField(out, id, value);
  env->DeleteLocalRef(value);
  return true;
}

struct AuthFields {
  jfieldID text[kAuthSlotCount];
  jfieldID picture, width, height, count;
};

bool ResolveAuthFields(FieldIds& ids, AuthFields* f) {
  for (size_t i = 0; i < kAuthSlotCount; ++i) f->text[i] = ids.Get(kAuthSlots[i].name, kStringSig);
  f->picture = ids.Get("pbPicCompress", kStringSig);
  f->width = ids.Get("dwPictureWidth", "J");
  f->height = ids.Get("dwPictureHeight", "J");
  f->count = ids.Get("dwPicCompressLen", "J");
  return ids.ok();
}

// Goes through the unsigned type so that the sign isn't extended: -1 becomes 4294967295.
jlong ZeroExtended(int32_t v) { return static_cast<jlong>(static_cast<uint32_t>(v)); }

// The picture is checked and encoded before the first field is set, so a bad count leaves the Java
// object untouched. Running out of memory later can leave it partly filled.
uint32_t WriteAuthInfo(JNIEnv* env, jobject out, const AuthFields& f, const SealInfo& info, bool picture) {
  std::string hex;
  if (picture) {
    // The count comes from the carrier or the server; only what fits the
    // record's picture is read.
    if (info.pictureCount < 0 || info.pictureCount > KW_PICTURE_BYTES) return rc::kInvalidData;
    const unsigned n = static_cast<unsigned>(info.pictureCount);
    if (n > 0) {
      // Two digits per byte and a terminator: 3 bytes need 7 characters, and the resize below cuts
      // them back to 6.
      unsigned len = n * 2 + 1;
      hex.assign(len, '\0');
      if (BytesToHex(info.picture, n, hex.data(), &len) != rc::kOk) return rc::kInvalidData;
      hex.resize(strnlen(hex.data(), hex.size()));
    }
  }
  const char* record = reinterpret_cast<const char*>(&info.record);
  for (size_t i = 0; i < kAuthSlotCount; ++i) {
    const SealSlot& s = kAuthSlots[i];
    const std::string_view text = SlotText(record + s.offset, s.size);
    jstring value = s.text == SlotText::kUtf8 ? Utf8ToJavaString(env, text) : AnsiToJavaString(env, text);
    if (!SetText(env, out, f.text[i], value)) return rc::kOutOfMemory;
  }
  // Without a picture, the four picture fields keep what the Java object already held.
  if (picture) {
    if (!SetText(env, out, f.picture, AnsiToJavaString(env, hex))) return rc::kOutOfMemory;
    env->SetLongField(out, f.width, ZeroExtended(info.width));
    env->SetLongField(out, f.height, ZeroExtended(info.height));
    env->SetLongField(out, f.count, ZeroExtended(info.pictureCount));
  }
  return rc::kOk;
}

}  // namespace

uint32_t SealVerify(JNIEnv* env, jstring url, jobject out, jobject progress, int flag) {
  FieldIds ids(env, out);
  AuthFields fields{};
  if (!ResolveAuthFields(ids, &fields)) return rc::kInvalidParam;
  JavaUtf8 urlText(env, url);
  if (urlText.get() == nullptr) return rc::kInvalidParam;

  auto info = std::make_unique<SealInfo>();
  // Slots that KwApi doesn't fill then read as empty texts.
  std::memset(info.get(), 0, sizeof *info);
  // Verification asks for the picture unconditionally, which matches the true passed to
  // WriteAuthInfo.
  const int one = 1;
  ProgressScope scope(env, progress);
  const uint32_t code =
      KW_SealVerify(urlText.get(), &one, info.get(), scope.callback(), scope.userData(), flag);
  if (code != rc::kOk) return code;
  return WriteAuthInfo(env, out, fields, *info, true);
}

uint32_t SealLocalCheck(JNIEnv* env, int withPicture, jobject out, jobject progress) {
  FieldIds ids(env, out);
  AuthFields fields{};
  if (!ResolveAuthFields(ids, &fields)) return rc::kInvalidParam;

  auto info = std::make_unique<SealInfo>();
  std::memset(info.get(), 0, sizeof *info);
  ProgressScope scope(env, progress);
  const uint32_t code = KW_SealLocalCheck(&withPicture, info.get(), scope.callback(), scope.userData());
  if (code != rc::kOk) return code;
  // The same switch that went to KwApi decides whether the picture fields are written.
  return WriteAuthInfo(env, out, fields, *info, withPicture != 0);
}

uint32_t GetSealSerialUID(JNIEnv* env, jobject out) {
  FieldIds ids(env, out);
  const jfieldID uidField = ids.Get("StrUID", kStringSig);
  const jfieldID codeField = ids.Get("strSealSerial", kStringSig);
  if (!ids.ok()) return rc::kInvalidParam;

  uint8_t uid[8] = {};
  char sealCode[21] = {};  // KwApi writes at most 20; one more keeps a terminator
  const uint32_t code = KW_GetSealSerialUID(uid, sealCode);
  // These codes return with the Java object unchanged. Other codes, failures included, go on to
  // store the UID, and the seal code is stored only on success.
  switch (code) {
    case 2:
    case rc::kNoDevice:
    case 0xE0330001:
    case 0xE0330002:
    case 0xE0330003:
      return code;
    default:
      break;
  }
  // Eight bytes give 16 digits and a terminator. If KwApi left the UID unwritten, it shows as
  // sixteen zeros.
  char hex[sizeof uid * 2 + 1] = {};
  unsigned len = sizeof hex;
  BytesToHex(uid, sizeof uid, hex, &len);
  if (!SetText(env, out, uidField, AnsiToJavaString(env, SlotText(hex, sizeof hex)))) return rc::kOutOfMemory;
  if (code == rc::kOk && !SetText(env, out, codeField, AnsiToJavaString(env, SlotText(sealCode, 20))))
    return rc::kOutOfMemory;
  return code;
}

uint32_t SealRevoke(JNIEnv* env, jstring url, jstring sealCode, jstring sealName, jstring cause, int flag) {
  // These hold the converted texts until the function returns, so the pointers stay valid
  // throughout the KwApi call.
  JavaUtf8 u(env, url), c(env, sealCode), n(env, sealName), why(env, cause);
  if (u.get() == nullptr || c.get() == nullptr || n.get() == nullptr || why.get() == nullptr)
    return rc::kInvalidParam;
  return KW_SealRevoke(u.get(), c.get(), n.get(), why.get(), nullptr, flag);
}

}  // namespace kwjni
