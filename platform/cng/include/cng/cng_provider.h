/* The crypto-provider interface as a user-mode provider sees it: status
 * values, handles, the hash and signature function tables and the object
 * header. Our own declarations, written for the providers of this system;
 * plain C so a router in any language can use them. Texts crossing this
 * interface are UTF-16 (char16_t), as the router passes them. */
#ifndef CNG_CNG_PROVIDER_H
#define CNG_CNG_PROVIDER_H

#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#include "compat/callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CngStatus;
typedef int32_t CngHresult;
/* No length goes with these texts in the signatures below, so they must end in a 0 unit. */
typedef const char16_t* CngStr;

/* Error values do not fit int32_t as they are written. The casts keep their bits and make them
   negative: 0xC0000001 becomes -1073741823, while success is 0. */
#define CNG_STATUS(v) ((CngStatus)(uint32_t)(v))
#define CNG_STATUS_SUCCESS CNG_STATUS(0x00000000u)
#define CNG_STATUS_UNSUCCESSFUL CNG_STATUS(0xC0000001u)
#define CNG_STATUS_NOT_IMPLEMENTED CNG_STATUS(0xC0000002u)
#define CNG_STATUS_INVALID_HANDLE CNG_STATUS(0xC0000008u)
#define CNG_STATUS_INVALID_PARAMETER CNG_STATUS(0xC000000Du)
#define CNG_STATUS_NO_MEMORY CNG_STATUS(0xC0000017u)
#define CNG_STATUS_BUFFER_TOO_SMALL CNG_STATUS(0xC0000023u)
#define CNG_STATUS_OBJECT_NAME_COLLISION CNG_STATUS(0xC0000035u)
#define CNG_STATUS_NOT_FOUND CNG_STATUS(0xC0000225u)
#define CNG_STATUS_NOT_SUPPORTED CNG_STATUS(0xC00000BBu)
#define CNG_STATUS_HMAC_NOT_SUPPORTED CNG_STATUS(0xC000A001u)

/* HRESULTs of the registration entries. */
#define CNG_S_OK ((CngHresult)0)
#define CNG_E_UNEXPECTED ((CngHresult)(uint32_t)0x8000FFFFu)
/* Keeps the low 16 bits and sets the Win32 facility above them, so 5 becomes 0x80070005 while 0
   stays 0. The argument appears twice in the expansion, so pass no call or increment. */
#define CNG_HRESULT_FROM_WIN32(e) \
  ((CngHresult)((uint32_t)(e) == 0 ? 0u : (((uint32_t)(e)&0xFFFFu) | 0x80070000u)))

/* OpenAlgorithmProvider flags. */
#define CNG_ALG_HANDLE_HMAC_FLAG 0x00000008u

/* Property names. */
#define CNG_PROP_ALGORITHM_NAME u"AlgorithmName"
/* The u prefix gives char16_t, to match CngStr. Compare names by content, as equal literals in two
   modules need not share an address. */
#define CNG_PROP_HASH_LENGTH u"HashDigestLength"
#define CNG_PROP_OBJECT_LENGTH u"ObjectLength"
#define CNG_PROP_HASH_BLOCK_LENGTH u"HashBlockLength"
#define CNG_PROP_HASH_OID_LIST u"HashOIDList"
#define CNG_PROP_PADDING_SCHEMES u"PaddingSchemes"
#define CNG_PROP_KEY_LENGTH u"KeyLength"
#define CNG_PROP_KEY_STRENGTH u"KeyStrength"
#define CNG_PROP_BLOCK_LENGTH u"BlockLength"

/* Key blob types. */
#define CNG_ECCPUBLIC_BLOB u"ECCPUBLICBLOB"
#define CNG_ECCPRIVATE_BLOB u"ECCPRIVATEBLOB"

/* Interface ids of a provider registration. */
#define CNG_HASH_INTERFACE 2u
/* A registration lists its functions per interface id, so a provider that offers both hashing and
   signatures needs an entry under each. */
#define CNG_SIGNATURE_INTERFACE 5u

/* All the handle types are void*, so the compiler accepts a key handle where a hash handle is
   meant. Telling them apart is left to run time. */
typedef void* CngAlgHandle;
typedef void* CngHashHandle;
typedef void* CngKeyHandle;
typedef void* CngHandle;

/* Every object handed to the router starts with this header. */
typedef struct CngObjectHeader {
  /* The header has to be the first member of an object, so that the handle, a pointer to the
     object, also points to it. */
  uint32_t size;
  uint32_t tag;
} CngObjectHeader;

/* Answer of an OID-list property: the entries and their bytes follow the
 * list in the same buffer. */
typedef struct CngOid {
  uint32_t length;
  /* Points into the buffer that holds the list, so a byte copy of that buffer still refers to the
     old one. */
  uint8_t* bytes;
} CngOid;
/* With 8-byte pointers the list takes 16 bytes, padding included, and an entry another 16, so an
   answer with one OID of 10 bytes needs 42 bytes. */
typedef struct CngOidList {
  uint32_t count;
  CngOid* oids;
} CngOidList;

typedef struct CngInterfaceVersion {
  uint16_t major;
  uint16_t minor;
} CngInterfaceVersion;

/* A brace list, which C accepts in an initialiser but not in an assignment. */
#define CNG_INTERFACE_VERSION_1 \
  { 1, 0 }

/* The calling convention is part of the function type, so a provider function has to be declared
   with SEAL_STDCALL as well to fit the table without a cast. */
