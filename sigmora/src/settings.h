// The library's settings, in <client folder>sigmora.ini (UTF-8):
//   [PIN] ResetPIN        the PIN a carrier reset installs (four digits,
//                         default "8065")
//   [IssuerKeys] Type50Sign, Type50Auth, OtherSign, OtherAuth
//                         the issuer public keys (X || Y as 128 hex
//                         characters) that signer certificates must be
//                         signed by; personalisation installs the same pairs
// Read anew on every call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result_codes.h"

namespace sigmora {

using IssuerKey = std::array<uint8_t, 64>;

struct IssuerKeyPair {
  IssuerKey sign;  // carrier file 21D3
  IssuerKey auth;  // carrier file 21E3
};

inline constexpr const char* kSettingsFile = "sigmora.ini";
inline constexpr const char* kDefaultResetPin = "8065";

// The reset PIN; a value that is not four decimal digits gives 0xE017007A.
rc::Code ResetPin(std::string* pin);

// The pair for seal type 50 or for every other type. A value that is not 128
// hex characters gives 0xE017007A.
rc::Code IssuerKeys(bool type50, IssuerKeyPair* pair);

// Every configured issuer key (both pairs).
rc::Code AllIssuerKeys(std::vector<IssuerKey>* keys);

}  // namespace sigmora
