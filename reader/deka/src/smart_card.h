// The reader manager's interface, as the card layer sees it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace deka {

class TpduBuffer;

inline constexpr size_t kMaxReaderIds = 250;
using ReaderIds = std::array<uint32_t, kMaxReaderIds>;

// Protocols of the card layer: 1 the PSAM (T=0 rules), 2 the seal chip (T=1).
inline constexpr int kProtocolPsam = 1;
inline constexpr int kProtocolUser = 2;

class ISmartCard {
 public:
  virtual ~ISmartCard() = default;
  // Refreshes the list; writes up to 250 numbers when `ids` is given.
  virtual uint32_t EnumerateReaders(ReaderIds* ids) = 0;
  virtual void connectReader(uint32_t reader, bool psamOnly) = 0;
  virtual void disconnectReader(uint32_t reader) = 0;
  virtual void resetReader(uint32_t reader) = 0;
  virtual void transmitTPDU(uint32_t reader, TpduBuffer& tpdu) = 0;
  virtual int getProtocol(uint32_t reader) = 0;
  virtual int setProtocol(uint32_t reader, int protocol) = 0;
  // which: 1 the PSAM serial, 2 the seal-chip serial, both read at connect.
  virtual void GetCachedSerial(uint32_t reader, int which, std::span<uint8_t, 8> out) = 0;
};

}  // namespace deka
