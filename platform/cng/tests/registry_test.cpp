/*
 * Runs the registry calls against a client folder of the test's own and checks what the lookups,
 * statuses and LastError then say. Within a test, later steps depend on what earlier ones left in
 * the file, so their order matters. The last test uses no folder and covers only the UTF-16
 * conversions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cng/cng_registry.h"
#include "temp_client_folder.h"

namespace {

using RegistryTest = cngtest::TempClientFolder;

TEST_F(RegistryTest, OidInfoKeepsEveryFieldAndGoesAway) {
  cng::OidInfo info;
  info.group = cng::kPubKeyAlgOidGroup;
  info.oid = "1.2.3";
  // The trailing blank comes back only because Put quotes values; profile reading trims unquoted
  // ones.
  info.name = u"Name with blank ";
  info.algId = cng::kAlgIdCngOnly;
  info.extra = {0, 1, 0xFE};
  info.cngAlgorithm = u"ALG";
  info.cngExtraAlgorithm = u"Extra\u00e9";
  ASSERT_TRUE(cng::CryptRegisterOIDInfo(info, cng::kInstallOidInfoBefore));

  auto back = cng::FindOidInfo(cng::kPubKeyAlgOidGroup, "1.2.3");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, info.name);
  EXPECT_EQ(back->algId, -1);
  EXPECT_EQ(back->extra, info.extra);
  EXPECT_EQ(back->cngAlgorithm, info.cngAlgorithm);
  EXPECT_EQ(back->cngExtraAlgorithm, info.cngExtraAlgorithm);
  EXPECT_TRUE(back->installedBefore);
  // The group is part of the section name, so the same OID in another group is unknown.
  EXPECT_FALSE(cng::FindOidInfo(cng::kHashAlgOidGroup, "1.2.3"));

  struct stat st {};
  ASSERT_EQ(stat(cng::RegistryPath().c_str(), &st), 0);
  // Mode 0600 is the default of ProfileWriteString; the registry code passes none.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(cng::CryptUnregisterOIDInfo(cng::kPubKeyAlgOidGroup, "1.2.3"));
  EXPECT_FALSE(cng::FindOidInfo(cng::kPubKeyAlgOidGroup, "1.2.3"));
}

TEST_F(RegistryTest, ProviderCollidesAndUnregisters) {
  cng::ProviderRegistration reg{u"libX.so",
                                {{CNG_SIGNATURE_INTERFACE, {u"A"}}, {CNG_HASH_INTERFACE, {u"B", u"C"}}}};
  EXPECT_EQ(cng::BCryptRegisterProvider(u"Prov", reg), CNG_STATUS_SUCCESS);
  cng::ProviderRegistration other{u"libY.so", {}};
  // Only the name decides the collision, and the lookup below shows that the first registration
  // was kept whole.
  EXPECT_EQ(cng::BCryptRegisterProvider(u"Prov", other), CNG_STATUS_OBJECT_NAME_COLLISION);
  auto back = cng::FindProvider(u"Prov");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image, u"libX.so");
  EXPECT_EQ(back->interfaces, reg.interfaces);

  EXPECT_EQ(cng::BCryptUnregisterProvider(u"Prov"), CNG_STATUS_SUCCESS);
  EXPECT_FALSE(cng::FindProvider(u"Prov"));
  EXPECT_EQ(cng::BCryptUnregisterProvider(u"Prov"), CNG_STATUS_NOT_FOUND);
}

TEST_F(RegistryTest, ContextListKeepsOrderAndMovesToTheTop) {
  auto add = [](std::u16string_view p, uint32_t pos) {
    return cng::BCryptAddContextFunctionProvider(cng::kLocalTable, cng::kDefaultContext, CNG_HASH_INTERFACE,
                                                 u"SM3", p, pos);
  };
  auto list = [] {
    return cng::ContextFunctionProviders(cng::kLocalTable, cng::kDefaultContext, CNG_HASH_INTERFACE, u"SM3");
  };
  EXPECT_EQ(add(u"One", cng::kPriorityBottom), CNG_STATUS_SUCCESS);
  EXPECT_EQ(add(u"Two", cng::kPriorityBottom), CNG_STATUS_SUCCESS);
  EXPECT_EQ(list(), (std::vector<std::u16string>{u"One", u"Two"}));
  // Two is already last in the list, so this checks a move to the front without a second entry.
  EXPECT_EQ(add(u"Two", cng::kPriorityTop), CNG_STATUS_SUCCESS);
  EXPECT_EQ(list(), (std::vector<std::u16string>{u"Two", u"One"}));
  EXPECT_EQ(cng::BCryptRemoveContextFunctionProvider(cng::kLocalTable, cng::kDefaultContext,
                                                     CNG_HASH_INTERFACE, u"SM3", u"Two"),
            CNG_STATUS_SUCCESS);
  EXPECT_EQ(list(), (std::vector<std::u16string>{u"One"}));
  // A name that would break the list is refused.
  EXPECT_EQ(add(u"A;B", cng::kPriorityTop), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(cng::LastError(), cng::kErrorInvalidParameter);
}

TEST_F(RegistryTest, NoClientFolderIsPathNotFound) {
  // A folder that cannot be made: its parent is a file.
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  // The path is absolute, so ClientFolder uses it and then cannot create its folder beneath a
  // regular file; RegistryPath comes back empty.
  setenv("XDG_CONFIG_HOME", file.c_str(), 1);
  cng::OidInfo info;
  info.oid = "1.2";
  EXPECT_FALSE(cng::CryptRegisterOIDInfo(info, 0));
  EXPECT_EQ(cng::LastError(), cng::kErrorPathNotFound);
}

TEST(Utf16, RoundTripsOutsideTheBasicPlane) {
  const std::u16string text = u"a\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(cng::Utf8ToUtf16(cng::Utf16ToUtf8(text)), text);
  // A high surrogate followed by x has no partner, so it becomes U+FFFD, in UTF-8 EF BF BD, and x
  // is kept.
  EXPECT_EQ(cng::Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
}

}  // namespace
