// SM3, SM2 certificates and SM2 signatures with an identity, on OpenSSL, for
// the electronic-seal server simulators. Failures throw std::runtime_error;
// inputs a server refuses give nullopt or false.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testbed/bytes.h"

namespace testbed::epcrypto {

Bytes Sm3(const Bytes& data);
Bytes HmacSm3(const Bytes& key, const Bytes& data);

// An SM2 key made at construction that signs certificates (SM2 with SM3,
// the default identity).
class Authority {
 public:
  Authority();
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  Bytes PublicXy() const;
  // nullopt when publicXy is not a point of the SM2 curve.
  std::optional<Bytes> Issue(const Bytes& publicXy, const std::string& organisation,
                             const std::string& commonName) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// A fresh SM2 public key (X || Y); the private half is dropped.
Bytes FreshPublicKey();

// The signer of a DER certificate: its subject CN and public key.
struct Signer {
  std::string commonName;
  Bytes publicXy;
};
std::optional<Signer> ReadCertificate(const Bytes& der);

// Checks r || s over SM3(Z || message), Z from `id` and the key.
bool Sm2Verify(const Bytes& publicXy, const std::string& id, const Bytes& message, const Bytes& rs);

}  // namespace testbed::epcrypto
