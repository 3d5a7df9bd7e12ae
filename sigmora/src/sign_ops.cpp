/*
 * Computes digests and makes and verifies seal signatures over a SignResInfo record. Sign reads
 * the signer's certificate from the device, builds the record around the data, hashes it with
 * HashSignInfo and has the device sign that hash. VerifySignature recomputes the same hash from
 * the record and the certificate inside it, checks the signature, and then has CheckSigner tie
 * that certificate to a configured issuer. Digest gives either a plain SM3 value or, with a
 * signer, the hash of a record built in the same way.
 */
#include "sign_ops.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "cert_records.h"
#include "core/out_buffer.h"
#include "device.h"
#include "quorseal/quorseal.h"
#include "seal_data.h"
#include "settings.h"
#include "trialg/sm2.h"
#include "trialg/tri_alg.h"

namespace sigmora {

namespace {

constexpr size_t kDigestBytes = 32;
constexpr size_t kSignatureBytes = 64;
// The user id of certificate signatures.
constexpr char kDefaultUserId[] = "1234567812345678";
constexpr const char* kSm2WithSm3 = "1.2.156.10197.1.501";

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// These deleters let unique_ptr release OpenSSL objects on each early return of CheckSigner.
// OPENSSL_free is a macro, so it cannot be named as a deleter directly.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct OsslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// Tells whether one issuer key made the signature rs over the certificate body tbs. SM2 signs e =
// SM3(Z || tbs), where Z is a 32-byte hash that covers the user id and the public key. Z therefore
// differs for each issuer and is computed anew on each call. A failure in any step counts as no
// match, so the caller goes on to the next key.
bool VerifiedBy(const uint8_t* tbs, size_t tbsLength, const uint8_t* rs,
                const std::array<uint8_t, 64>& issuer) {
  Sm2Key key;
  if (Sm2SetKey(issuer.data(), 64, 1, 256, &key) != 1) return false;
  std::vector<uint8_t> message(32 + tbsLength);
  // The user id is 16 characters long; counting its terminator as well would change Z and make
  // every signature fail.
  if (Sm2ComputeZ(reinterpret_cast<const unsigned char*>(kDefaultUserId), sizeof kDefaultUserId - 1,
                  issuer.data(), message.data()) != 1)
    return false;
  std::memcpy(message.data() + 32, tbs, tbsLength);
  uint8_t e[32];
  unsigned n = sizeof e;
  if (CTriAlg::HashCalc(CTriAlg::kHashSm3, message.data(), static_cast<unsigned>(message.size()), e, &n) !=
      rc::kOk)
    return false;
  return Sm2Verify(e, nullptr, 0, rs, key) == 1;
}

}  // namespace

rc::Code CheckSigner(const uint8_t* der, size_t length, const std::vector<std::array<uint8_t, 64>>& issuers) {
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der;
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(length)));
  if (!x) return kSignerNotConfirmed;
  // X509_cmp_current_time gives a negative value for a past time, a positive one for a future time
  // and 0 on error. The comparisons include 0, so a date that cannot be read is refused like one
  // out of range.
  if (X509_cmp_current_time(X509_get0_notBefore(x.get())) >= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(x.get())) <= 0)
    return kSignerNotConfirmed;
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, x.get());
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  char oidText[64] = {};
  // The last argument, 1, asks for the dotted number instead of a name, so the comparison does not
  // depend on the names this OpenSSL build knows.
  if (oid == nullptr || OBJ_obj2txt(oidText, sizeof oidText, oid, 1) <= 0 ||
      std::strcmp(oidText, kSm2WithSm3) != 0)
    return kSignerNotConfirmed;
  // The certificate holds the signature as a DER sequence of two integers, while Sm2Verify takes r
  // and s as 32 bytes each.
  const unsigned char* sp = signature->data;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &sp, signature->length));
  if (!sig) return kSignerNotConfirmed;
  uint8_t rs[kSignatureBytes];
  // Pads on the left, so a 31-byte r gets one leading zero and s still starts at offset 32. A
  // number longer than 32 bytes makes the call return -1 and is refused.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32)
    return kSignerNotConfirmed;
  // The null pointer makes OpenSSL allocate the buffer; hold then owns it until the function
  // returns.
  unsigned char* tbs = nullptr;
  const int tbsLength = i2d_re_X509_tbs(x.get(), &tbs);
  if (tbsLength <= 0) return kSignerNotConfirmed;
  std::unique_ptr<unsigned char, OsslFree> hold(tbs);
  // One matching issuer is enough, and with an empty list every certificate is refused.
  for (const auto& issuer : issuers)
    if (VerifiedBy(tbs, static_cast<size_t>(tbsLength), rs, issuer)) return rc::kOk;
  return kSignerNotConfirmed;
}

