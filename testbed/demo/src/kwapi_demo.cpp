// The main job of the seal-key API against the simulators, through
// libKwApi.so's exported C functions alone: a seal is issued onto a blank
// virtual carrier on a personalisation reader, the carrier is moved to a
// verification reader, verified online and checked offline, and its seal
// record printed. Then the standard road: with no dedicated reader left, a
// seal carrier on a plain PC/SC reader is verified online through
// KW_SealVerify (the carrier and the verification server agree on the
// session key). Run it inside the pcscd harness with two vpcd entries
// (tools/demo): the first is the personalisation reader, the second the
// verification reader. Exit status 0 only when every step succeeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "compat/text.h"
#include "kwapi/kwapi.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;

// The seal picture as an application hands it over, a 24-bit BMP file: a red
// ring with a red centre on white.
Bytes MakeSealBmp(int w, int h) {
  // The radius comes from the shorter side less a 2-pixel margin. For 96 x 96 it is 48 - 2 = 46.
  const int r = (w < h ? w : h) / 2 - 2;
  fixture::BmpShape shape;
  shape.width = w;
  shape.height = h;
  // The lambda captures w, h and r by value, so the shape can be handed on without depending on
  // this function's locals.
  shape.pixel = [=](int x, int y) {
    // Squared distances from the centre avoid a square root. With r = 46, ink is where d2 lies in
    // 42*42..46*46 (1764..2116, the ring) or is at most 11*11 = 121 (the centre). The pixel (48,
    // 4) has dy = -44 and d2 = 1936, so it is red; (48, 30) has d2 = 324 and stays white.
    const int dx = x - w / 2, dy = y - h / 2, d2 = dx * dx + dy * dy;
    const bool ink = (d2 <= r * r && d2 >= (r - 4) * (r - 4)) || d2 <= (r / 4) * (r / 4);
    return ink ? fixture::Rgb{0xFF, 0x20, 0x20} : fixture::Rgb{0xFF, 0xFF, 0xFF};
  };
  return fixture::MakeBmp(shape);
}

// N is deduced from the array, so a plain pointer does not compile and the slot size cannot be
// passed wrongly.
template <size_t N>
void Put(char (&slot)[N], const std::string& text) {
  // Zeroing the whole slot first removes old content and supplies the terminator.
  std::memset(slot, 0, N);
  // At most N - 1 bytes are copied, so the last byte stays zero even when the text is N bytes or
  // longer. The limit counts bytes, and a Chinese character takes two of them in GBK.
  std::memcpy(slot, text.data(), text.size() < N ? text.size() : N - 1);
}

// strnlen stops at size, so a slot filled to its last byte without a terminator is still read
// within its bounds.
std::string Slot(const char* slot, size_t size) { return std::string(slot, strnlen(slot, size)); }

// GBK of the demo's own UTF-8 texts, as an application hands them over.
std::string Gbk(const char* utf8) { return compat::Utf8ToGbk(utf8); }

// The API's texts are GBK, so they pass through here on their way to the terminal; comparisons
// work on the raw GBK bytes.
std::string Utf8(const std::string& gbk) { return compat::GbkToUtf8(gbk); }

