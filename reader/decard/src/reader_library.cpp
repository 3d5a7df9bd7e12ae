/*
 * Forwards each call unchanged to a dc_* function, keeping no state and passing the return value
 * back for the caller to judge. The assertions tie the driver's buffer sizes to the limits in the
 * library's header.
 */
#include "reader_library.h"

#include "dcreader/dcreader.h"

namespace decard {

// kAnswerLimit must equal the library's maximum, while the buffer may be larger. A header with a
// bigger limit then stops the build instead of letting an answer overrun.
static_assert(kAnswerBuffer >= DC_MAX_ANSWER && kAnswerLimit == DC_MAX_ANSWER);
static_assert(kSerialBuffer >= DC_MAX_UID && kResetBuffer >= DC_MAX_ATS && kResetBuffer >= DC_MAX_ATR);
static_assert(kVersionBuffer >= DC_VERSION_BYTES);

int32_t ReaderLibrary::InitName(int32_t port, int32_t reserved, const char* model) {
  return dc_init_name(port, reserved, model);
}
int16_t ReaderLibrary::Exit(int32_t dev) { return dc_exit(dev); }
int16_t ReaderLibrary::GetVer(int32_t dev, char* text) { return dc_getver(dev, text); }
int16_t ReaderLibrary::SetCpu(int32_t dev, uint8_t slot) { return dc_setcpu(dev, slot); }
int16_t ReaderLibrary::CpuReset(int32_t dev, uint8_t* atrLen, uint8_t* atr) {
  return dc_cpureset(dev, atrLen, atr);
}
// The Int variant fits the 32-bit len and rlen of this interface.
int16_t ReaderLibrary::CpuApdu(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen, uint8_t* rsp) {
  return dc_cpuapduInt(dev, len, cmd, rlen, rsp);
}
int16_t ReaderLibrary::CardN(int32_t dev, uint8_t mode, uint32_t* snrLen, uint8_t* snr) {
  return dc_card_n(dev, mode, snrLen, snr);
}
int16_t ReaderLibrary::ProReset(int32_t dev, uint8_t* atsLen, uint8_t* ats) {
  return dc_pro_reset(dev, atsLen, ats);
}
int16_t ReaderLibrary::ProCommandLink(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen,
                                      uint8_t* rsp, uint8_t timeout) {
  return dc_pro_commandlinkInt(dev, len, cmd, rlen, rsp, timeout);
}
int16_t ReaderLibrary::Reset(int32_t dev, uint16_t duration) { return dc_reset(dev, duration); }

}  // namespace decard
