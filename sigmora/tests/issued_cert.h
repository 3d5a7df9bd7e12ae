// A certificate as an issuing authority signs it: SM2 with SM3 under the
// standard user id "1234567812345678" (OpenSSL alone, over cert_fixture.h,
// whose X509_sign uses an empty id).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "cert_fixture.h"

namespace sigtest {

inline fixture::Bytes IssuedCert(const fixture::CertShape& shape) {
  const fixture::Bytes made = fixture::MakeCert(shape);
  const unsigned char* p = made.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(made.size())),
                                                &X509_free);
  fixture::Check(x != nullptr, "d2i_X509");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(shape.issuerKey, nullptr);
  static const char kId[] = "1234567812345678";
  fixture::Check(EVP_PKEY_CTX_set1_id(pctx, kId, std::strlen(kId)) == 1, "id");
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
  fixture::Check(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, shape.issuerKey) == 1,
                 "sign init");
  fixture::Check(X509_sign_ctx(x.get(), md.get()) > 0, "X509_sign_ctx");
  md.reset();  // the context refers to pctx until it goes
  EVP_PKEY_CTX_free(pctx);
  return fixture::Der(x.get());
}

}  // namespace sigtest
