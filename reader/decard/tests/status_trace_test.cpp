// The status-word table on one simple command, answers without a status
// word, and the trace file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "status_words.h"
#include "sw_cases.h"

namespace decard::test {
namespace {

// Forces chosen answers on the simulated PSAM and checks which result code the driver makes of
// them, then switches tracing on and reads back what reached the file. Connect() runs before any
// answer is forced, so that the forced answers meet the command under test and not the
// connection's own traffic. The trace tests work in a temporary directory because the file is
// created in the current one. Its name holds the process and thread id, so the calls and the
// reading have to happen on the same thread.
TEST_F(DriverTest, EveryStatusWordOfTheTableOnGetRandom) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (const auto& c : kSwCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.sw);
    // The table is checked directly first, then the same code has to come out of a whole command.
    EXPECT_EQ(MapStatusWord(c.sw), c.code);
    // A status word alone: the success rows then lack their 4 data bytes.
    Bytes answer(4, 0xA5);
    // The status word goes behind the data, high byte first: 0x9000 gives A5 A5 A5 A5 90 00.
    answer.push_back(static_cast<uint8_t>(c.sw >> 8));
    answer.push_back(static_cast<uint8_t>(c.sw));
    psam_.faults().ForceAnswers(answer);
    uint8_t random[4] = {};
    EXPECT_EQ(driver_.PsamGetRandom(kId100.data(), 4, random), c.code);
    if (c.code == 0) {
      EXPECT_EQ(Bytes(random, random + 4), Bytes(4, 0xA5));
    }
  }
}

TEST_F(DriverTest, SixtyOneWithDataIsSuccessAndABareSixtyOneIsFetched) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t random[4] = {};
  // 61 10 announces 16 more bytes, but the four wanted ones are already here, so the driver must
  // not fetch.
  psam_.faults().ForceAnswers(HexBytes("01 02 03 04 61 10"));
  EXPECT_EQ(driver_.PsamGetRandom(kId100.data(), 4, random), 0u);
  EXPECT_EQ(Bytes(random, random + 4), HexBytes("01 02 03 04"));
  EXPECT_EQ(PsamCommands().size(), 1u) << "no GET RESPONSE after data";

  // Cleared so that the count below covers just the next call and its GET RESPONSE.
  psam_.journal().Clear();
  psam_.faults().ForceAnswers(HexBytes("61 04"));
  // The arguments 1, 1 place this answer on the second command, the GET RESPONSE that follows the
  // bare 61 04.
  psam_.faults().ForceAnswers(HexBytes("0A 0B 0C 0D 90 00"), 1, 1);
  EXPECT_EQ(driver_.PsamGetRandom(kId100.data(), 4, random), 0u);
  EXPECT_EQ(Bytes(random, random + 4), HexBytes("0A 0B 0C 0D"));
  ASSERT_EQ(PsamCommands().size(), 2u);
  // The last byte is the length taken from 61 04.
  EXPECT_EQ(PsamCommands()[1], HexBytes("00 C0 00 00 04"));

  // Fetched or not, a fixed-size answer must have its size.
  psam_.faults().ForceAnswers(HexBytes("61 10"));
  psam_.faults().ForceAnswers(HexBytes("90 00"), 1, 1);
  uint8_t token[16] = {};
  // The fetch ended with 90 00 but brought 0 of the 16 token bytes, so success of the status word
  // is not enough.
  EXPECT_EQ(driver_.PsamGenerateToken1(kId100.data(), 0x1B, 0x51, token), PELL_E_BAD_ANSWER);
}

TEST_F(DriverTest, AnswersWithoutAStatusWordAndLibraryFailuresAreExchangeFailures) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t random[4] = {};
  // A single byte cannot hold a status word.
  psam_.faults().ForceAnswers(HexBytes("90"));
  EXPECT_EQ(driver_.PsamGetRandom(kId100.data(), 4, random), PELL_E_EXCHANGE);
  // From here the reader library itself fails, with no answer to judge.
  bench_.readers[0].failExchangesAfter = 0;
  EXPECT_EQ(driver_.PsamGetRandom(kId100.data(), 4, random), PELL_E_EXCHANGE);
}

// Runs in a fresh current directory, where the trace file goes.
class TraceTest : public DriverTest {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/decard-trace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored first, so that the process does not stand in the one being
    // removed.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::string Text() const {
    // Binary mode keeps the \r\n line ends that the tests compare.
    std::ifstream in(dir_ / Trace::FileName(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists() const { return std::filesystem::exists(dir_ / Trace::FileName()); }

  std::filesystem::path old_;
  std::filesystem::path dir_;
};

TEST_F(TraceTest, OffUntilSwitchedOnAndTheHeaderRules) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t random[4] = {};
  ASSERT_EQ(driver_.PsamGetRandom(kId100.data(), 4, random), 0u);
  EXPECT_FALSE(Exists()) << "tracing is off at load";

  ASSERT_EQ(driver_.LogSwitch(1), 0u);
  EXPECT_FALSE(Exists()) << "LogSwitch(1) while off writes no header for itself";

  char name[64];
  // Both ids are padded to eight lowercase hex digits: process 0x1a2b appears as 00001a2b.
  std::snprintf(name, sizeof name, "PellDll_Decard_%08x_%08x.log", static_cast<unsigned>(getpid()),
                static_cast<unsigned>(gettid()));
  EXPECT_EQ(Trace::FileName(), name);

  ASSERT_EQ(driver_.PsamGetRandom(kId100.data(), 4, random), 0u);
  // Switching off while tracing is on does write a header, unlike switching on, and the tests
  // below use it as the end mark.
  ASSERT_EQ(driver_.LogSwitch(0), 0u);
  ASSERT_EQ(driver_.PsamGetRandom(kId100.data(), 4, random), 0u);  // not traced

  struct stat st {};
  ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = Text();
  char header[200];
  std::snprintf(header, sizeof header, " Process Id = 0x%08x Thread  Id = 0x%08x ---------------------\r\n",
                static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()));
  // The text stops before the random bytes, which can't be predicted. The 6 counts four of them
  // and the status word.
  const std::string random4 = "Psam_CMD[5] = 0084000004\r\nPsam_RECV[6] = ";
  EXPECT_EQ(text.rfind("--------------------- PsamGetRandom() tick = 0x", 0), 0u) << text;
  EXPECT_NE(text.find(header), std::string::npos) << text;
  EXPECT_NE(text.find(random4), std::string::npos) << text;
  EXPECT_NE(text.find("--------------------- LogSwitch() tick = 0x"), std::string::npos) << text;
  // One PsamGetRandom traced, the last one not.
  EXPECT_EQ(text.find("PsamGetRandom()", text.find("LogSwitch()")), std::string::npos);
}

