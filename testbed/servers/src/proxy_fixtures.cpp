/*
 * Runs real proxy programs as child processes for tests, with their configuration and log in a
 * temporary directory. ProxyFixture::Start picks a free port, gets the command line from TinyProxy
 * or MicroSocks, spawns it through ChildProcess and polls until the port accepts connections.
 * ChildProcess owns one child at a time, and pid_ is positive only until that child is reaped. The
 * directory lives as long as the fixture.
 */
#include "testbed/proxy_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testbed/loopback_server.h"

extern char** environ;

namespace testbed {

bool ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
  Stop();
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call. posix_spawn needs a closing null
  // pointer and does not search PATH, so the first argument must be the program's path.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptor 1 is opened before 2 is duplicated from it, so both streams reach the log.
  // Appending keeps the output of earlier start attempts.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return false;
  pid_ = pid;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Zero means the child still runs. Otherwise the pid is dropped, since the system may reuse a
  // reaped pid and Stop() must not signal a stranger.
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Bounded: a proxy that ignores SIGTERM for two seconds is killed.
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    poll(nullptr, 0, 5);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ProxyFixture::ProxyFixture(ProxyCredentials credentials) : credentials_(std::move(credentials)) {
  char tmpl[] = "/tmp/proxy-fixture-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  logFile_ = dir_ + "/proxy.log";
}

ProxyFixture::~ProxyFixture() {
  // The child goes first, as it may still write into the directory.
  process_.Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool ProxyFixture::Start() {
  if (dir_.empty()) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreeLoopbackPort();
    if (port == 0 || !process_.Spawn(Command(port), logFile_)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_.Running() && std::chrono::steady_clock::now() < deadline) {
      // Another process may be the one answering on this port, so the child is checked again after
      // the connection succeeds.
      if (WaitForPort(port, std::chrono::milliseconds(50)) && process_.Running()) {
        port_ = port;
        return true;
      }
    }
    // Exited early (the port was taken in between) or never came up.
    process_.Stop();
  }
  return false;
}

std::string ProxyFixture::Log() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> TinyProxy::Command(int port) {
  std::string conf = dir_ + "/tinyproxy.conf";
  std::ofstream out(conf, std::ios::trunc);
  out << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "LogLevel Info\n"
      << "MaxClients 32\n"
      << "Allow 127.0.0.1\n"
      << "DisableViaHeader Yes\n";
  if (geteuid() == 0) out << "User nobody\nGroup nogroup\n";
  if (!credentials_.user.empty())
    out << "BasicAuth " << credentials_.user << " " << credentials_.password << "\n";
  // Writes out the buffered configuration before the child is spawned and reads it. The -d option
  // keeps tinyproxy in the foreground, so the spawned pid stays the proxy's.
  out.close();
  // Without LogFile or Syslog, tinyproxy logs to its standard error.
  return {"/usr/bin/tinyproxy", "-d", "-c", conf};
}

std::vector<std::string> MicroSocks::Command(int port) {
  std::vector<std::string> cmd = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!credentials_.user.empty()) {
    cmd.insert(cmd.end(), {"-u", credentials_.user, "-P", credentials_.password});
  }
  return cmd;
}

}  // namespace testbed
