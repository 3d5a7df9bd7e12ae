// The short operations of the seal-key API: the carrier's chip serial and
// seal code, revocation at the personalisation server, clearing a carrier
// and telling whether it holds seal data; and the check that the smart-card
// service runs before a standard-reader flow uses PC/SC.
#pragma once

#include <cstdint>

#include "cardaccess/pcsc_api.h"
#include "core/result_codes.h"
#include "kwcore/dedicated_reader.h"

namespace kw {

inline constexpr size_t kUidBytes = 8;
inline constexpr size_t kSealCodeBytes = 20;

// uid: 8 bytes; sealCode: 20 bytes, filled on a dedicated reader only.
uint32_t SealGetSealSerialIDProc(uint8_t* uid, char* sealCode);
// flag 0: the personalisation reader with its session key; any other flag:
// the single listed reader, unclassified (or none).
uint32_t SealRevoke(const char* url, const char* sealCode, const char* sealName, const char* cause, int flag);
uint32_t ClearCard();
// 0 when the carrier holds seal data, kNotPersonalised when it does not.
uint32_t ReadCardInfo();

// 0 once the smart-card service (pcscd) answers; the service is started
// through the starter program beside the host program when it does not
// (settings: cardaccess::ServiceSettings()). Otherwise the starter's errno
// (ENOENT when it is missing, ETIMEDOUT when it or the service hangs) or the
// PC/SC failure.
uint32_t ConfirmSmartCardServiceOK();
uint32_t ConfirmSmartCardServiceOK(cardaccess::pcsc::Api& api);

// The same over a given reader table and transport (tests).
uint32_t SealGetSealSerialIDProc(const kwcore::ReaderContext& ctx, uint8_t* uid, char* sealCode);
uint32_t SealRevoke(const kwcore::ReaderContext& ctx, const char* url, const char* sealCode,
                    const char* sealName, const char* cause, int flag);
uint32_t ClearCard(const kwcore::ReaderContext& ctx);
uint32_t ReadCardInfo(const kwcore::ReaderContext& ctx);

}  // namespace kw
