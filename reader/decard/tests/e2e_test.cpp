// The driver library end to end: readers, the PSAM and the seal chip.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_fixture.h"
#include "sw_cases.h"

namespace decard::e2e {
namespace {

using testbed::Concat;

// The listing follows the reader choice made just before it, and one reader without a PSAM fails
// it as a whole. On failure the caller's count is not touched, which the starting value of -1
// shows.
TEST_F(DecardE2e, ListingTable) {
  struct Case {
    const char* name;
    std::vector<int> readers;
    std::vector<int> psams;
    uint32_t result;
    int32_t count;
  };
  // Cards go in once: inserted cards stay for the later rows.
  const Case cases[] = {
      {"none", {}, {}, PELL_E_NO_READER, -1},
      {"one reader", {0}, {0}, 0, 1},
      {"two, no PSAM in 101", {0, 1}, {}, PELL_E_NO_PSAM, -1},
      {"two", {0, 1}, {1}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseReaders(c.readers);
    // Names only the cards new in this row. In the third row reader 0 still has its PSAM from the
    // second, so reader 1 alone causes the error.
    for (int i : c.psams) ASSERT_NO_FATAL_FAILURE(R(i).InsertPsam());
    uint8_t list[PELL_READER_LIST_BYTES] = {};
    int32_t count = -1;
    EXPECT_EQ(GetReaderList(list, &count), c.result);
    EXPECT_EQ(count, c.count);
    if (c.count == 2) {
      EXPECT_EQ(Bytes(list, list + 8), kId100);
      EXPECT_EQ(Bytes(list + 8, list + 16), kId101);
    }
  }
}

// Follows the readers from none present to closed again, with the PSAMs and the chip arriving on
// the way.
TEST_F(DecardE2e, ConnectDisconnectAndIdentification) {
  uint8_t text[50] = {};
  int32_t len = -1;
  UseReaders({});
  EXPECT_EQ(GetDevIsuueInfo(text, &len, 0), PELL_DEVINFO_NONE);
  EXPECT_EQ(len, 0);

  UseReaders({0, 1});
  ASSERT_NO_FATAL_FAILURE(R(0).InsertPsam());
  ASSERT_NO_FATAL_FAILURE(R(1).InsertPsam());
  EXPECT_EQ(GetDevIsuueInfo(text, &len, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "deka");
  // The length leaves out the terminator.
  EXPECT_EQ(len, 4);

  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(GetReaderList(list, &count), 0u);
  ASSERT_EQ(count, 2);
  uint32_t handle = 0;
  EXPECT_EQ(ConnectDev(kId100.data(), &handle), PELL_E_NO_CARD) << "no chip in the field";
  // Without a handle pointer the call only selects the reader, so the missing chip does not
  // matter.
  EXPECT_EQ(ConnectDev(kId100.data(), nullptr), 0u);
  ASSERT_NO_FATAL_FAILURE(R(0).InsertChip());
  ASSERT_EQ(ConnectDev(kId100.data(), &handle), 0u);
  Bytes uid = R(0).chip.Uid();
  // The handle is the first four UID bytes, lowest first: 11 22 33 44 would give 0x44332211.
  EXPECT_EQ(handle,
            uint32_t(uid[0]) | uint32_t(uid[1]) << 8 | uint32_t(uid[2]) << 16 | uint32_t(uid[3]) << 24);
  uint8_t serial[8] = {};
  ASSERT_EQ(CardGetSerial(handle, serial), 0u);
  EXPECT_EQ(Bytes(serial, serial + 8), R(0).chip.Serial());

  // Disconnecting one id closes both readers and ends the chip handle too.
  EXPECT_EQ(DisconnectDev(kId100.data()), 0u);
  uint8_t random[8];
  EXPECT_EQ(PsamGetRandom(kId101.data(), 8, random), PELL_E_NO_READER) << "the second reader closed too";
  EXPECT_EQ(CardGetSerial(handle, serial), PELL_E_NO_READER);
}

TEST_F(DecardE2e, StatusWordTableThroughTheWholePath) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (const auto& c : kSwCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.sw);
    // Four data bytes match the four requested, so the status word alone decides the result.
    R().psam.faults().ForceAnswers(
        Bytes{0x5A, 0x5B, 0x5C, 0x5D, static_cast<uint8_t>(c.sw >> 8), static_cast<uint8_t>(c.sw)});
    uint8_t random[4] = {};
    EXPECT_EQ(PsamGetRandom(kId100.data(), 4, random), c.code);
  }
  // 61 xx with its data is success; a one-byte answer has no status word.
  const std::pair<const char*, uint32_t> odd[] = {{"01 02 03 04 61 10", 0}, {"90", PELL_E_EXCHANGE}};
  for (const auto& [answer, code] : odd) {
    R().psam.faults().ForceAnswers(HexBytes(answer));
    uint8_t random[4] = {};
    EXPECT_EQ(PsamGetRandom(kId100.data(), 4, random), code) << answer;
  }
}

// Runs the session key from the token exchange through use to its loss on reset, with a simulated
// server holding the same master key.
TEST_F(DecardE2e, PsamCommandsAndTheSessionKey) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t sam[8] = {};
  uint16_t got = 0;
  ASSERT_EQ(PsamFileRead(kId100.data(), PELL_MODE_PLAIN, 0x0005, 1, 8, nullptr, sam, &got), 0u);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(Bytes(sam, sam + 8), testbed::Scenario::DefaultSamId(0x00));

