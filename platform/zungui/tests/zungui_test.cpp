/*
 * Drives the dialog exports through environment variables and checks their answers, result codes
 * and journal. The fixture gives each test a temporary folder and clears the backend settings, so
 * a test starts from a known state and chooses its own backend. PIN tests first load a fake
 * QuorZun library, which the dialog library then finds as already loaded.
 */
#include "zungui/zungui.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testbed/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class ZunGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    setenv("ZUNGUI_JOURNAL", Journal().c_str(), 1);
    // Values inherited from the shell running the tests would otherwise decide the backend.
    unsetenv("ZUNGUI_BACKEND");
    unsetenv("ZUNGUI_SCRIPT");
  }
  void TearDown() override {
    unsetenv("ZUNGUI_JOURNAL");
    unsetenv("ZUNGUI_SCRIPT");
    unsetenv("ZUNGUI_BACKEND");
  }
  std::string Journal() const { return (dir_ / "journal").string(); }
  // The library rereads a script only when its path changes, so a test that needs a second script
  // should give it a new name.
  void Script(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    setenv("ZUNGUI_BACKEND", "scripted", 1);
    setenv("ZUNGUI_SCRIPT", (dir_ / name).c_str(), 1);
  }
  std::vector<std::string> JournalLines() const {
    std::vector<std::string> lines;
    std::ifstream in(Journal());
    std::string line;
    std::string prefix = std::to_string(getpid()) + "\t";
    while (std::getline(in, line))
      lines.push_back(line.starts_with(prefix) ? line.substr(prefix.size()) : line);
    return lines;
  }
  // The client folder's home, which also holds the scripts and the journal.
  testbed::TempFolderEnv home_{"zungui-test", "XDG_CONFIG_HOME"};
  const fs::path dir_ = home_.path();
};

TEST_F(ZunGuiTest, ScriptedAnswersComeInOrderAndTheLastRepeats) {
  Script("s1", "ShowMsgBox=1\nShowMsgBox=0\nShowToolTip=1\n");
  int32_t a = -1;
  GdiInitialize();
  ShowMsgBox(L"有新版本可以升级，您是否现在升级？", ZUNGUI_BUTTONS_YESNO, &a);
  EXPECT_EQ(a, 1);
  ShowMsgBox(L"x", ZUNGUI_BUTTONS_YESNO, &a);
  EXPECT_EQ(a, 0);
  // Both listed answers are used up by now, so the last one, 0, is given again.
  ShowMsgBox(L"x", ZUNGUI_BUTTONS_YESNO, &a);
  EXPECT_EQ(a, 0);
  ShowToolTip(L"有新版本可以升级，您是否现在<I>升级<I>？", &a);
  EXPECT_EQ(a, 1);
  ShowUpdateFileDlg(1, 0);
  GdiFinalize();
  std::vector<std::string> want = {
      "GdiInitialize\t",  "ShowMsgBox\t1\t有新版本可以升级，您是否现在升级？",     "ShowMsgBox\t1\tx",
      "ShowMsgBox\t1\tx", "ShowToolTip\t有新版本可以升级，您是否现在<I>升级<I>？", "ShowUpdateFileDlg\t1\t0",
      "GdiFinalize\t"};
  EXPECT_EQ(JournalLines(), want);
}

TEST_F(ZunGuiTest, HeadlessAndUnscriptedQuestionsAnswerNo) {
  setenv("ZUNGUI_BACKEND", "headless", 1);
  int32_t a = -1;
  ShowToolTip(L"q", &a);
  EXPECT_EQ(a, 0);
  a = -1;
  ShowMsgBox(L"q", ZUNGUI_BUTTONS_YESNO, &a);
  EXPECT_EQ(a, 0);
  Script("s2", "ShowMsgBox=1\n");
  a = -1;
  // The script is active but has no ShowToolTip entry, and another function's answer must not be
  // used in its place.
  ShowToolTip(L"q", &a);
  EXPECT_EQ(a, 0);
  // Both pointers may be null: the text is then shown as empty and the answer is not stored.
  EXPECT_EQ(ShowMsgBox(nullptr, ZUNGUI_BUTTONS_YESNO, nullptr), 0);
}

