/*
 * Decodes an X.509 certificate with OpenSSL and turns it into texts, local times and a flat public
 * key. The Parse overloads and ParseCertToRecord all lead to ParseBytes, which empties the object,
 * takes ownership of the decoded certificate, fills the fields in a fixed order and ends with
 * ReadKey; the first failing step stops the run. The names, times and key bits read on the way are
 * borrowed from that certificate, so they must not outlive certificate_. GetExtension and the two
 * store methods work on the kept certificate and have nothing to use before a Parse.
 */
#include "cert/cert_info.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cert/cert_store.h"
#include "core/result_codes.h"
#include "util/codecs.h"

void X509Deleter::operator()(X509* x) const { X509_free(x); }

namespace {

// Signature-algorithm names, looked up by exact OID text, first row wins.
struct SigAlgName {
  const char* oid;
  const wchar_t* name;
};
// The whole text has to match, so a row for a prefix does not cover the OIDs below it. For example
// 1.2.840.113549.1.1.11 gives RSA_SHA256RSA, but 1.2.840.113549.1.1.14 finds no row although
// 1.2.840.113549.1.1 has one, and the certificate's algorithm name then stays empty.
constexpr SigAlgName kSigAlgNames[] = {
    {"1.2.840.113549", L"RSA"},
    {"1.2.840.113549.1", L"PKC"},
    {"1.2.840.113549.2", L"RSA_HASH"},
    {"1.2.840.113549.3", L"RSA_ENCRYPT"},
    {"1.2.840.113549.1.1", L"PKCS_1"},
    {"1.2.840.113549.1.2", L"PKCS_2"},
    {"1.2.840.113549.1.3", L"PKCS_3"},
    {"1.2.840.113549.1.4", L"PKCS_4"},
    {"1.2.840.113549.1.5", L"PKCS_5"},
    {"1.2.840.113549.1.6", L"PKCS_6"},
    {"1.2.840.113549.1.7", L"PKCS_7"},
    {"1.2.840.113549.1.8", L"PKCS_8"},
    {"1.2.840.113549.1.9", L"RSA"},
    {"1.2.840.113549.1.10", L"PKCS_10"},
    {"1.2.840.113549.1.12", L"PKCS_12"},
    {"1.2.840.113549.2.2", L"RSA_MD2"},
    {"1.2.840.113549.2.4", L"RSA_MD4"},
    {"1.2.840.113549.2.5", L"RSA_MD5"},
    {"1.2.840.113549.1.1.1", L"RSA_RSA"},
    {"1.2.840.113549.1.1.2", L"RSA_MD2RSA"},
    {"1.2.840.113549.1.1.3", L"RSA_MD4RSA"},
    {"1.2.840.113549.1.1.4", L"RSA_MD5RSA"},
    {"1.2.840.113549.1.1.5", L"RSA_SHA1RSA"},
    {"1.2.840.113549.1.1.6", L"RSA_SETOAEP_RSA"},
    {"1.2.840.113549.1.1.11", L"RSA_SHA256RSA"},
    {"1.2.840.113549.1.1.12", L"RSA_SHA384RSA"},
    {"1.2.840.113549.1.1.13", L"RSA_SHA512RSA"},
    {"1.2.840.113549.1.3.1", L"RSA_DH"},
    {"1.2.840.113549.1.7.1", L"RSA_data"},
    {"1.2.840.113549.1.7.2", L"RSA_signedData"},
    {"1.2.840.113549.1.7.3", L"RSA_envelopedData"},
    {"1.2.840.113549.1.7.4", L"RSA_signEnvData"},
    {"1.2.840.113549.1.7.5", L"RSA_digestedData"},
    {"1.2.840.113549.1.7.5", L"RSA"},  // shadowed by the row above
    {"1.2.840.113549.1.7.6", L"RSA_encryptedData"},
    {"1.2.840.113549.1.9.1", L"RSA_emailAddr"},
    {"1.2.840.113549.1.9.2", L"RSA_unstructName"},
    {"1.2.840.113549.1.9.3", L"RSA_contentType"},
    {"1.2.840.113549.1.9.4", L"RSA_messageDigest"},
    {"1.2.840.113549.1.9.5", L"RSA_signingTime"},
    {"1.2.840.113549.1.9.6", L"RSA_counterSign"},
    {"1.2.840.113549.1.9.7", L"RSA_challengePwd"},
    {"1.2.840.113549.1.9.8", L"RSA_unstructAddr"},
    {"1.2.840.113549.1.9.9", L"RSA_extCertAttrs"},
    {"1.2.840.113549.1.9.15", L"RSA_SMIMECapabilities"},
    {"1.2.840.113549.1.9.15.1", L"RSA_preferSignedData"},
    {"1.2.840.113549.3.2", L"RSA_RC2CBC"},
    {"1.2.840.113549.3.4", L"RSA_RC4"},
    {"1.2.840.113549.3.7", L"RSA_DES_EDE3_CBC"},
    {"1.2.840.113549.3.9", L"RSA_RC5_CBCPad"},
    {"1.2.156.10197.1.501", L"SM2"},
};
// Pins the row count, so a row added or lost by accident stops the build; change the number
// together with the table.
static_assert(std::size(kSigAlgNames) == 51);

constexpr const char* kExtOids[6] = {"1.2.3.4", "1.2.3.5", "1.2.3.6", "1.2.3.7", "1.2.3.8", "1.2.3.9"};
constexpr size_t kExtKeep = 999;

constexpr const char* kOidEcPublicKey = "1.2.840.10045.2.1";
// ReadKey accepts this OID in two places: as the curve parameter of an EC key, or as the key
// algorithm itself.
constexpr const char* kOidSm2Curve = "1.2.156.10197.1.301";
constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";

// Dotted-number form of an OID, empty for null or on failure. The last argument 1 keeps OpenSSL
// from answering with a name such as "commonName", which would match none of the tables here.
std::string OidText(const ASN1_OBJECT* obj) {
  if (obj == nullptr) return {};
  int n = OBJ_obj2txt(nullptr, 0, obj, 1);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(text.data(), n + 1, obj, 1);
  text.resize(static_cast<size_t>(n));
  return text;
}

// The value bytes as text: at most 999 bytes, up to the first zero byte.
CTriString ExtensionText(const X509_EXTENSION* ext) {
  // These are the raw contents of the extension's OCTET STRING. If they hold a DER string, its tag
  // and length bytes are part of the text: 0C 03 61 62 63 yields five characters, not "abc". The
  // const_cast only suits the getter's signature.
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
  const auto* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(v));
  size_t n = std::min<size_t>(static_cast<size_t>(ASN1_STRING_length(v)), kExtKeep);
  return CTriString(std::string(p, strnlen(p, n)));
}

