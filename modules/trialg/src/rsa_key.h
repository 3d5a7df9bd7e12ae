// RSA keys in the module's fixed-width formats: public n || 010001, private
// p || q || dP || dQ || qInv (bits / 16 bytes each, leading zeros kept).
#pragma once

#include "secure.h"

namespace trialg {

// Modulus length in bytes for a blob length, or 0 for none of the sizes.
unsigned RsaModulusOfPublic(unsigned keyLen);
unsigned RsaModulusOfPrivate(unsigned keyLen);

Pkey ReadRsaPublic(const unsigned char* key, unsigned keyLen);
// n is rebuilt as p * q, e is 65537 and d = e^-1 mod lcm(p - 1, q - 1).
Pkey ReadRsaPrivate(const unsigned char* key, unsigned keyLen);
// Writes the key's blobs for a modulus of k bytes; either output may be null.
bool WriteRsaKey(const EVP_PKEY* pkey, unsigned k, unsigned char* pub, unsigned char* priv);

}  // namespace trialg
