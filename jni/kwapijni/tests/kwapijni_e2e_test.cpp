// End to end in a Java VM: a seal issued through the WIB native, verified
// online and checked offline through Java, over the real libKwApi.so, the
// dispatcher and the Decard driver, the PSAM and seal-chip engines on vpcd
// and the simulated servers. Runs inside the pcscd harness with two vpcd
// entries: a personalisation reader, then a verification reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "compat/text.h"
#include "jvm_harness.h"
#include "seal_bmp.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using jvmtest::J;
using testbed::Bytes;

// One dedicated reader: the PSAM in its contact slot, the carrier comes and
// goes on the contactless one.
struct Reader {
  // Index 0 of the vpcd entry is the contact slot and index 1 the contactless one, for ports and
  // reader names alike.
  Reader(const testbed::Scenario& scenario, const testbed::vpcd::Entry& entry, uint8_t role)
      : psam(scenario.MakePsam(role)),
        line(psam),
        psamCard(line, entry.Port(0)),
        contact(entry.ReaderName(0)),
        contactless(entry.ReaderName(1)) {}
  bool Power() { return psamCard.Insert() && testbed::vpcd::WaitForCard(contact, true); }
  // The one reader the station has attached.
  void AttachOnly() const { setenv("DCREADER_PAIRS", (contact + "|" + contactless).c_str(), 1); }

  // The order of these members matters: line is built on psam and psamCard on line, so each must
  // be constructed before, and destroyed after, the one that uses it.
  testbed::PsamEngine psam;
  testbed::T0Layer line;
  testbed::vpcd::VirtualCard psamCard;
  std::string contact, contactless;
};

// One text to issue and where to find it again. Fields with item -1 are set for issuing, but the
// comparison loops skip them.
struct Text {
  const char* field;
  std::string utf8;
  int item;  // its index among the 28 record items, -1 for none
};

// Issuing, the server's record and both read-backs use this one list, so a changed value changes
// the input and the expectation together.
const std::vector<Text>& IssuedTexts() {
  static const std::vector<Text> texts = {
      {"strSealSerial", "3301060012345", 0},
      {"strSealName", "杭州示例科技有限公司合同专用章", 1},
      {"strStateCode", "1", 12},
      {"strUserCompanyCode", "91330106MA2", -1},
      {"strUserCompanyNameChs", "杭州示例科技有限公司", 2},
      {"strUserCompanyNameMin", "ᠬᠠᠩᠵᠸᠦ", 3},
      {"strUserCompanyNameEng", "Hangzhou Example Technology Co., Ltd.", 4},
      {"strApprovalCompanyCode", "330106", 19},
      {"strApprovalCompanyNameChs", "杭州市公安局西湖区分局", 5},
      {"strProductCompanyCode", "330106000001", 18},
      {"strProductCompanyNameChs", "杭州示例刻章有限公司", 6},
      {"strSealTypeCode", "05", 9},
      {"strMaterialCode", "02", 10},
      {"strInkpadDesc", "红色印油", -1},
      {"strOperator", "张三", 15},
      {"strOperatorID", "330106199001011234", 16},
      {"strApprover", "李四", -1},
      {"strApprovalDate", "20261220", 17},
      {"strUndertakeDate", "20261220", -1},
      {"strProductDate", "20261221", 11},
      {"strCompressLabel", "1", -1},
      {"strPersonName", "王五", 13},
      {"strPersonIdentity", "330106198501015678", 14},
      {"strApproveNo", "HZ-2026-0001", -1},
      {"strSocialCredit", "91330106MA2ABCDE1X", 20},
      {"strCompanyType", "01", 21},
      {"strSealSpec", "42mm", 22},
  };
  return texts;
}

// Writes the high half of each byte first in upper case, so 0xAB becomes "AB", the form in which
// pbPicCompress is compared.
std::string Hex(const Bytes& b) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) s += {kDigits[x >> 4], kDigits[x & 15]};
  return s;
}

