/*
 * Sends requests and downloads files through one reusable libcurl handle. The request forms only
 * fill in Options and share Perform, which collects the body in memory; DownloadFile follows the
 * same steps but writes to a temporary file. Both load the proxy settings, reset the handle, set
 * their options, apply the proxy, run the transfer and turn the outcome into a result code. The
 * reset must come before any other option because it clears them all. The handle and the proxy
 * fields belong to the object and have no lock, so one object can carry only one request at a
 * time.
 */
#include "net/http_client.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "compat/client_folder.h"
#include "compat/profile.h"
#include "compat/text.h"
#include "core/result_codes.h"
#include "net/proxy_settings.h"
#include "stored_secret.h"

namespace net {
namespace {

constexpr const char* kDefaultKeyPassword = "5190";
constexpr long kUpdateConnectTimeoutMs = 3000;
// A transfer that moves less than one byte a second for this long has stalled.
constexpr long kStallSeconds = 30;

// The constructor calls this before curl_easy_init, and call_once makes clients built on several
// threads wait for a single initialisation.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The library's own settings, read for every request like proxy.ini.
struct NetSettings {
  // Empty leaves libcurl's own choice of authorities in place.
  std::string caFile;
  CTriString keyPassword;
  // Runs on each way out of the function holding the settings, so early returns need no wipe of
  // their own.
  ~NetSettings() { detail::WipeText(&keyPassword); }
};

// Without a client folder there is no file to read, and the defaults apply. The default password
// passes through the same reveal step as a stored one.
void ReadNetSettings(NetSettings* s) {
  std::string folder = compat::ClientFolder();
  std::string path = folder.empty() ? std::string() : folder + "net.ini";
  s->caFile = path.empty() ? std::string() : compat::ProfileGetString(path, "TLS", "CAFile", "");
  std::string stored = path.empty()
                           ? kDefaultKeyPassword
                           : compat::ProfileGetString(path, "ClientCert", "KeyPassword", kDefaultKeyPassword);
  s->keyPassword = detail::RevealStoredSecret(stored);
  // The file may hold the password in plain text, so the raw value is wiped as well.
  detail::WipeString(&stored);
}

struct StringSink {
  std::string data;
};

// Returning fewer bytes than were offered makes libcurl stop with a write error.
size_t WriteToString(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<StringSink*>(user);
  if (sink == nullptr) return 0;
  size_t n = size * count;
  // The stored size never exceeds the limit, so the subtraction cannot wrap. With 10 bytes left, a
  // block of 10 is taken and one of 11 ends the transfer. Response headers count too when they are
  // requested.
  if (n > kMaxResponseBytes - sink->data.size()) return 0;
  sink->data.append(ptr, n);
  return n;
}

size_t WriteToFile(char* ptr, size_t size, size_t count, void* user) {
  // fwrite counts items while libcurl expects bytes, hence the factor. A short write, as on a full
  // disk, fails the transfer.
  return std::fwrite(ptr, size, count, static_cast<FILE*>(user)) * size;
}

struct ProgressTarget {
  DownloadProgressFn fn;
  void* user;
};

int DownloadProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* target = static_cast<ProgressTarget*>(user);
  // The total stays 0 while the length is unknown, so a response without a length reports no
  // progress.
  if (target->fn != nullptr && dltotal > 0 && dlnow > 0)
    target->fn(static_cast<uint64_t>(dltotal), static_cast<uint64_t>(dlnow), target->user);
  // Any other value would make libcurl abort the transfer.
  return 0;
}

// A new file beside `path`: with the mode of the file it replaces, else
// honouring the umask.
FILE* OpenTemporaryBeside(const std::string& path, std::string* tmpPath) {
  // Retries only when the random name is already taken; another error would recur and ends the
  // loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[6];
    if (RAND_bytes(r, sizeof r) != 1) return nullptr;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".part%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    *tmpPath = path + suffix;
    // O_EXCL refuses an existing name, so another file is never overwritten. Being in the target's
    // folder lets the later rename replace the target in one step.
    int fd = open(tmpPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // A file that is replaced keeps its mode (a private file stays private).
      struct stat st {};
      // fchmod ignores the umask: a target with mode 0600 yields a 0600 file even where the umask
      // alone would give 0644. The mask drops the set-id and sticky bits.
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 0777);
      FILE* f = fdopen(fd, "wb");
      // Once fdopen succeeds the stream owns the descriptor; on failure both the descriptor and
      // the new file must be released here.
      if (f == nullptr) {
        close(fd);
        unlink(tmpPath->c_str());
      }
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace

// A time-out of 0 or less is not passed on, which leaves libcurl's default in force.
struct HttpClient::Options {
  bool post = false;
  long connectTimeoutMs = 0;
  long totalTimeoutMs = 0;
  bool stallLimit = false;
  bool clientCert = false;
};

HttpClient::HttpClient() {
  GlobalInit();
  // May be null; Perform and DownloadFile check for that before they use the handle.
  curl = curl_easy_init();
}

HttpClient::~HttpClient() {
  // No global clean-up: other clients of the process may still be running.
  if (curl != nullptr) curl_easy_cleanup(curl);
  detail::WipeText(&proxyCredentials);
}

// Called at the start of each transfer, so values given earlier to SetProxy are replaced by those
// in the file. If loading fails, the fields stay as they were and the caller gives up.
unsigned HttpClient::LoadProxySettings() {
  ProxySettings settings;
  unsigned r = settings.Init();
  if (r != rc::kOk) return r;
  int type = kProxyNone;
  CTriString ip, port, user, password;
  r = settings.Read(&type, &ip, &port, &user, &password, 1);
  if (r == rc::kOk) SetProxy(type, ip, port, user, password);
  // The joined copy in proxyCredentials remains for ApplyProxy.
  detail::WipeText(&password);
  return r;
}

void HttpClient::SetProxy(int type, const CTriString& ip, const CTriString& port, const CTriString& user,
                          const CTriString& password) {
  proxyAddress = FormatString("%s:%s", ip.GetA(), port.GetA());
  // Wiped before the assignment, which could otherwise release the old buffer with the password
  // still in it.
  detail::WipeText(&proxyCredentials);
  proxyCredentials = FormatString("%s:%s", user.GetA(), password.GetA());
  proxyType = type;
}

unsigned HttpClient::ApplyProxy(CURL* handle) {
  if (handle == nullptr) return rc::kInvalidParam;
  if (proxyType != kProxyHttp && proxyType != kProxySocks5) {
    // An empty proxy also overrides http_proxy and the like.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // The handle is already set to go direct at this point. Perform and DownloadFile ignore this
    // result, so an unknown type does not stop a request.
    return proxyType == kProxyNone ? rc::kOk : rc::kInvalidParam;
  }
  // Plain http requests also go through a CONNECT tunnel, not only https ones.
  curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  // With the HOSTNAME form the SOCKS5 proxy resolves the server's name, so no local lookup is
  // needed.
  curl_easy_setopt(handle, CURLOPT_PROXYTYPE,
                   static_cast<long>(proxyType == kProxyHttp ? CURLPROXY_HTTP : CURLPROXY_SOCKS5_HOSTNAME));
  curl_easy_setopt(handle, CURLOPT_PROXY, proxyAddress.GetA());
  // Nor may no_proxy in the environment send a request around it.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, proxyCredentials.GetA());
  return rc::kOk;
}

void HttpClient::ResetHandle(const std::string& caFile) {
  // Nothing an earlier request set may carry over.
  curl_easy_reset(curl);
  // Keeps libcurl from using signals for time-outs, which would disturb a host with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name; the peer check above covers only the chain.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  if (!caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // Only those authorities: the system's certificate folder is not searched.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
}

unsigned HttpClient::Perform(const CTriString& url, const CTriString* body, CTriString* response,
                             int* httpStatus, const Options& options) {
  // Set before the first return, so the caller reads 0 when no request was made.
  if (httpStatus != nullptr) *httpStatus = 0;
  if (curl == nullptr) return rc::Transport(CURLE_FAILED_INIT);
  unsigned r = LoadProxySettings();
  if (r != rc::kOk) return r;
  if (static_cast<size_t>(url.GetLength()) > kMaxUrlLength) return rc::kBadLength;

  NetSettings settings;
  ReadNetSettings(&settings);
  ResetHandle(settings.caFile);
  curl_easy_setopt(curl, CURLOPT_URL, url.GetA());
  if (options.post) {
    const std::string& data = body->GetStringA();
    // The size must be set first: COPYPOSTFIELDS copies at once and would otherwise stop at the
    // first NUL byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, data.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (options.connectTimeoutMs > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  if (options.totalTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
  if (options.stallLimit) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  }
  StringSink sink;
  // The sink is a local, so its address in the handle is valid only during this call; the next
  // ResetHandle clears it.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (options.clientCert) {
    // Resolved against the current folder; tracing stays off so no header
    // or key material reaches the host's stderr.
    curl_easy_setopt(curl, CURLOPT_SSLCERT, "client_cert.pem");
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY, "client_key.pem");
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_KEYPASSWD, settings.keyPassword.GetA());
    // This form hands back the response headers ahead of the body.
    curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
  }
  ApplyProxy(curl);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  CURLcode infoCode = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (infoCode != CURLE_OK) status = 0;
  // Reported even when the transfer failed: a 200 whose body passes the size limit gives status
  // 200 together with a transport error.
  if (httpStatus != nullptr) *httpStatus = static_cast<int>(status);
  // libcurl keeps its own copy of the password; drop it with the options.
  if (options.clientCert) curl_easy_setopt(curl, CURLOPT_KEYPASSWD, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, nullptr);
  // A transport failure takes precedence over the status, since the body may be incomplete.
  if (code != CURLE_OK) return rc::Transport(code);
  if (infoCode != CURLE_OK) return rc::Transport(infoCode);
  // Redirects are not followed, so a 301 ends here as 0xE022012D, just as a 404 gives 0xE0220194.
  if (status != 200) return rc::HttpStatus(static_cast<uint32_t>(status));
  if (response != nullptr) *response = CTriString(sink.data);
  return rc::kOk;
}

