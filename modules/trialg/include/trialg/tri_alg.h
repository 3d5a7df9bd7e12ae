// CTriAlg: padding, DES/3DES/SM4 with their MACs, digests with SM3 and HMAC,
// and RSA/SM2 over caller-owned byte arrays. Functions returning uint32_t give
// 0 or a result code and follow the output-buffer rule (a null output asks for
// the length); nothing throws.
#pragma once

#include <cstdint>

struct Sm3Context {
  uint8_t buffer[64];  // bytes not yet compressed
  uint32_t buffered;
  uint32_t V[8];    // chaining value
  uint32_t blocks;  // 64-byte blocks compressed so far
};

struct Sm4Context {
  int mode;  // set to 1 by both key setters; kept for layout
  uint32_t rk[32];
};

class CTriAlg {
 public:
  // padType
  static constexpr int kPadNone = 0;
  static constexpr int kPadPkcs5 = 1;
  static constexpr int kPadPkcs7 = 2;  // same as kPadPkcs5
  static constexpr int kPad80 = 3;     // 0x80 then zeros
  static constexpr int kPadPkcs1Type1 = 4;
  static constexpr int kPadPkcs1Type2 = 5;
  // cipherType
  static constexpr int kCipherDes = 1;
  static constexpr int kCipher3Des = 2;
  static constexpr int kCipherSm4 = 3;
  // mode
  static constexpr int kModeEcb = 1;
  static constexpr int kModeCbc = 2;
  static constexpr int kModeCfb64 = 3;
  static constexpr int kModeOfb = 4;
  // macType
  static constexpr int kMacDes = 1;
  static constexpr int kMacRetail = 2;  // ANSI X9.19
  static constexpr int kMacSm4 = 3;
  // hashType
  static constexpr int kHashSha1 = 1;
  static constexpr int kHashSha256 = 2;
  static constexpr int kHashMd5 = 3;
  static constexpr int kHashSm3 = 4;
  // keyType
  static constexpr int kKeyRsa = 1;
  static constexpr int kKeySm2 = 2;
  // kind of AsymmetricKeyCalc
  static constexpr int kPublicEncrypt = 1;
  static constexpr int kPrivateDecrypt = 2;

  // ---- padding, symmetric ciphers, MACs, random and byte helpers ----

  // blockLen is the target length for the PKCS#1 types 4 and 5. out may equal data.
  static uint32_t Padding(int padType, unsigned blockLen, const unsigned char* data, unsigned dataLen,
                          unsigned char* out, unsigned* outLen);
  // *len holds the data length on entry and the padded length on return.
  static uint32_t PaddingInPlace(int padType, unsigned blockLen, unsigned char* data, int* len,
                                 unsigned capacity);
  // Bytes of the caller's buffer behind the plain bytes, up to *outLen, are zeroed.
  static uint32_t UnPadding(int padType, unsigned blockLen, const unsigned char* data, unsigned dataLen,
                            unsigned char* out, unsigned* outLen);
  static uint32_t UnPaddingInPlace(int padType, unsigned blockLen, unsigned char* data, unsigned* len);

  // SM4 in CBC mode leaves the last cipher block in iv, so a message can be
  // ciphered in pieces; only a call that delivers its output moves it (not a
  // size query, a short buffer or a failure). Callers that need their IV
  // afterwards pass a copy.
  static uint32_t SymmetricKeyCalc(int encrypt, int cipherType, int mode, int padType,
                                   const unsigned char* key, unsigned keyLen, unsigned char* iv,
                                   unsigned ivLen, const unsigned char* in, unsigned inLen,
                                   unsigned char* out, unsigned* outLen);
  // *len holds the input length on entry and the output length on return.
  static uint32_t SymmetricKeyCalcInPlace(int encrypt, int cipherType, int mode, int padType,
                                          const unsigned char* key, unsigned keyLen, unsigned char* iv,
                                          unsigned ivLen, unsigned char* data, int* len, unsigned capacity);

  // 4-byte MAC. The caller's IV is left unchanged.
  static uint32_t MacCalc(int macType, const unsigned char* key, unsigned keyLen, const unsigned char* iv,
                          unsigned ivLen, const unsigned char* data, unsigned dataLen, unsigned char* mac,
                          unsigned* macLen);

  // Strong random bytes; seed has no influence.
  static uint32_t GenRandom(unsigned len, unsigned char* buf, int seed);
  static uint32_t ReverseBytes(unsigned char* dst, const unsigned char* src, unsigned len);
  // dst[i] ^= src[i]; returns len (0 for null pointers).
  static unsigned XorBytes(unsigned char* dst, const unsigned char* src, unsigned len);
  // dst[i] = ~src[i]; returns len (0 for null pointers).
  static unsigned NotBytes(unsigned char* dst, const unsigned char* src, unsigned len);

