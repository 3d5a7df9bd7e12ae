// The provider's exports. The router finds the tables through the two
// interface functions; the registration entries are for the installer.
#include "core/export_guard.h"
#include "objects.h"
#include "provider.h"
#include "registration.h"
#include "ternoc/ternoc.h"

extern "C" {

// A null table, a null name or a mismatched name all give CNG_STATUS_NOT_SUPPORTED, and matching
// is exact, case included. The caller receives the address of the static table inside HashTable(),
// so it must not free it.
CngStatus GetHashInterface(CngStr providerName, CngStr algorithmId, CngHashFunctionTable** table, uint32_t) {
  return guard::RunOr<CngStatus>(CNG_STATUS_UNSUCCESSFUL, [&] {
    if (table == nullptr || !ternoc::SameText(providerName, TERNOC_PROVIDER_NAME) ||
        !ternoc::SameText(algorithmId, TERNOC_HASH_ALGORITHM))
      return CNG_STATUS_NOT_SUPPORTED;
    *table = &ternoc::HashTable();
    return CNG_STATUS_SUCCESS;
  });
}

// The provider name is not looked at here, so the algorithm id alone decides. As with the hash
// table, the pointer handed back refers to one static table shared by all callers.
CngStatus GetSignatureInterface(CngStr, CngStr algorithmId, CngSignatureFunctionTable** table, uint32_t) {
  return guard::RunOr<CngStatus>(CNG_STATUS_UNSUCCESSFUL, [&] {
    if (table == nullptr || !ternoc::SameText(algorithmId, TERNOC_SIGNATURE_ALGORITHM))
      return CNG_STATUS_NOT_SUPPORTED;
    *table = &ternoc::SignatureTable();
    return CNG_STATUS_SUCCESS;
  });
}

CngHresult DllRegisterServer() { return guard::RunOr<CngHresult>(CNG_E_UNEXPECTED, ternoc::Register); }

CngHresult DllUnregisterServer() { return guard::RunOr<CngHresult>(CNG_E_UNEXPECTED, ternoc::Unregister); }

}  // extern "C"