// Checks the byte structure only, not whether each pair is an assigned character. Bytes below 0x80
// stand alone; a lead byte 0x81 to 0xFE needs a trail byte 0x40 to 0xFE other than 0x7F. So C4 E3
// passes, while 41 C4 fails because the lead byte comes last. Empty text passes.
bool IsGbk(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) continue;
    if (b == 0x80 || b == 0xFF || i + 1 == s.size()) return false;
    auto t = static_cast<uint8_t>(s[++i]);
    if (t < 0x40 || t == 0x7F || t == 0xFF) return false;
  }
  return true;
}

// Shared by ParseBytes and GetNameAttribute. `out` is assigned only when the attribute is found
// and its text can be converted, so a caller's earlier value survives both an absent attribute and
// an error.
uint32_t ReadNameAttribute(const X509_NAME* name, const char* oid, CTriString& out) {
  if (name == nullptr || oid == nullptr) return rc::kInvalidParam;
  // With 1 as the second argument only dotted numbers are accepted, so "CN" is an invalid
  // parameter here.
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (obj == nullptr) {
    ERR_clear_error();
    return rc::kInvalidParam;
  }
  // Starting at -1 searches from the first entry. If the name repeats the attribute, the first one
  // is used.
  int idx = X509_NAME_get_index_by_OBJ(name, obj, -1);
  ASN1_OBJECT_free(obj);
  if (idx < 0) return rc::kOk;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  int type = ASN1_STRING_type(data);
  if (type == V_ASN1_PRINTABLESTRING || type == V_ASN1_T61STRING) {
    const auto* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    // The bytes need not end in zero, so the length bounds the scan; an embedded zero byte cuts
    // the text there.
    std::string text(p, strnlen(p, static_cast<size_t>(ASN1_STRING_length(data))));
    if (!IsGbk(text)) return rc::kSoftAlgorithm;
    out = CTriString(text);
    return rc::kOk;
  }
  // OpenSSL converts from the string's own type, such as BMPString or UTF8String, into a buffer it
  // allocates, which has to go back through OPENSSL_free.
  unsigned char* utf8 = nullptr;
  if (ASN1_STRING_to_UTF8(&utf8, data) < 0) {
    ERR_clear_error();
    return rc::kCryptAsn1BadTag;
  }
  out = CTriString(Utf8ToWide(reinterpret_cast<const char*>(utf8)));
  OPENSSL_free(utf8);
  return rc::kOk;
}

