// DES, triple DES and SM4 in ECB/CBC/CFB64/OFB, and the 4-byte command MACs.
#include <cstring>

#include "core/export_guard.h"
#include "core/out_buffer.h"
#include "core/result_codes.h"
#include "secure.h"
#include "trialg/tri_alg.h"

namespace {

using trialg::Wiped;

// Yields 8 for every type but SM4, an unknown one included, so CheckArgs calls it only after its
// switch has turned unknown types away.
unsigned BlockLength(int cipherType) { return cipherType == CTriAlg::kCipherSm4 ? 16 : 8; }

// Cipher, key, mode, IV and padding checks, in the order callers see them.
rc::Code CheckArgs(int encrypt, int cipherType, int mode, int padType, unsigned keyLen,
                   const unsigned char* iv, unsigned ivLen, unsigned inLen) {
  switch (cipherType) {
    case CTriAlg::kCipherDes:
      if (keyLen != 8) return rc::kBadLength;
      break;
    case CTriAlg::kCipher3Des:
      if (keyLen != 16 && keyLen != 24) return rc::kBadLength;
      break;
    case CTriAlg::kCipherSm4:
      if (keyLen != 16) return rc::kBadLength;
      // Sm4Crypt runs CBC for whatever is not ECB, so the feedback modes have to stop here or they
      // would silently come out as CBC.
      if (mode == CTriAlg::kModeCfb64 || mode == CTriAlg::kModeOfb) return rc::kBadMode;
      break;
    default:
      return rc::kAlgorithm;
  }
  const unsigned block = BlockLength(cipherType);
  // DesCrypt takes any mode it does not match as OFB, and this range test is what keeps a stray
  // value from ending up there.
  if (mode < CTriAlg::kModeEcb || mode > CTriAlg::kModeOfb) return rc::kBadMode;
  // ECB uses no IV, so a null one passes. For the other modes the exact length matters: later code
  // reads, and for SM4 in CBC also writes back, a full block at iv without looking at ivLen again.
  if (mode != CTriAlg::kModeEcb && (iv == nullptr || ivLen != block)) return rc::kBadIv;
  if (padType != CTriAlg::kPadNone && (padType < CTriAlg::kPadPkcs5 || padType > CTriAlg::kPad80))
    return rc::kPadding;
  // Cipher text is whole blocks whatever the padding; a partial block would
  // run the block code past the end of its buffer.
  if ((padType == CTriAlg::kPadNone || !encrypt) && inLen % block != 0) return rc::kBadLength;
  return rc::kOk;
}

// Single DES is K||K||K under triple DES: the same result from the default
// provider, without loading the legacy one into the host process.
rc::Code DesCrypt(bool encrypt, int cipherType, int mode, const unsigned char* key, unsigned keyLen,
                  const unsigned char* iv, unsigned char* data, size_t len) {
  unsigned char k3[24];
  if (cipherType == CTriAlg::kCipherDes) {
    // Triple DES encrypts, decrypts and encrypts again; with three equal keys the first two steps
    // cancel and one DES encryption remains.
    for (int i = 0; i < 3; ++i) std::memcpy(k3 + 8 * i, key, 8);
  } else {
    // A 16-byte key K1||K2 is widened to K1||K2||K1; a 24-byte key is copied through unchanged.
    std::memcpy(k3, key, 16);
    std::memcpy(k3 + 16, keyLen == 24 ? key + 16 : key, 8);
  }
  const EVP_CIPHER* cipher = mode == CTriAlg::kModeEcb     ? EVP_des_ede3_ecb()
                             : mode == CTriAlg::kModeCbc   ? EVP_des_ede3_cbc()
                             : mode == CTriAlg::kModeCfb64 ? EVP_des_ede3_cfb64()
                                                           : EVP_des_ede3_ofb();
  trialg::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // The chain stops at the first failure, a null context included. OpenSSL pads by default, so
  // padding is switched off before any data goes in: the caller has already padded, and an extra
  // block would be written past the end of data. The last test makes sure that as many bytes came
  // out as went in.
  const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k3, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), data, &n, data, static_cast<int>(len)) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), data + n, &tail) == 1 &&
                  static_cast<size_t>(n) + static_cast<size_t>(tail) == len;
  // Reached on success and failure alike, since the outcome is held in ok instead of being
  // returned early.
  OPENSSL_cleanse(k3, sizeof k3);
  return ok ? rc::kOk : rc::kSoftAlgorithm;
}