typedef CngStatus(SEAL_STDCALL* CngOpenAlgorithmProviderFn)(CngAlgHandle* algorithm, CngStr algorithmId,
                                                            uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngGetPropertyFn)(CngHandle object, CngStr property, uint8_t* out,
                                                  uint32_t outSize, uint32_t* result, uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngSetPropertyFn)(CngHandle object, CngStr property, uint8_t* in,
                                                  uint32_t inSize, uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngCloseAlgorithmProviderFn)(CngAlgHandle algorithm, uint32_t flags);

/* By CNG convention the caller supplies the memory for the hash object, as large as the
   ObjectLength property says, and keeps it until DestroyHash. */
typedef CngStatus(SEAL_STDCALL* CngCreateHashFn)(CngAlgHandle algorithm, CngHashHandle* hash, uint8_t* object,
                                                 uint32_t objectSize, uint8_t* secret, uint32_t secretSize,
                                                 uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngHashDataFn)(CngHashHandle hash, uint8_t* input, uint32_t length,
                                               uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngFinishHashFn)(CngHashHandle hash, uint8_t* out, uint32_t outSize,
                                                 uint32_t flags);
/* The copy gets a handle and object memory of its own, so both hashes have to be destroyed. */
typedef CngStatus(SEAL_STDCALL* CngDuplicateHashFn)(CngHashHandle hash, CngHashHandle* newHash,
                                                    uint8_t* object, uint32_t objectSize, uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngDestroyHashFn)(CngHashHandle hash);

typedef CngStatus(SEAL_STDCALL* CngGenerateKeyPairFn)(CngAlgHandle algorithm, CngKeyHandle* key,
                                                      uint32_t bits, uint32_t flags);
/* By CNG convention a generated key pair cannot be used until this second step; in between, its
   properties can still be set. */
typedef CngStatus(SEAL_STDCALL* CngFinalizeKeyPairFn)(CngKeyHandle key, uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngSignHashFn)(CngKeyHandle key, void* paddingInfo, uint8_t* hash,
                                               uint32_t hashSize, uint8_t* out, uint32_t outSize,
                                               uint32_t* result, uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngVerifySignatureFn)(CngKeyHandle key, void* paddingInfo, uint8_t* hash,
                                                      uint32_t hashSize, uint8_t* signature,
                                                      uint32_t signatureSize, uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngImportKeyPairFn)(CngAlgHandle algorithm, CngKeyHandle importKey,
                                                    CngStr blobType, CngKeyHandle* key, uint8_t* input,
                                                    uint32_t inputSize, uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngExportKeyFn)(CngKeyHandle key, CngKeyHandle exportKey, CngStr blobType,
                                                uint8_t* out, uint32_t outSize, uint32_t* result,
                                                uint32_t flags);
typedef CngStatus(SEAL_STDCALL* CngDestroyKeyFn)(CngKeyHandle key);

/* Entries in the order the router expects them. */
typedef struct CngHashFunctionTable {
  /* At offset 0, so it can be read before the rest of the layout is relied on. With 8-byte
     pointers it is padded to 8 bytes, which puts OpenAlgorithmProvider at 8 and DestroyHash, the
     ninth pointer, at 72. Moving or inserting an entry would send calls to the wrong function. */
  CngInterfaceVersion version;
  CngOpenAlgorithmProviderFn OpenAlgorithmProvider;
  CngGetPropertyFn GetProperty;
  CngSetPropertyFn SetProperty;
  CngCloseAlgorithmProviderFn CloseAlgorithmProvider;
  CngCreateHashFn CreateHash;
  CngHashDataFn HashData;
  CngFinishHashFn FinishHash;
  CngDuplicateHashFn DuplicateHash;
  CngDestroyHashFn DestroyHash;
} CngHashFunctionTable;

/* The first five members match the hash table in type and order, but from GenerateKeyPair on the
   two differ. A table must therefore be read as the kind that was asked for. */
typedef struct CngSignatureFunctionTable {
  CngInterfaceVersion version;
  CngOpenAlgorithmProviderFn OpenAlgorithmProvider;
  CngGetPropertyFn GetProperty;
  CngSetPropertyFn SetProperty;
  CngCloseAlgorithmProviderFn CloseAlgorithmProvider;
  CngGenerateKeyPairFn GenerateKeyPair;
  CngFinalizeKeyPairFn FinalizeKeyPair;
  CngSignHashFn SignHash;
  CngVerifySignatureFn VerifySignature;
  CngImportKeyPairFn ImportKeyPair;
  CngExportKeyFn ExportKey;
  CngDestroyKeyFn DestroyKey;
} CngSignatureFunctionTable;

/* The exports through which the router asks a provider for its tables. */
typedef CngStatus(SEAL_STDCALL* CngGetHashInterfaceFn)(CngStr providerName, CngStr algorithmId,
                                                       CngHashFunctionTable** table, uint32_t flags);
/* The provider hands back a pointer to a table instead of filling one in, so the table must
   outlive the call, as a static one does. */
typedef CngStatus(SEAL_STDCALL* CngGetSignatureInterfaceFn)(CngStr providerName, CngStr algorithmId,
                                                            CngSignatureFunctionTable** table,
                                                            uint32_t flags);
/* Returns an HRESULT, not a CngStatus. Both are int32_t, so the compiler does not notice when one
   is returned for the other. */
typedef CngHresult(SEAL_STDCALL* CngDllRegisterFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* CNG_CNG_PROVIDER_H */
