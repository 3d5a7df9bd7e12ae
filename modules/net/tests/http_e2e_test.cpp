// The client against real loopback servers and the real proxies.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/result_codes.h"
#include "net/http_client.h"
#include "net/proxy_settings.h"
#include "net_test_env.h"
#include "testbed/loopback_server.h"
#include "testbed/proxy_fixtures.h"
#include "testbed/test_ca.h"

namespace {

namespace fs = std::filesystem;

// Written as literals, so a change in how the client maps errors fails these tests instead of
// moving along with them. The low digits carry the underlying code: 0x1C is 28, libcurl's timeout.
constexpr rc::Code kTimedOut = 0xE021001C;
constexpr rc::Code kRefused = 0xE0210007;
constexpr rc::Code kPeerNotVerified = 0xE021003C;
// 0x194 is 404, the HTTP status itself.
constexpr rc::Code kNotFound = 0xE0220194;
// libcurl's codes for a tunnel the HTTP proxy refused and a SOCKS refusal.
constexpr rc::Code kTunnelRefused = rc::Transport(CURLE_RECV_ERROR);
constexpr rc::Code kProxyRefused = rc::Transport(CURLE_PROXY);

// Repeats the alphabet, so Payload(28) ends in "ab". The same length always gives the same text,
// which lets a route and a test build it separately and compare.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Call this before Start. The /slow handler keeps a reference to the server, so the server object
// must outlive its running handlers.
void AddRoutes(testbed::LoopbackServer& s) {
  auto& svr = s.server();
  svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got:" + req.body, "text/plain");
  });
  svr.Get("/hello",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  svr.Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  // The five-second limit is far beyond the 300 ms that FailuresMapToResultCodes allows, so the
  // client gives up first.
  svr.Get("/slow", [&s](const httplib::Request&, httplib::Response& res) {
    s.WaitWhileRunning(std::chrono::seconds(5));
    res.set_content("late", "text/plain");
  });
  svr.Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Payload(300000), "application/octet-stream");
  });
}

// Gives each test its own settings folder and a running plain HTTP server. home_ is declared
// before http_, so the environment is in place before the server is built and is torn down after
// it.
class HttpE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    AddRoutes(http_);
    ASSERT_TRUE(http_.Start());
  }
  // Saves through ProxySettings, so the client under test reads a file in the real format,
  // protected password included. It may be called again for a client that already exists; the next
  // request must follow the new settings. A failed ASSERT here leaves this helper but not the
  // calling test.
  void UseProxy(int type, int port, const std::string& user = "", const std::string& password = "") {
    net::ProxySettings settings;
    ASSERT_EQ(settings.Init(), rc::kOk);
    ASSERT_EQ(settings.Write(type, "127.0.0.1", std::to_string(port).c_str(), user.c_str(), password.c_str()),
              rc::kOk);
  }
  // Replaces the whole of net.ini, dropping other sections written earlier.
  void TrustCa(const std::string& caFile) { home_.WriteFile("net.ini", "[TLS]\nCAFile=" + caFile + "\n"); }
  // In the last two arguments of Request, 1 selects GET (2 is POST) and 0 leaves out the client
  // certificate.
  unsigned Get(net::HttpClient& client, const std::string& url, CTriString* response, int* status = nullptr,
               int timeoutMs = 5000) {
    return client.Request(url, "", response, timeoutMs, status, 1, 0);
  }

  nettest::ConfigHome home_;
  testbed::LoopbackServer http_;
};

// Covers a small and a large body on one handle. The server's own record is checked as well as the
// echoed answers, so a wrong content type or a repeated request shows up.
TEST_F(HttpE2e, PostSendsBodyWithFormContentType) {
  net::HttpClient client;
  CTriString response;
  int status = -1;
  ASSERT_EQ(client.Request(http_.Url("/echo"), "{\"a\":1}", &response, 5000, &status, 2, 0), rc::kOk);
  EXPECT_EQ(status, 200);
  EXPECT_STREQ(response.GetA(), "got:{\"a\":1}");
  // Above 1 KiB libcurl asks for 100-continue first; the seal-key form posts too.
  std::string big = Payload(5000);
  ASSERT_EQ(client.Request(http_.Url("/echo"), CTriString(big), &response, 5000, &status), rc::kOk);
  EXPECT_EQ(response.GetStringA(), "got:" + big);

  auto reqs = http_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
  }
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].body, big);
}

