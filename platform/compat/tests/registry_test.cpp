/*
 * Stores and reads string values under registry-style keys, with each hive kept in an INI file of
 * its own. The fixture gives the machine hive and the user hive separate temporary folders, so a
 * test can look at the files and their permissions directly. Reading yields an optional string,
 * which keeps a missing value apart from an empty one.
 */
#include "compat/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testbed/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using compat::RegistryHive;

class RegistryTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so nothing is written when a folder could not be
  // made.
  void SetUp() override {
    ASSERT_FALSE(machineFolder_.path().empty());
    ASSERT_FALSE(userFolder_.path().empty());
  }
  testbed::TempFolderEnv machineFolder_{"registry-hklm", "SEAL_REGISTRY_DIR"};
  testbed::TempFolderEnv userFolder_{"registry-config", "XDG_CONFIG_HOME"};
  // Members are initialised in the order they are declared, so both paths must stay below the
  // folder objects they are taken from.
  const fs::path hklm_ = machineFolder_.path();
  const fs::path configHome_ = userFolder_.path();
};

// Holds backslashes, braces and mixed case, so each test that uses it also covers those characters
// in a section name.
constexpr const char* kKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{ABC}_is1)";

TEST_F(RegistryTest, KeysAndValuesRoundTripAndMatchWithoutCase) {
  EXPECT_FALSE(compat::RegistryKeyExists(RegistryHive::kLocalMachine, kKey));
  EXPECT_FALSE(compat::RegistryGetString(RegistryHive::kLocalMachine, kKey, "DisplayName", 260));
  ASSERT_TRUE(compat::RegistrySetString(RegistryHive::kLocalMachine, kKey, "DisplayName", "Client v2.0.1.5"));
  EXPECT_TRUE(compat::RegistryKeyExists(RegistryHive::kLocalMachine,
                                        R"(software\microsoft\windows\currentversion\uninstall\{abc}_IS1)"));
  EXPECT_EQ(compat::RegistryGetString(RegistryHive::kLocalMachine, kKey, "displayname", 260),
            "Client v2.0.1.5");
  EXPECT_FALSE(compat::RegistryGetString(RegistryHive::kLocalMachine, kKey, "DisplayVersion", 260));
  EXPECT_TRUE(fs::exists(hklm_ / "HKLM.ini"));
  // The same key written to the machine hive must not appear in the user hive.
  EXPECT_FALSE(compat::RegistryKeyExists(RegistryHive::kCurrentUser, kKey));
}

TEST_F(RegistryTest, LongValuesAreCutOnCharacterBoundaries) {
  // The value is five bytes: two letters and one three-byte character. A limit of 4 would split
  // the character, so it is dropped whole and "ab" is left; a limit of 5 keeps everything.
  ASSERT_TRUE(compat::RegistrySetString(RegistryHive::kCurrentUser, kKey, "v", "ab\xE4\xB8\xAD"));
  EXPECT_EQ(compat::RegistryGetString(RegistryHive::kCurrentUser, kKey, "v", 4), "ab");
  EXPECT_EQ(compat::RegistryGetString(RegistryHive::kCurrentUser, kKey, "v", 5), "ab\xE4\xB8\xAD");
  // The folder must be open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(configHome_ / "ZunClient" / "registry").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(RegistryTest, TheDefaultValueIsKeptWhenSet) {
  ASSERT_TRUE(compat::RegistrySetString(RegistryHive::kCurrentUser, kKey, "@", "default text"));
  EXPECT_EQ(compat::RegistryGetString(RegistryHive::kCurrentUser, kKey, "@", 260), "default text");
  // Setting another value under the same key must not drop the one named "@".
  ASSERT_TRUE(compat::RegistrySetString(RegistryHive::kCurrentUser, kKey, "v", "x"));
  EXPECT_EQ(compat::RegistryGetString(RegistryHive::kCurrentUser, kKey, "@", 260), "default text");
}

TEST_F(RegistryTest, ValuesComeBackExactly) {
  // Plain INI reading would trim the outer blanks and strip the quotes. The last value holds the
  // key separator and the comment sign. Each round overwrites the value left by the one before.
  for (const char* value : {" lead", "trail\t", "\"quoted\"", "'single'", "\"", "", "a = b ; c"}) {
    ASSERT_TRUE(compat::RegistrySetString(RegistryHive::kCurrentUser, kKey, "v", value)) << value;
    EXPECT_EQ(compat::RegistryGetString(RegistryHive::kCurrentUser, kKey, "v", 260), value);
  }
}

TEST_F(RegistryTest, TheMachineHiveIsReadableByEveryUser) {
  ASSERT_TRUE(compat::RegistrySetString(RegistryHive::kLocalMachine, kKey, "DisplayVersion", "2.0.1.5"));
  ASSERT_TRUE(compat::RegistrySetString(RegistryHive::kCurrentUser, kKey, "v", "x"));
  // Mode 0644 here against 0600 for the user hive below.
  EXPECT_EQ(fs::status(hklm_ / "HKLM.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(configHome_ / "ZunClient" / "registry" / "HKCU.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RegistryTest, ValuesThatWouldBreakTheFileAreRefused) {
  // A line break would start a new line in the file, an empty key gives no section name, and a
  // closing bracket would end the section name early.
  EXPECT_FALSE(compat::RegistrySetString(RegistryHive::kLocalMachine, kKey, "v", "a\nb"));
  EXPECT_FALSE(compat::RegistrySetString(RegistryHive::kLocalMachine, "", "v", "x"));
  EXPECT_FALSE(compat::RegistrySetString(RegistryHive::kLocalMachine, "K]", "v", "x"));
}

}  // namespace
