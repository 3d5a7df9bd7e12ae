/*
 * Reads and writes INI-style profile files in a temporary folder made afresh for each test. A test
 * puts raw bytes in the file, calls the profile functions by section and key, then compares the
 * returned value or the whole file. Put and Contents work in binary mode, so line ends and odd
 * bytes are compared exactly as stored.
 */
#include "compat/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/profile-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array, and the name may
    // be copied only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next call reads it.
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Contents() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
};

TEST_F(Profile, ReadsWithProfileSemantics) {
  // One input holds many cases: a byte order mark, CRLF line ends, spaces around names and values,
  // a quoted value, a line without an equals sign and a repeated key, of which the first wins. The
  // IP under Other must not answer for HTTP.
  Put("\xEF\xBB\xBF; comment\r\n[Other]\r\nIP=1.1.1.1\r\n[ http ]\r\n  ip =  10.0.0.1  \r\nPort=\"8080\"\r\n"
      "USER=\r\nnot a key\r\nip=second\r\n[SOCKS5]\r\nIP=2.2.2.2\r\n");
  EXPECT_EQ(compat::ProfileGetString(path_, "HTTP", "IP", "d"), "10.0.0.1");
  EXPECT_EQ(compat::ProfileGetString(path_, "http", "PORT", "d"), "8080");
  // A key that is present with nothing after the equals sign gives an empty string; the default is
  // for a missing key, section or file.
  EXPECT_EQ(compat::ProfileGetString(path_, "HTTP", "USER", "d"), "");
  EXPECT_EQ(compat::ProfileGetString(path_, "HTTP", "PASSWORD", "dflt"), "dflt");
  EXPECT_EQ(compat::ProfileGetString(path_, "Missing", "IP", "dflt"), "dflt");
  EXPECT_EQ(compat::ProfileGetString(path_, "SOCKS5", "ip", ""), "2.2.2.2");
  EXPECT_EQ(compat::ProfileGetString(dir_ + "/none.ini", "HTTP", "IP", "x"), "x");
}

TEST_F(Profile, IntegersAndLongValues) {
  // W is 258 letters and two three-byte characters, 260 characters in all. The limit of 259 keeps
  // the first of the two whole and drops the second.
  Put("[Proxy]\nProxyType=2\nBad=abc\nLead=7x\nEmpty=\n[Long]\nV=" + std::string(300, 'a') +
      "\nW=" + std::string(258, 'a') + "\xE5\x8D\xB0\xE7\xAB\xA0\n");
  EXPECT_EQ(compat::ProfileGetInt(path_, "proxy", "proxytype", 0), 2);
  EXPECT_EQ(compat::ProfileGetInt(path_, "Proxy", "Missing", 5), 5);
  // The default does not replace a value that is no number: "abc" and an empty value give 0, and
  // "7x" gives its leading 7.
  EXPECT_EQ(compat::ProfileGetInt(path_, "Proxy", "Bad", 5), 0);
  EXPECT_EQ(compat::ProfileGetInt(path_, "Proxy", "Lead", 5), 7);
  EXPECT_EQ(compat::ProfileGetInt(path_, "Proxy", "Empty", 5), 0);
  EXPECT_EQ(compat::ProfileGetString(path_, "Long", "V", ""), std::string(259, 'a'));
  // Cut by characters, never inside a UTF-8 sequence.
  EXPECT_EQ(compat::ProfileGetString(path_, "Long", "W", ""), std::string(258, 'a') + "\xE5\x8D\xB0");
}

TEST_F(Profile, BinaryValuesAreCutLikeText) {
  // Bytes that never start a UTF-8 character still count: a hostile file
  // cannot hand back more than the limit.
  Put("[HTTP]\nIP=" + std::string(100000, '\x80') + "\nPORT=\xE5" + std::string(1000, '\xBF') + "\n");
  // 259 characters of at most four bytes each make 1036 bytes.
  EXPECT_LE(compat::ProfileGetString(path_, "HTTP", "IP", "").size(), 259u * 4);
  EXPECT_LE(compat::ProfileGetString(path_, "HTTP", "PORT", "").size(), 259u * 4);
}

TEST_F(Profile, WritingKeepsOtherLines) {
  Put("; keep me\n[Proxy]\nProxyType=0\n\n[HTTP]\nIP=1.2.3.4\n; note\n\n[SOCKS5]\nIP=5.6.7.8\n");
  ASSERT_TRUE(compat::ProfileWriteString(path_, "proxy", "PROXYTYPE", "1"));
  ASSERT_TRUE(compat::ProfileWriteString(path_, "HTTP", "PORT", "8080"));
  ASSERT_TRUE(compat::ProfileWriteString(path_, "New", "K", "v"));
  // A replaced line takes the caller's spelling of the key. A new key goes after the last
  // non-blank line of its section, ahead of the blank separator, and a new section goes at the
  // end.
  EXPECT_EQ(
      Contents(),
      "; keep me\n[Proxy]\nPROXYTYPE=1\n\n[HTTP]\nIP=1.2.3.4\n; note\nPORT=8080\n\n[SOCKS5]\nIP=5.6.7.8\n"
      "[New]\nK=v\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Profile, WritingCreatesFileAndRejectsLineBreaks) {
  ASSERT_TRUE(compat::ProfileWriteString(path_, "Proxy", "ProxyType", "2"));
  EXPECT_EQ(compat::ProfileGetInt(path_, "Proxy", "ProxyType", 0), 2);
  // Written as is, this value would start a second section. In the next two calls the bracket
  // would end the section name early and the equals sign would end the key early.
  EXPECT_FALSE(compat::ProfileWriteString(path_, "Proxy", "ProxyType", "1\n[HTTP]"));
  EXPECT_FALSE(compat::ProfileWriteString(path_, "Pro]xy", "K", "v"));
  EXPECT_FALSE(compat::ProfileWriteString(path_, "Proxy", "K=1", "v"));
  EXPECT_FALSE(compat::ProfileWriteString(path_, "", "K", "v"));
  EXPECT_FALSE(compat::ProfileWriteString(dir_ + "/no/such/dir.ini", "A", "K", "v"));
  // The refused writes must leave the file as the first one made it.
  EXPECT_EQ(Contents(), "[Proxy]\nProxyType=2\n");
}

}  // namespace