// A body given with a GET must not be sent, and a POST must leave nothing behind on the handle for
// the next request.
TEST_F(HttpE2e, OtherMethodsGetAndIgnoreBody) {
  net::HttpClient client;
  CTriString response;
  int status = 0;
  ASSERT_EQ(client.Request(http_.Url("/hello"), "ignored", &response, 5000, &status, 1, 0), rc::kOk);
  EXPECT_STREQ(response.GetA(), "hello");
  // After a POST on the same handle, a GET is a GET again.
  ASSERT_EQ(client.Request(http_.Url("/echo"), "x", &response, 5000, &status, 2, 0), rc::kOk);
  ASSERT_EQ(client.RequestUpdate(http_.Url("/hello"), &response, &status), rc::kOk);
  EXPECT_STREQ(response.GetA(), "hello");
  // Entry 1 is the POST in between, so the two GETs are entries 0 and 2.
  auto reqs = http_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[2].method, "GET");
}

// A failed request must leave the response text alone. The status tells whether an HTTP answer
// came: 404 when the server replied, 0 when the request timed out or was refused.
TEST_F(HttpE2e, FailuresMapToResultCodes) {
  net::HttpClient client;
  CTriString response = "untouched";
  int status = -1;
  EXPECT_EQ(Get(client, http_.Url("/status/404"), &response, &status), kNotFound);
  EXPECT_EQ(status, 404);
  EXPECT_STREQ(response.GetA(), "untouched");

  EXPECT_EQ(Get(client, http_.Url("/slow"), &response, &status, 300), kTimedOut);
  // status still held 404 from the call before, so 0 proves that the client resets it.
  EXPECT_EQ(status, 0);

  testbed::ClosedLoopbackPort closed;
  EXPECT_EQ(Get(client, "http://127.0.0.1:" + std::to_string(closed.port()) + "/", &response, &status), kRefused);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(response.GetA(), "untouched");
  // No status pointer is fine too.
  EXPECT_EQ(Get(client, http_.Url("/status/404"), &response), kNotFound);
}