TEST_F(ZunGuiTest, MessagesWithOnlyOkAreAcknowledgedWithoutUsingAnAnswer) {
  Script("s4", "ShowMsgBox=0\n");
  int32_t a = 0;
  ShowMsgBox(L"line one\nline two", ZUNGUI_BUTTONS_OK, &a);
  // The script says 0, yet a message with only OK reports 1 because AskYesNo returns before it
  // looks at the script. The yes/no question that follows does get the 0.
  EXPECT_EQ(a, 1);
  ShowMsgBox(L"q", ZUNGUI_BUTTONS_YESNO, &a);
  EXPECT_EQ(a, 0);
  setenv("ZUNGUI_BACKEND", "headless", 1);
  a = 0;
  ShowMsgBox(L"q", ZUNGUI_BUTTONS_OK, &a);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(JournalLines().front(), "ShowMsgBox\t0\tline one\\nline two");
}

TEST_F(ZunGuiTest, BackendFromTheClientFolderSetting) {
  fs::create_directories(dir_ / "ZunClient");
  std::ofstream(dir_ / "ZunClient" / "zungui.ini") << "[ZunGUI]\nBackend=scripted\n";
  std::ofstream(dir_ / "s3") << "ShowToolTip=1\n";
  // Set by hand rather than with Script(), which would also set ZUNGUI_BACKEND and so hide the
  // setting in the file.
  setenv("ZUNGUI_SCRIPT", (dir_ / "s3").c_str(), 1);
  int32_t a = 0;
  ShowToolTip(L"q", &a);
  EXPECT_EQ(a, 1);
}

TEST_F(ZunGuiTest, PinIsVerifiedThroughQuorZunAndNeverJournalled) {
  // As in a host process that has QuorZun loaded.
  ASSERT_NE(dlopen(FAKE_QUORZUN_PATH, RTLD_NOW), nullptr) << dlerror();
  Script("pins",
         "GUI_Zun_VerifyPin=1234\nGUI_Zun_VerifyPin=9999\nGUI_Zun_VerifyPin=0000\n"
         "GUI_Zun_VerifyPin=cancel\n");
  int device = 0;
  EXPECT_EQ(GUI_Zun_VerifyPin(&device, 1), 0u);
  // The fake's code for a wrong PIN comes through unchanged, while "0000" on the next line makes
  // it return 0x80100069, which has to arrive as 0xE0170034.
  EXPECT_EQ(GUI_Zun_VerifyPin(&device, 1), 0xE01863C2u);
  EXPECT_EQ(GUI_Zun_VerifyPin(&device, 1), 0xE0170034u);
  EXPECT_EQ(GUI_Zun_VerifyPin(&device, 1), 0xE0170020u);
  // Fails before a PIN is asked for, so no script answer is used.
  EXPECT_EQ(GUI_Zun_VerifyPin(nullptr, 1), 0xE0170005u);
  setenv("ZUNGUI_BACKEND", "headless", 1);
  EXPECT_EQ(GUI_Zun_VerifyPin(&device, 1), 0xE0170020u);
  std::vector<std::string> lines = JournalLines();
  // Four scripted calls, one with a null device and one headless. Even the refused call is
  // journalled, as the line is written first, and no line may hold more than the mode.
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) EXPECT_EQ(line, "GUI_Zun_VerifyPin\t1");
}

// Standard input replaced by a pipe holding `text` for the test's duration.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // Nothing reads yet, so the text has to fit in the pipe's buffer or this write would block.
    EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the write end closed, a read past the text sees end of input instead of waiting for
    // ever.
    close(p[1]);
    // Keeps the real standard input open under another number, so the destructor can put it back.
    saved_ = dup(STDIN_FILENO);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST_F(ZunGuiTest, ConsoleReadsAnswersAndPinsFromTheTerminal) {
  ASSERT_NE(dlopen(FAKE_QUORZUN_PATH, RTLD_NOW), nullptr) << dlerror();
  setenv("ZUNGUI_BACKEND", "console", 1);
  // One line per dialog: "y" and "n" for the two questions, "1234" for the first PIN, an empty
  // line that cancels the second, and an empty line as Enter for the update window. This works
  // only because the library never reads past a newline.
  StdinFrom input("y\nn\n1234\n\n\n");
  int32_t a = 0;
  ShowMsgBox(L"q", ZUNGUI_BUTTONS_YESNO, &a);
  EXPECT_EQ(a, 1);
  ShowToolTip(L"q", &a);
  EXPECT_EQ(a, 0);
  int device = 0;
  EXPECT_EQ(GUI_Zun_VerifyPin(&device, 1), 0u);
  EXPECT_EQ(GUI_Zun_VerifyPin(&device, 1), 0xE0170020u);
  EXPECT_EQ(ShowUpdateFileDlg(2, 1), 0);
}

}  // namespace
