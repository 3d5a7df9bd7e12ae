// HttpClient: the system's server requests over libcurl's easy interface,
// with the proxy from proxy.ini (re-read for every request) and TLS that
// verifies the server's chain and host name.
//
// Settings of the library, in "net.ini" in the client folder:
//   [TLS]        CAFile      = PEM file of the authorities to trust instead of
//                              the system's (empty: the system's)
//   [ClientCert] KeyPassword = password of "client_key.pem" (default "5190");
//                              may be stored protected like the proxy password
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "util/tri_string.h"

namespace net {

// Replaces the window message of a download: total and received bytes, on the
// downloading thread, whenever both are above 0.
using DownloadProgressFn = void (*)(uint64_t total, uint64_t received, void* user);

inline constexpr int kMethodPost = 2;
// URLs are at most this long.
inline constexpr size_t kMaxUrlLength = 259;
// A response body larger than this ends the transfer (write error).
inline constexpr size_t kMaxResponseBytes = 64u << 20;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The electronic-seal library's form: `method` 2 posts `body` (form content
  // type), anything else gets. 0 on status 200; 0xE0210000 + libcurl code on a
  // transport failure; 0xE0220000 + status otherwise; 0xE0170006 for a URL
  // longer than 259 characters. *httpStatus (when given) is always set, 0 when
  // no status arrived; *response only on success. With `useClientCert`,
  // "client_cert.pem" and "client_key.pem" from the current folder are
  // presented and *response holds the response headers ahead of the body.
  unsigned Request(const CTriString& url, const CTriString& body, CTriString* response, int timeoutMs,
                   int* httpStatus, int method, int useClientCert);
  // The seal-key API's form: always a POST.
  unsigned Request(const CTriString& url, const CTriString& body, CTriString* response, int timeoutMs,
                   int* httpStatus);
  // The updater's form: a GET with a 3000 ms connect time-out; instead of a
  // total time-out the transfer ends when it stalls.
  unsigned RequestUpdate(const CTriString& url, CTriString* response, int* httpStatus);

  // Downloads into `path` through a temporary file that replaces it only on
  // success, so a failed download keeps the old file. 0xE0170037 when the
  // temporary file cannot be made, 0xE017002A on a transfer failure or a
  // status other than 200.
  unsigned DownloadFile(const CTriString& url, const CTriString& path, int reserved,
                        DownloadProgressFn progress, void* user);

  unsigned LoadProxySettings();
  void SetProxy(int type, const CTriString& ip, const CTriString& port, const CTriString& user,
                const CTriString& password);
  // Type 0 and unknown types clear the proxy (an earlier request's or the
  // environment's never applies); unknown types and a null handle give
  // 0xE0170005.
  unsigned ApplyProxy(CURL* handle);

  CTriString UrlEscape(const CTriString& text);
  CTriString UrlUnescape(const CTriString& text);

  int proxyType = 0;
  CTriString proxyAddress;
  CTriString proxyCredentials;
  CURL* curl = nullptr;

 private:
  struct Options;
  unsigned Perform(const CTriString& url, const CTriString* body, CTriString* response, int* httpStatus,
                   const Options& options);
  void ResetHandle(const std::string& caFile);
};

}  // namespace net
