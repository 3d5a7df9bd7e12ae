// The deliverable: exactly the API's names are exported, each under the
// version node QUORSEAL_1, and they work without a reader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "quorseal/quorseal.h"

namespace {

// Bare names, without a version suffix, because the two tests use them differently: the symbol
// listing is compared with each name plus "@@QUORSEAL_1", while the loader lookup takes the
// version as a separate argument. An export added to or removed from the library needs the same
// change here, or the exact comparison fails.
const std::set<std::string> kExports = {"Quor_Initialize",
                                        "Quor_Finalize",
                                        "Quor_GetDeviceList",
                                        "Quor_DetectDeviceChange",
                                        "Quor_CancelDetectDeviceChange",
                                        "Quor_OpenDevice",
                                        "Quor_CloseDevice",
                                        "Quor_Reset",
                                        "Quor_Lock",
                                        "Quor_Unlock",
                                        "Quor_GetAtr",
                                        "Quor_Transmit",
                                        "Quor_ClearSecureState",
                                        "Quor_VerifyPIN",
                                        "Quor_ChangePIN",
                                        "Quor_ReloadPIN",
                                        "Quor_ReadFile",
                                        "Quor_WriteFile",
                                        "Quor_ClearAppFile",
                                        "Quor_InternalAuth",
                                        "Quor_GenRandom",
                                        "Quor_ExternalAuth",
                                        "Quor_ImportSessionKey",
                                        "Quor_ExportSessionKey",
                                        "Quor_DelSessionKey",
                                        "Quor_SessionKeyEncrypt",
                                        "Quor_SessionKeyDecrypt",
                                        "Quor_GetEnDeKeyHandle",
                                        "Quor_Hash",
                                        "Quor_DeliveryKey",
                                        "Quor_CipherDataEncrypt",
                                        "Quor_CipherDataDecrypt",
                                        "Quor_CipherDataMac",
                                        "Quor_GenerateToken1",
                                        "Quor_GenerateSK",
                                        "Quor_ExportAppAuthKey",
                                        "Quor_GetContainerList",
                                        "Quor_GenKeyPair",
                                        "Quor_ExportPublicKey",
                                        "Quor_WritePublicKey",
                                        "Quor_WritePrivateKey",
                                        "Quor_PublicKeyCalc",
                                        "Quor_PrivateKeyCalc",
                                        "Quor_ReadCert",
                                        "Quor_VerifyCertData",
                                        "Quor_SealWrite",
                                        "Quor_GetSealPic",
                                        "Quor_GetAbilityInfo",
                                        "Quor_GetSealDeviceAbility",
                                        "Quor_GetCardNumber",
                                        "Quor_GetState",
                                        "Quor_SealSign",
                                        "Quor_GetSealWaterMarkPic"};

TEST(QuorSealExports, ExactlyTheApiUnderItsVersion) {
  // Defined dynamic symbols with their versions, as the linker wrote them.
  FILE* p = popen("nm -D --defined-only --with-symbol-versions " QUORSEAL_FILE, "r");
  // A null here means the pipe or the shell could not be started. A missing nm still gives a
  // stream and only shows in the exit status that pclose returns.
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // nm prints address, type letter and name, so the name follows the last space:
    // "0000000000001139 T Quor_Hash@@QUORSEAL_1" gives "Quor_Hash@@QUORSEAL_1". Without a space,
    // rfind returns npos, npos + 1 wraps to 0 and the whole line is taken.
    const size_t space = s.rfind(' ');
    const std::string sym = s.substr(space + 1);
    // rfind with position 0 is a prefix test, so the node is skipped with or without a version
    // suffix of its own. It is case-sensitive, so names starting with "Quor_" are not dropped.
    if (sym.rfind("QUORSEAL_1", 0) == 0) continue;  // the version node itself
    names.insert(sym);
  }
  // The status is checked before the comparison, so a failed nm is reported as such and not as a
  // long list of missing names.
  ASSERT_EQ(pclose(p), 0);
  std::set<std::string> expected;
  // In nm's output "@@" marks the default version, the one a plain link binds to. A symbol with a
  // single "@", or with no version, therefore does not match.
  for (const std::string& n : kExports) expected.insert(n + "@@QUORSEAL_1");
  // Equality of the sets works in both directions: a missing API name fails, and so does an extra
  // symbol such as a leaked helper function.
  EXPECT_EQ(names, expected);
}

TEST(QuorSealExports, CallsThroughTheVersionedNames) {
  // RTLD_NOW resolves the library's function references at load, so an unresolved one fails here
  // and not in a later call. RTLD_LOCAL keeps its symbols out of the global scope, which leaves
  // the handle as the way to reach them.
  void* h = dlopen(QUORSEAL_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // EXPECT lets the loop go on after a failure, so one run lists every name that cannot be found.
  for (const std::string& n : kExports) EXPECT_NE(dlvsym(h, n.c_str(), "QUORSEAL_1"), nullptr) << n;
  // decltype does not evaluate its operand, so the header supplies the function type without the
  // test needing to link against the function itself.
  auto finalize = reinterpret_cast<decltype(&Quor_Finalize)>(dlvsym(h, "Quor_Finalize", "QUORSEAL_1"));
  auto getAtr = reinterpret_cast<decltype(&Quor_GetAtr)>(dlvsym(h, "Quor_GetAtr", "QUORSEAL_1"));
  auto reset = reinterpret_cast<decltype(&Quor_Reset)>(dlvsym(h, "Quor_Reset", "QUORSEAL_1"));
  ASSERT_NE(finalize, nullptr);
  // No initialize call comes before these three calls, and they share one result although their
  // arguments differ: a null buffer for getAtr, a null handle for reset.
  EXPECT_EQ(finalize(0), 0xE0170015u);
  uint32_t len = 0;
  EXPECT_EQ(getAtr("reader", nullptr, &len, 0), 0xE0170015u);
  EXPECT_EQ(reset(nullptr, 0), 0xE0170015u);
  // Unloading comes last because the function pointers obtained above are not valid after it.
  dlclose(h);
}

}  // namespace
