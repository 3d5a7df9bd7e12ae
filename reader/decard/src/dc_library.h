// The ten reader-library operations the driver uses, behind one interface so
// the driver can be driven by the real library or by a test bench. Results
// follow the reader library: 0 is success; dc_init_name gives a device
// handle (> 0) or a negative value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace decard {

// Buffer sizes the reader library may fill (it takes no capacities).
inline constexpr size_t kVersionBuffer = 128;
inline constexpr size_t kSerialBuffer = 64;
inline constexpr size_t kResetBuffer = 256;
// Answers carry at most 256 bytes, status word included; the buffer has room
// to spare so that a library that breaks its word cannot run past it.
inline constexpr size_t kAnswerLimit = 256;
inline constexpr size_t kAnswerBuffer = 512;

class DcLibrary {
 public:
  virtual ~DcLibrary() = default;
  virtual int32_t InitName(int32_t port, int32_t reserved, const char* model) = 0;
  virtual int16_t Exit(int32_t dev) = 0;
  virtual int16_t GetVer(int32_t dev, char* text) = 0;
  virtual int16_t SetCpu(int32_t dev, uint8_t slot) = 0;
  virtual int16_t CpuReset(int32_t dev, uint8_t* atrLen, uint8_t* atr) = 0;
  virtual int16_t CpuApdu(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen, uint8_t* rsp) = 0;
  virtual int16_t CardN(int32_t dev, uint8_t mode, uint32_t* snrLen, uint8_t* snr) = 0;
  virtual int16_t ProReset(int32_t dev, uint8_t* atsLen, uint8_t* ats) = 0;
  virtual int16_t ProCommandLink(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen, uint8_t* rsp,
                                 uint8_t timeout) = 0;
  virtual int16_t Reset(int32_t dev, uint16_t duration) = 0;
};

}  // namespace decard
