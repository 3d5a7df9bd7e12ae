/* The interface header must stay plain C. */
#include "cng/cng_provider.h"

_Static_assert(sizeof(CngObjectHeader) == 8, "object header");
_Static_assert(CNG_STATUS_INVALID_HANDLE == (CngStatus)0xC0000008u, "status");
_Static_assert(offsetof(CngHashFunctionTable, OpenAlgorithmProvider) == 8, "hash table");
/* Ten pointer-sized slots sit between the first eight bytes and DestroyKey, so with 8-byte
   pointers its offset is 88; inserting a member before it stops the build. */
_Static_assert(offsetof(CngSignatureFunctionTable, DestroyKey) == 8 + 10 * sizeof(void*), "signature table");

int cng_provider_header_is_c(void) { return (int)sizeof(CngSignatureFunctionTable); }
