// The reader a device owns: `CReader` is the abstract connection, `CReaderPCSC`
// the PC/SC one. Every operation returns a result code; PC/SC failures pass
// through unchanged.
#pragma once

#include <cstdint>

#include "cardaccess/pcsc_api.h"
#include "core/result_codes.h"

namespace cardaccess {

class CReader {
 public:
  virtual ~CReader() = default;
  virtual rc::Code Connect(const char* readerName, int reserved) = 0;
  virtual rc::Code Disconnect(int reserved) = 0;
  // The response data (without the status word) goes to `response`, whose
  // capacity is *responseLength; a null `response` asks only for the length.
  virtual rc::Code Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                            uint32_t* responseLength, uint32_t* statusWord, int reserved) = 0;
  virtual rc::Code Reconnect(int reserved) = 0;
  virtual rc::Code BeginTransaction(int reserved, int reserved2) = 0;
  virtual rc::Code EndTransaction(int reserved) = 0;
  // The protocol of the connection (pcsc::kProtocolT0 or kProtocolT1), 0 when unconnected.
  virtual uint32_t ActiveProtocol() const = 0;
};

class CReaderPCSC final : public CReader {
 public:
  // Longest reader name the object keeps (in 200 bytes with its terminator).
  static constexpr size_t kMaxNameLength = 199;
  // Largest response a transmission receives, status word included.
  static constexpr uint32_t kMaxResponse = 65536 + 2;

  explicit CReaderPCSC(pcsc::Api& api = pcsc::SystemApi()) : api_(api) {}
  ~CReaderPCSC() override;
  CReaderPCSC(const CReaderPCSC&) = delete;
  CReaderPCSC& operator=(const CReaderPCSC&) = delete;

  rc::Code Connect(const char* readerName, int reserved) override;
  rc::Code Disconnect(int reserved) override;
  rc::Code Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t* statusWord, int reserved) override;
  rc::Code Reconnect(int reserved) override;
  rc::Code BeginTransaction(int reserved, int reserved2) override;
  rc::Code EndTransaction(int reserved) override;
  uint32_t ActiveProtocol() const override { return protocol_; }

  const char* Name() const { return name_; }
  bool Connected() const { return hasCard_; }

 private:
  void ReleaseContext();

  pcsc::Api& api_;
  uint32_t protocol_ = 0;
  pcsc::Context context_ = 0;
  bool hasContext_ = false;
  pcsc::Card card_ = 0;
  bool hasCard_ = false;
  char name_[200] = {};
};

}  // namespace cardaccess
