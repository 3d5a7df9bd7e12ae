/*
 * Holds the table entries and property helpers that do not depend on one algorithm. The close and
 * destroy entries turn the object layer's true or false into a status.
 */
#include "provider.h"

#include <cstring>

#include "objects.h"

namespace ternoc {

// Callers may ask twice: a null buffer returns success with the needed size, and a short one fails
// with that size still reported. `result` must not be null.
CngStatus PutProperty(const void* value, uint32_t size, uint8_t* out, uint32_t outSize, uint32_t* result) {
  *result = size;
  if (out == nullptr) return CNG_STATUS_SUCCESS;
  if (outSize < size) return CNG_STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, value, size);
  return CNG_STATUS_SUCCESS;
}

CngStatus PutWord(uint32_t value, uint8_t* out, uint32_t outSize, uint32_t* result) {
  return PutProperty(&value, sizeof value, out, outSize, result);
}

CngStatus SetPropertyNotImplemented(CngHandle, CngStr, uint8_t*, uint32_t, uint32_t) {
  return CNG_STATUS_NOT_IMPLEMENTED;
}

CngStatus CloseAlgorithmProvider(CngAlgHandle algorithm, uint32_t) {
  return Guarded([&] { return CloseAlgorithm(algorithm) ? CNG_STATUS_SUCCESS : CNG_STATUS_INVALID_HANDLE; });
}

CngStatus DestroyObjectEntry(CngHandle object) {
  return Guarded([&] { return DestroyObject(object) ? CNG_STATUS_SUCCESS : CNG_STATUS_INVALID_HANDLE; });
}

}  // namespace ternoc
