// Test fixture: a client folder of the test's own, removed afterwards, so
// registrations never reach the user's real one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testbed/temp_folder.h"

namespace cngtest {

class TempClientFolder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  testbed::TempFolderEnv folder_{"cngreg", "XDG_CONFIG_HOME"};
  const std::string& dir_ = folder_.path();
};

}  // namespace cngtest