unsigned HttpClient::Request(const CTriString& url, const CTriString& body, CTriString* response,
                             int timeoutMs, int* httpStatus, int method, int useClientCert) {
  Options o;
  o.post = method == kMethodPost;
  // The same limit covers connecting and the whole transfer, so connecting uses up part of the
  // total.
  o.connectTimeoutMs = timeoutMs;
  o.totalTimeoutMs = timeoutMs;
  o.clientCert = useClientCert != 0;
  return Perform(url, &body, response, httpStatus, o);
}

unsigned HttpClient::Request(const CTriString& url, const CTriString& body, CTriString* response,
                             int timeoutMs, int* httpStatus) {
  return Request(url, body, response, timeoutMs, httpStatus, kMethodPost, 0);
}

unsigned HttpClient::RequestUpdate(const CTriString& url, CTriString* response, int* httpStatus) {
  Options o;
  o.connectTimeoutMs = kUpdateConnectTimeoutMs;
  o.stallLimit = true;
  // The null body is allowed because post stays false and Perform reads the body only for a POST.
  return Perform(url, nullptr, response, httpStatus, o);
}

unsigned HttpClient::DownloadFile(const CTriString& url, const CTriString& path, int /*reserved*/,
                                  DownloadProgressFn progress, void* user) {
  if (curl == nullptr) return rc::kComm;
  unsigned r = LoadProxySettings();
  if (r != rc::kOk) return r;
  // The caller's path is GBK, while the file calls here take UTF-8.
  std::string target = compat::GbkToUtf8(path.GetStringA());
  std::string tmpPath;
  FILE* file = OpenTemporaryBeside(target, &tmpPath);
  if (file == nullptr) return rc::kFileOpen;

  NetSettings settings;
  ReadNetSettings(&settings);
  ResetHandle(settings.caFile);
  curl_easy_setopt(curl, CURLOPT_URL, url.GetA());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  // Must outlive curl_easy_perform, which hands its address to the callback.
  ProgressTarget progressTarget{progress, user};
  if (progress != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, DownloadProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progressTarget);
  }
  // There is no total limit, so a slow but moving download may take as long as it needs.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  ApplyProxy(curl);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, nullptr);
  bool ok = code == CURLE_OK && status == 200;
  // Buffered data is flushed and synced before the rename, so the target name is not given to a
  // file whose contents have yet to reach the disk.
  bool closed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  // fclose stands on the left so that it runs even after a failed flush.
  closed = std::fclose(file) == 0 && closed;
  // The rename is tried only when transfer and file are both complete. Otherwise the temporary
  // file, which may hold an error page, is removed and the old target stays.
  if (!ok || !closed || std::rename(tmpPath.c_str(), target.c_str()) != 0) {
    unlink(tmpPath.c_str());
    // After a good transfer the fault lies with the file; otherwise it is reported as a
    // communication error.
    return ok ? rc::kFileOpen : rc::kComm;
  }
  return rc::kOk;
}

CTriString HttpClient::UrlEscape(const CTriString& text) {
  const std::string& s = text.GetStringA();
  // libcurl takes the length as an int, so longer text gives an empty result.
  if (s.size() > 0x7FFFFFFF) return CTriString();
  char* out = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  if (out == nullptr) return CTriString();
  CTriString result{std::string(out)};
  curl_free(out);
  return result;
}

CTriString HttpClient::UrlUnescape(const CTriString& text) {
  const std::string& s = text.GetStringA();
  if (s.size() > 0x7FFFFFFF) return CTriString();
  int n = 0;
  char* out = curl_easy_unescape(curl, s.data(), static_cast<int>(s.size()), &n);
  if (out == nullptr) return CTriString();
  // Decoded text may contain NUL, so the returned length is used: "a%00b" gives 3 bytes, where a C
  // string would end after 1.
  CTriString result(std::string(out, static_cast<size_t>(n)));
  curl_free(out);
  return result;
}

}  // namespace net
