// KwUpdate and KwUF as real processes in a program folder of their own,
// against a loopback update server, with the dialog library's scripted
// answers and its journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "description_fixture.h"
#include "testbed/loopback_server.h"
#include "testbed/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using updatetest::Description;

// Equal to the default g of Description, so the key that Install writes is the one the updater
// looks up.
constexpr const char* kGuid = "{6A1F}";

struct RunResult {
  int status = -1;     // exit status
  std::string result;  // the result line KwUpdate prints
};

struct JournalEntry {
  std::string pid;
  std::string function;
  std::string arguments;
};

// Runs a program to its end and collects its standard output through a pipe. A failed pipe gives
// the default result, with status -1.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit leaves without running the exit handlers or flushing the buffers that the child
    // inherited from the test process.
    _exit(127);
  }
  // While the parent holds this end open, the read loop below would never see the end of the
  // output.
  close(out[1]);
  std::string text;
  char buf[256];
  // The output is drained before waitpid; the other way round, a child that fills the pipe would
  // block and both would wait for ever.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  // A program ended by a signal gives -1, which no normal exit status can equal.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.result = text.substr(0, text.find('\n'));
  return r;
}

// Eight upper-case digits with leading zeros, as in the result line: Hex(0x4A) is "0x0000004A".
std::string Hex(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

// Gives each test its own program folder, registry folder and loopback server. The programs under
// test are steered by environment variables, which they inherit, and by the files written here.
// What they did is read back from the journal and the record.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(registry_.empty());
    fs::create_directories(prog_);
    // The updater looks for seal.ini and KwUF beside its own executable, so it has to run from a
    // copy in this folder.
    fs::copy_file(KWUPDATE_PATH, prog_ / "KwUpdate");
    setenv("ZUNGUI_BACKEND", "scripted", 1);
    setenv("ZUNGUI_SCRIPT", (dir_ / "script").c_str(), 1);
    setenv("ZUNGUI_JOURNAL", (dir_ / "journal").c_str(), 1);
    setenv("KWUF_RECORD", (dir_ / "record").c_str(), 1);
    // The tests expect the request to arrive at the loopback server, so they fail if the updater
    // follows these proxy settings.
    for (const char* proxy : {"http_proxy", "https_proxy", "ALL_PROXY"})
      setenv(proxy, "http://127.0.0.1:9", 1);

    // The handler reads the body and status at request time, so a test can change them with Serve
    // between two runs. The lock is needed because the handler does not run on the test's thread.
    server_.server().Get("/update.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      res.status = httpStatus_;
      res.set_content(body_, "text/xml");
    });
    ASSERT_TRUE(server_.Start());
    SetAddress(server_.Url("/update.xml"));
  }
  // The server has to stop before the members go: mutex_ and body_, which the handler uses, are
  // destroyed before server_.
  void TearDown() override { server_.Stop(); }

  void Serve(const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
    httpStatus_ = status;
  }
  void SetAddress(const std::string& url) {
    std::ofstream(prog_ / "seal.ini") << "[URLUP]\nurlupdate=" << url << "\n";
  }
  // The uninstall key as the installer leaves it in the registry file.
  void Install(const std::string& displayName, const std::string& displayVersion = "") {
    fs::create_directories(registry_);
    // Appends, so a test that installs a second version removes HKLM.ini first to avoid two
    // sections for the same key.
    std::ofstream(registry_ / "HKLM.ini", std::ios::app)
        << "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" << kGuid
        << "_is1]\n@=\nDisplayName=" << displayName << "\nDisplayVersion=" << displayVersion << "\n";
  }
  void Answers(const std::string& script) { std::ofstream(dir_ / "script") << script; }
  // Throws if KwUF is already there, so it is called once per test and outside loops.
  void UseRecorderAsKwUf() { fs::copy_file(KWUF_RECORDER_PATH, prog_ / "KwUF"); }
  void UseRealKwUf() { fs::copy_file(KWUF_PATH, prog_ / "KwUF", fs::copy_options::overwrite_existing); }

  RunResult Run(const std::vector<std::string>& args = {}) {
    return RunProgram((prog_ / "KwUpdate").string(), args);
  }

  // Splits each line at its first two tabs into pid, function and arguments. Later tabs stay in
  // the arguments, as in "1" and the message text of ShowMsgBox.
  std::vector<JournalEntry> Journal() const {
    std::vector<JournalEntry> entries;
    std::ifstream in(dir_ / "journal");
    std::string line;
    while (std::getline(in, line)) {
      JournalEntry e;
      size_t a = line.find('\t');
      size_t b = line.find('\t', a + 1);
      e.pid = line.substr(0, a);
      // Without a second tab the length wraps to a huge number and substr takes the rest of the
      // line.
      e.function = line.substr(a + 1, b - a - 1);
      e.arguments = b == std::string::npos ? "" : line.substr(b + 1);
      entries.push_back(e);
    }
    return entries;
  }
  std::vector<std::string> Functions() const {
    std::vector<std::string> names;
    for (const JournalEntry& e : Journal()) names.push_back(e.function);
    return names;
  }
  // What the stand-in KwUF saw: working folder, then each argument.
  std::vector<std::string> Recorded() const {
    std::ifstream in(dir_ / "record", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> parts;
    std::string text = all.str();
    // The last part, about standard input, has no NUL after it and is taken by the npos branch. A
    // missing record gives one empty part.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('\0', start);
      if (end == std::string::npos) {
        parts.push_back(text.substr(start));
        break;
      }
      parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  }

  // The client folder's home, which also holds the program folder, the
  // dialog script and journal and the launcher's record.
  testbed::TempFolderEnv home_{"update-e2e", "XDG_CONFIG_HOME"};
  testbed::TempFolderEnv machine_{"update-e2e-reg", "SEAL_REGISTRY_DIR"};
  // Members are initialised in the order they are declared, so the paths have to follow the two
  // folders they come from.
  const fs::path dir_ = home_.path();
  const fs::path registry_ = machine_.path();
  // The space in the name checks that paths are passed whole.
  const fs::path prog_ = dir_ / "program folder";
  testbed::LoopbackServer server_;
  std::mutex mutex_;
  std::string body_;
  int httpStatus_ = 200;
};

