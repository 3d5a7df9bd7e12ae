// A file-backed stand-in for the system's crypto registrations (certificate
// OID information, provider registrations and context function lists), so a
// provider's registration entries work, and can be observed, on this platform.
// Everything lives in one profile file in the client folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cng/cng_provider.h"

namespace cng {

// OID information groups.
inline constexpr uint32_t kHashAlgOidGroup = 1;
inline constexpr uint32_t kPubKeyAlgOidGroup = 3;
inline constexpr uint32_t kSignAlgOidGroup = 4;
// Algorithm id of an entry known only to the new crypto interface.
inline constexpr int32_t kAlgIdCngOnly = -1;
// Register before existing entries of the same OID.
inline constexpr uint32_t kInstallOidInfoBefore = 1;

// Provider tables and context positions.
inline constexpr uint32_t kLocalTable = 1;
inline constexpr uint32_t kPriorityTop = 0;
inline constexpr uint32_t kPriorityBottom = 0xFFFFFFFFu;
inline constexpr std::u16string_view kDefaultContext = u"Default";

// Win32-style values of the stand-ins' last error.
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorInvalidParameter = 87;

struct OidInfo {
  uint32_t group = 0;
  std::string oid;
  std::u16string name;
  int32_t algId = 0;
  std::vector<uint8_t> extra;
  std::u16string cngAlgorithm;
  std::u16string cngExtraAlgorithm;
  bool installedBefore = false;  // read back only
};

// One user-mode image and the functions it offers per interface id.
struct ProviderRegistration {
  std::u16string image;
  std::vector<std::pair<uint32_t, std::vector<std::u16string>>> interfaces;
};

// The error of the calling thread's last failed stand-in call (0: none).
uint32_t LastError();

// Path of the registration file; empty when there is no client folder.
std::string RegistryPath();

bool CryptRegisterOIDInfo(const OidInfo& info, uint32_t flags);
bool CryptUnregisterOIDInfo(uint32_t group, std::string_view oid);
std::optional<OidInfo> FindOidInfo(uint32_t group, std::string_view oid);

// STATUS_OBJECT_NAME_COLLISION when the provider is registered already (the
// registration stays as it was).
CngStatus BCryptRegisterProvider(std::u16string_view provider, const ProviderRegistration& registration);
// STATUS_NOT_FOUND when it was not registered.
CngStatus BCryptUnregisterProvider(std::u16string_view provider);
std::optional<ProviderRegistration> FindProvider(std::u16string_view provider);

// Adds the provider to the function's list at `position` (kPriorityTop first,
// kPriorityBottom last); a provider already listed moves there.
CngStatus BCryptAddContextFunctionProvider(uint32_t table, std::u16string_view context, uint32_t interfaceId,
                                           std::u16string_view function, std::u16string_view provider,
                                           uint32_t position);
// STATUS_NOT_FOUND when the provider was not listed.
CngStatus BCryptRemoveContextFunctionProvider(uint32_t table, std::u16string_view context,
                                              uint32_t interfaceId, std::u16string_view function,
                                              std::u16string_view provider);
std::vector<std::u16string> ContextFunctionProviders(uint32_t table, std::u16string_view context,
                                                     uint32_t interfaceId, std::u16string_view function);

// UTF-16 text of the interface <-> UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace cng
