/* Ternoc: the crypto provider "SM2 Alg Provider", offering the hash "SM3"
 * and the signature "SM2" through the router's function tables. Plain C. */
#ifndef TERNOC_TERNOC_H
#define TERNOC_TERNOC_H

#include <stdint.h>

#include "cng/cng_provider.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TERNOC_PROVIDER_NAME u"SM2 Alg Provider"
#define TERNOC_HASH_ALGORITHM u"SM3"
#define TERNOC_SIGNATURE_ALGORITHM u"SM2"
#define TERNOC_IMAGE_NAME u"libTernoc.so"

/* Object tags, stored as little-endian 32-bit numbers. */
#define TERNOC_TAG_ALGORITHM 0x534D414Du /* "SMAM" */
#define TERNOC_TAG_OBJECT 0x534D4F4Du    /* "SMOM": hash and key objects */

/* Key blob magics. */
#define TERNOC_MAGIC_PUBLIC 0x534D5055u  /* "SMPU" */
#define TERNOC_MAGIC_PRIVATE 0x534D5052u /* "SMPR" */

#define TERNOC_HASH_OBJECT_LENGTH 24u
#define TERNOC_HASH_DIGEST_LENGTH 40u /* sizeof(TernocSm3HashOutput) */
#define TERNOC_HASH_BLOCK_LENGTH 64u
#define TERNOC_SIGNATURE_LENGTH 64u
#define TERNOC_SM3_OID "1.2.156.10197.1.501"
#define TERNOC_SM2_OID "1.2.156.10197.1.301"

#pragma pack(push, 1)
/* What FinishHash writes: the digest, the message length and the provider's
 * reference to its copy of the message, which VerifySignature reads. */
typedef struct TernocSm3HashOutput {
  uint8_t digest[32];
  uint32_t messageLength;
  uint32_t messageRef;
} TernocSm3HashOutput;

/* Import blobs: the header, then X||Y (public) or d (private), cbKey bytes
 * per number. */
typedef struct TernocSm2KeyBlobHeader {
  uint32_t magic;
  uint32_t cbKey;
} TernocSm2KeyBlobHeader;
#pragma pack(pop)

#if defined(__GNUC__)
#define TERNOC_API __attribute__((visibility("default")))
#else
#define TERNOC_API
#endif

TERNOC_API CngStatus SEAL_STDCALL GetHashInterface(CngStr providerName, CngStr algorithmId,
                                                   CngHashFunctionTable** table, uint32_t flags);
TERNOC_API CngStatus SEAL_STDCALL GetSignatureInterface(CngStr providerName, CngStr algorithmId,
                                                        CngSignatureFunctionTable** table, uint32_t flags);
TERNOC_API CngHresult SEAL_STDCALL DllRegisterServer(void);
TERNOC_API CngHresult SEAL_STDCALL DllUnregisterServer(void);

#ifdef __cplusplus
}
#endif

#endif /* TERNOC_TERNOC_H */