// Content octets of the serial INTEGER, so a high-bit serial keeps its 00.
uint32_t SerialHex(const ASN1_INTEGER* serial, CTriString* out) {
  unsigned char* der = nullptr;
  // The encoding is tag, length, content, and only the content goes into the text. A serial of 128
  // encodes as 02 02 00 80, so the bytes 00 80 are written out, with the leading 00 that marks it
  // positive.
  int n = i2d_ASN1_INTEGER(serial, &der);
  if (n <= 0) return rc::kCryptAsn1BadTag;
  // Owns the OpenSSL buffer from here on, so the error returns below free it too.
  std::unique_ptr<unsigned char, void (*)(void*)> hold(der, [](void* p) { OPENSSL_free(p); });
  size_t len = static_cast<size_t>(n);
  if (len < 2 || der[0] != V_ASN1_INTEGER) return rc::kCryptAsn1BadTag;
  size_t at = 2, content = der[1];
  // With the high bit set, the low seven bits count the length bytes that follow. For 02 81 C8 the
  // count is 1, the content length 200 and the content starts at offset 3.
  if (content & 0x80) {
    size_t k = content & 0x7F;
    if (k == 0 || k > 4 || len < 2 + k) return rc::kCryptAsn1BadTag;
    content = 0;
    for (size_t i = 0; i < k; ++i) content = content << 8 | der[2 + i];
    at += k;
  }
  // The content must fill the rest of the encoding exactly, which also keeps the copy below inside
  // the buffer.
  if (content == 0 || content != len - at) return rc::kCryptAsn1BadTag;
  *out = BytesToHexString(ByteBuffer(der + at, static_cast<int>(content)));
  return rc::kOk;
}

// Certificate times are in UTC. This goes through seconds since the epoch to the process's local
// time zone, so the same certificate shows different hours on machines in different zones. `out`
// is written only on success.
uint32_t LocalTime(const ASN1_TIME* t, SystemTime* out) {
  struct tm utc {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &utc) != 1) return rc::kCryptAsn1BadTag;
  // timegm reads the fields as UTC; mktime would take them as local time and shift the result by
  // the zone offset.
  time_t secs = timegm(&utc);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return rc::kCryptAsn1BadTag;
  // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. Weekdays
  // start at Sunday = 0 and are copied unchanged.
  out->wYear = static_cast<uint16_t>(local.tm_year + 1900);
  out->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  out->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
  out->wDay = static_cast<uint16_t>(local.tm_mday);
  out->wHour = static_cast<uint16_t>(local.tm_hour);
  out->wMinute = static_cast<uint16_t>(local.tm_min);
  out->wSecond = static_cast<uint16_t>(local.tm_sec);
  out->wMilliseconds = 0;
  return rc::kOk;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

}  // namespace

uint32_t CertInfo::Parse(const char* data, unsigned len) {
  return ParseBytes(reinterpret_cast<const unsigned char*>(data), len);
}
uint32_t CertInfo::Parse(const unsigned char* data, unsigned len) { return ParseBytes(data, len); }
// The null check comes before the length check, so an empty buffer reports whichever of the two
// its GetData pointer leads to.
uint32_t CertInfo::Parse(const ByteBuffer& data) {
  return ParseBytes(data.GetData(), static_cast<unsigned>(data.GetLength()));
}