TEST_F(UpdaterTest, ModeThreeStartsKwUfWithTheFieldsInTheProgramFolder) {
  Install("Client v1.2.3.4");
  Description d;
  d.mode = "3";
  Serve(d.Xml());
  UseRecorderAsKwUf();
  RunResult r = Run();
  EXPECT_EQ(r.result, Hex(0));
  EXPECT_EQ(r.status, 0);
  // The two last parts show that the command line is a single argument and that standard input is
  // empty.
  std::vector<std::string> want = {
      prog_.string(), "http://127.0.0.1/pkg~ZunClient.exe~1.2.3.10~1024~ABCDEF~{6A1F}", "stdin:empty"};
  EXPECT_EQ(Recorded(), want);
  // Mode 3 asks nothing, so the journal holds only the start and end of KwUpdate's dialog session.
  EXPECT_EQ(Functions(), (std::vector<std::string>{"GdiInitialize", "GdiFinalize"}));
  EXPECT_TRUE(fs::is_directory(prog_ / "update"));
  std::vector<testbed::RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/update.xml");
}

TEST_F(UpdaterTest, HostileFieldsReachKwUfAsOneUnchangedArgument) {
  Install("", "1.0.0.0");
  Description d;
  d.mode = "3";
  // The parser decodes &quot; and &amp;, so the expected argument holds a plain quote and "&&".
  // All else, including the '~' in n, has to pass unchanged.
  d.u = "http://x/a b&quot;c;$(touch pwned)`id` &amp;&amp; rm -rf x";
  d.n = "n~extra";
  d.s = "line\nbreak";
  d.h = "'quoted' \\back\\ %s %n";
  d.g = kGuid;
  Serve(d.Xml());
  UseRecorderAsKwUf();
  RunResult r = Run();
  EXPECT_EQ(r.result, Hex(0));
  std::vector<std::string> rec = Recorded();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[1],
            "http://x/a b\"c;$(touch pwned)`id` && rm -rf x~n~extra~1.2.3.10~line\nbreak~'quoted' \\back\\ "
            "%s %n~{6A1F}");
  // A shell given this text would have made the file here, in KwUF's working folder.
  EXPECT_FALSE(fs::exists(prog_ / "pwned"));
}

