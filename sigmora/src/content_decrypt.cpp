/*
 * Takes two base64 members out of a JSON answer, has the security module decrypt them, and fills
 * one seal record from both. ContentDecrypt fetches each through DecryptMember and then treats the
 * plaintexts differently: the first is parsed as it is, the second loses its padding and becomes
 * the file content. The plaintexts in between are held in Secret buffers, which wipe themselves.
 */
#include "content_decrypt.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "core/seal_carrier.h"
#include "errtext/response_field.h"
#include "quorseal/quorseal.h"
#include "trialg/tri_alg.h"
#include "util/codecs.h"

namespace sigmora {

namespace {

constexpr unsigned kUnpaddedBytes = 3000;

// Wiped when it goes: it holds decrypted seal data.
struct Secret {
  std::vector<uint8_t> bytes;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The member, base64-decoded and decrypted by the module (the output as
// long as the input, padding kept).
rc::Code DecryptMember(Device psam, const char* responseText, const char* member, Secret* plain) {
  CTriString text;
  if (const rc::Code r = GetJsonField(responseText, member, &text); r != rc::kOk) return r;
  unsigned n = 0;
  // This call has no buffer and only obtains the size for the second one.
  if (const rc::Code r = Base64Decode(text.GetA(), nullptr, &n); r != rc::kOk) return r;
  if (n == 0) return rc::kInvalidData;
  Secret cipher;
  cipher.bytes.resize(n);
  if (const rc::Code r = Base64Decode(text.GetA(), cipher.bytes.data(), &n); r != rc::kOk) return r;
  // The session key is there, or the flow negotiates one first.
  if (const rc::Code r =
          Quor_GenerateSK(psam, sealcarrier::kKeyUsage, sealcarrier::kModuleKeySession, nullptr, 0, 0);
      r != rc::kOk)
    return r;
  plain->bytes.resize(n);
  uint32_t plainLength = n;
  if (const rc::Code r = Quor_CipherDataDecrypt(psam, nullptr, 0, nullptr, 0, 0, cipher.bytes.data(), n,
                                                plain->bytes.data(), &plainLength, 0);
      r != rc::kOk)
    return r;
  // Checked before the resize, which would otherwise lengthen the result with zero bytes the
  // module never wrote.
  if (plainLength > n) return rc::kInvalidData;
  plain->bytes.resize(plainLength);
  return rc::kOk;
}

}  // namespace

rc::Code ContentDecrypt(Device psam, const char* responseText, SealDataRecord* out) {
  if (responseText == nullptr || out == nullptr) return rc::kInvalidParam;
  Secret plain;
  if (const rc::Code r = DecryptMember(psam, responseText, "content_encryption", &plain); r != rc::kOk)
    return r;
  if (plain.bytes.empty()) return rc::kInvalidData;
  // `out` is filled before the second member is looked at, so after a later failure it already
  // holds the parsed items.
  if (const rc::Code r = ParseSealData(plain.bytes.data(), plain.bytes.size(), out); r != rc::kOk) return r;
  Secret seal;
  if (const rc::Code r = DecryptMember(psam, responseText, "content_encryption_seal", &seal); r != rc::kOk)
    return r;
  Secret unpadded;
  unpadded.bytes.resize(kUnpaddedBytes);
  unsigned length = kUnpaddedBytes;
  // Unpadded data is no longer than its input, so this bound keeps it within the buffer. For
  // example, 10 bytes, 80 and five 00 make a 16-byte block and give length 10.
  if (seal.bytes.size() > kUnpaddedBytes) return rc::kInvalidData;
  if (const rc::Code r =
          CTriAlg::UnPadding(CTriAlg::kPad80, 16, seal.bytes.data(), static_cast<unsigned>(seal.bytes.size()),
                             unpadded.bytes.data(), &length);
      r != rc::kOk)
    return r;
  if (length > sizeof out->fileContent) return rc::kInvalidData;
  std::memcpy(out->fileContent, unpadded.bytes.data(), length);
  out->fileContentLength = length;
  return rc::kOk;
}

}  // namespace sigmora
