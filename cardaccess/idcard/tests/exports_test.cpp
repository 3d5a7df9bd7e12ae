// The deliverable: exactly the API's names are exported, each under the
// version node QUORZUN_1; with libQuorSeal.so in the same process, each
// call reaches its own library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "quorzun/quorzun.h"

namespace {

// clang-format off
const std::set<std::string> kExports = {
    "Quor_Initialize",
    "Quor_Finalize",
    "Quor_GetDeviceList",
    "Quor_DetectDeviceChange",
    "Quor_CancelDetectDeviceChange",
    "Quor_OpenDevice",
    "Quor_CloseDevice",
    "Quor_Reset",
    "Quor_Lock",
    "Quor_Unlock",
    "Quor_VerifyPIN",
    "Quor_ChangePIN",
    "Quor_ExternalAuth",
    "Quor_ClearSecureState",
    "Quor_GenRandom",
    "Quor_Hash",
    "Quor_GetAbilityInfo",
    "Quor_GetCardNumber",
    "Quor_GetState",
    "Quor_ReadFile",
    "Quor_WriteFile",
    "Quor_Transmit",
    "Quor_ImportSessionKey",
    "Quor_ExportSessionKey",
    "Quor_DelSessionKey",
    "Quor_SessionKeyEncrypt",
    "Quor_SessionKeyDecrypt",
    "Quor_PublicKeyCalc",
    "Quor_PrivateKeyCalc",
    "Quor_ReadCert",
    "Quor_GenKeyPair",
    "Quor_GetContainerList",
    "Quor_WritePublicKey",
    "Quor_WritePrivateKey",
    "Quor_ExportPublicKey",
    "Quor_VerifyCertData",
};
// clang-format on

TEST(QuorZunExports, ExactlyTheApiUnderItsVersion) {
  FILE* p = popen("nm -D --defined-only --with-symbol-versions " QUORZUN_FILE, "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    const std::string sym = s.substr(s.rfind(' ') + 1);
    if (sym.rfind("QUORZUN_1", 0) == 0) continue;  // the version node itself
    names.insert(sym);
  }
  ASSERT_EQ(pclose(p), 0);
  std::set<std::string> expected;
  for (const std::string& n : kExports) expected.insert(n + "@@QUORZUN_1");
  EXPECT_EQ(names, expected);
  FILE* soname = popen("objdump -p " QUORZUN_FILE " | grep SONAME", "r");
  ASSERT_NE(soname, nullptr);
  ASSERT_NE(std::fgets(line, sizeof line, soname), nullptr);
  pclose(soname);
  EXPECT_NE(std::string(line).find(" libQuorZun.so\n"), std::string::npos) << line;
}

// Both libraries in the global scope of one process, QuorSeal first: the
// same names still reach each library's own function.
TEST(QuorZunExports, EachCallReachesItsOwnLibrary) {
  void* seal = dlopen(QUORSEAL_FILE, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(seal, nullptr) << dlerror();
  void* zun = dlopen(QUORZUN_FILE, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(zun, nullptr) << dlerror();
  using ResetFn = uint32_t (*)(void*, int);
  using GetStateFn = uint32_t (*)(void*, uint32_t, uint32_t*, int);
  auto sealReset = reinterpret_cast<ResetFn>(dlvsym(seal, "Quor_Reset", "QUORSEAL_1"));
  auto zunReset = reinterpret_cast<ResetFn>(dlvsym(zun, "Quor_Reset", "QUORZUN_1"));
  auto zunState = reinterpret_cast<GetStateFn>(dlsym(zun, "Quor_GetState"));
  ASSERT_TRUE(sealReset && zunReset && zunState);
  EXPECT_NE(reinterpret_cast<void*>(sealReset), reinterpret_cast<void*>(zunReset));
  EXPECT_EQ(zunState(nullptr, 1, nullptr, 0), 0xE0170015u);
  // Found by name through either handle, each answers from its own library.
  EXPECT_EQ(reinterpret_cast<void*>(dlsym(zun, "Quor_Reset")), reinterpret_cast<void*>(zunReset));
  EXPECT_EQ(reinterpret_cast<void*>(dlsym(seal, "Quor_Reset")), reinterpret_cast<void*>(sealReset));
  dlclose(zun);
  dlclose(seal);
}

}  // namespace