  const testbed::KeyRef ref = testbed::kVerifySessionMaster;
  uint8_t token1[16] = {};
  ASSERT_EQ(PsamGenerateToken1(kId100.data(), ref.usage, ref.id, token1), 0u);
  // Plays the server: it derives the session key and the 32-byte token2 from token1.
  auto server = testbed::sessionkey::AnswerToken1(scenario_.Master(ref), Bytes(token1, token1 + 16));
  uint32_t index = 0, again = 0;
  ASSERT_EQ(PsamGenerateSK(kId100.data(), server.token2.data(), ref.usage, ref.id, &index), 0u);
  EXPECT_NE(index, 0u);
  ASSERT_EQ(PsamGetSKIndex(kId100.data(), ref.usage, ref.id, &again), 0u);
  EXPECT_EQ(again, index);

  // 496 bytes give two pieces of 240 and a last one of 16.
  Bytes plain(500 - 4);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  Bytes out(plain.size());
  PsamCipherRequest req{};
  req.initDone = 1;
  req.mOpType = PELL_PSAM_ENCRYPT;
  req.len = static_cast<uint16_t>(plain.size());
  req.in = plain.data();
  req.out = out.data();
  ASSERT_EQ(PsamCipher(kId100.data(), &req), 0u);
  // As with the chip's cipher call, the pointer passes the pieces before the last: 2 * 240 = 480.
  EXPECT_EQ(req.in, plain.data() + 480);
  // The server decrypts what the PSAM encrypted under the shared session key.
  EXPECT_EQ(testbed::sm4::EcbDecrypt(server.sessionKey, out), plain);

  // The index query is the same 80 3A command with length 01. Cipher pieces have P1 02 while more
  // follow and 00 on the last, a different scheme from the chip's.
  EXPECT_EQ(PsamCommands(),
            (std::vector<Bytes>{
                HexBytes("00 A4 02 00 02 00 05"),
                HexBytes("00 B0 00 01 08"),
                HexBytes("80 2A 1B 51 10"),
                Concat({HexBytes("80 3A 1B 51 20"), server.token2}),
                HexBytes("80 3A 1B 51 01"),
                Concat({HexBytes("80 FA 02 00 F0"), Bytes(plain.begin(), plain.begin() + 240)}),
                Concat({HexBytes("80 FA 02 00 F0"), Bytes(plain.begin() + 240, plain.begin() + 480)}),
                Concat({HexBytes("80 FA 00 00 10"), Bytes(plain.begin() + 480, plain.end())}),
            }));

  ASSERT_EQ(PsamReset(kId100.data()), 0u);
  // Starts nonzero to show that 0 is written even though the call fails.
  again = 9;
  EXPECT_EQ(PsamGetSKIndex(kId100.data(), ref.usage, ref.id, &again), PELL_E_NO_SESSION_KEY);
  EXPECT_EQ(again, 0u);
}

// The first read succeeds only if the PSAM accepts the MAC that the callback computed.
TEST_F(DecardE2e, MacModesAgainstTheEnginesCheck) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t sam[8] = {};
  uint16_t got = 0;
  ASSERT_EQ(PsamFileRead(kId100.data(), PELL_MODE_MAC, 0x0005, 1, 8, PsamLineMac, sam, &got), 0u);
  EXPECT_EQ(Bytes(sam, sam + 8), testbed::Scenario::DefaultSamId(0x00));
  R().psam.journal().Clear();
  // The missing function comes to light only when the MAC is due, after the select and the
  // challenge have gone out.
  EXPECT_EQ(PsamFileRead(kId100.data(), PELL_MODE_MAC, 0x0005, 1, 8, nullptr, sam, &got), PELL_E_NO_MACFN);
  EXPECT_EQ(PsamCommands(),
            (std::vector<Bytes>{HexBytes("00 A4 02 00 02 00 05"), HexBytes("00 84 00 00 10")}));
  R().psam.journal().Clear();
  EXPECT_EQ(PsamFileRead(kId100.data(), PELL_MODE_PLAIN_WITH_MAC, 0x0005, 1, 8, MacFnFive, sam, &got), 5u);
  // Select and challenge only: the callback's error stops the read from being sent.
  EXPECT_EQ(PsamCommands().size(), 2u);
}

