// The server exchange: request bytes on the wire, the retry, the status check
// and the answer checks of each endpoint, against a loopback server.
#include "server_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "errtext/error_text.h"
#include "sign_online.h"
#include "testbed/bytes.h"
#include "testbed/loopback_server.h"
#include "testbed/sm4.h"
#include "testbed/temp_folder.h"

namespace {

using sigmora::Bytes;
using testbed::HexBytes;

// This address is only compared as text in the golden rows; the request that is really sent takes
// its base from the loopback server, whose port is known only after Start.
const std::string kBase = "http://127.0.0.1:8080/base";
// Base64 "++//++//++//++//++//Pg==": the characters a form body would escape.
const Bytes kToken1 = HexBytes("FBEFFFFBEFFFFBEFFFFBEFFFFBEFFF3E");
const Bytes kRc = HexBytes("000102030405060708090A0B0C0D0E0F");

// No proxy of the environment, a client folder of the test's own.
class ExchangeTest : public ::testing::Test {
 protected:
  // Both proxy variables point at another loopback port, so an exchange that honoured them would
  // not arrive at the test's own server, and the request and attempt checks would fail.
  void SetUp() override {
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // The observer captures this, so it must be taken out again before the fixture dies; the one
    // it replaces is kept for TearDown. The lock allows for an attempt being reported on a
    // different thread than the one that reads the list.
    previous_ = sigmora::SetPostObserver([this](const sigmora::PostAttempt& a) {
      std::lock_guard<std::mutex> l(lock_);
      attempts_.push_back(a);
    });
  }
  void TearDown() override { sigmora::SetPostObserver(previous_); }
  // Returns a copy made under the lock. The list is not cleared between calls of one test, so the
  // expected sizes are running totals.
  std::vector<sigmora::PostAttempt> Attempts() {
    std::lock_guard<std::mutex> l(lock_);
    return attempts_;
  }

  // As a member it is built before SetUp runs, so the configuration folder is already redirected
  // when the first sigmora call is made. The last test writes its settings file below this path.
  testbed::TempFolderEnv home_{"sigmora-exchange", "XDG_CONFIG_HOME"};
  sigmora::PostObserver previous_;
  std::mutex lock_;
  std::vector<sigmora::PostAttempt> attempts_;
};

TEST_F(ExchangeTest, RequestsGoldenBytes) {
  Bytes record(3668);
  // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. As 7 is odd, the
  // values repeat only after 256 bytes, and a record shifted by a few bytes would give a different
  // Base64 text.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  const std::string recordB64 = sigmora::Base64Text(record);
  const std::string headB64 = sigmora::Base64Text(std::span(record).first(3660));
  // The expected bodies are byte for byte: members in alphabetical order whatever the argument
  // order, no blanks, and a line feed at the end. A change of JSON writer that alters any of this
  // fails here.
  struct Row {
    sigmora::ServerRequest request;
    std::string url, body;
  } rows[] = {
      {sigmora::ConnectRequest(kBase, "0011223344556677", kToken1), kBase + "/Epersonal/seal/connect",
       "{\"sam_id\":\"0011223344556677\",\"token1\":\"++//++//++//++//++//Pg==\"}\n"},
      // Seal texts keep their GBK bytes.
      {sigmora::RevokeRequest(kBase, "", "0011223344556677", "\xD7\xA2\xB2\xE1\"", HexBytes("00FF"), "a\\b"),
       kBase + "/Epersonal/seal/revoke",
       "{\"cause\":\"a\\\\b\",\"sam_id\":\"0011223344556677\",\"seal_code\":\"AP8=\",\"seal_name\":"
       "\"\xD7\xA2\xB2\xE1\\\"\",\"uid\":\"\"}\n"},
      {sigmora::OnlineConnectRequest(kBase, "0102030405060708", kRc),
       kBase + "/EpersonalVerify/online/connect/json",
       "{\"card_id\":\"0102030405060708\",\"rc\":\"000102030405060708090A0B0C0D0E0F\"}\n"},
      {sigmora::SealVerifyRequest(kBase, "0102030405060708", kRc, Bytes(32, 0xFF)),
       kBase + "/EpersonalVerify/seal/verify/json",
       "{\"enc_data_request\":\"//////////////////////////////////////////8=\",\"rc\":"
       "\"000102030405060708090A0B0C0D0E0F\",\"uid\":\"0102030405060708\"}\n"},
      {sigmora::StampSignRequest(kBase, std::span(record).first(3660)),
       kBase + "/EpersonalVerify/seal/stamp_sign/json", "{\"data_request\":\"" + headB64 + "\"}\n"},
      {sigmora::SignConfirmRequest("https://h.example/c?x=1", record), "https://h.example/c?x=1",
       "{\"data_request\":\"" + recordB64 + "\"}\n"},
  };
  // The body check prints the address, because a failing row is otherwise hard to tell from its
  // neighbours.
  for (const Row& row : rows) {
    EXPECT_EQ(row.request.url, row.url);
    EXPECT_EQ(row.request.body, row.body) << row.url;
  }
  // 3660 bytes are 1220 groups of three, and each group becomes four characters: 4880, with no
  // padding. The full 3668 bytes leave a rest of two and so end in one "=".
  EXPECT_EQ(headB64.size(), 4880u);

  // On the wire: one POST of exactly those bytes, 5,000 ms, no client
  // certificate.
  testbed::LoopbackServer server;
  // The pattern takes every path, so a wrongly built address still gets an answer and shows up in
  // the path comparison below, not as a retried 404.
  server.server().Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"result_status\":\"0\"}", "application/json");
  });
  ASSERT_TRUE(server.Start());
  const std::string base = server.Url("/base");
  // Built anew on the live server's address. The name holds two raw GBK bytes, which lets the body
  // comparison show that sending does not convert them.
  const sigmora::ServerRequest sent =
      sigmora::RevokeRequest(base, "0102030405060708", "0011223344556677", "\xD7\xA2", HexBytes("00FF"), "c");
  std::string answer;
  ASSERT_EQ(sigmora::PostWithRetry(sent.url, sent.body, &answer), 0u);
  EXPECT_EQ(answer, "{\"result_status\":\"0\"}");
  const auto requests = server.Requests();
  // One recorded request means that a good answer ends the exchange at once, with no further
  // attempt.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/base/Epersonal/seal/revoke");
  EXPECT_EQ(requests[0].body, sent.body);
  // The same exchange as seen from the client side: the observer reports settings that the server
  // cannot see, such as the timeout.
  const auto attempts = Attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].url, sent.url);
  EXPECT_EQ(attempts[0].timeoutMs, 5000);
  EXPECT_EQ(attempts[0].method, 2);
  EXPECT_EQ(attempts[0].useClientCert, 0);
}