  // block is the PKCS#1 block with or without its leading zero byte (blockLen
  // modulusLen or modulusLen - 1). Returns the payload length or -1; copies
  // the payload when dst is given (dstLen too small gives -1).
  static int Pkcs1Type1Unpad(unsigned char* dst, unsigned dstLen, const unsigned char* block,
                             unsigned blockLen, unsigned modulusLen);
  static int Pkcs1Type2Unpad(unsigned char* dst, unsigned dstLen, const unsigned char* block,
                             unsigned blockLen, unsigned modulusLen);

  static void Sm4SetEncryptKey(Sm4Context* ctx, const unsigned char key[16]);
  static void Sm4SetDecryptKey(Sm4Context* ctx, const unsigned char key[16]);
  // len is a multiple of 16; a partial tail is left untouched.
  static void Sm4EcbCrypt(const Sm4Context* ctx, int encrypt, unsigned len, const unsigned char* in,
                          unsigned char* out);
  // Writes the last chaining block back into iv.
  static void Sm4CbcCrypt(const Sm4Context* ctx, int encrypt, unsigned len, unsigned char iv[16],
                          const unsigned char* in, unsigned char* out);
  static void Sm4CryptBlock(const uint32_t rk[32], const unsigned char in[16], unsigned char out[16]);

  // ---- digests ----

  static uint32_t HashCalc(int hashType, const unsigned char* data, unsigned len, unsigned char* out,
                           unsigned* outLen);
  static uint32_t HmacCalc(int hashType, const unsigned char* key, unsigned keyLen, const unsigned char* data,
                           unsigned dataLen, unsigned char* out, unsigned* outLen);
  // PKCS#1 v1.5 DigestInfo prefix (SHA-1 or MD5) followed by the digest.
  static uint32_t AddDigestInfo(int hashType, const unsigned char* digest, unsigned len, unsigned char* out,
                                unsigned* outLen);

  // SM3: 0 on success, -1 on failure.
  static int Sm3Init(Sm3Context* ctx);
  static int Sm3Update(Sm3Context* ctx, const unsigned char* data, unsigned len);
  // -1 when nothing was added; resets the context either way.
  static int Sm3Final(Sm3Context* ctx, unsigned char out[32]);
  static int Sm3Hash(const unsigned char* data, unsigned len, unsigned char out[32]);

  static uint32_t Sm3FF0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
  static uint32_t Sm3GG0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
  static uint32_t Sm3FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
  static uint32_t Sm3GG1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
  static uint32_t Sm3RotateLeft(uint32_t x, unsigned n);
  // Defined for every n: 32 or more gives 0.
  static uint32_t Sm3ShiftRight(uint32_t x, unsigned n);
  static uint32_t Sm3P0(uint32_t x) { return x ^ Sm3RotateLeft(x, 9) ^ Sm3RotateLeft(x, 17); }
  static uint32_t Sm3P1(uint32_t x) { return x ^ Sm3RotateLeft(x, 15) ^ Sm3RotateLeft(x, 23); }
  // Compresses the 64-byte blocks of data into V.
  static void Sm3Compress(uint32_t V[8], const unsigned char* data, size_t blocks);
  // Pads and compresses the context's buffered tail and writes the digest.
  static void Sm3PadAndCompress(Sm3Context* ctx, unsigned char out[32]);
  // The same step for a one-shot hash: tail (below 64 bytes) of a message of
  // totalBytes, compressed into V.
  static void Sm3FinishOneShot(uint32_t V[8], const unsigned char* tail, unsigned tailLen,
                               uint64_t totalBytes, unsigned char out[32]);

  // ---- RSA and SM2 ----

  static uint32_t GenKeyPair(int keyType, int bits, unsigned char* pub, int* pubLen, unsigned char* priv,
                             unsigned* privLen);
  static uint32_t AsymmetricKeyCalc(int keyType, int kind, const unsigned char* key, unsigned keyLen,
                                    const unsigned char* in, unsigned inLen, unsigned char* out,
                                    unsigned* outLen);
  // RSA: data is a SHA-1 digest. SM2: data is e (32 bytes); userId has no effect.
  static uint32_t Sign(int keyType, const unsigned char* data, unsigned dataLen, const unsigned char* priv,
                       unsigned privLen, const unsigned char* pub, unsigned pubLen,
                       const unsigned char* userId, unsigned userIdLen, unsigned char* sig, unsigned* sigLen);
  static uint32_t Verify(int keyType, const unsigned char* data, unsigned dataLen, const unsigned char* sig,
                         unsigned sigLen, const unsigned char* pub, unsigned pubLen,
                         const unsigned char* userId, unsigned userIdLen);
};
