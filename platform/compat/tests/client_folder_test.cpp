#include "compat/client_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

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

TEST(ClientFolder, ExistingFolderIsMadePrivateAndALinkIsRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("cf2-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "ZunClient");
  chmod((dir / "ZunClient").c_str(), 0777);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::string folder = compat::ClientFolder();
  EXPECT_EQ(folder, dir.string() + "/ZunClient/");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in place of the folder could point anywhere.
  std::filesystem::remove_all(dir / "ZunClient");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "ZunClient");
  EXPECT_EQ(compat::ClientFolder(), "");
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