TEST_F(ExchangeTest, RetriesFailuresUpToFiveAttemptsWithPauses) {
  testbed::LoopbackServer server;
  // The handler runs on the server's threads, hence the lock around the counter.
  int calls = 0;
  std::mutex callsLock;
  server.server().Post("/third", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> l(callsLock);
    // Calls 1 and 2 get a 500, call 3 falls through to the default status 200.
    if (++calls < 3) {
      res.status = 500;
      res.set_content("busy", "text/plain");
      return;
    }
    res.set_content("third", "text/plain");
  });
  server.server().Post("/never", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  ASSERT_TRUE(server.Start());

  // A marker value: it shows whether the output was written. After success it must hold the third
  // body, not the "busy" of the failed attempts.
  std::string answer = "kept";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sigmora::PostWithRetry(server.Url("/third"), "b", &answer), 0u);
  // Three attempts have two pauses between them, which together must last at least 200 ms. There
  // is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(answer, "third");
  EXPECT_EQ(Attempts().size(), 3u);

  answer = "kept";
  // The low 16 bits carry the HTTP status: 404 is 0x0194. After the last failed attempt the
  // caller's text is left as it was.
  EXPECT_EQ(sigmora::PostWithRetry(server.Url("/never"), "b", &answer), 0xE0220194u);
  EXPECT_EQ(answer, "kept");
  // A running total: 3 attempts for the first address and 5 for this one.
  EXPECT_EQ(Attempts().size(), 8u);

  // A refused connection: the transport family, five attempts too.
  testbed::ClosedLoopbackPort closed;
  EXPECT_EQ(sigmora::PostWithRetry("http://127.0.0.1:" + std::to_string(closed.port()) + "/x", "b", &answer),
            0xE0210007u);
  // 8 so far plus 5 refused connections.
  EXPECT_EQ(Attempts().size(), 13u);
  for (const auto& a : Attempts()) EXPECT_EQ(a.timeoutMs, 5000);
}