TEST_F(UpdaterTest, RealKwUfOpensTheWindowWithTheOptionsOfTheCommandLine) {
  Install("Client v1.2.3.4");
  Description d;
  d.mode = "2";
  // This address holds "/update" and h below is "-forceupdate", so KwUF has to open its window
  // with mode 1 and force 1.
  d.u = "http://127.0.0.1/update/pkg";
  d.h = "-forceupdate";
  Serve(d.Xml());
  UseRealKwUf();
  Answers("ShowMsgBox=1\n");
  RunResult r = Run();
  EXPECT_EQ(r.result, Hex(0));
  std::vector<JournalEntry> j = Journal();
  // Three calls from KwUF lie between those of KwUpdate, which keeps its dialog session open until
  // KwUF has ended. The pids tell the two programs apart.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[1].function, "ShowMsgBox");
  EXPECT_EQ(j[1].arguments, "1\t有新版本可以升级，您是否现在升级？");
  EXPECT_EQ(j[2].function, "GdiInitialize");
  EXPECT_EQ(j[3].function, "ShowUpdateFileDlg");
  EXPECT_EQ(j[3].arguments, "1\t1");
  EXPECT_EQ(j[4].function, "GdiFinalize");
  EXPECT_NE(j[3].pid, j[1].pid);
  EXPECT_EQ(j[5].function, "GdiFinalize");
  EXPECT_EQ(j[5].pid, j[1].pid);
}

TEST_F(UpdaterTest, PromptAnswersDecideWhetherKwUfStarts) {
  Install("Client v1.2.3.4");
  UseRecorderAsKwUf();
  struct Case {
    const char* mode;
    const char* answers;
    const char* shown;  // the question's journal entry, or nothing
    bool started;
  };
  // Without a scripted answer the message box counts as refused. Mode 7 is unknown: it asks
  // nothing and starts nothing, although the script would agree.
  const Case cases[] = {
      {"1", "ShowToolTip=0\n", "ShowToolTip\t有新版本可以升级，您是否现在<I>升级<I>？", false},
      {"1", "ShowToolTip=1\n", "ShowToolTip\t有新版本可以升级，您是否现在<I>升级<I>？", true},
      {"2", "ShowMsgBox=0\n", "ShowMsgBox\t1\t有新版本可以升级，您是否现在升级？", false},
      {"2", "", "ShowMsgBox\t1\t有新版本可以升级，您是否现在升级？", false},
      {"7", "ShowMsgBox=1\n", nullptr, false},
  };
  for (const Case& c : cases) {
    // The record's existence is the sign that KwUF started and the journal grows with each run, so
    // leftovers from the case before would spoil both checks.
    fs::remove(dir_ / "record");
    fs::remove(dir_ / "journal");
    Description d;
    d.mode = c.mode;
    Serve(d.Xml());
    Answers(c.answers);
    EXPECT_EQ(Run().result, Hex(0)) << c.mode << c.answers;
    EXPECT_EQ(fs::exists(dir_ / "record"), c.started) << c.mode << c.answers;
    std::vector<JournalEntry> j = Journal();
    // GdiInitialize and GdiFinalize make two entries, a question makes the third.
    ASSERT_EQ(j.size(), c.shown != nullptr ? 3u : 2u);
    if (c.shown != nullptr) {
      EXPECT_EQ(j[1].function + "\t" + j[1].arguments, c.shown);
    }
    EXPECT_EQ(j.back().function, "GdiFinalize");
  }
}

