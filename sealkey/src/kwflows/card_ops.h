// The short operations of the seal-key API: the carrier's chip serial and
// seal code, revocation at the personalisation server, clearing a carrier
// and telling whether it holds seal data; and the check that the smart-card
// service runs before a standard-reader flow uses PC/SC.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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
// through the starter program beside the host program when it does not.
uint32_t ConfirmSmartCardServiceOK();

// The same over a given reader table and transport (tests).
uint32_t SealGetSealSerialIDProc(const kwcore::ReaderContext& ctx, uint8_t* uid, char* sealCode);
uint32_t SealRevoke(const kwcore::ReaderContext& ctx, const char* url, const char* sealCode,
                    const char* sealName, const char* cause, int flag);
uint32_t ClearCard(const kwcore::ReaderContext& ctx);
uint32_t ReadCardInfo(const kwcore::ReaderContext& ctx);

inline constexpr const char* kServiceStarterName = "StartService";

struct ServiceCheckSettings {
  // Establishes and releases a PC/SC context: 0, or the PC/SC failure.
  std::function<uint32_t()> probe;  // empty: SCardEstablishContext
  std::string folder;               // of the starter; empty: the host program's folder
  std::chrono::milliseconds programTimeout{30000};
  // How long a started service may take to answer, probed every 100 ms.
  std::chrono::milliseconds serviceTimeout{10000};
  // Starts before the check gives up with the service's own failure.
  int maxStarts = 3;
};
// The process's settings, read at each check.
ServiceCheckSettings& ServiceSettings();

}  // namespace kw