// Collects the outcome of the run. Report and Check print a line and count a failure but do not
// stop anything; they return the verdict so that main decides whether to go on, and the final exit
// status comes from the count.
struct Steps {
  int failed = 0;
  // Takes an API return code, where 0 is success, and prints the library's text for it.
  bool Report(const char* step, uint32_t code) {
    const char* text = KW_GetErrorString(static_cast<int>(code));
    // A null error text is replaced by an empty one before the conversion, because a std::string
    // cannot be built from a null pointer.
    std::printf("%-28s 0x%08X %s\n", step, code, Utf8(text != nullptr ? text : "").c_str());
    if (code != 0) ++failed;
    return code == 0;
  }
  // For conditions the demo works out itself, where there is no error code to print.
  bool Check(const char* what, bool ok) {
    std::printf("  check: %-40s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) ++failed;
    return ok;
  }
};

// Progress of the long calls, printed as it comes.
struct ProgressLine {
  int calls = 0;
  // -1 stands for no progress call yet, which keeps it apart from a reported 0%.
  int last = -1;
};

// The API hands userData back unchanged, so it must be the ProgressLine whose address was passed
// with this callback.
void SEAL_STDCALL PrintProgress(int percent, void* userData) {
  auto* line = static_cast<ProgressLine*>(userData);
  // The heading is printed at the first call, so an API call that reports no progress leaves no
  // empty line behind.
  if (line->calls++ == 0) std::printf("  progress:");
  std::printf(" %d%%", percent);
  // Stdout is line buffered and this line has no newline until EndProgress, so without the flush
  // the percentages would appear all at once.
  std::fflush(stdout);
  line->last = percent;
}

// Ends the line and resets the counters so that the same object serves the next API call. Anything
// needed from it, such as last, has to be read before this.
void EndProgress(ProgressLine* line) {
  if (line->calls > 0) std::printf("\n");
  *line = ProgressLine{};
}

// Describes one text slot of SealRecord by its position, so that printing, comparing and exporting
// a record can share one table.
struct Field {
  const char* name;
  size_t offset;
  size_t size;
};

// The stringised member name becomes the printed label, and offset and size come from the same
// member, so the three cannot drift apart.
#define SEAL_FIELD(f) \
  Field { #f, offsetof(SealRecord, f), sizeof(SealRecord::f) }
// A field missing here is neither printed nor compared. The order matters too: main passes the
// values to the server as a plain list in this order.
const Field kSealFields[] = {
    SEAL_FIELD(strSealSerial),
    SEAL_FIELD(strSealName),
    SEAL_FIELD(strUserCompanyNameChs),
    SEAL_FIELD(strUserCompanyNameMin),
    SEAL_FIELD(strUserCompanyNameEng),
    SEAL_FIELD(strApprovalCompanyNameChs),
    SEAL_FIELD(strProductCompanyNameChs),
    SEAL_FIELD(strProductCompanyNameMin),
    SEAL_FIELD(strProductCompanyNameEng),
    SEAL_FIELD(strSealTypeCode),
    SEAL_FIELD(strMaterialCode),
    SEAL_FIELD(strProductDate),
    SEAL_FIELD(strStateCode),
    SEAL_FIELD(strPersonName),
    SEAL_FIELD(strPersonIdentity),
    SEAL_FIELD(strOperator),
    SEAL_FIELD(strOperatorID),
    SEAL_FIELD(strApprovalDate),
    SEAL_FIELD(strProductCompanyCode),
    SEAL_FIELD(strApprovalCompanyCode),
    SEAL_FIELD(strSocialCredit),
    SEAL_FIELD(strCompanyType),
    SEAL_FIELD(strSealSpec),
    SEAL_FIELD(strExtension1),
    SEAL_FIELD(strExtension2),
    SEAL_FIELD(strExtension3),
    SEAL_FIELD(strExtension4),
    SEAL_FIELD(strExtension5),
};
#undef SEAL_FIELD

// Reads the slot at the field's byte offset; viewing an object through const char* is allowed by
// the aliasing rules.
std::string RecordField(const SealRecord& r, const Field& f) {
  return Slot(reinterpret_cast<const char*>(&r) + f.offset, f.size);
}

void PrintSealInfo(const char* title, const SealInfo& info) {
  std::printf("%s\n", title);
  for (const Field& f : kSealFields) {
    std::string value = RecordField(info.record, f);
    // Empty fields are left out of the listing. The value is converted after the slot is cut at
    // its terminator, so padding never reaches the converter.
    if (!value.empty()) std::printf("  %-26s %s\n", f.name, Utf8(value).c_str());
  }
  std::printf("  %-26s %d x %d, %d bytes\n", "picture", info.width, info.height, info.pictureCount);
}

// Compares each listed field up to its terminator instead of the whole struct, so leftover bytes
// behind a terminator do not count as a difference.
bool SameRecord(const SealRecord& a, const SealRecord& b) {
  for (const Field& f : kSealFields)
    if (RecordField(a, f) != RecordField(b, f)) return false;
  return true;
}

// Tests the fixed 8-byte PNG signature.
bool StartsWithPng(const SealInfo& info) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The count is checked before the bytes: at least the 8 that memcmp reads, and no more than the
  // picture buffer holds.
  return info.pictureCount >= 8 && info.pictureCount <= KW_PICTURE_BYTES &&
         std::memcmp(info.picture, kSignature, sizeof kSignature) == 0;
}

// The carrier keeps the picture as the server sent it, padded (80 00 ..) to
// whole 16-byte blocks, so the offline picture may carry up to 16 bytes more.
bool SamePicture(const SealInfo& online, const SealInfo& offline) {
  if (online.width != offline.width || online.height != offline.height) return false;
  // The number of padding bytes behind the picture. An online picture of 100 bytes padded to 112
  // gives 12: one 0x80 and eleven zeros.
  const int extra = offline.pictureCount - online.pictureCount;
  // A negative value means the offline picture is shorter, and it must be rejected before the
  // memcmp, which reads the online length from both buffers.
  if (extra < 0 || extra > 16 || offline.pictureCount > KW_PICTURE_BYTES) return false;
  if (std::memcmp(online.picture, offline.picture, static_cast<size_t>(online.pictureCount)) != 0)
    return false;
  // The tail must be exactly the padding pattern; other bytes there would mean the pictures really
  // differ. With extra at 0 the loop does not run and the pictures are simply equal.
  for (int i = 0; i < extra; ++i)
    if (offline.picture[online.pictureCount + i] != (i == 0 ? 0x80 : 0x00)) return false;
  return true;
}

// Fills the request for KW_SealPersonalize. ASCII texts are the same bytes in GBK and go in
// directly, while Chinese ones pass through Gbk first.
void FillPersonalizeInfo(PersonalizeInfo* info, const Bytes& bmp) {
  // Must come before the Put calls. It leaves every member not set below at zero, including
  // pictureCount, which main reads after the call.
  std::memset(info, 0, sizeof *info);
  Put(info->strSealSerial, "3301060012345");
  Put(info->strSealName, Gbk("杭州示例科技有限公司合同专用章"));
  Put(info->strStateCode, "1");
  Put(info->strUserCompanyCode, "91330106MA2");
  Put(info->strUserCompanyNameChs, Gbk("杭州示例科技有限公司"));
  Put(info->strUserCompanyNameEng, "Hangzhou Example Technology Co., Ltd.");
  Put(info->strApprovalCompanyCode, "330106");
  Put(info->strApprovalCompanyNameChs, Gbk("杭州市公安局西湖区分局"));
  Put(info->strProductCompanyCode, "330106000001");
  Put(info->strProductCompanyNameChs, Gbk("杭州示例刻章有限公司"));
  Put(info->strSealTypeCode, "05");
  Put(info->strMaterialCode, "02");
  Put(info->strInkpadDesc, Gbk("红色印油"));
  Put(info->strOperator, Gbk("张三"));
  Put(info->strOperatorID, "330106199001011234");
  Put(info->strApprover, Gbk("李四"));
  Put(info->strApprovalDate, "20261220");
  Put(info->strUndertakeDate, "20261220");
  Put(info->strProductDate, "20261221");
  Put(info->strCompressLabel, "1");  // the library turns the BMP into the carrier's PNG
  Put(info->strPersonName, Gbk("王五"));
  Put(info->strPersonIdentity, "330106198501015678");
  Put(info->strApproveNo, "HZ-2026-0001");
  Put(info->strSocialCredit, "91330106MA2ABCDE1X");
  Put(info->strCompanyType, "01");
  Put(info->strSealSpec, "42mm");
  // The struct keeps a pointer into bmp, not a copy, so bmp must stay alive and unchanged until
  // the API call has returned.
  info->sourcePicture = bmp.data();
  info->sourcePictureCount = static_cast<uint32_t>(bmp.size());
}

// One dedicated reader: the PSAM in its contact slot; the carrier comes and
// goes on the contactless slot.
struct Reader {
  // Port 0 and reader name 0 of the entry are the contact slot, 1 the contactless one. The PSAM is
  // created here but not inserted; PowerReader does that.
  Reader(const testbed::Scenario& scenario, const testbed::vpcd::Entry& entry, uint8_t role)
      : psam(scenario.MakePsam(role)),
        line(psam),
        psamCard(line, entry.Port(0)),
        contact(entry.ReaderName(0)),
        contactless(entry.ReaderName(1)) {}
  // The value for DCREADER_PAIRS: contact name, a bar, then contactless name.
  std::string Pair() const { return contact + "|" + contactless; }