// `chain` holds the IV on entry (CBC) and the last cipher block on return.
void Sm4Crypt(bool encrypt, int mode, const unsigned char* key, unsigned char chain[16], unsigned char* data,
              size_t length) {
  Sm4Context ctx;
  // The key schedule depends on the direction, so it has to agree with the encrypt flag handed to
  // the mode functions below.
  if (encrypt)
    CTriAlg::Sm4SetEncryptKey(&ctx, key);
  else
    CTriAlg::Sm4SetDecryptKey(&ctx, key);
  const auto len = static_cast<unsigned>(length);
  if (mode == CTriAlg::kModeEcb) {
    CTriAlg::Sm4EcbCrypt(&ctx, encrypt, len, data, data);
  } else {
    CTriAlg::Sm4CbcCrypt(&ctx, encrypt, len, chain, data, data);
  }
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

// Checks the arguments, then pads, ciphers and unpads into `work`; SM4 in
// CBC mode leaves its last cipher block in `sm4Chain`.
rc::Code Crypt(int encrypt, int cipherType, int mode, int padType, const unsigned char* key, unsigned keyLen,
               const unsigned char* iv, unsigned ivLen, const unsigned char* in, unsigned inLen,
               ByteBuffer& work, size_t& length, unsigned char sm4Chain[16]) {
  if (rc::Code r = CheckArgs(encrypt, cipherType, mode, padType, keyLen, iv, ivLen, inLen); r != rc::kOk)
    return r;
  const unsigned block = BlockLength(cipherType);
  if (encrypt && padType != CTriAlg::kPadNone) {
    // Padding is called twice: with a null output it only reports the padded size, then it fills a
    // buffer of that size.
    unsigned n = 0;
    if (rc::Code r = CTriAlg::Padding(padType, block, in, inLen, nullptr, &n); r != rc::kOk) return r;
    work = Wiped(n);
    if (rc::Code r = CTriAlg::Padding(padType, block, in, inLen, work.GetData(), &n); r != rc::kOk) return r;
  } else {
    // Decryption and unpadded encryption work on a copy, so the caller's input stays intact even
    // when a later step fails.
    work = Wiped(inLen);
    std::memcpy(work.GetData(), in, inLen);
  }
  if (cipherType == CTriAlg::kCipherSm4) {
    // The chain is a copy, so the caller's IV does not change here; SymmetricKeyCalc decides
    // whether to hand the new value back.
    if (mode == CTriAlg::kModeCbc) std::memcpy(sm4Chain, iv, 16);
    Sm4Crypt(encrypt != 0, mode, key, sm4Chain, work.GetData(), trialg::Size(work));
  } else if (rc::Code r = DesCrypt(encrypt != 0, cipherType, mode, key, keyLen, iv, work.GetData(),
                                   trialg::Size(work));
             r != rc::kOk) {
    return r;
  }
  length = trialg::Size(work);
  if (!encrypt && padType != CTriAlg::kPadNone) {
    // n goes in as the deciphered length and comes back as the length without padding. Any
    // unpadding error is reported as kPadding.
    unsigned n = static_cast<unsigned>(length);
    if (CTriAlg::UnPaddingInPlace(padType, block, work.GetData(), &n) != rc::kOk) return rc::kPadding;
    length = n;
  }
  return rc::kOk;
}

}  // namespace

// The whole result is computed in a work buffer before anything reaches out, so a size query costs
// a full cipher run; when decrypting, the unpadded length is not known any earlier. Only SM4 in
// CBC mode moves the caller's iv on, letting the next call continue the chain; DES and triple DES
// leave it as it was.
uint32_t CTriAlg::SymmetricKeyCalc(int encrypt, int cipherType, int mode, int padType,
                                   const unsigned char* key, unsigned keyLen, unsigned char* iv,
                                   unsigned ivLen, const unsigned char* in, unsigned inLen,
                                   unsigned char* out, unsigned* outLen) {
  return guard::Run([&]() -> rc::Code {
    if (key == nullptr || outLen == nullptr) return rc::kInvalidParam;
    if (inLen == 0) return rc::kBadLength;
    if (in == nullptr) return rc::kInvalidParam;
    ByteBuffer work;
    size_t length = 0;
    unsigned char chain[16] = {};  // cipher text, nothing to wipe
    if (rc::Code r =
            Crypt(encrypt, cipherType, mode, padType, key, keyLen, iv, ivLen, in, inLen, work, length, chain);
        r != rc::kOk)
      return r;
    const bool delivered = out != nullptr;
    rc::Code r = outbuf::Put(work.GetData(), length, out, outLen);
    // A size query or a short buffer is asked again with the same IV.
    if (r == rc::kOk && delivered && cipherType == kCipherSm4 && mode == kModeCbc) std::memcpy(iv, chain, 16);
    return r;
  });
}

