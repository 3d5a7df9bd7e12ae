/*
 * Tests that ClientFolder creates its folder with mode 0700 below XDG_CONFIG_HOME, tightens one
 * that already exists, and returns an empty string when a symbolic link stands in its place. Each
 * test gets its own temporary config home.
 */
#include "compat/client_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testbed/temp_folder.h"

namespace {

TEST(ClientFolder, CreatedPrivateUnderConfigHome) {
  testbed::TempFolderEnv home("cf", "XDG_CONFIG_HOME");
  const std::filesystem::path dir = home.path();
  ASSERT_FALSE(dir.empty());
  // The config home itself may be missing too.
  std::filesystem::remove(dir);
  std::string folder = compat::ClientFolder();
  EXPECT_EQ(folder, dir.string() + "/ZunClient/");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ClientFolder, ExistingFolderIsMadePrivateAndALinkIsRefused) {
  testbed::TempFolderEnv home("cf2", "XDG_CONFIG_HOME");
  const std::filesystem::path dir = home.path();
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir / "ZunClient");
  // Set in a separate call because the umask would take bits away from the mode at creation.
  chmod((dir / "ZunClient").c_str(), 0777);
  std::string folder = compat::ClientFolder();
  EXPECT_EQ(folder, dir.string() + "/ZunClient/");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in place of the folder could point anywhere.
  std::filesystem::remove_all(dir / "ZunClient");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "ZunClient");
  // The link's target is a real folder, so following the link would have succeeded; the empty
  // result shows that it was refused.
  EXPECT_EQ(compat::ClientFolder(), "");
}

}  // namespace
