// The two personalisation natives: a PersonalizeInfo filled from the Java
// info object's String fields, its dates checked, its picture attached.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "java_text.h"
#include "kwapi/kwapi.h"
#include "natives.h"
#include "progress_bridge.h"
#include "wib/picture_convert.h"
#include "wib/wib_codec.h"

namespace kwjni {
namespace {

using Bytes = std::vector<uint8_t>;

// Refusals decided here, before KW_SealPersonalize is reached. Dates are checked before files are
// opened, so a bad date hides a bad picture.
constexpr uint32_t kBadApprovalDate = 0xE0170067;
constexpr uint32_t kBadProductDate = 0xE0170068;
constexpr uint32_t kBadUndertakeDate = 0xE0170069;
constexpr uint32_t kWibTooLarge = 0xE0170066;
constexpr uint32_t kWibEmpty = 0xE017006A;
constexpr uint32_t kPictureTooLarge = 0xE017007D;
constexpr uint32_t kPngTooLarge = 0xE017007E;
constexpr uint32_t kPngUnreadable = 0xE017007F;
constexpr uint32_t kPictureUnreadable = 0xE0170080;
constexpr uint32_t kPngEmpty = 0xE0170081;
constexpr uint32_t kPictureEmpty = 0xE0170082;

// The limits are inclusive: a WIB file of 307200 bytes passes and one of 307201 is refused.
// kBmpLimit bounds both the decoded BMP and the buffer for its 400-dpi copy.
constexpr size_t kWibLimit = 307200;
constexpr size_t kBmpLimit = 3 * 1024 * 1024;
constexpr size_t kSourcePictureLimit = 2 * 1024 * 1024;

enum class Form {
  kGbk,   // GBK text in its slot
  kUtf8,  // UTF-8 straight from the Java characters
  kPath,  // a file name, in no slot
};

// The name serves both as the Java field name and as the key for InfoTexts::Of. The size is the
// whole slot, terminator included.
struct InfoField {
  const char* name;
  size_t offset;
  size_t size;
  Form form;
};

// The macro argument becomes the Java field name and also selects the PersonalizeInfo member, so
// the two must be spelled alike. Renaming one side alone breaks the build or the field lookup. A
// path has offset and size 0 and must never be copied into the record.
#define PERSO_SLOT(f, form) \
  InfoField { #f, offsetof(PersonalizeInfo, f), sizeof(PersonalizeInfo::f), Form::form }
#define PERSO_PATH(f) \
  InfoField { #f, 0, 0, Form::kPath }
// In the order the fields are read.
constexpr InfoField kInfoFields[] = {
    PERSO_SLOT(strSealSerial, kGbk),
    PERSO_SLOT(strSealName, kGbk),
    PERSO_SLOT(strStateCode, kGbk),
    PERSO_SLOT(strUserCompanyCode, kGbk),
    PERSO_SLOT(strUserCompanyNameChs, kGbk),
    PERSO_SLOT(strUserCompanyNameMin, kUtf8),
    PERSO_SLOT(strUserCompanyNameEng, kGbk),
    PERSO_SLOT(strApprovalCompanyCode, kGbk),
    PERSO_SLOT(strApprovalCompanyNameChs, kGbk),
    PERSO_SLOT(strProductCompanyCode, kGbk),
    PERSO_SLOT(strProductCompanyNameChs, kGbk),
    PERSO_SLOT(strProductCompanyNameMin, kUtf8),
    PERSO_SLOT(strProductCompanyNameEng, kGbk),
    PERSO_SLOT(strSealTypeCode, kGbk),
    PERSO_SLOT(strMaterialCode, kGbk),
    PERSO_SLOT(strInkpadDesc, kGbk),
    PERSO_SLOT(strOperator, kGbk),
    PERSO_SLOT(strOperatorID, kGbk),
    PERSO_SLOT(strApprover, kGbk),
    PERSO_SLOT(strApprovalDate, kGbk),
    PERSO_SLOT(strUndertakeDate, kGbk),
    PERSO_SLOT(strProductDate, kGbk),
    PERSO_SLOT(strCompressLabel, kGbk),
    PERSO_SLOT(strPersonName, kGbk),
    PERSO_SLOT(strPersonIdentity, kGbk),
    PERSO_PATH(strWibDataPath),
    PERSO_SLOT(strApproveNo, kGbk),
    PERSO_SLOT(strSocialCredit, kGbk),
    PERSO_SLOT(strCompanyType, kGbk),
    PERSO_SLOT(strSealSpec, kGbk),
    PERSO_SLOT(strExtension1, kGbk),
    PERSO_SLOT(strExtension2, kGbk),
    PERSO_SLOT(strExtension3, kGbk),
    PERSO_SLOT(strExtension4, kGbk),
    PERSO_SLOT(strExtension5, kGbk),
    PERSO_PATH(strPicturePath),  // the standard native's only
};
#undef PERSO_SLOT
#undef PERSO_PATH
constexpr size_t kFieldCount = sizeof kInfoFields / sizeof kInfoFields[0];
// This index is counted by hand; the assertion below stops the build if a row is added or removed
// before strWibDataPath. strPicturePath has to stay the last row, because the WIB native skips it
// by reading one field fewer.
constexpr size_t kWibPathField = 25;
constexpr size_t kPicturePathField = kFieldCount - 1;
static_assert(std::string_view(kInfoFields[kWibPathField].name) == "strWibDataPath");

// Every field's text, in the form its slot takes.
struct InfoTexts {
  // A field that was not read keeps an empty string, as strPicturePath does for the WIB native.
  std::string text[kFieldCount];
  // An unknown name yields the text of the first field, not an error, so names passed in must
  // match the table exactly.
  const std::string& Of(const char* name) const {
    for (size_t i = 0; i < kFieldCount; ++i)
      if (std::strcmp(kInfoFields[i].name, name) == 0) return text[i];
    return text[0];
  }
};

// All field IDs are looked up before any value is read, so a class lacking one field is refused
// with no text filled in. A field that exists but holds null is accepted as empty text.
bool ReadInfoTexts(JNIEnv* env, jobject info, size_t count, InfoTexts* out) {
  if (info == nullptr) return false;
  jclass cls = env->GetObjectClass(info);
  if (cls == nullptr) return false;
  jfieldID ids[kFieldCount] = {};
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    ids[i] = env->GetFieldID(cls, kInfoFields[i].name, "Ljava/lang/String;");
    if (ids[i] == nullptr) {
      if (env->ExceptionCheck()) env->ExceptionClear();
      ok = false;
    }
  }
  // The IDs stay usable without this reference, since info keeps its class loaded.
  env->DeleteLocalRef(cls);
  for (size_t i = 0; i < count && ok; ++i) {
    auto s = static_cast<jstring>(env->GetObjectField(info, ids[i]));
    // Names the GBK cannot hold stay usable: paths are bytes here, and
    // the two "Min" slots keep the text GBK has no room for.
    out->text[i] = kInfoFields[i].form == Form::kGbk ? JavaStringToAnsi(env, s) : JavaStringToUtf8(env, s);
    // JNI guarantees room for only 16 local references by default, and the table has more fields
    // than that, so each one is released inside the loop.
    if (s != nullptr) env->DeleteLocalRef(s);
  }
  return ok;
}

// Digits up to the first character that is not one.
int LeadingNumber(std::string_view s) {
  // "5a" gives 5, and "" or "a5" gives 0, which the range checks in IsValidDate then refuse.
  // Callers pass at most four characters, so the int cannot overflow.
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The lenient rule: exactly 8 characters, then, trimmed, a year above 1899
// in the first four and month and day in the last four.
bool IsValidDate(const char* text, size_t length) {
  // The length is tested before trimming, so blanks count towards the eight. "20240230" passes,
  // because the day is not compared with the length of the month.
  if (length != 8) return false;
  std::string_view s(text, length);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // After trimming, the last four need not start at position 4: "2024051 " shrinks to "2024051",
  // whose last four are "4051", and month 40 is refused.
  const std::string_view last4 = s.size() > 4 ? s.substr(s.size() - 4) : s;
  const int year = LeadingNumber(s.substr(0, 4));
  const int month = LeadingNumber(last4.substr(0, 2));
  // With two characters or fewer left there is no day, and 0 fails the range check. The test also
  // keeps substr from throwing on a start past the end.
  const int day = last4.size() > 2 ? LeadingNumber(last4.substr(2, 2)) : 0;
  return year > 1899 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

uint32_t CheckDates(const InfoTexts& t) {
  struct Date {
    const char* field;
    uint32_t failure;
  };
  // The order decides which code is returned when several dates are bad. An empty date has length
  // 0 and fails, so all three are mandatory for both natives.
  static const Date kDates[] = {{"strApprovalDate", kBadApprovalDate},
                                {"strUndertakeDate", kBadUndertakeDate},
                                {"strProductDate", kBadProductDate}};
  for (const Date& d : kDates) {
    const std::string& s = t.Of(d.field);
    if (!IsValidDate(s.data(), s.size())) return d.failure;
  }
  return rc::kOk;
}

uint32_t CopyIntoSlots(const InfoTexts& t, PersonalizeInfo* record) {
  char* base = reinterpret_cast<char*>(record);
  for (size_t i = 0; i < kFieldCount; ++i) {
    const InfoField& f = kInfoFields[i];
    if (f.form == Form::kPath) continue;
    // A text that does not fit its slot is refused whole: cut, it would
    // issue a seal with other data than the caller gave.
    if (t.text[i].size() >= f.size) return rc::kInvalidParam;
    std::memcpy(base + f.offset, t.text[i].data(), t.text[i].size());
  }
  return rc::kOk;
}

// One input file read on one descriptor, at most limit + 1 bytes, so the
// size checked is the size read. Inputs are only read, never created.
struct Input {
  // Size verdicts and read failures are kept apart so that each caller can choose its own code and
  // its own order of precedence.
  uint32_t sizeCode = rc::kOk;
  bool unreadable = false;
  Bytes bytes;
};

Input ReadInput(const std::string& path, size_t limit, uint32_t emptyCode, uint32_t overCode) {
  Input in;
  const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An empty path or a missing file counts as an empty input; other open failures, such as
    // denied permission, count as unreadable.
    if (path.empty() || errno == ENOENT)
      in.sizeCode = emptyCode;
    else
      in.unreadable = true;
    return in;
  }
  // The one extra byte reveals an oversized file without reading the rest: with a limit of 307200,
  // a larger file fills 307201 bytes and have > limit holds.
  in.bytes.resize(limit + 1);
  size_t have = 0;
  while (have < in.bytes.size()) {
    const ssize_t n = read(fd, in.bytes.data() + have, in.bytes.size() - have);
    // An interrupted read is repeated, and short reads are gathered by the loop until end of file
    // or a full buffer.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      in.unreadable = true;
      break;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  in.bytes.resize(have);
  // After a failed read sizeCode is still kOk even though the bytes may be partial, so callers
  // must test unreadable as well before using them.
  if (in.unreadable) return in;
  if (have == 0) in.sizeCode = emptyCode;
  if (have > limit) in.sizeCode = overCode;
  return in;
}

// WIB file -> BMP -> 400-dpi BMP (the source picture) -> 1-bit PNG.
uint32_t AttachWibPicture(const std::string& path, PersonalizeInfo* record, Bytes* source) {
  const Input wib = ReadInput(path, kWibLimit, kWibEmpty, kWibTooLarge);
  if (wib.unreadable) return rc::kFileOpen;
  if (wib.sizeCode != rc::kOk) return wib.sizeCode;

  Bytes bmp;
  if (const rc::Code code = wib::Decode(wib.bytes, kBmpLimit, &bmp); code != rc::kOk) return code;
  if (bmp.empty()) return rc::kInvalidData;
  // len carries the buffer's capacity in and the written length out; the resize below cuts the
  // zero padding off accordingly.
  unsigned len = kBmpLimit;
  source->assign(kBmpLimit, 0);
  if (const uint32_t code =
          SetSealBmpResolution(bmp.data(), static_cast<unsigned>(bmp.size()), source->data(), &len);
      code != rc::kOk)
    return code;
  source->resize(len);

  // Used the same way: the capacity of the picture slot goes in, the PNG's length comes out and
  // becomes pictureCount.
  unsigned pngLen = KW_PICTURE_BYTES;
  if (const uint32_t code = SealPictureToMonoPng(source->data(), static_cast<unsigned>(source->size()),
                                                 record->picture, &pngLen);
      code != rc::kOk)
    return code;
  record->pictureCount = pngLen;
  return rc::kOk;
}

// A ready PNG and the source picture, as they are.
uint32_t AttachStandardPicture(const std::string& pngPath, const std::string& picturePath,
                               PersonalizeInfo* record, Bytes* source) {
  const Input png = ReadInput(pngPath, KW_PICTURE_BYTES, kPngEmpty, kPngTooLarge);
  // Both size codes are tested before either unreadable flag, so a missing source picture is
  // reported ahead of an unreadable PNG.
  if (png.sizeCode != rc::kOk) return png.sizeCode;
  Input picture = ReadInput(picturePath, kSourcePictureLimit, kPictureEmpty, kPictureTooLarge);
  if (picture.sizeCode != rc::kOk) return picture.sizeCode;
  if (png.unreadable) return kPngUnreadable;
  if (picture.unreadable) return kPictureUnreadable;
  // The copy fits because ReadInput has already refused a PNG above KW_PICTURE_BYTES.
  std::memcpy(record->picture, png.bytes.data(), png.bytes.size());
  record->pictureCount = static_cast<uint32_t>(png.bytes.size());
  *source = std::move(picture.bytes);
  return rc::kOk;
}

}  // namespace

uint32_t SealPersonalize(JNIEnv* env, PictureSource source, jstring url, jobject info, jobject progress,
                         int flag) {
  InfoTexts texts;
  // The WIB native leaves out strPicturePath, so its Java info class need not have that field.
  const size_t count = source == PictureSource::kStandard ? kFieldCount : kFieldCount - 1;
  if (!ReadInfoTexts(env, info, count, &texts)) return rc::kInvalidParam;
  JavaUtf8 urlText(env, url);
  if (urlText.get() == nullptr) return rc::kInvalidParam;

  if (const uint32_t code = CheckDates(texts); code != rc::kOk) return code;
  auto record = std::make_unique<PersonalizeInfo>();
  // CopyIntoSlots relies on this clearing for its terminators, and slots with empty texts stay all
  // zero.
  std::memset(record.get(), 0, sizeof *record);
  if (const uint32_t code = CopyIntoSlots(texts, record.get()); code != rc::kOk) return code;

  Bytes picture;
  const uint32_t attached =
      source == PictureSource::kWib
          ? AttachWibPicture(texts.text[kWibPathField], record.get(), &picture)
          : AttachStandardPicture(texts.text[kWibPathField], texts.text[kPicturePathField], record.get(),
                                  &picture);
  if (attached != rc::kOk) return attached;
  // The record only borrows the buffer, so picture must outlive the call and must not be resized
  // from here on. The pointer is set after attaching, since that step fills or replaces the
  // vector.
  record->sourcePicture = picture.data();
  record->sourcePictureCount = static_cast<uint32_t>(picture.size());

  // The scope's address is the callback's user data, so it has to stay alive until
  // KW_SealPersonalize has returned.
  ProgressScope scope(env, progress);
  return KW_SealPersonalize(urlText.get(), record.get(), scope.callback(), scope.userData(), flag);
}

}  // namespace kwjni
