/*
 * Runs an HTTP or TLS server on its own thread for tests and records the requests it answers.
 * Start() installs the hooks, binds the socket and launches the thread. A request is counted
 * before routing, its body is gathered by the wrapper that Post() registers, and the logger joins
 * both into a RecordedRequest. mutex_ guards the counter, bodies and records, which the server's
 * threads share with the test's thread. The free functions and ClosedLoopbackPort at the end
 * choose, hold or probe loopback ports.
 */
#include "testbed/loopback_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testbed {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const CertFiles& cert)
    : server_(std::make_unique<httplib::SSLServer>(cert.certFile.c_str(), cert.keyFile.c_str())),
      tls_(true) {}

// With a client CA file, httplib demands a client certificate in the TLS handshake, so a client
// without one never reaches a handler.
LoopbackServer::LoopbackServer(const CertFiles& cert, const std::string& clientCaFile)
    : server_(std::make_unique<httplib::SSLServer>(cert.certFile.c_str(), cert.keyFile.c_str(),
                                                   clientCaFile.c_str())),
      tls_(true) {}

// Destroying a std::thread that is still joinable ends the program, so the thread has to be joined
// first.
LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Post(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Post(pattern,
                [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                     const httplib::ContentReader& read) {
                  httplib::Request whole = req;
                  bool complete = read([&](const char* data, size_t n) {
                    // The stored size never exceeds the limit, so the subtraction cannot wrap.
                    // With 10 bytes of room left, a chunk of 11 is refused, read() returns false
                    // and the client gets 413.
                    if (n > kMaxBodyBytes - whole.body.size()) return false;
                    whole.body.append(data, n);
                    return true;
                  });
                  {
                    // The address of req is the key because the logger set in Start() receives the
                    // same object. The entry is stored for a refused body too, so the record then
                    // holds the part that was accepted.
                    std::lock_guard<std::mutex> lock(mutex_);
                    bodies_[&req] = whole.body;
                  }
                  if (!complete) {
                    res.status = 413;
                    return;
                  }
                  handler(whole, res);
                });
}

bool LoopbackServer::Start(const std::string& address) {
  if (!server_->is_valid()) return false;
  // Without it every later request on a kept-open connection waits for the
  // client's delayed acknowledgement (about 40 ms).
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(kMaxBodyBytes);
  // Requests() compares this count with the number of finished records. Unhandled lets normal
  // routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++started_;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The logger runs after the answer is written, so a client can see its
  // answer before the request is recorded; Requests() waits for it.
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    RecordedRequest r{req.method, req.path,    req.get_header_value("Content-Type"),
                      req.body,   req.headers, res.status};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A request that did not pass through Post()'s wrapper has no entry and keeps req.body. The
      // entry is erased because a later request object may have the same address.
      if (auto it = bodies_.find(&req); it != bodies_.end()) {
        r.body = std::move(it->second);
        bodies_.erase(it);
      }
      requests_.push_back(std::move(r));
    }
    recorded_.notify_all();
  });
  // The socket listens once bound, so clients may connect at once.
  address_ = address;
  port_ = server_->bind_to_any_port(address);
  if (port_ <= 0) return false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenDone_ = true;
  });
  return true;
}

void LoopbackServer::Stop() {
  {
    // Set under the lock so that a handler entering WaitWhileRunning() cannot miss it. Waking such
    // handlers first keeps the join below from waiting out their delays.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  // stop() only acts on a running loop; wait (bounded) until it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (thread_.joinable() && !listenDone_ && !server_->is_running() &&
         std::chrono::steady_clock::now() < deadline)
    poll(nullptr, 0, 1);
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::Url(const std::string& path, const std::string& host) const {
  // An IPv6 literal needs brackets before the port: "::1" with port 8080 becomes "[::1]:8080". A
  // host passed in is used unchanged.
  std::string h = !host.empty()                             ? host
                  : address_.find(':') != std::string::npos ? "[" + address_ + "]"
                                                            : address_;
  return std::string(tls_ ? "https://" : "http://") + h + ":" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits at most five seconds for the records to catch up with started_, then returns what is
  // there, so a request still held in a handler can be absent.
  recorded_.wait_for(lock, std::chrono::seconds(5), [this] { return requests_.size() >= started_; });
  return requests_;
}

void LoopbackServer::WaitWhileRunning(std::chrono::milliseconds max) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_.wait_for(lock, max, [this] { return stopped_; });
}

std::string FirstAddressOf(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string first = "127.0.0.1";
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
    // The family of the resolver's first answer decides between two loopback literals; a failed
    // lookup gives the IPv4 one.
    if (res->ai_family == AF_INET6) first = "::1";
    freeaddrinfo(res);
  }
  return first;
}

// Binding with port 0 makes the kernel choose a free port, which getsockname() reads back. The
// port is released on return, so a caller must cope with another process taking it. Returns 0 on
// failure.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// The socket is bound but never listens, so connections to port_ are refused, while the open
// descriptor keeps the port from being given to another process.
ClosedLoopbackPort::ClosedLoopbackPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
  if (fd_ >= 0) close(fd_);
}

// Tries at least once, even when max is zero. Each try takes a new socket, because one whose
// connect failed cannot portably be used again.
bool WaitForPort(int port, std::chrono::milliseconds max) {
  auto deadline = std::chrono::steady_clock::now() + max;
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    // A refused connect returns at once; pause briefly before the next try.
    poll(nullptr, 0, 5);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace testbed
