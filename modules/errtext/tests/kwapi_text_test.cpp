// The seal-key API's build of the texts.
#include <gtest/gtest.h>

#include <cstdint>

#include "compat/text.h"
#include "errtext/error_text.h"
#include "text_file.h"

namespace {

// The first six rows have different texts in the other build or, like 0xE0170083, none at all.
// 0xE0170084 checks that the code just after that additional row stays empty.
TEST(KwApiErrorText, RowsOfThisBuild) {
  struct {
    uint32_t code;
    const char* utf8;
  } cases[] = {
      {0xE0170063, "请将芯片放于印章个人化终端上。"},
      {0xE0170067, "备案日期格式不正确"},
      {0xE017006B, "验证读卡器无注销印章权限"},
      {0xE0170083, "该芯片未做个人化"},
      {0xE0210034, "获取不到任何数据。"},
      {0xE0210038, "接收错误。"},
      // shared with the other build
      {0x00000000, "操作执行成功。"},
      {0xE0170013, "当使用容器时，容器不存在。"},
      {0xE0170084, ""},
      {0xE0210039, "SSL证书问题。"},
      {0xE01863C2, "认证失败，剩余重试次数为2。"},
      {0xE0220194, "HTTP错误，返回码为404"},
      {0xE0230036, "该芯片未做个人化"},
      {0x8010002F, "检测到智能卡有通讯错误，请重新插拔读卡器"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetErrorText(c.code), compat::Utf8ToGbk(c.utf8)) << std::hex << c.code;
}

// Reads the shared rows plus those marked for this build, which makes 100 general rows instead of
// 99.
TEST(KwApiErrorText, EveryTableRowOfTheTextFile) { ExpectTablesMatchTextFile("kwapi"); }

}  // namespace