uint32_t CertInfo::ParseBytes(const unsigned char* data, unsigned len) {
  // Comes before the argument checks, so even a call with null input leaves no fields of an
  // earlier certificate behind.
  Clear();
  if (data == nullptr) return rc::kCertNullInput;
  if (len == 0) return rc::kCertEmptyInput;
  // d2i_X509 moves the pointer it is given, so it gets a copy; `data` must still point at the
  // start for the PEM attempt.
  const unsigned char* p = data;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
  if (x == nullptr) {
    // Not DER, so try PEM over the same bytes. The BIO takes an int length, hence the cap, and it
    // reads the caller's memory without copying it.
    BIO* bio = BIO_new_mem_buf(data, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    // No pass-phrase prompt, whatever the PEM headers ask for.
    auto noPassword = [](char*, int, int, void*) -> int { return -1; };
    if (bio != nullptr) x = PEM_read_bio_X509(bio, nullptr, noPassword, nullptr);
    BIO_free(bio);
  }
  // The failed DER attempt leaves entries in the thread's error queue even when PEM then succeeds;
  // they would confuse a later check of that queue.
  ERR_clear_error();
  if (x == nullptr) return rc::kCryptAsn1BadTag;
  // From here the object owns the certificate and `x` is a borrowed alias. An error return further
  // down keeps it, so GetExtension and the store methods still work after such a failure.
  certificate_.reset(x);

  // The encoded number is one less than the usual name: 2 means version 3 and gives "V3".
  long version = X509_get_version(x);
  if (version < 0 || version > 2) return rc::kInvalidData;
  version_ = FormatString("V%ld", version + 1);

  // If an OID occurs more than once, the last one stays in ext_, whereas GetExtension returns the
  // first.
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    const X509_EXTENSION* ext = X509_get_ext(x, i);
    std::string oid = OidText(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
    for (int k = 0; k < 6; ++k)
      if (oid == kExtOids[k]) ext_[k] = ExtensionText(ext);
  }

  const X509_NAME* subject = X509_get_subject_name(x);
  const X509_NAME* issuer = X509_get_issuer_name(x);
  const struct {
    const X509_NAME* name;
    const char* oid;
    CTriString* field;
  } names[] = {
      {subject, "2.5.4.3", &subjectCN_}, {subject, "2.5.4.10", &subjectO_},
      {issuer, "2.5.4.3", &issuerCN_},   {issuer, "2.5.4.5", &issuerSerialNumber_},
      {issuer, "2.5.4.3", &issuerCN2_},
  };
  for (const auto& n : names)
    if (uint32_t r = ReadNameAttribute(n.name, n.oid, *n.field); r != rc::kOk) return r;

  if (uint32_t r = SerialHex(X509_get0_serialNumber(x), &serialNumber_); r != rc::kOk) return r;

  const ASN1_OBJECT* sigAlg = nullptr;
  // Reads the algorithm from the signed part of the certificate, not from the outer field next to
  // the signature.
  X509_ALGOR_get0(&sigAlg, nullptr, nullptr, X509_get0_tbs_sigalg(x));
  std::string sigOid = OidText(sigAlg);
  for (const SigAlgName& row : kSigAlgNames) {
    if (sigOid == row.oid) {
      signatureAlgorithm_ = CTriString(row.name);
      break;
    }
  }

  if (uint32_t r = LocalTime(X509_get0_notBefore(x), &notBefore_); r != rc::kOk) return r;
  if (uint32_t r = LocalTime(X509_get0_notAfter(x), &notAfter_); r != rc::kOk) return r;
  return ReadKey();
}

// The key's own algorithm decides its form, whatever algorithm signed it.
uint32_t CertInfo::ReadKey() {
  X509* x = certificate_.get();
  const ASN1_OBJECT* keyAlg = nullptr;
  const unsigned char* keyBits = nullptr;
  int keyLen = 0;
  X509_ALGOR* algor = nullptr;
  // Everything handed out here is borrowed from the certificate, so nothing is freed in this
  // method except the two numbers fetched for RSA.
  if (X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&keyAlg), &keyBits, &keyLen, &algor,
                             X509_get_X509_PUBKEY(x)) != 1)
    return rc::kCryptAsn1BadTag;
  std::string alg = OidText(keyAlg);
  bool sm2 = alg == kOidSm2Curve;
  if (alg == kOidEcPublicKey) {
    int paramType = 0;
    const void* param = nullptr;
    // A generic EC key names its curve in the algorithm parameters. Only an OID parameter can
    // match; explicitly written curve parameters are not taken for SM2.
    X509_ALGOR_get0(nullptr, &paramType, &param, algor);
    sm2 = paramType == V_ASN1_OBJECT && OidText(static_cast<const ASN1_OBJECT*>(param)) == kOidSm2Curve;
  }
  if (sm2) {
    if (keyLen < 1) return rc::kCryptAsn1BadTag;
    publicKeyBits_ = 0;
    // Drops the leading format byte: an uncompressed point of 65 bytes, 04 then X and Y, leaves 64
    // bytes. The bit count stays 0 for these keys, so it cannot serve as a test for a missing key.
    publicKey_ = ByteBuffer(keyBits + 1, keyLen - 1);
    return rc::kOk;
  }
  if (alg != kOidRsaEncryption) return rc::kCryptAsn1BadTag;
  EVP_PKEY* key = X509_get0_pubkey(x);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool ok = key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // The getters allocate both numbers. They are put under ownership before `ok` is tested, so a
  // modulus is freed even when fetching the exponent failed.
  std::unique_ptr<BIGNUM, BnFree> holdN(n), holdE(e);
  ERR_clear_error();
  // The exponent has just four bytes in the output, so a longer one is refused rather than cut.
  if (!ok || BN_num_bits(e) > 32) return rc::kCryptAsn1BadTag;
  publicKeyBits_ = EVP_PKEY_get_bits(key);
  if (publicKeyBits_ == 0) return rc::kOk;
  // The result is the modulus, most significant byte first, followed by the exponent, least
  // significant byte first. A 2048-bit key takes 256 + 4 = 260 bytes, and the exponent 65537 ends
  // it as 01 00 01 00.
  int modulusLen = (publicKeyBits_ + 7) / 8;
  std::vector<unsigned char> blob(static_cast<size_t>(modulusLen) + 4);
  if (BN_bn2binpad(n, blob.data(), modulusLen) != modulusLen) return rc::kCryptAsn1BadTag;
  uint32_t exponent = static_cast<uint32_t>(BN_get_word(e));
  for (int i = 0; i < 4; ++i)
    blob[static_cast<size_t>(modulusLen + i)] = static_cast<uint8_t>(exponent >> (8 * i));
  publicKey_ = ByteBuffer(blob.data(), static_cast<int>(blob.size()));
  return rc::kOk;
}