// Each thread owns its client; what is tested is that separate clients do not disturb each other.
// Bodies such as "t2i3" are unique, so an answer that reaches the wrong thread counts as a
// failure.
TEST_F(HttpE2e, ClientsOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      net::HttpClient client;
      for (int i = 0; i < 5; ++i) {
        CTriString response;
        std::string body = "t" + std::to_string(t) + "i" + std::to_string(i);
        if (client.Request(http_.Url("/echo"), CTriString(body), &response, 5000, nullptr, 2, 0) != rc::kOk ||
            response.GetStringA() != "got:" + body)
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  // The threads only count failures; the checks wait until all have joined. Four threads with five
  // requests each make the 20 expected below.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(http_.Requests().size(), 20u);
}

// Adds a private certificate authority, with its files in a temporary folder, to the plain HTTP
// setup. Nothing trusts this authority until a test calls TrustCa.
class HttpsE2e : public HttpE2e {
 protected:
  void SetUp() override {
    HttpE2e::SetUp();
    // mkdtemp writes the final name into this buffer, so it must be a modifiable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/net-ca-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    caDir_ = tmpl;
    ca_ = std::make_unique<testbed::TestCa>(caDir_);
    ASSERT_TRUE(ca_->ok());
  }
  void TearDown() override { std::filesystem::remove_all(caDir_); }
  // The caller owns the server and must hold on to it for as long as requests are made. EXPECT is
  // used because a fatal ASSERT cannot appear in a function that returns a value.
  std::unique_ptr<testbed::LoopbackServer> Serve(const testbed::CertFiles& cert) {
    auto s = std::make_unique<testbed::LoopbackServer>(cert);
    AddRoutes(*s);
    EXPECT_TRUE(s->Start());
    return s;
  }
  std::string caDir_;
  std::unique_ptr<testbed::TestCa> ca_;
};

TEST_F(HttpsE2e, VerifiesChainAndHostName) {
  auto good = Serve(ca_->Issue("server"));
  // Signed by the same authority as the good server, so once that authority is trusted the host
  // name is the sole reason left to refuse it.
  auto wrongName = Serve(ca_->Issue("wrong", {"DNS:wrong.example"}));
  net::HttpClient client;
  CTriString response = "untouched";
  int status = -1;
  // The private authority is not trusted until the setting names it.
  EXPECT_EQ(Get(client, good->Url("/hello"), &response, &status), kPeerNotVerified);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(response.GetA(), "untouched");

  // The client already exists and has failed once; the new setting must take effect on its next
  // request.
  TrustCa(ca_->caFile());
  ASSERT_EQ(Get(client, good->Url("/hello"), &response), rc::kOk);
  EXPECT_STREQ(response.GetA(), "hello");
  // The default certificate has to match the name as well as the loopback address used above.
  ASSERT_EQ(Get(client, good->Url("/hello", "localhost"), &response), rc::kOk);
  ASSERT_EQ(client.Request(good->Url("/echo"), "k=v", &response, 5000, &status, 2, 0), rc::kOk);
  EXPECT_STREQ(response.GetA(), "got:k=v");

  response = "untouched";
  EXPECT_EQ(Get(client, wrongName->Url("/hello"), &response, &status), kPeerNotVerified);
  EXPECT_STREQ(response.GetA(), "untouched");

  // A certificate from another authority fails as well.
  std::filesystem::create_directories(caDir_ + "/other");
  // A separate subfolder keeps this authority's files from overwriting those of ca_.
  testbed::TestCa stranger(caDir_ + "/other", "Stranger CA");
  auto foreign = Serve(stranger.Issue("foreign"));
  EXPECT_EQ(Get(client, foreign->Url("/hello"), &response), kPeerNotVerified);
}

// Shows that CAFile replaces the system's authorities instead of adding to them. The server's
// certificate comes from systemCa, which the child process sees as a system authority, while the
// child's net.ini names ca_. The request must therefore be refused.
TEST_F(HttpsE2e, TheTrustedAuthoritySettingReplacesTheSystemsAuthorities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a private mount namespace";
  std::filesystem::create_directories(caDir_ + "/system");
  testbed::TestCa systemCa(caDir_ + "/system", "System CA");
  auto server = Serve(systemCa.Issue("public"));
  // A folder holding only that authority, under OpenSSL's hash name, stands
  // in for the system's certificate folder.
  std::string certs = caDir_ + "/certs";
  std::filesystem::create_directories(certs);
  FILE* f = std::fopen(systemCa.caFile().c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  char hashName[16];
  // OpenSSL looks up an authority in a folder by subject hash plus a counter, as in "1a2b3c4d.0".
  // Eight digits, ".0" and the terminator take 11 of the 16 bytes.
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::filesystem::copy_file(systemCa.caFile(), certs + "/" + hashName);
  // Set before the fork because execv hands the current environment to the new program.
  setenv("NET_TEST_SYSTEM_CA_URL", server->Url("/hello").c_str(), 1);
  setenv("NET_TEST_CA_FILE", ca_->caFile().c_str(), 1);

  // The request runs in a fresh copy of this program that sees the folder in
  // place of the system's; between fork and exec only system calls.
  std::vector<char> self(4096);
  // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  char filter[] = "--gtest_filter=HttpsSystemCa.DISABLED_RequestInPrivateCertificateFolder";
  char alsoDisabled[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter, alsoDisabled, nullptr};
  // Puts buffered output ahead of what the child prints.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The mounts are made private first, so the bind mount over /etc/ssl/certs stays in the
    // child's namespace and does not spread to the host. Exit codes 3 and 4 tell a failed setup
    // from a failed test, which gtest reports as 1.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(certs.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
      _exit(3);
    execv(self.data(), argv);
    _exit(4);
  }
  unsetenv("NET_TEST_SYSTEM_CA_URL");
  unsetenv("NET_TEST_CA_FILE");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // It fails when the system's authority is trusted besides the one the
  // setting names.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The other half of the test above, run by it in its own mount namespace.
TEST(HttpsSystemCa, DISABLED_RequestInPrivateCertificateFolder) {
  // The DISABLED_ prefix keeps this out of normal runs. If disabled tests are run by hand, the
  // missing variables lead to a skip instead of a false failure.
  const char* url = std::getenv("NET_TEST_SYSTEM_CA_URL");
  const char* caFile = std::getenv("NET_TEST_CA_FILE");
  if (url == nullptr || caFile == nullptr)
    GTEST_SKIP() << "run by TheTrustedAuthoritySettingReplacesTheSystemsAuthorities";
  nettest::ConfigHome home;
  home.WriteFile("net.ini", std::string("[TLS]\nCAFile=") + caFile + "\n");
  net::HttpClient client;
  CTriString response;
  // Were the system folder still consulted, the chain would verify and this would return kOk.
  EXPECT_EQ(client.Request(url, "", &response, 5000, nullptr, 1, 0), kPeerNotVerified);
}

// Runs one client through missing, wrong and right credentials, so each request must use the
// settings saved just before it.
TEST_F(HttpsE2e, TunnelsThroughTinyproxyWithBasicAuth) {
  testbed::TinyProxy proxy({"proxyuser", "Pr0xyPw"});
  ASSERT_TRUE(proxy.Start());
  auto tls = Serve(ca_->Issue("server"));
  TrustCa(ca_->caFile());
  net::HttpClient client;
  CTriString response = "untouched";
  int status = -1;

  // Without credentials the proxy refuses the tunnel.
  UseProxy(net::kProxyHttp, proxy.port());
  // Even a plain http URL goes through a CONNECT tunnel, so the refusal arrives as a transport
  // code and not as an HTTP status.
  EXPECT_EQ(Get(client, http_.Url("/hello"), &response, &status), kTunnelRefused);
  EXPECT_STREQ(response.GetA(), "untouched");
  UseProxy(net::kProxyHttp, proxy.port(), "proxyuser", "wrong");
  EXPECT_EQ(Get(client, http_.Url("/hello"), &response), kTunnelRefused);

  UseProxy(net::kProxyHttp, proxy.port(), "proxyuser", "Pr0xyPw");
  // Nothing about the credentials reaches the host's stderr.
  testing::internal::CaptureStderr();
  unsigned r = Get(client, http_.Url("/hello"), &response, &status);
  // The capture ends before the first ASSERT, so a failure message is not swallowed with the
  // captured text.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, rc::kOk);
  EXPECT_STREQ(response.GetA(), "hello");
  EXPECT_EQ(err.find("Proxy-Authorization"), std::string::npos) << err;
  EXPECT_EQ(err.find("cHLfaUu7o0LbAcFdPGq1DAa="), std::string::npos) << err;  // base64 of user:password
  ASSERT_EQ(client.Request(tls->Url("/echo"), "over tls", &response, 5000, &status, 2, 0), rc::kOk);
  EXPECT_STREQ(response.GetA(), "got:over tls");
  // The answers alone would also fit a direct connection; the proxy's log proves that both
  // requests were tunnelled.
  std::string log = proxy.Log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(http_.port())), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls->port())), std::string::npos) << log;
}

