// Test fixture: a client folder of the test's own, removed afterwards, so
// registrations never reach the user's real one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace cngtest {

class TempClientFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cngreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

}  // namespace cngtest