TEST(CheckStatus, AnswersWithoutASecurityModule) {
  // A nonzero status becomes 0xE0E00000 plus the low 20 bits of its magnitude. So 53 gives 0x35,
  // -66 gives 0x42, and 1048589, which is 0x10000D, keeps only 0x0000D. The number may come as a
  // JSON number or as text with a sign, but a leading blank, a fraction or a value too large for
  // the integer is refused.
  struct Row {
    const char* answer;
    uint32_t code;
  } rows[] = {
      {R"({"result_status":"0"})", 0},
      {R"({"result_status":0})", 0},
      {R"({"result_status":"+0","token2":"x"})", 0},
      // No status, or none that is a whole number, is no answer.
      {R"({})", 0xE0170032},
      {R"({"result_status":""})", 0xE0170032},
      {R"({"result_status":"error"})", 0xE0170032},
      {R"({"result_status":"12a"})", 0xE0170032},
      {R"({"result_status":" 12"})", 0xE0170032},
      {R"({"result_status":"1.5"})", 0xE0170032},
      {R"({"result_status":null})", 0xE0170032},
      {R"({"result_status":"99999999999"})", 0xE0170032},
      {"<html><body>200 but no JSON</body></html>", 0xE0170032},
      {R"(["result_status"])", 0xE0170032},
      {R"({"result_status":"53"})", 0xE0E00035},
      // Negative and large statuses stay in the server-text family.
      {R"({"result_status":"-66"})", 0xE0E00042},
      {R"({"result_status":"1048589"})", 0xE0E0000D},
      // Without a module a reset status is an ordinary failure.
      {R"({"result_status":"210402"})", 0xE0E335E2},
  };
  for (const Row& row : rows) {
    // The flag must still be 0 afterwards in every row, also for 210402, since no module is passed
    // in.
    int reset = 0;
    EXPECT_EQ(sigmora::CheckStatus(row.answer, nullptr, &reset), row.code) << row.answer;
    EXPECT_EQ(reset, 0) << row.answer;
  }
}

TEST(CheckStatus, StoresTheServersTextUnderItsCode) {
  // "印章已注销" percent-encoded UTF-8; the stored text is GBK.
  const std::string answer =
      R"({"result_status":"12","response_info":"%E5%8D%B0%E7%AB%A0%E5%B7%B2%E6%B3%A8%E9%94%80"})";
  // The reset pointer may be null. The call has a side effect: the decoded text is filed under the
  // returned code, where GetErrorText finds it. Fifteen UTF-8 bytes become ten GBK bytes, two for
  // each character.
  EXPECT_EQ(sigmora::CheckStatus(answer, nullptr, nullptr), 0xE0E0000Cu);
  EXPECT_EQ(GetErrorText(0xE0E0000C), "\xD3\xA1\xD5\xC2\xD2\xD1\xD7\xA2\xCF\xFA");
  EXPECT_EQ(sigmora::CheckStatus(R"({"result_status":"-77","response_info":"minus"})", nullptr, nullptr),
            0xE0E0004Du);
  // The text of a negative status is filed under the code made from its magnitude, 77 being 0x4D.
  EXPECT_EQ(GetErrorText(0xE0E0004D), "minus");
}

TEST(Abbreviate, ShortTextsStayWholeLongOnesKeepBothEnds) {
  // With 4 characters kept at each end, ten are more than 2 * 4 and get cut. Eight are exactly the
  // limit and stay whole, as the row for "abcdefgh" shows.
  EXPECT_EQ(sigmora::AbbreviateForLog("abcdefghij", 4), "abcd .. ghij");
  EXPECT_EQ(sigmora::AbbreviateForLog("", 4), "");
  EXPECT_EQ(sigmora::AbbreviateForLog("abc", 4), "abc");
  EXPECT_EQ(sigmora::AbbreviateForLog("abcdefgh", 4), "abcdefgh");
  // The text is parsed and written again, so the members come back sorted and with a line feed,
  // even those that were not shortened.
  EXPECT_EQ(
      sigmora::AbbreviateJsonField(R"({"seal_data":"QUJDREVGR0hJSktM","result_status":"0"})", "seal_data"),
      "{\"result_status\":\"0\",\"seal_data\":\"QUJD .. SktM\"}\n");
  // A text that cannot be parsed is passed through as it is, without the added line feed.
  EXPECT_EQ(sigmora::AbbreviateJsonField("not json", "seal_data"), "not json");
  // A masked string is replaced by its length, here 12 with the padding counted. The number 7
  // stays readable although its name is in the list.
  EXPECT_EQ(
      sigmora::MaskJsonMembers(R"({"token2":"QUJDREVGR0g=","rr":7,"result_status":"0"})", {"token2", "rr"}),
      "{\"result_status\":\"0\",\"rr\":7,\"token2\":\"<12 characters>\"}\n");
}

