// The trace file: line form, levels, and what it must never show.
#include "trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "card.h"
#include "fixture.h"
#include "sw_mappers.h"

namespace deka::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own folder and a fixed clock. The trace is one object shared by the process,
// so its file and clock must be reset in TearDown or they would leak into the next test.
class TraceFile : public DekaFixture {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/deka_trace_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Trace::Get().Switch(0);
    // Shows up in the lines as `7-14 9:5:2:81`, without zero padding.
    Trace::Get().SetClock([] { return TraceTime{7, 14, 9, 5, 2, 81}; });
    // Opened before the base set-up, so tracing is already on while that runs.
    Trace::Get().SwitchTo((dir_ / "log.txt").string());
    DekaFixture::SetUp();
  }
  void TearDown() override {
    DekaFixture::TearDown();
    // Switched off before the folder is removed, and after the base tear-down, which may still
    // trace.
    Trace::Get().Switch(0);
    Trace::Get().SetClock({});
    fs::remove_all(dir_);
  }
  // Tests call this while the trace is still on, so each line must have reached the file by the
  // time the trace call returns.
  std::string Text() const { return ReadAll(dir_ / "log.txt"); }
  fs::path dir_;
};

TEST_F(TraceFile, LineFormAndLevels) {
  Trace::Get().Line(level::kCall, 3u, "CardFileRead", "Call");
  // Without a number the line starts with the date, and empty data prints `is unknow` in place of
  // hex.
  Trace::Get().Hex(level::kCall, std::nullopt, "Dump", "empty ", {});
  std::string text = Text();
  // rfind with position 0 matches only at the very start of the text.
  EXPECT_EQ(text.rfind("LOG INIT\n", 0), 0u);
  EXPECT_NE(text.find("\n3 7-14 9:5:2:81 CardFileRead Call\n"), std::string::npos);
  EXPECT_NE(text.find("\n7-14 9:5:2:81 Dump empty is unknow\n"), std::string::npos);

  // Level 2 (switched off) writes nothing, not even failures.
  Trace::Get().Switch(0);
  Trace::Get().Line(level::kFailure, "Late", "failure");
  EXPECT_EQ(Text().find("Late"), std::string::npos);
}

TEST_F(TraceFile, SwitchOneWritesLogTxtInTheCurrentFolder) {
  Trace::Get().Switch(0);
  fs::path old = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the check.
  fs::current_path(dir_);
  Trace::Get().Switch(1);
  Trace::Get().Line(level::kCall, "LogSwitch", "Call");
  Trace::Get().Switch(0);
  fs::current_path(old);
  // SetUp had already opened this same file, so the single LOG INIT shows that reopening starts it
  // afresh.
  EXPECT_EQ(Text(), "LOG INIT\n7-14 9:5:2:81 LogSwitch Call\n");
}

