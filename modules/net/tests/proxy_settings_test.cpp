/*
 * Checks how proxy.ini is read, written and applied, through net::HttpClient and through
 * net::ProxySettings directly. Each test builds a ConfigHome first, because the client folder and
 * XDG_CONFIG_HOME must be in place before the object under test looks for them. What Write stores
 * is checked through Read and also by fetching raw keys with the compat profile functions. Tests
 * of a refusal also check that the file or the caller's outputs were left alone.
 */
#include "net/proxy_settings.h"

#include <gtest/gtest.h>

#include "compat/profile.h"
#include "core/result_codes.h"
#include "net/http_client.h"
#include "net_test_env.h"
#include "util/codecs.h"

namespace {

// A null `ini` means that no proxy.ini is written. The expected address is "ip:port" and the
// expected credentials "user:password", so a lone ":" stands for two empty halves.
struct ProxyCase {
  const char* name;
  const char* ini;
  int type;
  const char* address;
  const char* credentials;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyIni : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyIni, LoadsIntoClient) {
  nettest::ConfigHome home;
  const ProxyCase& c = GetParam();
  if (c.ini != nullptr) home.WriteFile("proxy.ini", c.ini);
  net::HttpClient client;
  ASSERT_EQ(client.LoadProxySettings(), rc::kOk);
  EXPECT_EQ(client.proxyType, c.type);
  EXPECT_STREQ(client.proxyAddress.GetA(), c.address);
  EXPECT_STREQ(client.proxyCredentials.GetA(), c.credentials);
  // Whatever the type, applying leaves a defined proxy.
  unsigned applied = client.ApplyProxy(client.curl);
  // Type 7 loads without an error and is refused only here, when the proxy is applied.
  EXPECT_EQ(applied, c.type <= 2 ? rc::kOk : rc::kInvalidParam);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ProxyIni,
    ::testing::Values(
        ProxyCase{"NoFile", nullptr, 0, ":", ":"},
        ProxyCase{"None", "[Proxy]\nProxyType=0\n[HTTP]\nIP=1.2.3.4\nPORT=1\n", 0, ":", ":"},
        ProxyCase{"HttpEmptyUser", "[Proxy]\nProxyType=1\n[HTTP]\nIP=10.0.0.1\nPORT=8080\nUSERNAME=\n", 1,
                  "10.0.0.1:8080", ":"},
        ProxyCase{"HttpPlainPassword",
                  "[proxy]\nproxytype = 1\n[SOCKS5]\nIP=9.9.9.9\n[http]\nip=10.0.0.2\nport=3128\nusername=u\n"
                  "password=p@ss word\n",
                  1, "10.0.0.2:3128", "u:p@ss word"},
        ProxyCase{"Socks5",
                  "[Proxy]\nProxyType=2\n[HTTP]\nIP=1.1.1.1\n[SOCKS5]\nIP=127.0.0.1\nPORT=1080\n"
                  "USERNAME=sam\nPASSWORD=abcd\n",
                  2, "127.0.0.1:1080", "sam:abcd"},
        ProxyCase{"UnknownType", "[Proxy]\nProxyType=7\n[HTTP]\nIP=1.2.3.4\nPORT=1\n", 7, ":", ":"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxySettings, WriteProtectsPasswordAndReadsItBack) {
  nettest::ConfigHome home;
  net::ProxySettings settings;
  ASSERT_EQ(settings.Init(), rc::kOk);
  EXPECT_EQ(std::string(settings.iniPath.GetA()), home.Folder() + "proxy.ini");
  ASSERT_EQ(settings.Write(2, "127.0.0.1", "1080", "user", "s3cret:pw"), rc::kOk);

  std::string path = settings.iniPath.GetA();
  EXPECT_EQ(compat::ProfileGetString(path, "Proxy", "ProxyType", ""), "2");
  std::string stored = compat::ProfileGetString(path, "SOCKS5", "PASSWORD", "");
  // The raw value must not show the plain password, and as Base64 text it stays on one line of the
  // ini file.
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_TRUE(IsBase64Text(CTriString(stored)));

  // With 1 as the last argument, Read takes the type from ProxyType and returns it, so the 0 given
  // here becomes 2.
  int type = 0;
  CTriString ip, port, user, password;
  ASSERT_EQ(settings.Read(&type, &ip, &port, &user, &password, 1), rc::kOk);
  EXPECT_EQ(type, 2);
  EXPECT_STREQ(ip.GetA(), "127.0.0.1");
  EXPECT_STREQ(port.GetA(), "1080");
  EXPECT_STREQ(user.GetA(), "user");
  EXPECT_STREQ(password.GetA(), "s3cret:pw");

  // A type from the caller reads that section regardless of ProxyType.
  ASSERT_EQ(settings.Write(1, "10.1.1.1", "8080", "", ""), rc::kOk);
  type = 2;
  ASSERT_EQ(settings.Read(&type, &ip, &port, &user, &password, 0), rc::kOk);
  // The address still comes from the earlier SOCKS5 write, so writing type 1 left the other
  // section in place.
  EXPECT_STREQ(ip.GetA(), "127.0.0.1");

  // The key gone, the stored value can only be taken as it is.
  std::filesystem::remove(home.Folder() + "protect.key");
  ASSERT_EQ(settings.Read(&type, &ip, &port, &user, &password, 1), rc::kOk);
  // The type went in as 2 and comes back as 1, the type of the latest Write.
  EXPECT_EQ(type, 1);
  EXPECT_EQ(std::string(password.GetA()), compat::ProfileGetString(path, "HTTP", "PASSWORD", ""));
}

TEST(ProxySettings, BadTypeWritesNothing) {
  nettest::ConfigHome home;
  net::ProxySettings settings;
  ASSERT_EQ(settings.Init(), rc::kOk);
  EXPECT_EQ(settings.Write(3, "1.2.3.4", "1", "u", "p"), rc::kInvalidParam);
  EXPECT_EQ(settings.Write(-1, "1.2.3.4", "1", "u", "p"), rc::kInvalidParam);
  // Neither refused call may even create the file.
  EXPECT_FALSE(std::filesystem::exists(settings.iniPath.GetA()));
  ASSERT_EQ(settings.Write(0, "", "", "", ""), rc::kOk);
  // The fallback 9 tells a stored 0 from a missing key.
  EXPECT_EQ(compat::ProfileGetInt(settings.iniPath.GetA(), "Proxy", "ProxyType", 9), 0);
}

TEST(ProxySettings, APasswordThatCannotBeProtectedChangesNothing) {
  nettest::ConfigHome home;
  net::ProxySettings settings;
  ASSERT_EQ(settings.Init(), rc::kOk);
  ASSERT_EQ(settings.Write(0, "", "", "", ""), rc::kOk);
  // A key file others may read is never used, so nothing can be protected.
  home.WriteFile("protect.key", std::string(32, 'k'));
  std::filesystem::permissions(home.Folder() + "protect.key", std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write |
                                                                  std::filesystem::perms::group_read);
  // ProxyType must still be the 0 written above, so a failing password may not leave a
  // half-changed file behind.
  EXPECT_NE(settings.Write(1, "10.0.0.1", "8080", "u", "pw"), rc::kOk);
  EXPECT_EQ(compat::ProfileGetInt(settings.iniPath.GetA(), "Proxy", "ProxyType", 9), 0);
  // Nor does a value the file cannot hold.
  std::filesystem::remove(home.Folder() + "protect.key");
  // Written as it is, this address would end its line and open a second [HTTP] section. The key
  // file is removed first so that its permissions can't be the cause of the failure.
  EXPECT_NE(settings.Write(2, "10.0.0.1\n[HTTP]", "1080", "u", "pw"), rc::kOk);
  EXPECT_EQ(compat::ProfileGetInt(settings.iniPath.GetA(), "Proxy", "ProxyType", 9), 0);
}

TEST(ProxySettings, NoClientFolderIsReported) {
  nettest::ConfigHome home;
  // A file where the folder should be.
  std::string blocker = home.Dir() + "/file";
  std::ofstream(blocker) << "x";
  // This replaces the value ConfigHome set, so the client folder would have to lie beneath a
  // regular file, where no folder can exist.
  setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  net::ProxySettings settings;
  EXPECT_EQ(settings.Init(), rc::kUnknown);
  net::HttpClient client;
  CTriString response = "untouched";
  int status = -1;
  // Request passes on the code Init gave. It resets the status from -1 to 0 but leaves the
  // response as it was.
  EXPECT_EQ(client.Request("http://127.0.0.1:9/", "", &response, 1000, &status, 1, 0), rc::kUnknown);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(response.GetA(), "untouched");
}

}  // namespace