TEST_F(HttpE2e, TinyproxyWithoutAuthAndNoProxyAfterwards) {
  testbed::TinyProxy proxy;
  ASSERT_TRUE(proxy.Start());
  net::HttpClient client;
  CTriString response;
  UseProxy(net::kProxyHttp, proxy.port());
  ASSERT_EQ(Get(client, http_.Url("/hello"), &response), rc::kOk);
  EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(http_.port())), std::string::npos);

  // Type 0 on the same handle: the earlier proxy no longer applies (it is
  // gone, so using it would fail), nor do the environment's proxies.
  proxy.Stop();
  UseProxy(net::kProxyNone, 0);
  ASSERT_EQ(Get(client, http_.Url("/hello"), &response), rc::kOk);
  // Written by hand because ProxySettings::Write refuses type 7. If the client used the HTTP
  // section anyway, it would try port 1 and fail.
  home_.WriteFile("proxy.ini", "[Proxy]\nProxyType=7\n[HTTP]\nIP=127.0.0.1\nPORT=1\n");
  ASSERT_EQ(Get(client, http_.Url("/hello"), &response), rc::kOk);
}

// libcurl honours no_proxy even for a proxy set by the program, and "*" exempts every host. The
// client must override that, or a configured proxy would be bypassed silently.
TEST_F(HttpE2e, NoProxyEnvironmentDoesNotBypassTheConfiguredProxy) {
  testbed::TinyProxy proxy;
  ASSERT_TRUE(proxy.Start());
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  net::HttpClient client;
  CTriString response;
  UseProxy(net::kProxyHttp, proxy.port());
  unsigned r = Get(client, http_.Url("/hello"), &response);
  // The variables belong to the whole process, so they are removed before an ASSERT can end the
  // test.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  ASSERT_EQ(r, rc::kOk);
  // A direct request would return kOk too, so the log decides.
  std::string log = proxy.Log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(http_.port())), std::string::npos) << log;
}