TEST(AnswerCheckers, Connect) {
  const std::string token2 = sigmora::Base64Text(Bytes(32, 0xA5));
  // The last row carries a valid token and a failing status: the status decides, and 210302 is
  // 0x3357E. A missing or undecodable token under status 0 counts as no answer.
  struct Row {
    std::string answer;
    uint32_t code;
  } rows[] = {
      {R"({"result_status":"0","token2":")" + token2 + "\"}", 0},
      {R"({"result_status":"0"})", 0xE0170032},
      {R"({"result_status":"0","token2":"!!"})", 0xE0170032},
      {R"({"token2":")" + token2 + "\"}", 0xE0170032},
      {R"({"result_status":"210302","token2":")" + token2 + "\"}", 0xE0E3357E},
  };
  for (const Row& row : rows) {
    Bytes out;
    int reset = 0;
    EXPECT_EQ(sigmora::CheckConnectAnswer(row.answer, nullptr, &reset, &out), row.code) << row.answer;
    EXPECT_EQ(reset, 0);
    // The output is compared only after success; this test makes no demand on it after a failure.
    if (row.code == 0) {
      EXPECT_EQ(out, Bytes(32, 0xA5));
    }
  }
}

TEST(AnswerCheckers, OnlineConnect) {
  const std::string hex32 = "00112233445566778899AABBCCDDEEFF";
  // Each value must be exactly 32 hex digits for 16 bytes, in either case. The rows try 30, 34 and
  // no digits, and a "G" as the last digit.
  struct Row {
    std::string token1, rr;
    uint32_t code;
  } rows[] = {
      {hex32, "ffeeddccbbaa99887766554433221100", 0},
      {hex32.substr(0, 30), hex32, 0xE0170032},
      {hex32, hex32 + "00", 0xE0170032},
      {hex32, "", 0xE0170032},
      {"0011223344556677889900AABBCCDDEG", hex32, 0xE0170032},
  };
  for (const Row& row : rows) {
    sigmora::OnlineConnectAnswer out;
    const std::string answer =
        R"({"result_status":"0","token1":")" + row.token1 + R"(","rr":")" + row.rr + "\"}";
    EXPECT_EQ(sigmora::CheckOnlineConnectAnswer(answer, &out), row.code) << answer;
    if (row.code == 0) {
      EXPECT_EQ(Bytes(out.token1, out.token1 + 16), HexBytes(hex32));
      EXPECT_EQ(Bytes(out.rr, out.rr + 16), HexBytes("FFEEDDCCBBAA99887766554433221100"));
    }
  }
  sigmora::OnlineConnectAnswer out;
  // Both values are missing here, yet the result is the status code: the status is judged before
  // the members are looked for.
  EXPECT_EQ(sigmora::CheckOnlineConnectAnswer(R"({"result_status":"7"})", &out), 0xE0E00007u);
}

TEST(AnswerCheckers, SealVerify) {
  const Bytes key = HexBytes("0123456789ABCDEFFEDCBA9876543210");
  const std::string text = R"({"seal_code":"1101"})";
  // The cipher text comes from the testbed's own SM4, so an error in the code under test cannot
  // cancel itself out. The 20 bytes of text are padded to two blocks, 32 bytes.
  const Bytes cipher = testbed::sm4::EcbEncrypt(key, testbed::sm4::Pad80(Bytes(text.begin(), text.end())));
  const std::string sealData = sigmora::Base64Text(cipher);
  const std::string pic = sigmora::Base64Text(HexBytes("89504E47"));
  struct Row {
    std::string answer;
    uint32_t code;
  } rows[] = {
      {R"({"result_status":"0","seal_data":")" + sealData + R"(","response_pic":")" + pic + "\"}", 0},
      {R"({"result_status":"0","seal_data":"@@","response_pic":")" + pic + "\"}", 0xE0170032},
      {R"({"result_status":"0","seal_data":")" + sealData + R"(","response_pic":"@"})", 0xE0170032},
      {R"({"seal_data":")" + sealData + "\"}", 0xE0170032},
  };
  for (const Row& row : rows) {
    sigmora::SealVerifyAnswer out;
    EXPECT_EQ(sigmora::CheckSealVerifyAnswer(row.answer, key, &out), row.code) << row.answer;
    if (row.code == 0) {
      EXPECT_EQ(out.sealText, text);
      EXPECT_EQ(out.picture, HexBytes("89504E47"));
    }
  }
  // A wrong key leaves no valid padding.
  sigmora::SealVerifyAnswer out;
  // Only failure is required; which code it gives is left open.
  EXPECT_NE(sigmora::CheckSealVerifyAnswer(rows[0].answer, Bytes(16, 0x11), &out), 0u);
}

