/*
 * Adds the provider to the CNG configuration and takes it out again. Register writes the OID
 * entries, then the provider with its image and interfaces, then its place at the top of the
 * default context for the signature and hash functions; Unregister undoes these steps in reverse
 * order. Both walk the same OidInfos and kContextEntries, so an entry added there is registered
 * and removed alike. A step that fails ends the run and leaves the earlier steps in place.
 */
#include "registration.h"

#include <vector>

#include "cng/cng_registry.h"
#include "ternoc/ternoc.h"

namespace ternoc {
namespace {

constexpr char16_t kEccParameters[] = u"CryptOIDInfoECCParameters";

// Lays the words out low byte first whatever the host order: 256 becomes 00 01 00 00, so three
// words give twelve bytes.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

std::vector<cng::OidInfo> OidInfos() {
  std::vector<cng::OidInfo> infos(3);
  infos[0].group = cng::kHashAlgOidGroup;
  infos[0].oid = TERNOC_SM3_OID;
  infos[0].name = u"SM3";
  infos[0].cngAlgorithm = TERNOC_HASH_ALGORITHM;

  infos[1].group = cng::kPubKeyAlgOidGroup;
  infos[1].oid = TERNOC_SM2_OID;
  infos[1].name = u"SM2 PublicKey ";
  infos[1].extra = Words({0, TERNOC_MAGIC_PUBLIC, 256});
  infos[1].cngAlgorithm = TERNOC_SIGNATURE_ALGORITHM;
  infos[1].cngExtraAlgorithm = kEccParameters;

  // Shares its OID with the hash entry above, so the group is what tells the two apart, on removal
  // too.
  infos[2].group = cng::kSignAlgOidGroup;
  infos[2].oid = TERNOC_SM3_OID;
  infos[2].name = u"SM2";
  infos[2].extra = Words({0});
  infos[2].cngAlgorithm = TERNOC_HASH_ALGORITHM;
  infos[2].cngExtraAlgorithm = kEccParameters;
  for (auto& info : infos) info.algId = cng::kAlgIdCngOnly;
  return infos;
}

struct ContextEntry {
  uint32_t interfaceId;
  const char16_t* function;
};
constexpr ContextEntry kContextEntries[] = {{CNG_SIGNATURE_INTERFACE, TERNOC_SIGNATURE_ALGORITHM},
                                            {CNG_HASH_INTERFACE, TERNOC_HASH_ALGORITHM}};

// A failed call that left no error code must still come out as a failure; converting 0 would read
// as success.
CngHresult FromLastError() {
  const uint32_t error = cng::LastError();
  return error != 0 ? CNG_HRESULT_FROM_WIN32(error) : CNG_E_UNEXPECTED;
}

}  // namespace

CngHresult Register() {
  for (const auto& info : OidInfos())
    if (!cng::CryptRegisterOIDInfo(info, cng::kInstallOidInfoBefore)) return FromLastError();

  const cng::ProviderRegistration image{TERNOC_IMAGE_NAME,
                                        {{CNG_SIGNATURE_INTERFACE, {TERNOC_SIGNATURE_ALGORITHM}},
                                         {CNG_HASH_INTERFACE, {TERNOC_HASH_ALGORITHM}}}};
  const CngStatus status = cng::BCryptRegisterProvider(TERNOC_PROVIDER_NAME, image);
  // A name collision means an earlier Register got this far, so the contexts are still filled in.
  if (status != CNG_STATUS_SUCCESS && status != CNG_STATUS_OBJECT_NAME_COLLISION) return status;

  for (const auto& entry : kContextEntries) {
    const CngStatus s =
        cng::BCryptAddContextFunctionProvider(cng::kLocalTable, cng::kDefaultContext, entry.interfaceId,
                                              entry.function, TERNOC_PROVIDER_NAME, cng::kPriorityTop);
    if (s != CNG_STATUS_SUCCESS) return s;
  }
  return CNG_S_OK;
}

CngHresult Unregister() {
  for (const auto& entry : kContextEntries) {
    const CngStatus s = cng::BCryptRemoveContextFunctionProvider(
        cng::kLocalTable, cng::kDefaultContext, entry.interfaceId, entry.function, TERNOC_PROVIDER_NAME);
    // An entry that is already gone is passed over, which lets a second or half-done removal run
    // to its end.
    if (s != CNG_STATUS_SUCCESS && s != CNG_STATUS_NOT_FOUND) return s;
  }
  const CngStatus status = cng::BCryptUnregisterProvider(TERNOC_PROVIDER_NAME);
  if (status != CNG_STATUS_SUCCESS && status != CNG_STATUS_NOT_FOUND) return status;
  for (const auto& info : OidInfos())
    if (!cng::CryptUnregisterOIDInfo(info.group, info.oid)) return FromLastError();
  return CNG_S_OK;
}

}  // namespace ternoc
