// Certificates built at test time with OpenSSL alone.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<unsigned char>;

// Releases the key through OpenSSL, which counts references, instead of through delete.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Throws, so a certificate that could not be built ends the test under the name of the failed
// step.
inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Key generation is slow under the sanitizers: one of each per test program.
inline EVP_PKEY* RsaKey(int which = 0) {
  // Filled on first use and kept until the program ends, so the returned pointer is borrowed and
  // callers must not free it. The index must be 0 or 1; two keys let subject and issuer differ.
  static Key keys[2];
  if (!keys[which]) keys[which].reset(EVP_RSA_gen(2048));
  return keys[which].get();
}
inline EVP_PKEY* Sm2Key(int which = 0) {
  static Key keys[2];
  if (!keys[which]) keys[which].reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  return keys[which].get();
}

struct NameEntry {
  std::string field;  // short name or OID text
  int type;           // V_ASN1_PRINTABLESTRING, V_ASN1_T61STRING, V_ASN1_UTF8STRING ...
  std::string bytes;
};

struct Extension {
  std::string oid;
  std::string value;  // the extnValue contents, as they are
};

// Recipe for MakeCert. The key pointers are borrowed and must stay alive through that call.
struct CertShape {
  EVP_PKEY* subjectKey = nullptr;
  EVP_PKEY* issuerKey = nullptr;
  const EVP_MD* md = nullptr;
  // Zero-based as in the encoding: 2 means V3 and 0 means V1.
  long version = 2;
  std::string serialHex = "01";
  std::vector<NameEntry> subject = {{"CN", V_ASN1_UTF8STRING, "subject"}};
  std::vector<NameEntry> issuer = {{"CN", V_ASN1_UTF8STRING, "issuer"}};
  // X.509 writes years up to 2049 as UTCTime and later ones as GeneralizedTime, so the two
  // defaults cover both encodings.
  std::string notBefore = "20240229160000Z";
  std::string notAfter = "20551231235959Z";
  std::vector<Extension> extensions;
};

// The caller frees the result. The bytes go in under the given ASN.1 type without conversion,
// which lets a test put GBK text into a T61String.
inline X509_NAME* MakeName(const std::vector<NameEntry>& entries) {
  X509_NAME* name = X509_NAME_new();
  // Position -1 with set 0 appends each entry as an RDN of its own, so order and repeated fields
  // survive.
  for (const NameEntry& e : entries)
    Check(X509_NAME_add_entry_by_txt(name, e.field.c_str(), e.type,
                                     reinterpret_cast<const unsigned char*>(e.bytes.data()),
                                     static_cast<int>(e.bytes.size()), -1, 0) == 1,
          "name entry");
  return name;
}

inline Bytes Der(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Check(n > 0, "i2d_X509");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

inline Bytes MakeCert(const CertShape& s) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  Check(X509_set_version(x.get(), s.version) == 1, "version");
  BIGNUM* bn = nullptr;
  Check(BN_hex2bn(&bn, s.serialHex.c_str()) > 0, "serial");
  Check(BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr, "serial");
  BN_free(bn);
  X509_NAME* subject = MakeName(s.subject);
  X509_NAME* issuer = MakeName(s.issuer);
  // The setters copy the names, so both originals are freed here.
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  Check(ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), s.notBefore.c_str()) == 1, "notBefore");
  Check(ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), s.notAfter.c_str()) == 1, "notAfter");
  Check(X509_set_pubkey(x.get(), s.subjectKey) == 1, "pubkey");
  for (const Extension& e : s.extensions) {
    // The 1 accepts only dotted OIDs, not names.
    ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // The explicit length keeps zero bytes inside the value, and no inner DER tag is added.
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(e.value.data()),
                          static_cast<int>(e.value.size()));
    // The 0 marks the extension as not critical. It copies the object and value, and X509_add_ext
    // copies the extension, so all three are freed below.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
    Check(ext != nullptr && X509_add_ext(x.get(), ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(obj);
  }
  // Signing comes last because the signature covers every field set above. The issuer key and
  // digest together choose the signature algorithm.
  Check(X509_sign(x.get(), s.issuerKey, s.md) > 0, "sign");
  return Der(x.get());
}

inline std::string Pem(const Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                &X509_free);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// SM2 public point X || Y.
inline Bytes Sm2Point(EVP_PKEY* key) {
  unsigned char buf[128];
  size_t n = 0;
  Check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n) == 1 && n == 65,
        "point");
  // Skips the leading byte that marks an uncompressed point: 65 bytes become 64.
  return Bytes(buf + 1, buf + n);
}

// Modulus big-endian, then the exponent least significant byte first.
inline Bytes RsaBlob(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  Check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1, "n");
  Check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1, "e");
  Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  unsigned long exp = BN_get_word(e);
  // 65537 is 0x010001, so the bytes appended are 01 00 01 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(exp >> (8 * i)));
  BN_free(n);
  BN_free(e);
  return out;
}

}  // namespace fixture
