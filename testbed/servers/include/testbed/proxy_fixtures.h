// The real proxies from Debian, each run by the test on a free loopback port
// and stopped by it: tinyproxy (HTTP CONNECT, optional basic authentication)
// and microsocks (SOCKS5, optional user/password). Start() returns once the
// proxy accepts connections.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testbed {

// A child process with its output in a file; stopped and reaped on
// destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Spawn(const std::vector<std::string>& argv, const std::string& outputFile);
  bool Running();
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct ProxyCredentials {
  std::string user;  // empty: no authentication
  std::string password;
};

class ProxyFixture {
 public:
  virtual ~ProxyFixture();
  // Starts on a free port; retries with another when the port was taken.
  bool Start();
  void Stop() { process_.Stop(); }
  int port() const { return port_; }
  // What the proxy logged so far.
  std::string Log() const;
  const std::string& dir() const { return dir_; }

 protected:
  explicit ProxyFixture(ProxyCredentials credentials);
  virtual std::vector<std::string> Command(int port) = 0;
  std::string logFile_;
  ProxyCredentials credentials_;
  std::string dir_;

 private:
  ChildProcess process_;
  int port_ = 0;
};

class TinyProxy : public ProxyFixture {
 public:
  explicit TinyProxy(ProxyCredentials credentials = {}) : ProxyFixture(std::move(credentials)) {}

 protected:
  std::vector<std::string> Command(int port) override;
};

class MicroSocks : public ProxyFixture {
 public:
  explicit MicroSocks(ProxyCredentials credentials = {}) : ProxyFixture(std::move(credentials)) {}

 protected:
  std::vector<std::string> Command(int port) override;
};

}  // namespace testbed
