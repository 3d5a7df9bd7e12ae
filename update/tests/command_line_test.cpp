/*
 * Tests the text that passes between the two programs: KwUpdate's builder joins the fields and
 * KwUF's reader splits them again. The result codes and exit statuses of a check run are tested
 * here too.
 */
#include <gtest/gtest.h>

#include "exit_code.h"
#include "update_check.h"
#include "update_file_launcher.h"

namespace {

update::UpdateInfo Fields(std::string u, std::string n, std::string v, std::string s, std::string h,
                          std::string g) {
  update::UpdateInfo info;
  info.u = std::move(u);
  info.n = std::move(n);
  info.v = std::move(v);
  info.s = std::move(s);
  info.h = std::move(h);
  info.g = std::move(g);
  return info;
}

TEST(KwUfCommandLine, FieldsJoinAndSplitBackAndATildeShiftsThem) {
  std::string line;
  ASSERT_EQ(update::BuildKwUfCommandLine(Fields("u", "n", "1.0.0.1", "s", "h", "g"), &line), 0);
  EXPECT_EQ(line, "u~n~1.0.0.1~s~h~g");
  update::LauncherRequest r = update::ReadLauncherCommandLine(line);
  EXPECT_EQ(r.info.u, "u");
  EXPECT_EQ(r.info.g, "g");
  // The extra '~' makes seven pieces: "a" and "b" fill u and n, each later field moves up one, and
  // the last piece, "g", is dropped.
  ASSERT_EQ(update::BuildKwUfCommandLine(Fields("a~b", "n", "v", "s", "h", "g"), &line), 0);
  r = update::ReadLauncherCommandLine(line);
  EXPECT_EQ(r.info.u, "a");
  EXPECT_EQ(r.info.n, "b");
  EXPECT_EQ(r.info.g, "h");
}

TEST(KwUfCommandLine, GbkFieldsTravelAsUtf8AndTooLongLinesAreRefused) {
  std::string line;
  ASSERT_EQ(update::BuildKwUfCommandLine(Fields("\xD6\xD0", "", "", "", "", ""), &line), 0);
  EXPECT_EQ(line, "\xE4\xB8\xAD~~~~~");
  // The five '~' between the six fields count too: 32762 + 5 is exactly 32767 and passes, one more
  // character is refused.
  std::string big(update::kMaxCommandLineChars - 5, 'x');
  EXPECT_EQ(update::BuildKwUfCommandLine(Fields(big, "", "", "", "", ""), &line), 0);
  EXPECT_EQ(update::BuildKwUfCommandLine(Fields(big + "x", "", "", "", "", ""), &line), E2BIG);
}

// The search is case-sensitive and does not care whether an option stands inside a field or after
// the fields.
TEST(KwUfCommandLine, OptionsAreFoundAnywhere) {
  struct Case {
    const char* line;
    int mode;
    int force;
  };
  Case cases[] = {
      {"http://h/update/x~n~v~s~h~g", 1, 0}, {"plain", 2, 0},
      {"u~n~v~s~h~g -forceupdate", 2, 1},    {"/update -forceupdate", 1, 1},
      {"/UPDATE -ForceUpdate", 2, 0},
  };
  for (const Case& c : cases) {
    update::LauncherRequest r = update::ReadLauncherCommandLine(c.line);
    EXPECT_EQ(r.mode, c.mode) << c.line;
    EXPECT_EQ(r.force, c.force) << c.line;
  }
  EXPECT_EQ(update::ReadLauncherCommandLine("plain").info.u, "plain");
  EXPECT_EQ(update::ReadLauncherCommandLine("plain").info.n, "");
}

TEST(UpdateCheckCodes, ModesAndExitStatus) {
  EXPECT_EQ(update::CheckRunCode(1), 0xE017004Au);
  EXPECT_EQ(update::CheckRunCode(2), 0xE0170048u);
  EXPECT_EQ(update::CheckRunCode(3), 0xE0170049u);
  EXPECT_EQ(update::CheckRunCode(4), 0u);
  EXPECT_EQ(update::PromptMode("2"), 2);
  // Leading blanks are skipped and reading stops at the first character that is not a digit.
  EXPECT_EQ(update::PromptMode(" 3x"), 3);
  EXPECT_EQ(update::PromptMode("x"), 0);
  EXPECT_EQ(update::PromptMode("99999999999999999999"), INT_MAX);
  EXPECT_EQ(update::ExitStatusOf(0), 0);
  EXPECT_EQ(update::ExitStatusOf(0xE0170048), 0x48);
  // The low byte of this code is 0, which would read as success, so 1 is expected instead.
  EXPECT_EQ(update::ExitStatusOf(0xE0220100), 1);
}

}  // namespace