TEST(AnswerCheckers, StampSign) {
  Bytes sent(3668);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i);
  auto answer = [](const Bytes& record) {
    return R"({"result_status":"0","data_response":")" + sigmora::Base64Text(record) + "\"}";
  };
  Bytes completed = sent;
  // These two bytes stand for what the server fills in. Offset 2068 is the first one that may
  // differ from the sent record; the change at 2067 further down, one byte earlier, must be
  // refused.
  completed[2068] = 'E';
  completed[3000] = 1;
  Bytes alteredSigned = completed;
  alteredSigned[100] ^= 1;
  Bytes alteredSignature = completed;
  alteredSignature[2067] ^= 1;
  struct Row {
    std::string answer;
    uint32_t code;
  } rows[] = {
      {answer(completed), 0},
      {answer(Bytes(completed.begin(), completed.end() - 1)), 0xE0170032},
      {answer(alteredSigned), 0xE0170032},
      {answer(alteredSignature), 0xE0170032},
      {R"({"result_status":"0"})", 0xE0170032},
      {R"({"result_status":"57","data_response":"AA=="})", 0xE0E00039},
  };
  for (const Row& row : rows) {
    // The output starts with a marker byte and must keep it on failure, so a caller never sees a
    // refused record. The last row also shows that status 57, 0x39, goes before the length check
    // of its one-byte record.
    Bytes out = {1};
    EXPECT_EQ(sigmora::CheckStampSignAnswer(row.answer, sent, &out), row.code);
    EXPECT_EQ(out, row.code == 0 ? completed : Bytes{1});
  }
}

}  // namespace

namespace {

TEST_F(ExchangeTest, ConfirmationAddressOnlyHttpsAndAllowedHosts) {
  // Copies the text into a zeroed slot of 100 bytes, so shorter texts are terminated and one of
  // exactly 100 bytes is not.
  auto address = [](const std::string& text, std::string* why) {
    char slot[100] = {};
    std::memcpy(slot, text.data(), std::min(text.size(), sizeof slot));
    return sigmora::ConfirmationAddress(slot, why);
  };
  // The address is the part after the first word, up to the next blank. An empty result means
  // refused: another scheme, a user part before the host, no host, no leading word, or a first
  // word of 30 letters. The last row is 26 + 74 = 100 bytes.
  struct Row {
    std::string text, address;
  } open[] = {
      {"Server https://confirm.example/c", "https://confirm.example/c"},
      {"S\tHTTPS://Confirm.Example:8443/c?x=1 trailing", "HTTPS://Confirm.Example:8443/c?x=1"},
      {"S https://[::1]:9/c", "https://[::1]:9/c"},
      {"S http://confirm.example/c", ""},
      {"S https://evil.example@confirm.example/c", ""},
      {"S ftp://confirm.example/c", ""},
      {"S https://", ""},
      {"https://confirm.example/c", ""},
      {std::string(30, 'w') + " https://confirm.example/c", ""},
      // A slot full to its last byte has no terminator.
      {"S https://confirm.example/" + std::string(74, 'p'),
       "https://confirm.example/" + std::string(74, 'p')},
  };
  for (const Row& row : open) {
    std::string why;
    EXPECT_EQ(address(row.text, &why), row.address) << row.text;
    // A reason is given exactly when the address is refused.
    EXPECT_EQ(why.empty(), !row.address.empty()) << row.text;
  }
  // With the allow-list set, only its hosts (any case).
  std::filesystem::create_directories(home_.path() + "/ZunClient");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call. The same process has already asked without it, so the setting must take effect
  // without a restart.
  std::ofstream(home_.path() + "/ZunClient/sigmora.ini")
      << "[Confirmation]\nAllowedHosts = Confirm.Example , ::1\n";
  std::string why;
  // Case is ignored in the comparison, but the address comes back as it was written.
  EXPECT_EQ(address("S https://CONFIRM.example/c", &why), "https://CONFIRM.example/c");
  // The list names the IPv6 host without the brackets that the address needs.
  EXPECT_EQ(address("S https://[::1]/c", &why), "https://[::1]/c");
  EXPECT_EQ(address("S https://other.example/c", &why), "");
  EXPECT_NE(why.find("允许"), std::string::npos);
  // The whole host is compared: one that merely begins with an allowed name is refused.
  EXPECT_EQ(address("S https://confirm.example.evil/c", &why), "");
}

}  // namespace
