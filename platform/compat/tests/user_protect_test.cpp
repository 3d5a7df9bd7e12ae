/*
 * Protects bytes with a key file private to the user and opens them again. The first call to
 * protect creates the key below the folder the fixture sets up, and later calls need that same
 * file with its private mode. Opening returns an optional, empty for any blob that was changed, is
 * foreign or has lost its key.
 */
#include "compat/user_protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "compat/client_folder.h"
#include "testbed/temp_folder.h"

namespace {

class UserProtect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
  // Must stay above dir_, which is initialised from it.
  testbed::TempFolderEnv folder_{"protect", "XDG_CONFIG_HOME"};
  const std::string& dir_ = folder_.path();
};

TEST_F(UserProtect, RoundTripUnderPrivateKey) {
  auto plain = Bytes("proxy-pass");
  auto blob = compat::ProtectForUser(plain);
  ASSERT_TRUE(blob.has_value());
  // The overhead is a fixed 32 bytes, so the ten bytes of input give a blob of 42.
  EXPECT_EQ(blob->size(), 4 + 12 + plain.size() + 16);
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "ZCP1");
  auto back = compat::UnprotectForUser(*blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, plain);
  // Fresh nonce each time.
  EXPECT_NE(*compat::ProtectForUser(plain), *blob);
  struct stat st {};
  ASSERT_EQ(stat(compat::UserKeyPath(compat::ClientFolder()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Empty input works too.
  auto empty = compat::ProtectForUser({});
  ASSERT_TRUE(empty.has_value());
  // An empty vector inside a filled optional is success, distinct from the empty optional that
  // marks a failure.
  EXPECT_TRUE(compat::UnprotectForUser(*empty)->empty());
}

TEST_F(UserProtect, TamperedForeignOrKeylessFails) {
  auto blob = *compat::ProtectForUser(Bytes("secret"));
  // The blob is 38 bytes long. Index 3 lies in the ZCP1 prefix, 5 in the twelve bytes after it, 17
  // in the protected text and the last in the closing sixteen, so each part is tried with one
  // flipped bit.
  for (size_t i : {size_t{3}, size_t{5}, size_t{17}, blob.size() - 1}) {
    auto bad = blob;
    bad[i] ^= 1;
    EXPECT_FALSE(compat::UnprotectForUser(bad).has_value()) << i;
  }
  EXPECT_FALSE(compat::UnprotectForUser(Bytes("plain text password")).has_value());
  EXPECT_FALSE(compat::UnprotectForUser({}).has_value());
  // A key readable by others is not trusted.
  std::string key = compat::UserKeyPath(compat::ClientFolder());
  chmod(key.c_str(), 0644);
  EXPECT_FALSE(compat::UnprotectForUser(blob).has_value());
  // Without its key the blob is unreadable, and unprotecting makes no key.
  std::filesystem::remove(key);
  EXPECT_FALSE(compat::UnprotectForUser(blob).has_value());
  EXPECT_FALSE(std::filesystem::exists(key));
  // A new key cannot open the old blob.
  ASSERT_TRUE(compat::ProtectForUser(Bytes("x")).has_value());
  EXPECT_FALSE(compat::UnprotectForUser(blob).has_value());
}

}  // namespace
