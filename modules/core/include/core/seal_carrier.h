// What the electronic-seal library and the test bed's carrier and security
// module agree on: container names, card files and the security module's key
// references. Names only; no behaviour.
#pragma once

#include <cstdint>

namespace sealcarrier {

// Certificate and key containers.
inline constexpr const char* kSignContainer = "{4A7A26B1-ABA5-48ef-8B6A-24A4BA42E787}";
inline constexpr const char* kAuthContainer = "{9BBA36A4-4E5D-44e3-8833-CC4DBFEA0886}";
inline constexpr const char* kSignKeyContainer = "{CBB503C3-E0C6-4ae9-95C9-2E7D39BEBCF4}";
inline constexpr const char* kAuthKeyContainer = "{229992D8-407B-4d75-AED7-0F4D34AE5F88}";
inline constexpr const char* kSignSecondContainer = "{A677D82B-35F5-4094-BC41-883EC0F67D79}";
inline constexpr const char* kAuthSecondContainer = "{9C0DEC8F-B3FD-4f7c-8081-D1736A78BE6A}";

// Card files of the seal application.
inline constexpr uint16_t kFileSerial = 0x0005;       // 08 || serial, byte 64 the marker
inline constexpr uint16_t kFileSealData = 0x0007;     // seal information
inline constexpr uint16_t kFileSealPicture = 0x0009;  // the picture
inline constexpr uint16_t kFileExtension1 = 0x000B;   // 15,350 bytes
inline constexpr uint16_t kFileExtension2 = 0x000C;   // 15,350 bytes
inline constexpr uint16_t kFileDigest1 = 0x1311;
inline constexpr uint16_t kFileDigest2 = 0x1011;
inline constexpr uint16_t kFileIssuerSign = 0x21D3;  // issuer public key X || Y
inline constexpr uint16_t kFileIssuerAuth = 0x21E3;
inline constexpr uint16_t kFileSignPairMarker = 0xA0F3;
inline constexpr uint16_t kFileAuthPairMarker = 0xA1F3;
inline constexpr uint32_t kExtensionFileBytes = 15350;

// Security-module keys: usage, then the key ids.
inline constexpr uint8_t kKeyUsage = 0x1B;
inline constexpr uint8_t kModuleKeySession = 0x61;   // personalisation session key
inline constexpr uint8_t kModuleKeyCarrier3 = 0x21;  // carrier external-authentication key 3
inline constexpr uint8_t kModuleKeyCarrier4 = 0x31;  // carrier key 4 (personalisation, reset)
inline constexpr uint8_t kModuleKeyReload = 0x71;    // PIN reload

}  // namespace sealcarrier
