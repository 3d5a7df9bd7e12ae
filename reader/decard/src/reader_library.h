// The driver's reader library: libdcreader's dc_* functions.
#pragma once

#include "dc_library.h"

namespace decard {

// The override marks make the build fail if a signature here drifts from DcLibrary. The class adds
// no data members of its own, so one object can serve several devices, told apart by the dev
// argument of each call after InitName.
class ReaderLibrary final : public DcLibrary {
 public:
  int32_t InitName(int32_t port, int32_t reserved, const char* model) override;
  int16_t Exit(int32_t dev) override;
  int16_t GetVer(int32_t dev, char* text) override;
  int16_t SetCpu(int32_t dev, uint8_t slot) override;
  int16_t CpuReset(int32_t dev, uint8_t* atrLen, uint8_t* atr) override;
  int16_t CpuApdu(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen, uint8_t* rsp) override;
  int16_t CardN(int32_t dev, uint8_t mode, uint32_t* snrLen, uint8_t* snr) override;
  int16_t ProReset(int32_t dev, uint8_t* atsLen, uint8_t* ats) override;
  int16_t ProCommandLink(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen, uint8_t* rsp,
                         uint8_t timeout) override;
  int16_t Reset(int32_t dev, uint16_t duration) override;
};

}  // namespace decard
