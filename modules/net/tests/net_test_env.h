// A private XDG_CONFIG_HOME per test, so the client folder, proxy.ini and
// net.ini of one test never meet another's.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testbed/temp_folder.h"

namespace nettest {

class ConfigHome {
 public:
  ConfigHome() {
    // Environment proxies must never apply unless proxy.ini says so.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    std::filesystem::create_directories(Folder());
  }
  const std::string& Dir() const { return folder_.path(); }
  std::string Folder() const { return Dir() + "/ZunClient/"; }
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(Folder() + name, std::ios::binary) << text;
  }

 private:
  testbed::TempFolderEnv folder_{"net-test", "XDG_CONFIG_HOME"};
};

}  // namespace nettest
