// An HTTP or HTTPS server on 127.0.0.1 with a free port, for tests: routes
// are registered on server() before Start(); every request is recorded.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbed/test_ca.h"

namespace testbed {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
  httplib::Headers headers;
  int status = 0;
};

class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer();
  // HTTPS with the given certificate and key.
  explicit LoopbackServer(const CertFiles& cert);
  // HTTPS that demands a client certificate from `clientCaFile`'s authority.
  LoopbackServer(const CertFiles& cert, const std::string& clientCaFile);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The largest request body a route takes: above the largest request the
  // seal-key client builds (an apply with a 51,200-byte picture and a
  // 153,600-byte compressed source, every Base64 character escaped, is about
  // 0.83 MB).
  static constexpr size_t kMaxBodyBytes = size_t{1} << 20;

  httplib::Server& server() { return *server_; }
  // A POST route whose handler gets the whole body up to kMaxBodyBytes (413
  // beyond), form-encoded bodies too: the library's own routes refuse those
  // above 8,192 bytes. Register before Start().
  void Post(const std::string& pattern, httplib::Server::Handler handler);
  // Binds a free port on `address` (127.0.0.1 or ::1) and serves on a
  // thread; false when it cannot.
  bool Start(const std::string& address = "127.0.0.1");
  void Stop();
  int port() const { return port_; }
  // "http[s]://host:port" + path; the bound address when no host is given.
  std::string Url(const std::string& path, const std::string& host = "") const;

  std::vector<RecordedRequest> Requests() const;
  // For slow routes: returns after `max` or as soon as the server stops, so
  // a test never waits on a handler that is still asleep.
  void WaitWhileRunning(std::chrono::milliseconds max);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> listenDone_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::vector<RecordedRequest> requests_;
  // Bodies read by Post() routes, until the request is recorded.
  std::map<const httplib::Request*, std::string> bodies_;
  // Requests being served; recorded ones lag behind until their answer is out.
  size_t started_ = 0;
  mutable std::condition_variable recorded_;
};

// The loopback address a name such as "localhost" resolves to first, as a
// proxy resolving it would connect to: "127.0.0.1" or "::1".
std::string FirstAddressOf(const std::string& name);

// A loopback port that nothing listens on at the time of the call.
int FreeLoopbackPort();

// A loopback port held bound but never listening, so connecting to it is
// refused for as long as the object lives (no parallel test can take it).
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Connects to 127.0.0.1:port until it answers or `max` passes.
bool WaitForPort(int port, std::chrono::milliseconds max);

}  // namespace testbed