TEST_F(UpdaterTest, CheckRunReportsTheModeAndShowsNothing) {
  Install("Client v1.2.3.4");
  UseRecorderAsKwUf();
  // Both questions would be agreed to, so a check run that asked would also start KwUF and leave a
  // record.
  Answers("ShowMsgBox=1\nShowToolTip=1\n");
  struct Case {
    const char* mode;
    uint32_t code;
    int status;
  };
  // The exit status is the low byte of the code: 0xE017004A ends with 0x4A.
  Case cases[] = {{"1", 0xE017004A, 0x4A}, {"2", 0xE0170048, 0x48}, {"3", 0xE0170049, 0x49}, {"5", 0, 0}};
  for (const Case& c : cases) {
    Description d;
    d.mode = c.mode;
    Serve(d.Xml());
    // Only the first argument is looked at.
    RunResult r = Run({"-CheckUpdate", "ignored"});
    EXPECT_EQ(r.result, Hex(c.code)) << c.mode;
    EXPECT_EQ(r.status, c.status) << c.mode;
  }
  for (const std::string& f : Functions()) EXPECT_TRUE(f == "GdiInitialize" || f == "GdiFinalize") << f;
  EXPECT_FALSE(fs::exists(dir_ / "record"));
  // Written otherwise, it is a normal run.
  Description d;
  d.mode = "2";
  Serve(d.Xml());
  EXPECT_EQ(Run({"-checkupdate"}).result, Hex(0));
  EXPECT_TRUE(fs::exists(dir_ / "record"));
}

// Goes through no installation, the same version, a newer one and finally an older one. Only the
// last gives an offer, which shows that the silent runs before it were not caused by a broken
// setup.
TEST_F(UpdaterTest, SameOlderOrUninstalledVersionsOfferNothing) {
  UseRecorderAsKwUf();
  Answers("ShowMsgBox=1\n");
  Description d;
  Serve(d.Xml());
  EXPECT_EQ(Run({"-CheckUpdate"}).result, Hex(0));  // no uninstall key
  Install("Client v1.2.3.10");
  EXPECT_EQ(Run({"-CheckUpdate"}).result, Hex(0));
  EXPECT_EQ(Run().result, Hex(0));
  fs::remove(registry_ / "HKLM.ini");
  Install("Client v1.3.0.0");
  // The second number decides: 2 is below 3, so the larger numbers after it do not make this
  // version newer.
  d.v = "1.2.9.9";
  Serve(d.Xml());
  EXPECT_EQ(Run().result, Hex(0));
  fs::remove(registry_ / "HKLM.ini");
  Install("Client", "1.2.3.4");
  EXPECT_EQ(Run({"-CheckUpdate"}).result, Hex(0xE0170048));
  EXPECT_FALSE(fs::exists(dir_ / "record"));
}

TEST_F(UpdaterTest, BadDescriptionsEndWithTheParseCodeAndShowNothing) {
  Install("Client v1.2.3.4");
  UseRecorderAsKwUf();
  Answers("ShowMsgBox=1\n");
  Description noTi;
  std::string xml = noTi.Xml();
  // 12 is the length of "<ti>tip</ti>".
  xml.erase(xml.find("<ti>tip</ti>"), 12);
  Description oversize;
  // Twice the size the reader accepts.
  oversize.t = std::string(2 << 20, 'T');
  for (const std::string& body :
       {xml, std::string("<r u=\"x\"><t>unclosed"), std::string("not xml at all"), oversize.Xml()}) {
    Serve(body);
    RunResult r = Run();
    EXPECT_EQ(r.result, Hex(0xE017002B));
    EXPECT_EQ(r.status, 0x2B);
  }
  // Four runs with two entries each: the dialog session opens and closes, and no question comes
  // between.
  EXPECT_EQ(Functions().size(), 8u);
  EXPECT_FALSE(fs::exists(dir_ / "record"));
}