TEST_F(HttpE2e, Socks5ResolvesHostNameAtTheProxy) {
  testbed::MicroSocks proxy({"sockuser", "sockpw"});
  ASSERT_TRUE(proxy.Start());
  // The proxy connects to the first address of the name only; serve there.
  testbed::LoopbackServer target;
  // The usual http_ server will not do here: where localhost lists ::1 first, the proxy would
  // never reach a server on 127.0.0.1.
  AddRoutes(target);
  ASSERT_TRUE(target.Start(testbed::FirstAddressOf("localhost")));
  net::HttpClient client;
  CTriString response = "untouched";
  UseProxy(net::kProxySocks5, proxy.port(), "sockuser", "bad");
  // Wrong SOCKS credentials give a different code from a refused HTTP tunnel.
  EXPECT_EQ(Get(client, target.Url("/hello", "localhost"), &response), kProxyRefused);
  EXPECT_STREQ(response.GetA(), "untouched");

  UseProxy(net::kProxySocks5, proxy.port(), "sockuser", "sockpw");
  ASSERT_EQ(Get(client, target.Url("/hello", "localhost"), &response), rc::kOk);
  EXPECT_STREQ(response.GetA(), "hello");
  // The proxy logs the target as it was asked for: a name, not an address.
  std::string log = proxy.Log();
  EXPECT_NE(log.find("connected to localhost:" + std::to_string(target.port())), std::string::npos) << log;
}

// Collects the (total, received) pairs of a download. Its address travels as the callback's user
// pointer, so it must live until DownloadFile returns.
struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  static void Record(uint64_t total, uint64_t received, void* user) {
    static_cast<Progress*>(user)->calls.emplace_back(total, received);
  }
};

// A file that cannot be opened reads as empty, so a missing download fails the comparison instead
// of throwing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(HttpE2e, DownloadReportsProgressAndKeepsOldFileOnFailure) {
  net::HttpClient client;
  std::string dir = home_.Dir() + "/dl";
  std::filesystem::create_directories(dir);
  std::string target = dir + "/update.bin";
  Progress progress;
  ASSERT_EQ(client.DownloadFile(http_.Url("/file"), target.c_str(), 0, Progress::Record, &progress), rc::kOk);
  EXPECT_EQ(ReadAll(target), Payload(300000));
  ASSERT_FALSE(progress.calls.empty());
  // The full size must be known from the first report, and reports with nothing received yet must
  // not reach the callback.
  for (const auto& [total, received] : progress.calls) {
    EXPECT_EQ(total, 300000u);
    EXPECT_GT(received, 0u);
  }
  EXPECT_EQ(progress.calls.back().second, 300000u);

  std::ofstream(target, std::ios::trunc) << "old contents";
  // DownloadFile gives kComm for a 404 as well as for a refused connection, where Request tells
  // the two apart.
  EXPECT_EQ(client.DownloadFile(http_.Url("/status/404"), target.c_str(), 0, nullptr, nullptr), rc::kComm);
  testbed::ClosedLoopbackPort closed;
  EXPECT_EQ(client.DownloadFile(("http://127.0.0.1:" + std::to_string(closed.port()) + "/file").c_str(),
                                target.c_str(), 0, nullptr, nullptr),
            rc::kComm);
  EXPECT_EQ(ReadAll(target), "old contents");
  // No partial file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
            1);

  // The server would answer, but the target's folder does not exist, so the local error must come
  // back and not kComm.
  EXPECT_EQ(client.DownloadFile(http_.Url("/file"), (dir + "/missing/x.bin").c_str(), 0, nullptr, nullptr),
            rc::kFileOpen);
}

