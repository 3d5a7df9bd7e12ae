/* Drumel: in software, what a dedicated reader's security module computes
 * with its token, session-key and cipher commands. No keys and no state are
 * kept: every call brings its key. Results are 0 or a 0xE017 result code. */
#ifndef DRUMEL_DRUMEL_H
#define DRUMEL_DRUMEL_H

#include <stdint.h>

#include "compat/callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DRUMEL_API __attribute__((visibility("default")))
#else
#define DRUMEL_API
#endif

/* token1 = SM4-ECB_key(16 random bytes). */
DRUMEL_API uint32_t SEAL_CDECL GenerateToken1(const uint8_t key[16], uint8_t token1[16]);

/* P1 || P2 = SM4-ECB^-1_key(token2); sessionKey = SM4-ECB_K'(P2) with
 * K' = SM4-ECB_key(NOT P1). */
DRUMEL_API uint32_t SEAL_CDECL GenerateSk(const uint8_t token2[32], const uint8_t key[16],
                                          uint8_t sessionKey[16]);

/* SM4-ECB without padding: encrypt 1 encrypts, 0 decrypts; inLength a
 * multiple of 16; out and outLength by the output-buffer rule. */
DRUMEL_API uint32_t SEAL_CDECL EnDecrypt(int32_t encrypt, const uint8_t key[16], const uint8_t* in,
                                         uint32_t inLength, uint8_t* out, uint32_t* outLength);

#ifdef __cplusplus
}
#endif

#endif /* DRUMEL_DRUMEL_H */