TEST_F(UpdaterTest, HttpFailuresGiveTheirFamilyCodes) {
  Install("Client v1.2.3.4");
  Serve("gone", 404);
  // The HTTP status is the low part of the code: 404 is 0x194.
  EXPECT_EQ(Run().result, Hex(0xE0220194));
  // A port nobody listens on makes the connection itself fail, which has a code of another family.
  SetAddress("http://127.0.0.1:" + std::to_string(testbed::FreeLoopbackPort()) + "/update.xml");
  EXPECT_EQ(Run().result, Hex(0xE0210007));
}

TEST_F(UpdaterTest, MissingAddressShowsItsMessageAndFails) {
  // An empty address gives EINVAL and a missing seal.ini gives ENOENT. Both show the same message.
  SetAddress("");
  RunResult r = Run();
  EXPECT_EQ(r.result, Hex(EINVAL));
  fs::remove(prog_ / "seal.ini");
  r = Run();
  EXPECT_EQ(r.result, Hex(ENOENT));
  std::vector<JournalEntry> j = Journal();
  // Two runs, each with the message between GdiInitialize and GdiFinalize.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[1].function, "ShowMsgBox");
  EXPECT_EQ(j[1].arguments, "0\t更新失败,无法获取服务器的IP地址");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UpdaterTest, MissingKwUfOrOversizeCommandLineFailsWithoutStarting) {
  Install("Client v1.2.3.4");
  Description d;
  d.mode = "3";
  Serve(d.Xml());
  // KwUF has not been copied yet, so the updater finds no program to start.
  EXPECT_EQ(Run().result, Hex(ENOENT));
  UseRecorderAsKwUf();
  // Well within what the description reader accepts, but above the 32767 characters of a command
  // line.
  d.n = std::string(40000, 'n');
  Serve(d.Xml());
  EXPECT_EQ(Run().result, Hex(E2BIG));
  EXPECT_FALSE(fs::exists(dir_ / "record"));
}

// mkdir fails with EEXIST for a file just as for a folder; only the stat after it tells them
// apart. The run ends before the address is read, so no request is sent.
TEST_F(UpdaterTest, UpdateFolderInTheWayFails) {
  std::ofstream(prog_ / "update") << "a file";
  RunResult r = Run();
  EXPECT_EQ(r.result, Hex(EEXIST));
  EXPECT_TRUE(server_.Requests().empty());
}

// Runs KwUF directly, without KwUpdate, and reuses the folders and the journal of the updater's
// fixture.
class KwUfTest : public UpdaterTest {
 protected:
  RunResult RunKwUf(const std::vector<std::string>& args) {
    UseRealKwUf();
    return RunProgram((prog_ / "KwUF").string(), args);
  }
};

// The empty line is refused before GdiInitialize, so even the journal stays empty.
TEST_F(KwUfTest, EmptyCommandLineOpensNoWindow) {
  RunResult r = RunKwUf({});
  EXPECT_EQ(r.result, Hex(0xE0170032));
  EXPECT_EQ(r.status, 0x32);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(KwUfTest, FewFieldsStillOpenTheWindowInFileMode) {
  EXPECT_EQ(RunKwUf({"plain"}).result, Hex(0));
  // The option is a second argument here and still counts, so KwUF looks beyond its first
  // argument.
  EXPECT_EQ(RunKwUf({"a~b", "-forceupdate"}).result, Hex(0));
  std::vector<JournalEntry> j = Journal();
  // Each run makes three entries, so the windows are at 1 and 4.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[1].arguments, "2\t0");
  EXPECT_EQ(j[4].arguments, "2\t1");
}

}  // namespace
