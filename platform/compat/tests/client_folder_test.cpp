#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "compat/client_folder.h"

namespace {

TEST(ClientFolder, CreatedPrivateUnderConfigHome) {
  auto dir = std::filesystem::temp_directory_path() / ("cf-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::string folder = compat::ClientFolder();
  EXPECT_EQ(folder, dir.string() + "/ZunClient/");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
