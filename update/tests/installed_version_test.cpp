/*
 * Tests how versions are read, compared and looked up. The first tests work on plain text; the
 * last writes uninstall keys into a registry kept in a temporary folder and reads them back
 * through InstalledVersion.
 */
#include "installed_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "compat/registry.h"
#include "testbed/temp_folder.h"

namespace {

using update::ParseVersion;
using update::Version;

// Reading stops at the first part that is not a number and the rest stay 0, so "1.x.3.4" gives
// 1.0.0.0. A fifth number is ignored, and one too large for an int becomes INT_MAX.
TEST(InstalledVersion, VersionsParseLikeScanfWithDefinedOverflow) {
  struct Case {
    const char* text;
    Version want;
  };
  Case cases[] = {
      {"1.2.3.4", {1, 2, 3, 4}},   {"1.2.3.10", {1, 2, 3, 10}},
      {"2.0", {2, 0, 0, 0}},       {"1.x.3.4", {1, 0, 0, 0}},
      {"", {0, 0, 0, 0}},          {"abc", {0, 0, 0, 0}},
      {" 3. 4.5.6", {3, 4, 5, 6}}, {"-1.2.3.4", {-1, 2, 3, 4}},
      {"1.2.3.4.5", {1, 2, 3, 4}}, {"99999999999999999999.1", {INT_MAX, 1, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersion(c.text), c.want) << c.text;
}

TEST(InstalledVersion, ComparisonIsFieldByFieldFromTheFirst) {
  // Parts compare as numbers: 10 is newer than 4, although "10" sorts before "4" as text.
  EXPECT_TRUE(update::IsNewer(ParseVersion("1.2.3.10"), ParseVersion("1.2.3.4")));
  EXPECT_FALSE(update::IsNewer(ParseVersion("1.2.9.9"), ParseVersion("1.3.0.0")));
  EXPECT_FALSE(update::IsNewer(ParseVersion("1.2.3.4"), ParseVersion("1.2.3.4")));
  EXPECT_TRUE(update::IsNewer(ParseVersion("2.0.0.0"), ParseVersion("1.99.99.99")));
}

TEST(InstalledVersion, DisplayNameVersion) {
  EXPECT_EQ(update::VersionInDisplayName("Client v2.0.1.5"), "2.0.1.5");
  EXPECT_EQ(update::VersionInDisplayName("Client v2.0.1.5 (x64)"), "2.0.1.5");
  EXPECT_EQ(update::VersionInDisplayName("v3.1"), "3.1");
  // A 'v' with nothing after it gives an empty text, while a name without a lower-case 'v' before
  // the number gives no value at all.
  EXPECT_EQ(update::VersionInDisplayName("Client v"), "");
  EXPECT_EQ(update::VersionInDisplayName("Client V2.0"), std::nullopt);
  EXPECT_EQ(update::VersionInDisplayName("Client 2.0"), std::nullopt);
}

class RegistryVersion : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  static void Set(const std::string& g, const std::string& name, const std::string& value) {
    ASSERT_TRUE(compat::RegistrySetString(
        compat::RegistryHive::kLocalMachine,
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + g + "_is1", name, value));
  }
  // Must stand before dir_, which refers to the path this object holds.
  testbed::TempFolderEnv folder_{"update-reg", "SEAL_REGISTRY_DIR"};
  const std::string& dir_ = folder_.path();
};

TEST_F(RegistryVersion, NameFirstThenDisplayVersionAndNoKeyIsNothing) {
  Set("{A}", "DisplayName", "Client v2.0.1.5");
  Set("{A}", "DisplayVersion", "9.9.9.9");
  Set("{B}", "DisplayName", "Client");
  Set("{B}", "DisplayVersion", "1.2.3.4");
  // The version in the name wins over DisplayVersion; {B} has none in its name, so DisplayVersion
  // is used.
  EXPECT_EQ(update::InstalledVersion("{A}"), "2.0.1.5");
  EXPECT_EQ(update::InstalledVersion("{B}"), "1.2.3.4");
  EXPECT_EQ(update::InstalledVersion("{C}"), std::nullopt);
  // The key is found whatever the case of the id.
  EXPECT_EQ(update::InstalledVersion("{a}"), "2.0.1.5");
  // Product ids from the server that would break the registry file's lines.
  for (const char* g : {"{A}_is1]\n[x", "{A}\n", "]", ""})
    EXPECT_EQ(update::InstalledVersion(g), std::nullopt) << g;
}

}  // namespace
