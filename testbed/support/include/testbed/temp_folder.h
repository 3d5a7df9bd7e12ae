// A temporary folder of the test's own, named by an environment variable
// for as long as the object lives, then removed. Tests use it to give the
// code under test a private client folder, registry folder and the like.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testbed {

class TempFolderEnv {
 public:
  TempFolderEnv(const std::string& prefix, std::string variable) : variable_(std::move(variable)) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    setenv(variable_.c_str(), path_.c_str(), 1);
  }
  ~TempFolderEnv() {
    if (path_.empty()) return;
    unsetenv(variable_.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolderEnv(const TempFolderEnv&) = delete;
  TempFolderEnv& operator=(const TempFolderEnv&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string variable_;
  std::string path_;
};

}  // namespace testbed
