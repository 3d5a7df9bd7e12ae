/*
 * Creates a throwaway certificate authority in memory and signs server and client certificates
 * with it, leaving PEM files for TLS code to load. The constructor makes the authority's key and
 * self-signed certificate and writes the certificate to ca.pem; the authority's key is not written
 * out. Issue and IssueClient both go through IssueWith, which returns empty file names unless ok_
 * is set. Certificates are assembled in a fixed order: names and key, then extensions, then the
 * signature, then the file.
 */
#include "testbed/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>

namespace testbed {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

PkeyPtr NewKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The value uses OpenSSL's configuration syntax. "hash" is computed from the certificate's public
// key and "keyid" is copied from the issuer's subject key identifier, so the key must be set first
// and the authority must already carry that identifier.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns an unsigned certificate without issuer or extensions, which the caller has to add before
// signing. Null means a step failed.
X509Ptr NewCert(EVP_PKEY* key, const std::string& commonName) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER; otherwise a leading zero byte would be
  // needed to keep it positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok =
      X509_set_version(cert.get(), 2) == 1 && bn != nullptr &&
      BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1;
  BN_free(bn);
  return ok ? std::move(cert) : nullptr;
}

// Writes the certificate when one is given and the private key otherwise. An empty password stores
// the key unencrypted; a non-empty one encrypts it with AES-256-CBC.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key, const std::string& password = "") {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  auto* pw = reinterpret_cast<unsigned char*>(const_cast<char*>(password.c_str()));
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, cipher, password.empty() ? nullptr : pw,
                                                   static_cast<int>(password.size()), nullptr, nullptr) == 1;
  // fclose stands first so the file is closed even after a failed write, and an error while
  // flushing also counts as failure.
  ok = std::fclose(f) == 0 && ok;
  if (key != nullptr) chmod(path.c_str(), 0600);
  return ok;
}

}  // namespace

struct TestCa::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa(const std::string& dir, const std::string& name) : impl_(new Impl), dir_(dir) {
  impl_->key = NewKey();
  if (!impl_->key) return;
  impl_->cert = NewCert(impl_->key.get(), name);
  X509* c = impl_->cert.get();
  if (c == nullptr) return;
  caFile_ = dir_ + "/ca.pem";
  // A root names itself as issuer. The chain stops at the first failure, and signing comes after
  // the extensions because the signature covers them.
  ok_ = X509_set_issuer_name(c, X509_get_subject_name(c)) == 1 &&
        AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE") &&
        AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") &&
        AddExt(c, c, NID_subject_key_identifier, "hash") &&
        X509_sign(c, impl_->key.get(), EVP_sha256()) > 0 && WritePem(caFile_, c, nullptr);
}

TestCa::~TestCa() = default;

CertFiles TestCa::Issue(const std::string& fileStem, const std::vector<std::string>& altNames) {
  return IssueWith(fileStem, altNames, "serverAuth", "");
}

CertFiles TestCa::IssueClient(const std::string& fileStem, const std::string& keyPassword) {
  return IssueWith(fileStem, {}, "clientAuth", keyPassword);
}

// The stem serves as both common name and file name, so issuing the same stem again overwrites the
// earlier pair.
CertFiles TestCa::IssueWith(const std::string& fileStem, const std::vector<std::string>& altNames,
                            const char* usage, const std::string& keyPassword) {
  if (!ok_) return {};
  PkeyPtr key = NewKey();
  if (!key) return {};
  X509Ptr cert = NewCert(key.get(), fileStem);
  if (!cert) return {};
  std::string san;
  for (const std::string& n : altNames) san += (san.empty() ? "" : ",") + n;
  X509* ca = impl_->cert.get();
  bool ok = X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1 &&
            AddExt(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
            AddExt(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddExt(cert.get(), ca, NID_ext_key_usage, usage) &&
            AddExt(cert.get(), ca, NID_authority_key_identifier, "keyid") &&
            (san.empty() || AddExt(cert.get(), ca, NID_subject_alt_name, san)) &&
            X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0;
  CertFiles files{dir_ + "/" + fileStem + ".pem", dir_ + "/" + fileStem + ".key"};
  if (!ok || !WritePem(files.certFile, cert.get(), nullptr) ||
      !WritePem(files.keyFile, nullptr, key.get(), keyPassword))
    return {};
  return files;
}

}  // namespace testbed
