// Issuing a seal onto a blank carrier on a dedicated personalisation reader:
// approval, session key, apply, writing chip files 7 and 9, register and
// confirm.
#pragma once

#include <cstdint>
#include <string>

#include "compat/callconv.h"
#include "kwapi/kwapi.h"
#include "kwapi/seal_records.h"
#include "kwcore/dedicated_reader.h"

namespace kw {

// flag 0 resets the personalisation reader's PSAM first.
uint32_t SealPersonalize(const char* url, PersonalizeInfo* info, SealProgressFn cb, void* userData, int flag);

}  // namespace kw

namespace kwflows {

// Room for the converted picture, the compressed source picture and the
// personalisation LV after padding.
inline constexpr uint32_t kConvertedPictureMax = KW_PICTURE_BYTES;
inline constexpr uint32_t kCompressedSourceMax = 153600;
inline constexpr uint32_t kPaddedLvMax = 1500;

// The flow over any reader table and transport.
rc::Code SealPersonalizeWith(const kwcore::ReaderContext& ctx, const char* url, PersonalizeInfo* info,
                             SealProgressFn cb, void* userData, int flag);

rc::Code PersonalizeApproveProc(const kwcore::ReaderContext& ctx, const std::string& url,
                                const PersonalizeInfo& info, SealProgressFn cb, void* userData);
// Writes files 7 and 9 of the chip behind `cardHandle`; hands out the chip
// serial as hex.
rc::Code WriteCardDataProc(const kwcore::ReaderContext& ctx, const std::string& url, uint32_t cardHandle,
                           const uint8_t* readerId, const std::string& samIdHex, const PersonalizeInfo& info,
                           SealProgressFn cb, void* userData, std::string* uidHex);
rc::Code PersonalizeFinishProc(const kwcore::ReaderContext& ctx, const std::string& url,
                               const std::string& uidHex, const std::string& samIdHex,
                               const uint8_t* readerId, SealProgressFn cb, void* userData);
rc::Code PersonalizeConfirmProc(const kwcore::ReaderContext& ctx, const std::string& url,
                                const std::string& uidHex, const std::string& samIdHex,
                                const uint8_t* readerId, const PersonalizeInfo& info, SealProgressFn cb,
                                void* userData);

// The reader interface's progress during the two file writes, rescaled into
// the flow's range and sent to the pair stored by the flow.
void SEAL_STDCALL WriteSealDataProgress(uint32_t bytesDone, int32_t percent);
void SEAL_STDCALL WritePictureProgress(uint32_t bytesDone, int32_t percent);
void SetPersonalizeProgress(SealProgressFn cb, void* userData);

// 80 00.. padding to whole 16-byte blocks (a whole block when aligned);
// kBufferTooSmall when the result would exceed `limit`.
rc::Code PadPersonalizeLv(std::vector<uint8_t>* lv, size_t limit);

}  // namespace kwflows