// Searches the kept certificate on each call, so it reaches any extension, not just the six copied
// by ParseBytes. `oid` must be in dotted form, because it is compared with OidText's output.
CTriString CertInfo::GetExtension(const char* oid) const {
  if (oid == nullptr || !certificate_) return {};
  const X509* x = certificate_.get();
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    const X509_EXTENSION* ext = X509_get_ext(x, i);
    if (OidText(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext))) == oid)
      return ExtensionText(ext);
  }
  return {};
}

// ParseBytes relies on this for a fresh start, so a new field has to be reset here as well, or it
// would carry over from one certificate to the next.
void CertInfo::Clear() {
  certificate_.reset();
  for (CTriString* s : {&version_, &subjectCN_, &issuerCN_, &serialNumber_, &issuerSerialNumber_, &subjectO_,
                        &signatureAlgorithm_, &issuerCN2_})
    *s = CTriString();
  for (CTriString& s : ext_) s = CTriString();
  notBefore_ = notAfter_ = SystemTime{};
  publicKeyBits_ = 0;
  publicKey_.Clear();
}

// Stores the certificate with the names that locate its key; no private key is handled. Null names
// become empty ones, since a std::wstring cannot be built from null. File errors come back as the
// errno values of certstore::Add.
uint32_t CertInfo::InstallToMyStore(const wchar_t* containerName, const wchar_t* providerName,
                                    uint32_t keySpec) {
  if (!certificate_) return rc::kNotInitialized;
  certstore::KeyProviderInfo info;
  info.containerName = containerName != nullptr ? containerName : L"";
  info.providerName = providerName != nullptr ? providerName : L"";
  info.providerType = 1;
  info.flags = 0;
  info.keySpec = keySpec;
  return certstore::Add(certificate_.get(), info);
}