rc::Code Digest(const uint8_t* data, int length, uint8_t* digest, unsigned* digestLength,
                const CertInfoResult* signer, const char* text) {
  static constexpr const char* kFn = "VOK_Digest";
  LogBlock block;
  const auto start = std::chrono::steady_clock::now();
  if (data == nullptr || digestLength == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  if (length <= 0) return SIG_LOGGED(kFn, rc::kBadLength);
  bool write = false;
  if (const rc::Code r = outbuf::Reserve(kDigestBytes, digest, digestLength, &write); r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  // When Reserve succeeds without asking for output, the call ends well with no digest computed.
  if (!write) return rc::kOk;
  rc::Code r = rc::kOk;
  if (signer == nullptr) {
    r = CTriAlg::HashCalc(CTriAlg::kHashSm3, data, static_cast<unsigned>(length), digest, digestLength);
  } else {
    // The record is filled just as Sign does it, but it is only hashed and then discarded.
    // Clearing it first gives bytes that no later step sets, padding included, the value zero.
    auto record = std::make_unique<SignResInfo>();
    std::memset(record.get(), 0, sizeof *record);
    r = GetSignResInfo(data, static_cast<size_t>(length), *signer, text, record.get());
    if (r == rc::kOk) r = HashSignInfo(*record, *signer, digest, digestLength);
  }
  if (r != rc::kOk) return SIG_LOGGED(kFn, r);
  LogDuration("电子印章杂凑消耗总时间为%dms", start);
  LogLine("杂凑运算成功");
  return rc::kOk;
}

// The mode selects both the input and the device call: 0 and 2 take the data itself, 1 takes a
// finished 32-byte SM3 value, and 2 signs with Quor_PrivateKeyCalc where the others use
// Quor_SealSign. *out is not touched on failure.
rc::Code Sign(const char* url, const char* device, const uint8_t* data, int length, const char* text,
              SignResInfo* out, const Progress& progress, int mode) {
  static constexpr const char* kFn = "VOK_Sign";
  LogBlock block;
  progress.Report(1);
  if (device == nullptr || data == nullptr || out == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  if (length <= 0) return SIG_LOGGED(kFn, rc::kBadLength);
  const FrameMilestones milestones{&progress, 10, 12};
  return WithDevice(
      __FILE_NAME__, kFn, device,
      [&](Device d) {
        auto cert = std::make_unique<CertInfoResult>();
        std::vector<uint8_t> der(sizeof cert->der);
        uint32_t derLength = static_cast<uint32_t>(der.size());
        if (const rc::Code r = Quor_ReadCert(d, kSignContainer, der.data(), &derLength, 0); r != rc::kOk)
          return SIG_LOGGED(kFn, r);
        progress.Report(30);
        // derLength was set by the device call, so it is limited to the buffer before it is used
        // as a length.
        if (const rc::Code r =
                FillCertInfo(der.data(), std::min<size_t>(derLength, der.size()), 0, cert.get());
            r != rc::kOk)
          return SIG_LOGGED(kFn, r);
        auto record = std::make_unique<SignResInfo>();
        std::memset(record.get(), 0, sizeof *record);
        rc::Code r = rc::kOk;
        // The mode is examined after the certificate has been read, so an unknown mode returns
        // kBadChoice only once the device has answered.
        if (mode == 0 || mode == 2) {
          r = GetSignResInfo(data, static_cast<size_t>(length), *cert, text, record.get());
        } else if (mode == 1) {
          // The digest field holds exactly one SM3 value.
          if (length != static_cast<int>(kDigestBytes)) return SIG_LOGGED(kFn, rc::kBadLength);
          r = GetSignResInfoForDigest(data, *cert, text, record.get());
        } else {
          return SIG_LOGGED(kFn, kBadChoice);
        }
        if (r != rc::kOk) return SIG_LOGGED(kFn, r);
        uint8_t e[kDigestBytes];
        unsigned eLength = sizeof e;
        // The signature covers this hash and not the raw data; VerifySignature must reach the same
        // 32 bytes from the stored record.
        if (r = HashSignInfo(*record, *cert, e, &eLength); r != rc::kOk) return SIG_LOGGED(kFn, r);
        uint32_t signatureLength = sizeof record->signature;
        r = mode == 2 ? Quor_PrivateKeyCalc(d, kSignContainer, 1, e, sizeof e, record->signature,
                                            &signatureLength, 0)
                      : Quor_SealSign(d, kSignContainer, e, sizeof e, nullptr, record->signature,
                                      &signatureLength, 0);
        // A success code with any other length is turned into an error, because the verifier reads
        // a full 64-byte r || s.
        if (r == rc::kOk && signatureLength != kSignatureBytes) r = rc::kInvalidData;
        if (r != rc::kOk) return SIG_LOGGED(kFn, r);
        progress.Report(60);
        // The stamp-sign exchange with the verification server is not built
        // here.
        if (url != nullptr) return SIG_LOGGED(kFn, rc::kNotSupported);
        std::memcpy(out, record.get(), sizeof *out);
        return rc::kOk;
      },
      Transaction::kLock, milestones);
}

// The return code carries the verdict. *verified is optional: it is cleared before the first check
// and set to 1 after the last, so an early return leaves it at 0.
rc::Code VerifySignature(const SignResInfo* record, int* verified) {
  static constexpr const char* kFn = "VOK_VerifySignature";
  LogBlock block;
  const auto start = std::chrono::steady_clock::now();
  if (verified != nullptr) *verified = 0;
  if (record == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  auto cert = std::make_unique<CertInfoResult>();
  // The certificate's own length, bounded by its slot.
  if (const rc::Code r = FillCertInfo(record->certificate, sizeof record->certificate, 0, cert.get());
      r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  uint8_t e[kDigestBytes];
  unsigned eLength = sizeof e;
  if (const rc::Code r = HashSignInfo(*record, *cert, e, &eLength); r != rc::kOk) return SIG_LOGGED(kFn, r);
  Sm2Key key;
  // Uses the public key from the record's own certificate, so success shows only that the record
  // and its signature belong together. Who the signer is gets settled by the issuer check that
  // follows.
  if (Sm2SetKey(cert->publicKey, sizeof cert->publicKey, 1, 256, &key) != 1 ||
      Sm2Verify(e, nullptr, 0, record->signature, key) != 1)
    return SIG_LOGGED(kFn, rc::kVerifySignature);
  // The record names its signer; only a certificate of a configured issuer,
  // valid now, makes the signature the seal holder's.
  std::vector<IssuerKey> issuers;
  // The issuer keys come from the settings on each call; a malformed entry ends verification with
  // the settings error, even if the signature itself matched.
  if (const rc::Code r = AllIssuerKeys(&issuers); r != rc::kOk) return SIG_LOGGED(kFn, r);
  if (const rc::Code r = CheckSigner(cert->der, cert->derLength, issuers); r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  if (!AllZero(record->confirmation, sizeof record->confirmation) &&
      !AllZero(record->serverPart, sizeof record->serverPart)) {
    // The online confirmation is not built here.
    return SIG_LOGGED(kFn, rc::kNotSupported);
  }
  LogDuration("电子印章数字验签消耗总时间为%dms", start);
  if (verified != nullptr) *verified = 1;
  return rc::kOk;
}

}  // namespace sigmora