TEST_F(TraceTest, KeyCipherAndAuthenticationDataNeverReachTheFile) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(driver_.LogSwitch(1), 0u);

  uint8_t token1[16] = {};
  ASSERT_EQ(driver_.PsamGenerateToken1(kId100.data(), 0x1B, 0x51, token1), 0u);
  PsamKeyInstallRecord rec{};
  rec.keyType = 0x01;
  rec.keyId = 0x77;
  // The key runs from C0 to CF, a pattern unlikely to turn up in the file by chance.
  for (int i = 0; i < 16; ++i) rec.key[i] = static_cast<uint8_t>(0xC0 + i);
  ASSERT_EQ(driver_.PsamKeyInstall(kId100.data(), PELL_MODE_PLAIN, &rec), 0u);
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  // 31 characters and the closing zero fill the 32 bytes exactly, two cipher blocks.
  uint8_t plain[32] = "confidential seal data, 32 byte";
  uint8_t out[32] = {};
  PsamCipherRequest req{};
  req.initDone = 0;
  req.p1 = 0x38;
  req.p2 = 0x41;
  req.mOpType = PELL_PSAM_ENCRYPT;
  req.len = 32;
  req.in = plain;
  req.out = out;
  ASSERT_EQ(driver_.PsamCipher(kId100.data(), &req), 0u);

  std::string text = Text();
  auto hex = [](const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      // Uppercase, as the trace writes its digits; in lowercase the searches below would find
      // nothing even if data had leaked.
      std::snprintf(b, sizeof b, "%02X", p[i]);
      s += b;
    }
    return s;
  };
  EXPECT_EQ(text.find(hex(token1, 8)), std::string::npos);
  EXPECT_EQ(text.find(hex(rec.key, 8)), std::string::npos);
  EXPECT_EQ(text.find(hex(plain, 8)), std::string::npos);
  EXPECT_EQ(text.find(hex(out, 8)), std::string::npos);
  Bytes serial = chip_.Serial();
  // The serial sent to diversify the key is masked as well; 3B 21 are the usage and id passed to
  // CardReadAuth.
  EXPECT_EQ(text.find("801A3B2108" + hex(serial.data(), 8)), std::string::npos);
  // Header, Lc and status word stay.
  EXPECT_NE(text.find("Psam_CMD[5] = 802A1B5110\r\nPsam_RECV[18] = <masked>9000\r\n"), std::string::npos)
      << text;
  // 29 bytes are the five of the header and 0x18 = 24 of masked key data.
  EXPECT_NE(text.find("Psam_CMD[29] = 80D4007718<masked>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CPU_CMD[21] = 0082000010<masked>\r\nCPU_RECV[2] = 9000\r\n"), std::string::npos)
      << text;
}

TEST_F(TraceTest, ChunkHeadersAndTheCloseLines) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  // Switched on after the authentication, so the file begins with the reads.
  ASSERT_EQ(driver_.LogSwitch(1), 0u);
  uint8_t buf[250];
  uint16_t got = 0;
  ASSERT_EQ(driver_.CardFileRead("CardFileReadEx", handle_, PELL_MODE_PLAIN, 0x0009, 0, 0, nullptr, buf, &got,
                                 nullptr, true),
            0u);
  EXPECT_FALSE(Exists()) << "a length of 0 writes no header";
  ASSERT_EQ(driver_.CardFileRead("CardFileReadEx", handle_, PELL_MODE_PLAIN, 0x0009, 0, 250, nullptr, buf,
                                 &got, nullptr, true),
            0u);
  ASSERT_EQ(driver_.DisconnectDev(kId100.data()), 0u);
  std::string text = Text();
  size_t headers = 0;
  // Counts the headers: the 250 bytes are read in two chunks, each with a header and a progress
  // line of its own, at 50 and 100 percent.
  for (size_t at = text.find("CardFileReadEx()"); at != std::string::npos;
       at = text.find("CardFileReadEx()", at + 1))
    ++headers;
  EXPECT_EQ(headers, 2u);
  EXPECT_NE(text.find("ProcedPercentage = 50 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ProcedPercentage = 100 \r\n"), std::string::npos);
  const std::string close = "ClosePsam, ID = 64 \r\n--------------------- CloseUSB() tick = 0x";
  EXPECT_NE(text.find(close), std::string::npos) << text;
  // The second PSAM entry is listed with handle 0, although one reader was connected.
  EXPECT_NE(
      text.find("CloseUSB\r\ng_psam_handle[0].handle = 64\r\ndc_exit_0\r\ng_psam_handle[1].handle = 0\r\n"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace decard::test
