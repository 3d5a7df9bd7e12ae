// The current user's "My" certificate store: one "<SHA-1 thumbprint>.der"
// file per certificate, with a ".key" file naming its key container, in
// certstore/My/ under the client folder. Files are 0600, folders 0700.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "cert/cert_info.h"

namespace certstore {

struct KeyProviderInfo {
  std::wstring containerName;
  std::wstring providerName;
  uint32_t providerType = 1;
  uint32_t flags = 0;
  uint32_t keySpec = 0;
  bool operator==(const KeyProviderInfo&) const = default;
};

// The store folder with a trailing '/', created when missing; empty when the
// client folder cannot be had.
std::string MyStoreFolder();

// Adds the certificate with its key link, replacing an entry for the same
// certificate. 0, or an errno value when a file cannot be written.
uint32_t Add(const X509* certificate, const KeyProviderInfo& info);

// The first entry with that issuer and serial number; 0x80092004 when there
// is none. `found` and `info` may be null.
uint32_t Find(const X509_NAME* issuer, const ASN1_INTEGER* serial, X509Ptr* found, KeyProviderInfo* info);

// Deletes the first entry with that issuer and serial number; 0x80092004
// when there is none.
uint32_t Remove(const X509_NAME* issuer, const ASN1_INTEGER* serial);

}  // namespace certstore
