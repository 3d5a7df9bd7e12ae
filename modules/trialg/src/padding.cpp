// Block padding (PKCS#5/7, 0x80 then zeros) and PKCS#1 v1.5 blocks.
#include <cstring>

#include "core/export_guard.h"
#include "core/out_buffer.h"
#include "core/result_codes.h"
#include "secure.h"
#include "trialg/tri_alg.h"

namespace {

constexpr unsigned kPkcs1Overhead = 11;  // 00, type, at least 8 filler bytes, 00

// Relies on the block padding constants being consecutive, from kPadPkcs5 to kPad80.
bool IsBlockPad(int padType) { return padType >= CTriAlg::kPadPkcs5 && padType <= CTriAlg::kPad80; }

// Builds the PKCS#1 block 00 || type || filler || 00 || data of k bytes.
rc::Code Pkcs1Pad(int type, unsigned k, const unsigned char* data, unsigned dataLen, ByteBuffer& out) {
  // Testing k first keeps the subtraction from wrapping. With k = 128 at most 117 data bytes fit,
  // which also leaves fill at 8 or more.
  if (k < kPkcs1Overhead || dataLen > k - kPkcs1Overhead) return rc::kPadding;
  // Byte 0 and the separator after the filler are never written below, so they count on Wiped
  // returning zeroed memory.
  out = trialg::Wiped(k);
  out.GetData()[1] = static_cast<uint8_t>(type);
  const unsigned fill = k - 3 - dataLen;
  uint8_t* ps = out.GetData() + 2;
  if (type == 1) {
    std::memset(ps, 0xFF, fill);
  } else {
    // Type 2 filler must hold no zero, because Pkcs1Unpad takes the first zero as the separator
    // and would cut the payload in the wrong place.
    if (CTriAlg::GenRandom(fill, ps, 0) != rc::kOk) return rc::kSoftAlgorithm;
    // Each zero is drawn again; a strong source ends this quickly, the bound
    // only guards against a broken one.
    for (unsigned i = 0; i < fill; ++i) {
      for (int tries = 0; ps[i] == 0; ++tries) {
        if (tries == 64 || CTriAlg::GenRandom(1, ps + i, 0) != rc::kOk) return rc::kSoftAlgorithm;
      }
    }
  }
  if (dataLen > 0) std::memcpy(out.GetData() + 3 + fill, data, dataLen);
  return rc::kOk;
}

// Returns the payload length, or -1 for a malformed block or a dst that is too small; a null dst
// only measures. The block may be modulusLen bytes long or one byte shorter, as when its leading
// zero was dropped as a number. Either way p ends up at the type byte.
int Pkcs1Unpad(int type, unsigned char* dst, unsigned dstLen, const unsigned char* block, unsigned blockLen,
               unsigned modulusLen) {
  if (block == nullptr || modulusLen < kPkcs1Overhead) return -1;
  const unsigned char* p = block;
  unsigned n = blockLen;
  if (n == modulusLen) {
    if (*p != 0) return -1;
    ++p;
    --n;
  } else if (n + 1 != modulusLen) {
    return -1;
  }
  if (p[0] != type) return -1;
  unsigned i = 1;
  for (; i < n && p[i] != 0; ++i) {
    if (type == 1 && p[i] != 0xFF) return -1;
  }
  if (i == n || i - 1 < 8) return -1;  // no separator, or filler below 8 bytes
  // i is the index of the separator, counted from the type byte. For a full 128-byte block with 90
  // filler bytes, n is 127 and i is 91, so the payload is 35 bytes.
  const unsigned payload = n - i - 1;
  if (dst != nullptr) {
    if (dstLen < payload) return -1;
    if (payload > 0) std::memmove(dst, p + i + 1, payload);
  }
  return static_cast<int>(payload);
}

}  // namespace

int CTriAlg::Pkcs1Type1Unpad(unsigned char* dst, unsigned dstLen, const unsigned char* block,
                             unsigned blockLen, unsigned modulusLen) {
  return Pkcs1Unpad(1, dst, dstLen, block, blockLen, modulusLen);
}

int CTriAlg::Pkcs1Type2Unpad(unsigned char* dst, unsigned dstLen, const unsigned char* block,
                             unsigned blockLen, unsigned modulusLen) {
  return Pkcs1Unpad(2, dst, dstLen, block, blockLen, modulusLen);
}