TEST(KwApiJniEndToEnd, IssueThroughTheWibNativeThenVerifyAndCheckThroughJava) {
  const auto entries = testbed::vpcd::EntriesFromEnvironment();
  ASSERT_EQ(entries.size(), 2u) << "run inside the pcscd harness with two vpcd entries";
  JNIEnv* env = jvmtest::Env();
  // The test creates many local references without deleting them; PopLocalFrame at the end
  // releases them together.
  ASSERT_EQ(env->PushLocalFrame(256), 0);
  // Starts once the VM is up, so messages from its start-up are not searched for warnings.
  auto capture = std::make_unique<jvmtest::OutputCapture>();
  jobject api = jvmtest::Api();

  testbed::Scenario scenario;
  testbed::SealServers servers(scenario);
  ASSERT_TRUE(servers.Start());
  const std::string url = servers.BaseUrl();
  Reader perso(scenario, entries[0], testbed::kRolePersonalisation);
  Reader verify(scenario, entries[1], testbed::kRoleVerification);
  ASSERT_TRUE(perso.Power());
  ASSERT_TRUE(verify.Power());
  testbed::SealChipEngine chip(scenario.MakeChip());
  // Both virtual cards are built on the same chip engine and only one is inserted at a time, which
  // is how the carrier moves between readers and keeps what was issued to it.
  testbed::vpcd::VirtualCard onPerso(chip, entries[0].Port(1));
  testbed::vpcd::VirtualCard onVerify(chip, entries[1].Port(1));
  ASSERT_TRUE(onPerso.Insert() && testbed::vpcd::WaitForCard(perso.contactless, true));

  // The picture as a Java application stores it: a WIB file from a BMP.
  char dirName[] = "/tmp/kwjni-e2e-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why dirName is a writable array.
  const std::string dir = mkdtemp(dirName);
  const Bytes bmp = kwjnitest::RingSealBmp(96, 96);
  std::ofstream(dir + "/seal.bmp", std::ios::binary)
      .write(reinterpret_cast<const char*>(bmp.data()), bmp.size());
  // This conversion reports success as 1, whereas the issuing and checking natives below report it
  // as 0.
  ASSERT_EQ(
      jvmtest::CallLong(api, "KW_BmptoWib", "(Ljava/lang/String;Ljava/lang/String;)J",
                        {J(jvmtest::JString(dir + "/seal.bmp")), J(jvmtest::JString(dir + "/seal.wib"))}),
      1);

  // 1. Issue.
  jobject info = jvmtest::New("KwApiPersonalizeInfo");
  for (const Text& t : IssuedTexts()) jvmtest::SetString(info, t.field, t.utf8);
  jvmtest::SetString(info, "strWibDataPath", dir + "/seal.wib");
  jobject progress = jvmtest::New("KwApiProgress");
  // Puts the personalisation reader alone into DCREADER_PAIRS; the later call for the verification
  // reader overwrites the value.
  perso.AttachOnly();
  ASSERT_EQ(jvmtest::CallLong(api, "KW_SealPersonalize",
                              "(Ljava/lang/String;Ljava/lang/Object;Ljava/lang/Object;J)J",
                              {J(jvmtest::JString(url)), J(info), J(progress), J(jlong{0})}),
            0);
  const std::string percents = jvmtest::CallString(progress, "percents");
  // Compares the number after the last comma. With a single number there is no comma, rfind
  // returns npos, npos + 1 wraps to 0 and the whole text is compared.
  EXPECT_EQ(percents.substr(percents.rfind(',') + 1), "100") << percents;
  EXPECT_EQ(jvmtest::CallString(progress, "thread"), "main");

  // The server files the issued seal under the chip's serial, so this also shows that the chip in
  // the reader was the one personalised.
  const auto issued = servers.Seal(testbed::Scenario::DefaultChipSerial());
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->stage, testbed::IssuedSeal::Stage::kConfirmed);
  for (const Text& t : IssuedTexts()) {
    if (t.item < 0) continue;
    const Bytes& item = issued->items[static_cast<size_t>(t.item)];
    // The "Min" names are stored as UTF-8, every other text as GBK.
    const std::string expected = t.item == 3 ? t.utf8 : compat::Utf8ToGbk(t.utf8);
    EXPECT_EQ(std::string(item.begin(), item.end()), expected) << t.field;
  }
  ASSERT_GT(issued->png.size(), 8u);
  EXPECT_EQ(issued->png[0], 0x89);

  // 2. The carrier moves to the verification reader.
  onPerso.Remove();
  // The test waits for the carrier to leave the first reader before it inserts it in the second,
  // so it is never present on both.
  ASSERT_TRUE(testbed::vpcd::WaitForCard(perso.contactless, false));
  verify.AttachOnly();
  ASSERT_TRUE(onVerify.Insert() && testbed::vpcd::WaitForCard(verify.contactless, true));

  // 3. Online verification through Java.
  jobject online = jvmtest::New("KwApiAuthInfo");
  ASSERT_EQ(jvmtest::CallLong(
                api, "KW_SealVerify", "(Ljava/lang/String;LKwApiJni/KwApiAuthInfo;Ljava/lang/Object;J)J",
                {J(jvmtest::JString(url)), J(online), J(jvmtest::New("KwApiProgress")), J(jlong{0})}),
            0);
  for (const Text& t : IssuedTexts()) {
    if (t.item < 0) continue;
    EXPECT_EQ(jvmtest::GetString(online, t.field), t.utf8) << t.field;
  }
  EXPECT_EQ(jvmtest::GetString(online, "pbPicCompress"), Hex(issued->png));
  // The length counts picture bytes, so it is half the number of hex digits in pbPicCompress.
  EXPECT_EQ(jvmtest::GetLong(online, "dwPicCompressLen"), static_cast<jlong>(issued->png.size()));
  EXPECT_GT(jvmtest::GetLong(online, "dwPictureWidth"), 0);

  // 4. The offline check, picture included.
  jobject offline = jvmtest::New("KwApiAuthInfo");
  ASSERT_EQ(jvmtest::CallLong(api, "KW_SealLocalCheck", "(BLKwApiJni/KwApiAuthInfo;Ljava/lang/Object;J)J",
                              {jvmtest::JByte(1), J(offline), J(nullptr), J(jlong{0})}),
            0);
  for (const Text& t : IssuedTexts()) {
    if (t.item < 0) continue;
    EXPECT_EQ(jvmtest::GetString(offline, t.field), t.utf8) << t.field;
  }
  // Read into an optional first, because the comparison takes only the leading two digits per
  // issued byte and ignores the padding after them.
  const auto offlinePicture = jvmtest::GetString(offline, "pbPicCompress");
  ASSERT_TRUE(offlinePicture);
  // The carrier keeps the picture padded (80 00 ..) to whole blocks.
  EXPECT_EQ(offlinePicture->substr(0, issued->png.size() * 2), Hex(issued->png));

  EXPECT_FALSE(jvmtest::TakeException());
  // Stopping first restores the real stdout, so the captured text can be replayed there and
  // failure messages stay visible.
  const std::string output = capture->Stop();
  std::fputs(output.c_str(), stdout);
  EXPECT_EQ(output.find("WARNING"), std::string::npos) << "-Xcheck:jni: " << output;
  env->PopLocalFrame(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