  // Members are constructed in declaration order and each of these three is built from the one
  // before, so the order psam, line, psamCard must be kept.
  testbed::PsamEngine psam;
  testbed::T0Layer line;
  testbed::vpcd::VirtualCard psamCard;
  std::string contact, contactless;
};

// Insert alone is not enough, as the PC/SC side needs time to notice the card; the wait keeps
// later steps from finding an empty reader.
bool PowerReader(Reader& r) { return r.psamCard.Insert() && testbed::vpcd::WaitForCard(r.contact, true); }

// The one reader an application station has attached.
void AttachOnly(const Reader& r) { setenv("DCREADER_PAIRS", r.Pair().c_str(), 1); }

}  // namespace

// Runs the numbered steps in order. It returns 2 when the reader setup is wrong and 1 when
// preparation or a step fails. Failures that leave nothing to continue with return at once; the
// others are counted, so that later steps still run.
int main() {
  // Into a pipe stdout would be fully buffered; line buffering keeps its lines in order with those
  // on stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto entries = testbed::vpcd::EntriesFromEnvironment();
  if (entries.size() != 2) {
    std::fprintf(stderr,
                 "kwapi_demo: run it inside the pcscd harness with two vpcd entries:\n"
                 "  pcscd_harness --vpcd demoP:36130 --vpcd demoV:36132 -- kwapi_demo\n"
                 "(tools/demo does this)\n");
    return 2;
  }

  Steps steps;
  testbed::Scenario scenario;
  testbed::SealServers servers(scenario);
  if (!servers.Start()) {
    std::fprintf(stderr, "kwapi_demo: the simulated servers did not start\n");
    return 1;
  }
  const std::string url = servers.BaseUrl();
  std::printf("simulated personalisation and verification servers: %s\n", url.c_str());

  // The two readers differ in the role of their PSAM: the first is made for issuing, the second
  // for verifying.
  Reader perso(scenario, entries[0], testbed::kRolePersonalisation);
  Reader verify(scenario, entries[1], testbed::kRoleVerification);
  if (!PowerReader(perso) || !PowerReader(verify)) {
    std::fprintf(stderr, "kwapi_demo: a PSAM did not come up in its reader\n");
    return 1;
  }
  std::printf("personalisation reader: %s + %s\n", perso.contact.c_str(), perso.contactless.c_str());
  std::printf("verification reader:    %s + %s\n", verify.contact.c_str(), verify.contactless.c_str());

  // The blank carrier, laid on the personalisation reader.
  testbed::SealChipEngine chip(scenario.MakeChip());
  // Both virtual cards wrap the same chip engine, so what is written through onPerso is later read
  // through onVerify. At most one of them is inserted at a time, as with a real card.
  testbed::vpcd::VirtualCard onPerso(chip, entries[0].Port(1));
  testbed::vpcd::VirtualCard onVerify(chip, entries[1].Port(1));
  if (!onPerso.Insert() || !testbed::vpcd::WaitForCard(perso.contactless, true)) {
    std::fprintf(stderr, "kwapi_demo: the carrier did not come up on the personalisation reader\n");
    return 1;
  }
  std::printf("blank carrier on the personalisation reader\n\n");

  // 1. Issue.
  const Bytes bmp = MakeSealBmp(96, 96);
  auto issue = std::make_unique<PersonalizeInfo>();
  FillPersonalizeInfo(issue.get(), bmp);
  std::printf("seal picture: %ux%u BMP, %zu bytes\n", 96u, 96u, bmp.size());
  ProgressLine progress;
  // Must precede the API call, which is given no reader name.
  AttachOnly(perso);
  uint32_t rc = KW_SealPersonalize(url.c_str(), issue.get(), &PrintProgress, &progress, 0);
  // Saved now because EndProgress sets last back to -1.
  const int issueLast = progress.last;
  EndProgress(&progress);
  // Without an issued carrier none of the later steps has anything to work on, so the demo ends
  // here.
  if (!steps.Report("KW_SealPersonalize", rc)) return 1;
  steps.Check("progress reached 100%", issueLast == 100);
  // pictureCount was zero going in; the library has filled in the PNG it made from the BMP.
  std::printf("  carrier picture: PNG, %u bytes\n\n", issue->pictureCount);

  // 2. Move the carrier.
  onPerso.Remove();
  // The carrier must be seen to leave one reader before it appears on the other. The result is
  // kept and reported after the move.
  const bool removed = testbed::vpcd::WaitForCard(perso.contactless, false);
  AttachOnly(verify);
  const bool inserted = onVerify.Insert() && testbed::vpcd::WaitForCard(verify.contactless, true);
  std::printf("carrier moved to the verification reader\n");
  if (!steps.Check("carrier off the personalisation reader", removed) ||
      !steps.Check("carrier on the verification reader", inserted))
    return 1;
  std::printf("\n");

  // 3. Online verification.
  auto online = std::make_unique<SealInfo>();
  // Cleared so that slots the call leaves untouched read as empty texts.
  std::memset(online.get(), 0, sizeof *online);
  rc = KW_SealVerify(url.c_str(), nullptr, online.get(), &PrintProgress, &progress, KW_VERIFY_CLASSIFY);
  EndProgress(&progress);
  // A failure here is counted but does not end the run; the offline check is independent and still
  // informative.
  const bool verified = steps.Report("KW_SealVerify", rc);

  // 4. Offline check, picture included.
  auto offline = std::make_unique<SealInfo>();
  std::memset(offline.get(), 0, sizeof *offline);
  // The API takes this flag by address, so it needs a variable.
  const int withPicture = 1;
  rc = KW_SealLocalCheck(&withPicture, offline.get(), &PrintProgress, &progress);
  EndProgress(&progress);
  const bool checked = steps.Report("KW_SealLocalCheck", rc);
  std::printf("\n");

  if (verified) PrintSealInfo("seal record (online verification):", *online);
  if (checked) PrintSealInfo("seal record (offline check):", *offline);

  // What came back is what was issued.
  if (verified) {
    // Both sides are cut at the slot size and compared as GBK bytes, with no conversion that could
    // hide a difference.
    steps.Check("seal code as issued",
                Slot(online->record.strSealSerial, 20) == Slot(issue->strSealSerial, 20));
    steps.Check("seal name as issued",
                Slot(online->record.strSealName, 161) == Slot(issue->strSealName, 161));
    steps.Check("company name as issued",
                Slot(online->record.strUserCompanyNameChs, 121) == Slot(issue->strUserCompanyNameChs, 121));
    steps.Check("online picture is a PNG", StartsWithPng(*online));
    // The lengths are compared first, so memcmp runs over a length both sides share.
    steps.Check("online picture as issued",
                static_cast<uint32_t>(online->pictureCount) == issue->pictureCount &&
                    std::memcmp(online->picture, issue->picture, issue->pictureCount) == 0);
  }
  if (checked) steps.Check("offline picture is a PNG", StartsWithPng(*offline));
  if (verified && checked) {
    steps.Check("online and offline records agree", SameRecord(online->record, offline->record));
    steps.Check("online and offline pictures agree", SamePicture(*online, *offline));
  }

  // 5. The standard road: the dedicated readers go, a seal carrier on a plain
  // PC/SC reader (the verification reader's contact slot) is verified online.
  if (verified) {
    std::printf("\nstandard PC/SC reader road\n");
    onVerify.Remove();
    verify.psamCard.Remove();
    perso.psamCard.Remove();
    // The personalisation reader's contactless slot has been empty since step 2, so three waits
    // cover all four slots.
    const bool gone = testbed::vpcd::WaitForCard(verify.contactless, false) &&
                      testbed::vpcd::WaitForCard(verify.contact, false) &&
                      testbed::vpcd::WaitForCard(perso.contact, false);
    // Replaces the pair that AttachOnly set in step 2, which names a reader that is no longer
    // complete.
    setenv("DCREADER_PAIRS", "", 1);
    const Bytes serial = testbed::Scenario::DefaultCarrierSerial();
    // Empty fields are added as empty items, not skipped, so that each value keeps its position in
    // the list.
    std::vector<Bytes> items;
    for (const Field& f : kSealFields) {
      const std::string v = RecordField(online->record, f);
      items.emplace_back(v.begin(), v.end());
    }
    // The server has to know this seal before the carrier is verified. Its record is tied to the
    // same serial the card is made with below.
    servers.IssueSeal(serial, items, Bytes(issue->picture, issue->picture + issue->pictureCount));
    testbed::SealCardSlot carrier(scenario.MakeSealCard(serial, testbed::carrier_atr::kFamily1));
    // Uses the port the verification PSAM had, which is why that card had to be removed first.
    testbed::vpcd::VirtualCard onStandard(carrier.line(), entries[1].Port(0));
    const bool laid = onStandard.Insert() && testbed::vpcd::WaitForCard(verify.contact, true);
    // The second check is not reported if the first fails, and nothing below runs unless both
    // hold.
    if (steps.Check("dedicated readers gone", gone) && steps.Check("carrier on a standard reader", laid)) {
      std::printf("seal carrier on the standard reader %s\n", verify.contact.c_str());
      uint8_t uid[8] = {};
      char code[20] = {};
      if (steps.Report("KW_GetSealSerialUID", KW_GetSealSerialUID(uid, code)))
        steps.Check("chip serial read", Bytes(uid, uid + 8) == serial);
      // A separate result, because the online record is the reference it is compared with.
      auto standard = std::make_unique<SealInfo>();
      std::memset(standard.get(), 0, sizeof *standard);
      rc = KW_SealVerify(url.c_str(), nullptr, standard.get(), &PrintProgress, &progress, 2);
      EndProgress(&progress);
      if (steps.Report("KW_SealVerify (standard)", rc)) {
        PrintSealInfo("seal record (standard reader):", *standard);
        // The server was given the fields of the online record, so that record is the expected
        // value here.
        steps.Check("standard road: record as issued", SameRecord(standard->record, online->record));
        // Lengths must match exactly, without the padding allowance of SamePicture, since both
        // pictures come from online calls.
        steps.Check("standard road: picture as issued",
                    standard->pictureCount == online->pictureCount &&
                        std::memcmp(standard->picture, online->picture,
                                    static_cast<size_t>(online->pictureCount)) == 0);
      }
    }
    // Outside the inner block, so it also runs after a failed check.
    onStandard.Remove();
  }

  std::printf("\n%s\n", steps.failed == 0 ? "demo: every step succeeded" : "demo: FAILED");
  return steps.failed == 0 ? 0 : 1;
}
