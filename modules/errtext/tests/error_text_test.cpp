/*
 * Compares the texts looked up for error codes with expected texts converted from UTF-8 to GBK,
 * and checks how status numbers become codes. Fixed families are tested from a short list and then
 * from the whole text file, while other codes are held against the system message table. Server
 * messages are stored at run time and read back through the same lookup. The tests share that
 * store and none of them clears it, so each server test must use statuses that no other test has
 * stored or expects to be absent.
 */
#include "errtext/error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "compat/system_message.h"
#include "compat/text.h"
#include "core/result_codes.h"
#include "text_file.h"

namespace {

struct TextCase {
  uint32_t code;
  // An empty string means the lookup must give no text for this code.
  const char* utf8;
};

// A row or two per family; the electronic-seal library's texts.
const TextCase kTextCases[] = {
    {0x00000000, "操作执行成功。"},
    {0xE0000005, ""},
    {0xE0001234, ""},
    {0xE0170013, "当使用容器时，容器不存在。"},
    {0xE0120020, "取消操作。"},
    {0xE01B0044, "认证失败。"},
    {0xE0FF001C, "内存不足。"},
    {0xE017004A, ""},  // holes in the general table
    {0xE017005A, ""},
    {0xE017007D, ""},
    {0xE0170083, ""},  // the seal-key API's only
    {0xE0170063, "请将芯片放于公章个人化终端上。"},
    {0xE0170067, "审批日期格式不正确"},
    {0xE017006B, "验证读卡器无注销公章权限"},
    {0xE017007C, "权限不正确"},
    {0xE0186107, "正常结束，仍有0x07个数据可取。"},
    {0xE01861FF, "正常结束，仍有0xFF个数据可取。"},
    {0xE0186C10, "长度错误(Le不正确，实际长度为0x10)。"},
    {0xE01863C2, "认证失败，剩余重试次数为2。"},
    {0xE01863CF, "认证失败，剩余重试次数为15。"},
    {0xE0186300, "认证失败，会话密钥认证失败或CA公钥不匹配"},
    {0xE0186A82, "没有找到文件。"},
    {0xE0189303, "应用已被永久锁定。"},
    {0xE0189000, ""},
    {0xE0190018, "用D17验签D16失败。"},
    {0xE0190009, ""},
    {0xE01A01F6, "要完成安装程序必须重新启动您的计算机。"},
    {0xE01A0002, "用户在实际安装开始前单击向导页中的“取消”，或在“这将安装...”消息框中选择了“否”。"},
    {0xE0200029, "印章编码未注册。"},
    {0xE0200004, ""},
    {0xE0210034, "得不到如何数据。"},
    {0xE0210038, "接受错误。"},
    {0xE021003C, "SSL证书问题。"},
    {0xE0210058, "CHUNK回调报告错误。"},
    {0xE0210059, ""},
    {0xE0220194, "HTTP错误，返回码为404"},
    {0xE022FFFF, "HTTP错误，返回码为65535"},
    {0xE0230062, "SK会话密钥已过期。"},
    {0xE0230003, ""},
    {0xE0330001, "读卡器连接失败。"},
    {0xE03300B4, "该读卡器已经生产过。"},
    {0xE0FA0001, "更新数据库失败。"},
    {0xE0FA0002, ""},
    {0x0F00000F, "通信文件不是最优。"},
    {0x0F000010, ""},
    {0xE0E00999, ""},  // nothing stored
    {0x8010002F, "检测到智能卡有通讯错误，请重新插拔读卡器"},
};

TEST(ErrorText, TextPerFamily) {
  for (const auto& c : kTextCases)
    EXPECT_EQ(GetErrorText(c.code), compat::Utf8ToGbk(c.utf8)) << std::hex << c.code;
}

// Spelled out as bytes, seven characters of two bytes each, so this check does not depend on the
// conversion that supplies the expected texts elsewhere.
TEST(ErrorText, SuccessTextBytesAreGbk) {
  EXPECT_EQ(GetErrorText(0), "\xB2\xD9\xD7\xF7\xD6\xB4\xD0\xD0\xB3\xC9\xB9\xA6\xA1\xA3");
}

// The variant must be the one this test binary is built with, because the two builds differ in
// some rows.
TEST(ErrorText, EveryTableRowOfTheTextFile) { ExpectTablesMatchTextFile("sigmora"); }

// Families without a table and codes outside the system's families go to the
// system message table (English texts here: only their presence is checked).
TEST(ErrorText, OtherCodesGiveTheSystemText) {
  for (uint32_t code : {0xE0240001u, 0xE0300001u, 0xE01C0005u, 0xE0F00001u, 0xE0FB0001u}) {
    EXPECT_EQ(GetErrorText(code), compat::SystemMessageText(code)) << std::hex << code;
  }
  // Equality alone would also hold if both sides were empty, so presence is checked separately.
  EXPECT_FALSE(GetErrorText(0x00000005).empty());
  EXPECT_FALSE(GetErrorText(0x80100069).empty());  // SCARD_W_REMOVED_CARD
  EXPECT_EQ(GetErrorText(0x00000005), compat::SystemMessageText(5));
  EXPECT_EQ(GetErrorText(0x12345678), "");
}

// The status forms the low bits of the code: 7 is found under 0xE0E00007. Storing 3 after 7 shows
// that lookup does not depend on ascending order, and the second text for 7 is ignored.
TEST(ServerMessages, FirstTextWinsUnderTheExactCode) {
  StoreServerMessage(7, CTriString("a"));
  StoreServerMessage(3, CTriString("b"));
  EXPECT_EQ(GetErrorText(0xE0E00007), "a");
  EXPECT_EQ(GetErrorText(0xE0E00003), "b");
  EXPECT_EQ(GetErrorText(0xE0E00005), "");
  EXPECT_EQ(GetErrorText(0xE0E10007), "");  // same detail, other family
  StoreServerMessage(7, CTriString("c"));
  EXPECT_EQ(GetErrorText(0xE0E00007), "a");

  std::string gbk = compat::Utf8ToGbk("印章编码不存在");
  // 100201 is 0x18769, wider than 16 bits, so the text is found under 0xE0E18769.
  StoreServerMessage(100201, CTriString(gbk));
  EXPECT_EQ(GetErrorText(0xE0E00000 | 100201), gbk);
}

// Replacing overwrites a stored text, unlike storing twice, and also adds a text for a status that
// had none.
TEST(ServerMessages, ReplaceKeepsOnlyTheLatestText) {
  StoreServerMessage(11, CTriString("first"));
  ReplaceServerMessage(11, CTriString("second"));
  EXPECT_EQ(GetErrorText(0xE0E0000B), "second");
  ReplaceServerMessage(12, CTriString("new"));
  EXPECT_EQ(GetErrorText(0xE0E0000C), "new");
}

// A host's static object may still ask for a server text on its way out.
struct LooksUpAtExit {
  // Set only in the exit test's child process, so an ordinary end of the test program skips the
  // lookup.
  bool armed = false;
  ~LooksUpAtExit() {
    if (armed && GetErrorText(0xE0E00009) != "late") std::abort();
  }
};
// Constructed before main, so it is destroyed after statics first built while a test runs. A
// message store with such a lifetime would already be gone when this destructor asks for the text.
LooksUpAtExit gLooksUpAtExit;

TEST(ServerMessages, TextsStayReadableDuringExit) {
  // The statement runs in a child process, so the stored text and the armed flag do not reach the
  // parent. An abort in the destructor would replace exit code 0 and fail the test.
  EXPECT_EXIT(
      {
        StoreServerMessage(9, CTriString("late"));
        gLooksUpAtExit.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The code keeps the low 20 bits of the magnitude: -41 gives 0x29, 0x123456 gives 0x23456, and
// INT32_MIN, with magnitude 0x80000000, gives 0.
TEST(ServerMessages, StatusesOutsideTheRangeStayFindable) {
  struct {
    int status;
    uint32_t code;
  } cases[] = {
      {-41, 0xE0E00029},
      {0x123456, 0xE0E23456},
      {INT32_MIN, 0xE0E00000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerStatusCode(c.status), c.code) << c.status;
    std::string text = "status " + std::to_string(c.status);
    // Stored under the raw status but read by the code, so both paths must reduce the number
    // alike.
    StoreServerMessage(c.status, CTriString(text));
    EXPECT_EQ(GetErrorText(c.code), text) << c.status;
  }
  EXPECT_EQ(ServerStatusCode(0xFFFFF), 0xE0EFFFFFu);
}

// Both conversions drop the sign and keep 16 bits, differing only in family: "98" is 0x62 in each.
// 65536 is 0x10000, so its detail becomes 0 without spilling into the family. Null and non-numeric
// text give 0, as status "0" does.
TEST(StatusConversion, Table) {
  struct {
    const char* text;
    uint32_t result;
    uint32_t verify;
  } cases[] = {
      {"-41", 0xE0200029, 0xE0230029},
      {"41", 0xE0200029, 0xE0230029},
      {"98", 0xE0200062, 0xE0230062},
      {"0", 0, 0},
      {"abc", 0, 0},
      {"", 0, 0},
      {nullptr, 0, 0},
      {"65536", 0xE0200000, 0xE0230000},  // kept inside its own family
      {"-2147483648", 0xE0200000, 0xE0230000},
  };
  for (const auto& c : cases) {
    const char* shown = c.text ? c.text : "(null)";
    EXPECT_EQ(ResultStatusToError(c.text), c.result) << shown;
    EXPECT_EQ(StatusCodeToError(c.text), c.verify) << shown;
  }
}

}  // namespace