// Global because the callback gets no context. The fixture does not reset it, so entries stay
// until a test clears them.
std::vector<std::pair<uint32_t, int32_t>> g_progress;
void SEAL_STDCALL Progress(uint32_t done, int32_t pct) { g_progress.push_back({done, pct}); }

// Writes and reads back 51217 bytes through the exported functions, in 267 chunks each way.
TEST_F(DecardE2e, AuthenticationAndALargeFileWithProgress) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t head[2];
  uint16_t got = 0;
  EXPECT_EQ(CardFileRead(handle_, PELL_MODE_PLAIN, 0x0007, 0, 2, nullptr, head, &got), 0xE0330010u);
  ASSERT_EQ(CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  Bytes picture(51217);
  // The shifted term changes the pattern every 512 bytes; without it the contents would repeat
  // every 256.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  ASSERT_EQ(CardFileWriteEx(handle_, PELL_MODE_PLAIN, 0x0009, 0, static_cast<uint16_t>(picture.size()),
                            nullptr, picture.data(), Progress),
            0u);
  ASSERT_EQ(g_progress.size(), 267u);
  // One chunk of 267 is 0.37 percent, which rounds to 0.
  EXPECT_EQ(g_progress.front(), (std::pair<uint32_t, int32_t>{192, 0}));
  EXPECT_EQ(g_progress.back(), (std::pair<uint32_t, int32_t>{51217, 100}));

  ASSERT_EQ(CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  g_progress.clear();
  Bytes back(picture.size());
  ASSERT_EQ(CardFileReadEx(handle_, PELL_MODE_PLAIN, 0x0009, 0, static_cast<uint16_t>(back.size()), nullptr,
                           back.data(), &got, Progress),
            0u);
  EXPECT_EQ(got, picture.size());
  EXPECT_EQ(back, picture);
  EXPECT_EQ(g_progress.size(), 267u);
  // The last chunk reads past offset 0x8000, high byte taken whole.
  EXPECT_EQ(ChipCommands().back(), HexBytes("00 B0 C7 80 91"));
}

// The caller keeps the chunks read before the loss, but gets no byte count.
TEST_F(DecardE2e, ChipLeavingTheFieldMidTransfer) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  const Bytes file = R().chip.File(0x0009);
  Bytes back(1000, 0xEE);
  uint16_t got = 4321;
  g_progress.clear();
  // Two commands for each of the first two chunks and the third select pass, so 384 bytes arrive.
  R().chip.faults().DropConnection(5);  // during the third chunk's read
  EXPECT_EQ(CardFileReadEx(handle_, PELL_MODE_PLAIN, 0x0009, 0, 1000, nullptr, back.data(), &got, Progress),
            PELL_E_EXCHANGE);
  EXPECT_EQ(got, 4321);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 384), Bytes(file.begin(), file.begin() + 384));
  EXPECT_EQ(back[384], 0xEE);
  EXPECT_EQ(g_progress.size(), 2u);
}

// The trace shows commands and status words but masks the cryptograms.
TEST_F(DecardE2e, TraceFileHoldsNoSecret) {
  const auto old = std::filesystem::current_path();
  char tmpl[] = "/tmp/decard-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The driver writes its trace into the working directory, so the test moves to one of its own
  // first.
  std::filesystem::current_path(tmpl);
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(LogSwitch(1), 0u);
  uint8_t token1[16] = {};
  ASSERT_EQ(PsamGenerateToken1(kId100.data(), 0x1B, 0x51, token1), 0u);
  ASSERT_EQ(CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  ASSERT_EQ(LogSwitch(0), 0u);

  char name[64];
  // The name holds the process and thread ids in hex, so it has to be built on the thread that
  // made the calls.
  std::snprintf(name, sizeof name, "PellDll_Decard_%08x_%08x.log", static_cast<unsigned>(getpid()),
                static_cast<unsigned>(gettid()));
  struct stat st {};
  ASSERT_EQ(stat(name, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // Goes back before the directory is removed, so the process is not left in a deleted one.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(tmpl);

  char hex[40] = {};
  // Eight bytes are enough: a trace with the whole token would contain them too. Size 3 leaves
  // room for two digits and the terminator, which the next round overwrites.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", token1[i]);
  EXPECT_EQ(s.find(hex), std::string::npos);
  EXPECT_NE(s.find("Psam_CMD[5] = 802A1B5110\r\n"), std::string::npos) << s;
  EXPECT_NE(s.find("--------------------- CardReadAuth() tick = 0x"), std::string::npos);
  EXPECT_NE(s.find("CPU_CMD[5] = 0084000010\r\n"), std::string::npos);
  // Over T=0 the PSAM's answer is fetched by a separate command. The 18 bytes are the 16 masked
  // ones and the status word, which stays readable.
  EXPECT_NE(s.find("Psam_CMD[5] = 00C0000010\r\nPsam_RECV[18] = <masked>9000\r\n"), std::string::npos)
      << "the fetched cryptogram is masked too";
}

}  // namespace
}  // namespace decard::e2e
