// A private XDG_CONFIG_HOME per test, so the client folder, proxy.ini and
// net.ini of one test never meet another's.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nettest {

class ConfigHome {
 public:
  ConfigHome() {
    char tmpl[] = "/tmp/net-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // Environment proxies must never apply unless proxy.ini says so.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    std::filesystem::create_directories(Folder());
  }
  ~ConfigHome() {
    unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  std::string Folder() const { return dir_ + "/ZunClient/"; }
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(Folder() + name, std::ios::binary) << text;
  }

 private:
  std::string dir_;
};

}  // namespace nettest
