// Shared pieces of the hash and signature tables.
#pragma once

#include <cstdint>
#include <new>

#include "cng/cng_provider.h"
#include "core/export_guard.h"

namespace ternoc {

// Every table entry runs under this: no exception reaches the router.
template <class F>
CngStatus Guarded(F&& body) noexcept {
  return guard::RunOr<CngStatus>(CNG_STATUS_UNSUCCESSFUL, [&]() -> CngStatus {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return CNG_STATUS_NO_MEMORY;
    }
  });
}

// A property value by the router's rules: the size is always reported, a
// null out asks for it, a short out gives STATUS_BUFFER_TOO_SMALL.
CngStatus PutProperty(const void* value, uint32_t size, uint8_t* out, uint32_t outSize, uint32_t* result);
CngStatus PutWord(uint32_t value, uint8_t* out, uint32_t outSize, uint32_t* result);

CngStatus SetPropertyNotImplemented(CngHandle object, CngStr property, uint8_t* in, uint32_t inSize,
                                    uint32_t flags);
CngStatus CloseAlgorithmProvider(CngAlgHandle algorithm, uint32_t flags);
// DestroyHash and DestroyKey.
CngStatus DestroyObjectEntry(CngHandle object);

CngHashFunctionTable& HashTable();
CngSignatureFunctionTable& SignatureTable();

}  // namespace ternoc
