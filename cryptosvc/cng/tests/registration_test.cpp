// DllRegisterServer and DllUnregisterServer against the file-backed registry.
#include <gtest/gtest.h>

#include <fstream>

#include "cng/cng_registry.h"
#include "router.h"
#include "temp_client_folder.h"

namespace {

using router::Bytes;

class Registration : public cngtest::TempClientFolder {
 protected:
  // Keeps the order of the context's list, which lets the tests check priority as well as
  // presence.
  static std::vector<std::u16string> Providers(uint32_t interfaceId, std::u16string_view function) {
    return cng::ContextFunctionProviders(cng::kLocalTable, cng::kDefaultContext, interfaceId, function);
  }
};

TEST_F(Registration, RegistersOidsProviderAndContextsThenTakesThemBack) {
  const auto& p = router::Ternoc();
  // Another provider listed first is overtaken.
  ASSERT_EQ(cng::BCryptAddContextFunctionProvider(cng::kLocalTable, cng::kDefaultContext, CNG_HASH_INTERFACE,
                                                  u"SM3", u"Other", cng::kPriorityTop),
            CNG_STATUS_SUCCESS);
  // One call has to write the OIDs, the provider and the contexts, which are looked up one after
  // the other below.
  ASSERT_EQ(p.registerServer(), CNG_S_OK);

  auto hash = cng::FindOidInfo(cng::kHashAlgOidGroup, "1.2.156.10197.1.501");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->name, u"SM3");
  EXPECT_EQ(hash->cngAlgorithm, u"SM3");
  EXPECT_TRUE(hash->extra.empty());
  EXPECT_EQ(hash->algId, -1);
  EXPECT_TRUE(hash->installedBefore);

  auto pub = cng::FindOidInfo(cng::kPubKeyAlgOidGroup, "1.2.156.10197.1.301");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->name, u"SM2 PublicKey ");
  // Three words, low byte first: 0, the magic of a public key, and 256 as 0, 1, 0, 0.
  EXPECT_EQ(pub->extra, (Bytes{0, 0, 0, 0, 0x55, 0x50, 0x4D, 0x53, 0, 1, 0, 0}));
  EXPECT_EQ(pub->cngAlgorithm, u"SM2");
  EXPECT_EQ(pub->cngExtraAlgorithm, u"CryptOIDInfoECCParameters");
  EXPECT_EQ(pub->algId, -1);

  // The OID of the hash entry again, found under another group: the signature entry has its own
  // name and extra bytes, so a lookup that ignored the group would fail here.
  auto sign = cng::FindOidInfo(cng::kSignAlgOidGroup, "1.2.156.10197.1.501");
  ASSERT_TRUE(sign);
  EXPECT_EQ(sign->name, u"SM2");
  EXPECT_EQ(sign->extra, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(sign->cngAlgorithm, u"SM3");
  EXPECT_EQ(sign->cngExtraAlgorithm, u"CryptOIDInfoECCParameters");

  auto provider = cng::FindProvider(TERNOC_PROVIDER_NAME);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->image, u"libTernoc.so");
  using Interfaces = std::vector<std::pair<uint32_t, std::vector<std::u16string>>>;
  EXPECT_EQ(provider->interfaces,
            (Interfaces{{CNG_SIGNATURE_INTERFACE, {u"SM2"}}, {CNG_HASH_INTERFACE, {u"SM3"}}}));
  EXPECT_EQ(Providers(CNG_SIGNATURE_INTERFACE, u"SM2"), (std::vector<std::u16string>{TERNOC_PROVIDER_NAME}));
  // The newcomer was added at the top, which pushes the earlier provider down without removing it.
  EXPECT_EQ(Providers(CNG_HASH_INTERFACE, u"SM3"),
            (std::vector<std::u16string>{TERNOC_PROVIDER_NAME, u"Other"}));

  // Again: the provider exists already, which is accepted; nothing doubles.
  ASSERT_EQ(p.registerServer(), CNG_S_OK);
  // The context entries are added again on the second run and must neither repeat nor change
  // places.
  EXPECT_EQ(Providers(CNG_HASH_INTERFACE, u"SM3"),
            (std::vector<std::u16string>{TERNOC_PROVIDER_NAME, u"Other"}));

  ASSERT_EQ(p.unregisterServer(), CNG_S_OK);
  EXPECT_FALSE(cng::FindProvider(TERNOC_PROVIDER_NAME));
  EXPECT_FALSE(cng::FindOidInfo(cng::kHashAlgOidGroup, "1.2.156.10197.1.501"));
  EXPECT_FALSE(cng::FindOidInfo(cng::kPubKeyAlgOidGroup, "1.2.156.10197.1.301"));
  EXPECT_FALSE(cng::FindOidInfo(cng::kSignAlgOidGroup, "1.2.156.10197.1.501"));
  EXPECT_TRUE(Providers(CNG_SIGNATURE_INTERFACE, u"SM2").empty());
  // Removal takes this provider's name alone out of the list; the other one keeps its entry.
  EXPECT_EQ(Providers(CNG_HASH_INTERFACE, u"SM3"), (std::vector<std::u16string>{u"Other"}));
  // Nothing left to take back is no failure; registering again works.
  EXPECT_EQ(p.unregisterServer(), CNG_S_OK);
  ASSERT_EQ(p.registerServer(), CNG_S_OK);
  EXPECT_TRUE(cng::FindProvider(TERNOC_PROVIDER_NAME));
}

// A regular file stands where the configuration folder should be, so nothing can be created below
// it and the first OID entry already fails.
TEST_F(Registration, NoClientFolderGivesTheWin32ErrorAsHresult) {
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  setenv("XDG_CONFIG_HOME", file.c_str(), 1);
  // Win32 error 3, path not found, in the HRESULT form: 0x80070000 with the code in the low 16
  // bits. The cast is there because the constant is unsigned.
  EXPECT_EQ(static_cast<uint32_t>(router::Ternoc().registerServer()), 0x80070003u);
}

}  // namespace
