// Command/response buffers of the card layer: one for the application unit
// (APDU), one for the transport unit (TPDU). Same layout, different checks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace deka {

inline constexpr size_t kUnitArea = 265;
inline constexpr size_t kApduMaxResponse = 258;  // 256 data bytes and the status word

class UnitStorage {
 protected:
  UnitStorage() = default;
  ~UnitStorage();
  UnitStorage(const UnitStorage&) = default;
  UnitStorage& operator=(const UnitStorage&) = default;
  std::span<const uint8_t> command() const { return {cmd_.data(), cmdLen_}; }
  std::span<const uint8_t> response() const { return {resp_.data(), respLen_}; }
  void StoreCommand(std::span<const uint8_t> bytes);
  void StoreResponse(std::span<const uint8_t> bytes);
  void ClearResponse();
  uint16_t cmdLen_ = 0;
  std::array<uint8_t, kUnitArea> cmd_{};
  uint16_t respLen_ = 0;
  std::array<uint8_t, kUnitArea> resp_{};
};

class ApduBuffer : public UnitStorage {
 public:
  std::span<const uint8_t> Command() const;
  uint16_t CommandLength() const;
  bool HasCommand() const { return cmdLen_ != 0; }
  // 0 (unknown), or the ISO 7816-4 case 1..4 the command's length implies.
  int Case() const;
  // Accepts lengths 4, 5, Lc+5 and Lc+6 only.
  void SetCommand(std::span<const uint8_t> bytes);
  // Le of the command, for cases 2 and 4 (0 meaning 256 is left to callers).
  uint8_t Le() const;
  void SetLe(uint8_t le);

  bool HasResponse() const { return respLen_ != 0; }
  std::span<const uint8_t> Response() const;
  uint16_t ResponseLength() const;
  uint16_t ResponseDataLength() const;
  std::span<const uint8_t> ResponseData() const;
  uint16_t Sw() const;
  // Accepts 2 to 258 bytes.
  void SetResponse(std::span<const uint8_t> bytes);
  // Copies the data without the status word; `out` must hold them.
  uint16_t CopyResponseData(std::span<uint8_t> out) const;
};

class TpduBuffer : public UnitStorage {
 public:
  std::span<const uint8_t> Command() const;
  uint16_t CommandLength() const;
  // At least 4 bytes; clears the response.
  void SetCommand(std::span<const uint8_t> bytes);

  std::span<const uint8_t> Response() const;
  uint16_t ResponseLength() const;
  std::span<const uint8_t> ResponseData() const;
  uint16_t Sw() const;
  uint8_t Sw2() const;
  // 2 to 265 bytes.
  void SetResponse(std::span<const uint8_t> bytes);
};

}  // namespace deka