// The trace names the user's readers and card files: owner-only, whatever
// the umask.
TEST_F(TraceFile, IsCreatedOwnerOnly) {
  Trace::Get().Switch(0);
  // A creation mode has no effect on an existing file, so the one from SetUp must go first.
  fs::remove(dir_ / "log.txt");
  mode_t old = umask(022);
  Trace::Get().SwitchTo((dir_ / "log.txt").string());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFile, ExchangesExceptionsAndMappersAreTraced) {
  manager_->connectReader(1, false);
  auto card = manager_->GetReaderCard(1);
  chip_->On({0x00, 0x84}, {Ok({0xAB, 0xCD, 0xEF, 0x01})});
  card->Send(kProtocolUser, Bytes{0x00, 0x84, 0x00, 0x00, 0x04});
  EXPECT_EQ(ErrorOf([&] { manager_->getProtocol(42); }), ScError::CONNECT_ERROR);
  // The LATEST lines come from the stored exchange, which ended in 9000, while the result line
  // comes from the 0x6A81 passed here.
  MapStatusWord(SwLabel::UserFileOp, card->Apdu(), 0x6A81, 1u);
  std::string text = Text();
  EXPECT_NE(text.find("1 7-14 9:5:2:81 transmitTPDU USER CAPDU 0084000004\n"), std::string::npos);
  EXPECT_NE(text.find("1 7-14 9:5:2:81 transmitTPDU USER RAPDU ABCDEF019000\n"), std::string::npos);
  EXPECT_NE(text.find("42 7-14 9:5:2:81 getProtocol Device not found!\n"), std::string::npos);
  EXPECT_NE(text.find("7-14 9:5:2:81 Exception CONNECT_ERROR\n"), std::string::npos);
  EXPECT_NE(text.find("1 7-14 9:5:2:81 UserFileOp LATEST CAPDU 0084000004\n"), std::string::npos);
  EXPECT_NE(text.find("1 7-14 9:5:2:81 UserFileOp LATEST RAPDU ABCDEF019000\n"), std::string::npos);
  EXPECT_NE(text.find("1 7-14 9:5:2:81 UserFileOp PELL_RES_CODE_SECURE_STATE_ERROR!\n"), std::string::npos);
  EXPECT_NE(text.find("1 7-14 9:5:2:81 connectReader 7816 CardConnect !\n"), std::string::npos);
}

// Key blocks, cipher results and authentication results stay out of the trace,
// also when T=0 brings them in a GET RESPONSE.
TEST_F(TraceFile, SecretsAreWithheld) {
  manager_->connectReader(1, false);
  auto card = manager_->GetReaderCard(1);
  const Bytes key = {0x5E, 0xC5, 0xE7, 0x5E, 0xC5, 0xE7, 0x5E, 0xC5,
                     0xE7, 0x5E, 0xC5, 0xE7, 0x5E, 0xC5, 0xE7, 0x5E};
  const Bytes plain = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8,
                       0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xD0};
  psam_->On({0x80, 0xD4}, {{0x6A, 0x84}});
  // A bare success with no data; the 16 result bytes come only with the scripted 00 C0 answer.
  psam_->On({0x80, 0xFA}, {Ok()});
  psam_->On({0x00, 0xC0}, {Ok(plain)});
  chip_->On({0x00, 0x88}, {Ok(plain)});

  // 0x18 is 24: 8 leading bytes plus the 16-byte key, matching the withheld count expected below.
  card->Send(kProtocolPsam, Cat(Cat({0x80, 0xD4, 0x00, 0x01, 0x18}, Bytes(8, 0x00)), key));
  // Mapping prints the latest exchange again, a second way for the same bytes to reach the file.
  MapStatusWord(SwLabel::PsamWriteKey, card->Apdu(), 0x6A84, 1u);
  card->Send(kProtocolPsam, Cat(Cat({0x80, 0xFA, 0x80, 0x00, 0x10}, plain), {0x10}));
  MapStatusWord(SwLabel::PsamCipher, card->Apdu(), 0x6A88, 1u);
  card->Send(kProtocolUser, Cat(Cat({0x00, 0x88, 0x00, 0x01, 0x10}, Bytes(16, 0x33)), {0x10}));
  MapStatusWord(SwLabel::Auth, card->Apdu(), 0x6983, 1u, AuthDirection::kRead);

  std::string text = Text();
  EXPECT_EQ(text.find("5EC5E75EC5E7"), std::string::npos) << text;
  EXPECT_EQ(text.find("D1D2D3D4"), std::string::npos) << text;
  EXPECT_NE(text.find("PSAM CAPDU 80D4000118[24 bytes withheld]"), std::string::npos);
  // The status word stays readable behind the withheld data.
  EXPECT_NE(text.find("PSAM RAPDU [16 bytes withheld]9000"), std::string::npos);
  EXPECT_NE(text.find("USER CAPDU 0088000110"), std::string::npos);  // the challenge is no secret
}

}  // namespace
}  // namespace deka::test