TEST_F(HttpE2e, DownloadKeepsTheModeOfTheFileItReplaces) {
  net::HttpClient client;
  std::string target = home_.Dir() + "/private.bin";
  std::ofstream(target) << "old";
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // Under this mask a file created with the usual 0666 ends up as 0644, which would expose a
  // private file to other users. Finding 0600 afterwards shows that the old mode was kept.
  mode_t old = umask(022);
  unsigned r = client.DownloadFile(http_.Url("/file"), target.c_str(), 0, nullptr, nullptr);
  // The mask is process-wide, so it is restored before any ASSERT can leave the test.
  umask(old);
  ASSERT_EQ(r, rc::kOk);
  EXPECT_EQ(ReadAll(target), Payload(300000));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace

namespace {

// Client certificates come from the current folder; the key's password is a
// setting whose default is the shipped one.
TEST_F(HttpsE2e, ClientCertificateWithKeyPasswordSetting) {
  // The second argument makes the server demand a client certificate issued by ca_.
  auto server = std::make_unique<testbed::LoopbackServer>(ca_->Issue("server"), ca_->caFile());
  AddRoutes(*server);
  ASSERT_TRUE(server->Start());
  std::string work = caDir_ + "/work";
  fs::create_directories(work);
  // Replaces certificate and key together, since a key works only with its own certificate.
  auto install = [&](const std::string& password) {
    testbed::CertFiles c = ca_->IssueClient("client", password);
    ASSERT_FALSE(c.certFile.empty());
    fs::copy_file(c.certFile, work + "/client_cert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(c.keyFile, work + "/client_key.pem", fs::copy_options::overwrite_existing);
  };
  std::string net = "[TLS]\nCAFile=" + ca_->caFile() + "\n";
  home_.WriteFile("net.ini", net);
  fs::path before = fs::current_path();
  fs::current_path(work);

  net::HttpClient client;
  CTriString response = "untouched";
  int status = -1;
  install("5190");
  // Compared by family only: with TLS 1.3 the client may finish its handshake before the server's
  // refusal arrives, so the exact libcurl code can vary.
  EXPECT_EQ(rc::Family(client.Request(server->Url("/hello"), "", &response, 5000, &status, 1, 0)),
            rc::Family(rc::kFamilyTransport));
  EXPECT_STREQ(response.GetA(), "untouched");
  // The last argument, 1, presents the client certificate and also puts the response headers in
  // front of the body.
  ASSERT_EQ(client.Request(server->Url("/hello"), "", &response, 5000, &status, 1, 1), rc::kOk);
  EXPECT_TRUE(response.GetStringA().starts_with("HTTP/1.1 200 OK\r\n")) << response.GetA();
  EXPECT_TRUE(response.GetStringA().ends_with("\r\n\r\nhello")) << response.GetA();
  // Headers come only with the client certificate.
  ASSERT_EQ(Get(client, http_.Url("/hello"), &response), rc::kOk);
  EXPECT_STREQ(response.GetA(), "hello");

  install("other-secret");
  // Fresh clients: a kept-alive connection would skip loading the key.
  net::HttpClient second;
  // KeyPassword is not set yet, so the default is tried on a key encrypted with another password.
  EXPECT_EQ(second.Request(server->Url("/hello"), "", &response, 5000, &status, 1, 1),
            rc::Transport(CURLE_SSL_CERTPROBLEM));
  // WriteFile replaces the file, so the [TLS] section is written again with the new one; without
  // it the server's certificate would be refused.
  home_.WriteFile("net.ini", net + "[ClientCert]\nKeyPassword=other-secret\n");
  net::HttpClient third;
  EXPECT_EQ(third.Request(server->Url("/hello"), "", &response, 5000, &status, 1, 1), rc::kOk);
  fs::current_path(before);
}

}  // namespace