// On entry *len is the input length and capacity the full size of data, which must leave room for
// padding when encrypting. A null data is refused as a null input, so it never turns into a size
// query.
uint32_t CTriAlg::SymmetricKeyCalcInPlace(int encrypt, int cipherType, int mode, int padType,
                                          const unsigned char* key, unsigned keyLen, unsigned char* iv,
                                          unsigned ivLen, unsigned char* data, int* len, unsigned capacity) {
  if (key == nullptr || len == nullptr) return rc::kInvalidParam;
  // Tested while still signed: a negative length would become a huge unsigned one in the cast
  // below.
  if (*len <= 0) return rc::kBadLength;
  // The cipher runs in a work buffer, so the output may land on the input.
  unsigned n = capacity;
  const rc::Code r = SymmetricKeyCalc(encrypt, cipherType, mode, padType, key, keyLen, iv, ivLen, data,
                                      static_cast<unsigned>(*len), data, &n);
  // On any other error *len keeps the input length.
  if (r == rc::kOk || r == rc::kBufferTooSmall) *len = static_cast<int>(n);
  return r;
}

// Pads the data to whole blocks, runs CBC over them and reduces the last cipher block to 4 bytes.
// The caller's IV is only read.
uint32_t CTriAlg::MacCalc(int macType, const unsigned char* key, unsigned keyLen, const unsigned char* iv,
                          unsigned ivLen, const unsigned char* data, unsigned dataLen, unsigned char* mac,
                          unsigned* macLen) {
  return guard::Run([&]() -> rc::Code {
    if (key == nullptr || iv == nullptr || data == nullptr || macLen == nullptr) return rc::kInvalidParam;
    // A size query is answered before the MAC type and the lengths are looked at, so success here
    // says nothing about them.
    if (mac == nullptr) {
      *macLen = 4;
      return rc::kOk;
    }
    if (*macLen < 4) {
      *macLen = 4;
      return rc::kBufferTooSmall;
    }
    // The IV length is also the cipher's block size, and serves below as the block to pad to.
    unsigned wantKey = 0, wantIv = 0;
    switch (macType) {
      case kMacDes:
        wantKey = 8, wantIv = 8;
        break;
      case kMacRetail:
        wantKey = 16, wantIv = 8;
        break;
      case kMacSm4:
        wantKey = 16, wantIv = 16;
        break;
      default:
        return rc::kAlgorithm;
    }
    if (keyLen != wantKey || ivLen != wantIv) return rc::kBadLength;

    unsigned padded = 0;
    if (rc::Code r = Padding(kPad80, wantIv, data, dataLen, nullptr, &padded); r != rc::kOk) return r;
    ByteBuffer buf = Wiped(padded);
    if (rc::Code r = Padding(kPad80, wantIv, data, dataLen, buf.GetData(), &padded); r != rc::kOk) return r;

    unsigned char result[16];
    if (macType == kMacSm4) {
      Sm4Context ctx;
      Sm4SetEncryptKey(&ctx, key);
      unsigned char chain[16];
      std::memcpy(chain, iv, 16);  // the caller's IV stays as it was
      Sm4CbcCrypt(&ctx, 1, padded, chain, buf.GetData(), buf.GetData());
      OPENSSL_cleanse(&ctx, sizeof ctx);
      // Folds the 16-byte block into 4 by XOR of its four words: result[0] is chain[0] ^ chain[4]
      // ^ chain[8] ^ chain[12].
      for (int i = 0; i < 4; ++i) result[i] = chain[i] ^ chain[4 + i] ^ chain[8 + i] ^ chain[12 + i];
    } else {
      // All blocks but the last under single DES (first key half), the last
      // under the whole key chained on from them.
      unsigned char chain[8];
      std::memcpy(chain, iv, 8);
      // With a single block there is nothing to chain, and the caller's IV goes straight into the
      // final step. With padded = 24, n is 16: bytes 0 to 15 are enciphered here and bytes 16 to
      // 23 are left for the last step.
      if (padded > 8) {
        int n = static_cast<int>(padded - 8);
        if (rc::Code r = SymmetricKeyCalcInPlace(1, kCipherDes, kModeCbc, kPadNone, key, 8, chain, 8,
                                                 buf.GetData(), &n, padded);
            r != rc::kOk)
          return r;
        // DES does not update the IV it is given, so the chain value is fetched by hand: the last
        // block just enciphered, bytes 8 to 15 when padded is 24.
        std::memcpy(chain, buf.GetData() + padded - 16, 8);
      }
      int n = 8;
      // For kMacDes the key is the same 8 bytes throughout, which makes the whole a plain DES
      // CBC-MAC; for kMacRetail the last block alone gets triple DES with K1, K2, K1.
      const int cipher = macType == kMacDes ? kCipherDes : kCipher3Des;
      if (rc::Code r = SymmetricKeyCalcInPlace(1, cipher, kModeCbc, kPadNone, key, keyLen, chain, 8,
                                               buf.GetData() + padded - 8, &n, 8);
          r != rc::kOk)
        return r;
      // The DES MACs keep the first 4 bytes of the last block, with no folding as in the SM4 case.
      std::memcpy(result, buf.GetData() + padded - 8, 4);
    }
    // mac is written only once every step has succeeded, so a failed call leaves it untouched.
    std::memcpy(mac, result, 4);
    *macLen = 4;
    return rc::kOk;
  });
}