// The entry is looked up by issuer and serial number, so it need not have been installed through
// this object. The parsed certificate stays loaded.
uint32_t CertInfo::RemoveFromMyStore() {
  if (!certificate_) return rc::kNotInitialized;
  return certstore::Remove(X509_get_issuer_name(certificate_.get()),
                           X509_get0_serialNumber(certificate_.get()));
}

// Works on a bare encoded name and ignores the certificate argument. The decoded name is owned
// here and freed after the lookup, whatever its result.
uint32_t GetNameAttribute(const X509*, const unsigned char* encodedName, unsigned len, const char* oid,
                          CTriString& out) {
  if (encodedName == nullptr || oid == nullptr) return rc::kInvalidParam;
  const unsigned char* p = encodedName;
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(len));
  if (name == nullptr) {
    ERR_clear_error();
    return rc::kCryptAsn1BadTag;
  }
  uint32_t r = ReadNameAttribute(name, oid, out);
  X509_NAME_free(name);
  return r;
}

namespace {

template <class T>
T* NewCopy(const T& v) {
  T* block = new T[1];
  block[0] = v;
  return block;
}

}  // namespace

// Overwrites the record without freeing what it held, so a filled record has to go through
// FreeCertInfoRecord before it is used again.
uint32_t ParseCertToRecord(const unsigned char* bytes, unsigned len, CertInfoRecordW* record) {
  if (bytes == nullptr || record == nullptr) return rc::kCertNullInput;
  if (len == 0) return rc::kCertEmptyInput;
  CertInfo info;
  if (uint32_t r = info.Parse(bytes, len); r != rc::kOk) return r;
  // Starts with null pointers and is copied to the caller only when complete. If an allocation
  // throws halfway, the handler can free what exists and the caller's record is untouched.
  CertInfoRecordW out{};
  try {
    out.version = info.GetVersion().DupW();
    out.subjectCN = info.GetSubjectCN().DupW();
    out.issuerCN = info.GetIssuerCN().DupW();
    out.serialNumber = info.GetSerialNumber().DupW();
    out.issuerSerialNumber = info.GetIssuerSerialNumber().DupW();
    out.subjectO = info.GetSubjectO().DupW();
    out.signatureAlgorithm = info.GetSignatureAlgorithm().DupW();
    out.notBefore = NewCopy(info.GetNotBefore());
    out.notAfter = NewCopy(info.GetNotAfter());
    out.publicKeyBits = NewCopy(info.GetPublicKeyBits());
    ByteBuffer key = info.GetPublicKey();
    out.publicKeyLen = static_cast<uint32_t>(key.GetLength());
    // Without key bytes the pointer stays null and the length 0.
    if (key.GetLength() > 0) {
      out.publicKey = new unsigned char[out.publicKeyLen];
      std::memcpy(out.publicKey, key.GetData(), out.publicKeyLen);
    }
  } catch (...) {
    FreeCertInfoRecord(&out);
    throw;
  }
  *record = out;
  return rc::kOk;
}

// Null members are fine for delete[]. The record is zeroed at the end, so a second call finds
// nothing left to free.
void FreeCertInfoRecord(CertInfoRecordW* record) {
  if (record == nullptr) return;
  for (wchar_t* s : {record->version, record->subjectCN, record->issuerCN, record->serialNumber,
                     record->issuerSerialNumber, record->subjectO, record->signatureAlgorithm})
    delete[] s;
  delete[] record->notBefore;
  delete[] record->notAfter;
  delete[] record->publicKeyBits;
  delete[] record->publicKey;
  *record = CertInfoRecordW{};
}