uint32_t CTriAlg::Padding(int padType, unsigned blockLen, const unsigned char* data, unsigned dataLen,
                          unsigned char* out, unsigned* outLen) {
  return guard::Run([&]() -> rc::Code {
    if (data == nullptr || outLen == nullptr) return rc::kInvalidParam;
    if (blockLen == 0) return rc::kBadLength;
    if (padType < 0 || padType > kPadPkcs1Type2) return rc::kPadding;
    // A pad count above 255 cannot be written in its own bytes.
    if ((padType == kPadPkcs5 || padType == kPadPkcs7) && blockLen > 255) return rc::kBadLength;

    ByteBuffer padded;
    if (padType == kPadPkcs1Type1 || padType == kPadPkcs1Type2) {
      if (rc::Code r = Pkcs1Pad(padType == kPadPkcs1Type1 ? 1 : 2, blockLen, data, dataLen, padded);
          r != rc::kOk)
        return r;
    } else {
      // Block padding adds between 1 and blockLen bytes: with blocks of 16, 13 bytes gain 3 and 16
      // bytes gain a whole block. Since pad is at least 1, the pad - 1 below cannot wrap. Types
      // outside the block range get 0 and are copied unchanged.
      const size_t pad = IsBlockPad(padType) ? blockLen - dataLen % blockLen : 0;
      bool write = false;
      if (rc::Code r = outbuf::Reserve(size_t{dataLen} + pad, out, outLen, &write); r != rc::kOk || !write)
        return r;
      if (dataLen > 0) std::memmove(out, data, dataLen);
      if (padType == kPad80) {
        out[dataLen] = 0x80;
        std::memset(out + dataLen + 1, 0, pad - 1);
      } else if (pad > 0) {
        std::memset(out + dataLen, static_cast<int>(pad), pad);
      }
      return rc::kOk;
    }
    return outbuf::Put(padded.GetData(), trialg::Size(padded), out, outLen);
  });
}

uint32_t CTriAlg::PaddingInPlace(int padType, unsigned blockLen, unsigned char* data, int* len,
                                 unsigned capacity) {
  if (data == nullptr || len == nullptr) return rc::kInvalidParam;
  if (*len < 0) return rc::kBadLength;
  unsigned n = capacity;
  // data is both input and output, which works because Padding moves the bytes before adding the
  // pad. When capacity is too small, *len receives the size needed.
  const rc::Code r = Padding(padType, blockLen, data, static_cast<unsigned>(*len), data, &n);
  if (r == rc::kOk || r == rc::kBufferTooSmall) *len = static_cast<int>(n);
  return r;
}

uint32_t CTriAlg::UnPadding(int padType, unsigned blockLen, const unsigned char* data, unsigned dataLen,
                            unsigned char* out, unsigned* outLen) {
  if (data == nullptr || outLen == nullptr) return rc::kInvalidParam;
  if (dataLen == 0 || blockLen == 0) return rc::kBadLength;
  if (padType < 0 || padType > kPadPkcs1Type2) return rc::kTypeError;

  size_t start = 0;
  size_t plain = dataLen;
  if (padType == kPadPkcs5 || padType == kPadPkcs7) {
    const unsigned n = data[dataLen - 1];  // 0 removes nothing
    if (n > blockLen || n > dataLen) return rc::kPadding;
    for (unsigned i = 1; i <= n; ++i)
      if (data[dataLen - i] != n) return rc::kPadding;
    plain = dataLen - n;
  } else if (padType == kPad80) {
    // Skips the trailing zeros to find the marker. In a 16-byte block with 0x80 at index 12, i
    // stops at 13, the padding is 4 bytes long and plain is 12.
    size_t i = dataLen;
    while (i > 0 && data[i - 1] == 0) --i;
    // The marker must exist and lie within the last block.
    if (i == 0 || data[i - 1] != 0x80 || dataLen - (i - 1) > blockLen) return rc::kPadding;
    plain = i - 1;
  } else if (padType == kPadPkcs1Type1 || padType == kPadPkcs1Type2) {
    const int type = padType == kPadPkcs1Type1 ? 1 : 2;
    const int n = Pkcs1Unpad(type, nullptr, 0, data, dataLen, blockLen);
    if (n < 0) return rc::kPadding;
    plain = static_cast<size_t>(n);
    // A PKCS#1 payload runs to the end of the block, so its start follows from its length.
    start = dataLen - plain;
  }

  // Saved before Reserve, which receives outLen and may change it. The tail of the buffer up to
  // this capacity is zeroed after the copy, so *outLen must state the real size of out. In place,
  // this clears the old padding.
  const unsigned capacity = *outLen;
  bool write = false;
  if (rc::Code r = outbuf::Reserve(plain, out, outLen, &write); r != rc::kOk || !write) return r;
  if (plain > 0) std::memmove(out, data + start, plain);
  std::memset(out + plain, 0, capacity - plain);
  return rc::kOk;
}

uint32_t CTriAlg::UnPaddingInPlace(int padType, unsigned blockLen, unsigned char* data, unsigned* len) {
  if (data == nullptr || len == nullptr) return rc::kInvalidParam;
  return UnPadding(padType, blockLen, data, *len, data, len);
}
