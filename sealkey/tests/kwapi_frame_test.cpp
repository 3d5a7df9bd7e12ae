// libKwApi.so as an application loads it, without pcscd or any reader: the
// load succeeds (and selects the reader driver), the error texts, the export
// set.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kwapi/kwapi.h"
#include "kwapi_test_text.h"
#include "trilog/trilog_capture.h"

extern "C" int KwSealInfoSizeFromC(void);
extern "C" int KwPictureCountOffsetFromC(void);

namespace {

using kwtest::Gbk;

struct Captured {
  std::mutex lock;
  std::vector<int32_t> kinds;
};

void SEAL_CDECL Capture(const TriLogRecord* r, void* user) {
  auto* c = static_cast<Captured*>(user);
  std::lock_guard<std::mutex> l(c->lock);
  c->kinds.push_back(r->kind);
}

class LoadedKwApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TriLogSetCapture(&Capture, &attachLog_);
    handle_ = dlopen(KWAPI_FILE, RTLD_NOW | RTLD_LOCAL);
    TriLogSetCapture(nullptr, nullptr);
  }
  template <class F>
  F Fn(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  static void* handle_;
  static Captured attachLog_;
};
void* LoadedKwApi::handle_ = nullptr;
Captured LoadedKwApi::attachLog_;

TEST(KwApiHeader, CCallersSeeTheSameRecord) {
  EXPECT_EQ(KwSealInfoSizeFromC(), 53430);
  EXPECT_EQ(KwPictureCountOffsetFromC(), 53426);
  EXPECT_EQ(sizeof(SealInfo), 53430u);
}

TEST_F(LoadedKwApi, LoadsWithoutAnyReaderAndSelectsTheDriverOnAttach) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  // The dispatcher's selection opened a log block during the load.
  std::lock_guard<std::mutex> l(attachLog_.lock);
  ASSERT_FALSE(attachLog_.kinds.empty());
  EXPECT_EQ(attachLog_.kinds.front(), kTriLogHead);
}

TEST_F(LoadedKwApi, ErrorStringsComeFromTheSealKeyTexts) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  auto text = Fn<decltype(&KW_GetErrorString)>("KW_GetErrorString");
  ASSERT_NE(text, nullptr);
  const char* ok = text(0);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(std::string(ok), Gbk("操作执行成功。"));
  // The same pointer, now holding the second text.
  const char* again = text(static_cast<int>(0xE0170005u));
  EXPECT_EQ(again, ok);
  EXPECT_EQ(std::string(again), Gbk("参数无效。"));
  // The longest text of the tables does not move it, nor does a short one
  // after it.
  const std::string longest =
      Gbk("在实际安装进程中发生一个致命错误(注意：导致错误时会显示一个“中断“、”重试“、”忽略”框的不是致命错"
          "误，如果在这种消息框中选择“中断”，将返回退出代码5)。");
  ASSERT_EQ(longest.size(), 155u);
  const char* installer = text(static_cast<int>(0xE01A0004u));
  EXPECT_EQ(installer, ok);
  EXPECT_EQ(std::string(installer), longest);
  EXPECT_EQ(text(0), ok);
  EXPECT_EQ(std::string(ok), Gbk("操作执行成功。"));
  // Rows where the seal-key API's texts differ from the electronic-seal
  // library's.
  EXPECT_EQ(std::string(text(static_cast<int>(0xE0170063u))), Gbk("请将芯片放于印章个人化终端上。"));
  EXPECT_EQ(std::string(text(static_cast<int>(0xE0170083u))), Gbk("该芯片未做个人化"));
  EXPECT_EQ(std::string(text(static_cast<int>(0xE0210038u))), Gbk("接收错误。"));
}

TEST_F(LoadedKwApi, ExportsOnlyTheApi) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  for (const char* name : {"KW_SealPersonalize", "KW_SealVerify", "KW_SealLocalCheck", "KW_GetErrorString",
                           "KW_GetSealSerialUID", "KW_SealRevoke", "KW_ClearCard", "KW_ReadCardInfo"})
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  // Neither the reader interface it links (found in libPellDll.so, a
  // dependency) nor its inner layers.
  for (const char* name : {"LogSwitch", "GetReaderList", "_Z12GetErrorTextj", "seal_crashdump_anchor"}) {
    void* found = dlsym(handle_, name);
    Dl_info where{};
    if (found != nullptr && dladdr(found, &where) != 0 && where.dli_fname != nullptr) {
      EXPECT_EQ(std::string(where.dli_fname).find("libKwApi"), std::string::npos) << name;
    }
  }
}

TEST_F(LoadedKwApi, WithoutReadersTheFlowsSaySo) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  auto verify = Fn<decltype(&KW_SealVerify)>("KW_SealVerify");
  auto local = Fn<decltype(&KW_SealLocalCheck)>("KW_SealLocalCheck");
  auto personalize = Fn<decltype(&KW_SealPersonalize)>("KW_SealPersonalize");
  ASSERT_NE(verify, nullptr);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(personalize, nullptr);
  auto info = std::make_unique<SealInfo>();
  auto perso = std::make_unique<PersonalizeInfo>();
  EXPECT_EQ(personalize(nullptr, perso.get(), nullptr, nullptr, 0), 0xE0170005u);
  EXPECT_EQ(personalize("http://127.0.0.1:9", nullptr, nullptr, nullptr, 0), 0xE0170005u);
  // Missing arguments come first.
  EXPECT_EQ(verify(nullptr, nullptr, info.get(), nullptr, nullptr, 0), 0xE0170005u);
  EXPECT_EQ(verify("http://127.0.0.1:9", nullptr, nullptr, nullptr, nullptr, 0), 0xE0170005u);
  int withPicture = 1;
  EXPECT_EQ(local(&withPicture, nullptr, nullptr, nullptr), 0xE0170005u);
  EXPECT_EQ(local(nullptr, info.get(), nullptr, nullptr), 0xE0170005u);
  // No dedicated reader: the standard-reader road, which finds no smart-card
  // service here and no starter program beside the test to start it.
  EXPECT_EQ(verify("http://127.0.0.1:9", nullptr, info.get(), nullptr, nullptr, 0), 2u);
  EXPECT_EQ(verify("http://127.0.0.1:9", nullptr, info.get(), nullptr, nullptr, 7), 2u);
  EXPECT_NE(local(&withPicture, info.get(), nullptr, nullptr), 0u);
}

}  // namespace
