// Digests by type, HMAC and the PKCS#1 DigestInfo prefix.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

#include "core/out_buffer.h"
#include "core/result_codes.h"
#include "secure.h"
#include "trialg/tri_alg.h"

namespace {

using Md = trialg::Owned<EVP_MD, EVP_MD_free>;

// Gives the name OpenSSL fetches the digest by. SM3 has none here, because HashCalc hands it to
// Sm3Hash before a name is needed.
const char* DigestName(int hashType) {
  switch (hashType) {
    case CTriAlg::kHashSha1:
      return "SHA1";
    case CTriAlg::kHashSha256:
      return "SHA256";
    case CTriAlg::kHashMd5:
      return "MD5";
    default:
      return nullptr;
  }
}

// Output length in bytes, with 0 meaning an unknown type. A new digest needs an entry here as well
// as in DigestName, since callers reserve output by this length.
unsigned DigestLength(int hashType) {
  switch (hashType) {
    case CTriAlg::kHashSha1:
      return 20;
    case CTriAlg::kHashSha256:
    case CTriAlg::kHashSm3:
      return 32;
    case CTriAlg::kHashMd5:
      return 16;
    default:
      return 0;
  }
}

constexpr unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr unsigned char kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                        0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

}  // namespace

uint32_t CTriAlg::HashCalc(int hashType, const unsigned char* data, unsigned len, unsigned char* out,
                           unsigned* outLen) {
  if (data == nullptr || outLen == nullptr) return rc::kInvalidParam;
  if (len == 0) return rc::kBadLength;
  const unsigned mdLen = DigestLength(hashType);
  if (mdLen == 0) return rc::kAlgorithm;
  bool write = false;
  if (rc::Code r = outbuf::Reserve(mdLen, out, outLen, &write); r != rc::kOk || !write) return r;

  // Sm3Hash reports success as 0, unlike the OpenSSL calls below, which return 1.
  if (hashType == kHashSm3) return Sm3Hash(data, len, out) == 0 ? rc::kOk : rc::kSoftAlgorithm;
  // A provider set without the digest (MD5 under FIPS) must not pass as success.
  Md md(EVP_MD_fetch(nullptr, DigestName(hashType), nullptr));
  unsigned written = 0;
  // The output was reserved by the table in DigestLength, so a digest that reports another length
  // is treated as a failure rather than returned with a wrong size.
  if (!md || EVP_Digest(data, len, out, &written, md.get(), nullptr) != 1 || written != mdLen)
    return rc::kSoftAlgorithm;
  return rc::kOk;
}

uint32_t CTriAlg::HmacCalc(int hashType, const unsigned char* key, unsigned keyLen, const unsigned char* data,
                           unsigned dataLen, unsigned char* out, unsigned* outLen) {
  if (key == nullptr || data == nullptr || outLen == nullptr) return rc::kInvalidParam;
  if (dataLen == 0) return rc::kBadLength;
  // The range test relies on the numeric order of the hash constants, so a constant added between
  // these two would be let through to the lookups below.
  if (hashType < kHashSha1 || hashType > kHashMd5) return rc::kAlgorithm;
  const unsigned mdLen = DigestLength(hashType);
  bool write = false;
  if (rc::Code r = outbuf::Reserve(mdLen, out, outLen, &write); r != rc::kOk || !write) return r;

  Md md(EVP_MD_fetch(nullptr, DigestName(hashType), nullptr));
  unsigned written = 0;
  if (!md || HMAC(md.get(), key, static_cast<int>(keyLen), data, dataLen, out, &written) == nullptr ||
      written != mdLen)
    return rc::kSoftAlgorithm;
  return rc::kOk;
}

uint32_t CTriAlg::AddDigestInfo(int hashType, const unsigned char* digest, unsigned len, unsigned char* out,
                                unsigned* outLen) {
  if (digest == nullptr || outLen == nullptr) return rc::kInvalidParam;
  if (len == 0) return rc::kBadLength;
  const unsigned char* prefix = nullptr;
  size_t prefixLen = 0;
  if (hashType == kHashSha1) {
    prefix = kSha1Prefix;
    prefixLen = sizeof kSha1Prefix;
  } else if (hashType == kHashMd5) {
    prefix = kMd5Prefix;
    prefixLen = sizeof kMd5Prefix;
  } else {
    return rc::kAlgorithm;
  }
  bool write = false;
  // Reserving the sum of both lengths lets a caller pass a null out first to learn the size, as
  // RsaSignatureBlock does. A 20-byte SHA-1 digest needs 15 + 20 = 35 bytes.
  if (rc::Code r = outbuf::Reserve(prefixLen + len, out, outLen, &write); r != rc::kOk || !write) return r;
  // The digest must move before the prefix is written. With out equal to digest, writing the
  // prefix first would destroy the leading 15 bytes of a SHA-1 digest. The two ranges can overlap,
  // hence memmove.
  std::memmove(out + prefixLen, digest, len);  // out may hold the digest
  std::memcpy(out, prefix, prefixLen);
  return rc::kOk;
}
