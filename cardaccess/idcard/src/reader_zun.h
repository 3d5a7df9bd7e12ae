// The identity card's readers: `CReaderZun` is the PC/SC reader with its
// retry rule, probing enumeration and card registration; the two vendor
// readers change only how a command is transmitted, to drive their PIN pads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "card_types.h"
#include "cardaccess/pcsc_api.h"
#include "cardaccess/reader.h"
#include "core/result_codes.h"

namespace quorzun {

namespace pcsc = cardaccess::pcsc;

// Reader kinds from the reader's name; 1 to 4 are the known identity readers.
enum ReaderKind : int {
  kKindPlain = 0,
  kKindZhiFuTong = 1,
  kKindDongLian = 2,
  kKindZun003 = 3,
  kKindZun001 = 4,
  kKindZunOther = 5,
};
int ReaderKindFromName(const char* name);

// SELECT of the identity application, which the probe sends.
inline constexpr uint8_t kIdentityAid[8] = {0xA0, 0x00, 0x00, 0x00, 0x03, 'Z', 'U', 'N'};

struct ReaderTiming {
  int attempts = 50;
  std::chrono::milliseconds lostContextDelay{100};
  std::chrono::milliseconds serviceWait{5000};
  std::chrono::milliseconds vendorPoll{1};
  // PIN-pad polls end after this many rounds (the pad times out long before).
  int vendorPollLimit = 600000;
};

class CReaderZun : public cardaccess::CReader {
 public:
  static constexpr size_t kMaxNameLength = 199;

  CReaderZun(pcsc::Api& api, CardTypeStore& store, const ReaderTiming& timing = {});
  ~CReaderZun() override;
  CReaderZun(const CReaderZun&) = delete;
  CReaderZun& operator=(const CReaderZun&) = delete;

  // Waits (bounded) for the service, then opens the context.
  rc::Code OpenContext();
  rc::Code CloseContext();
  // A multi-string of every reader, or with `filtered` of the readers that
  // hold an identity card (output-buffer rule).
  rc::Code ListReaders(char* out, uint32_t* length, bool filtered);
  // The reader's ATR (length 0 when it holds no card).
  rc::Code Status(const char* readerName, uint8_t* atr, uint32_t* atrLength);

  // Connects shared, probing and registering a card whose ATR is unknown:
  // 0xE0170019 when there is no card or it is not an identity card.
  rc::Code Connect(const char* readerName, int reserved) override;
  rc::Code Disconnect(int reserved) override;
  rc::Code Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t* statusWord, int reserved) override;
  // Reconnects, resetting the card.
  rc::Code Reconnect(int reserved) override;
  rc::Code BeginTransaction(int reserved, int reserved2) override;
  rc::Code EndTransaction(int reserved) override;
  uint32_t ActiveProtocol() const override { return protocol_; }

  int Kind() const { return kind_; }
  const char* Name() const { return name_; }
  size_t RememberedAtrs() const { return remembered_.size(); }

 protected:
  // One transmission through the retry rule.
  rc::Code TransmitOnce(std::span<const uint8_t> command, uint8_t* response, uint32_t* responseLength,
                        uint32_t* statusWord);
  const ReaderTiming& Timing() const { return timing_; }

 private:
  // Runs `call` under the retry rule; `onCard`: the call needs the card
  // handle (transmit and the transactions).
  template <class Call>
  rc::Code WithRetry(Call&& call, bool onCard);
  rc::Code RawConnect(const std::string& name);
  rc::Code ConnectProbing(const char* readerName, bool* refused);
  bool Remembered(std::span<const uint8_t> atr) const;

  pcsc::Api& api_;
  CardTypeStore& store_;
  ReaderTiming timing_;
  uint32_t protocol_ = 0;
  pcsc::Context context_ = 0;
  bool hasContext_ = false;
  pcsc::Card card_ = 0;
  bool hasCard_ = false;
  int kind_ = kKindPlain;
  std::vector<std::vector<uint8_t>> remembered_;
  char name_[200] = {};
};

// After a PIN-pad command (F0 F2 ...) answered 9000, polls F0 F2 10 00 00
// while the pad answers 8060.
class CReaderDongLian final : public CReaderZun {
 public:
  using CReaderZun::CReaderZun;
  rc::Code Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t* statusWord, int reserved) override;
};

// While the reader answers 9600, sends 7E 96 00 00 00 instead.
class CReaderZhiFuTong final : public CReaderZun {
 public:
  using CReaderZun::CReaderZun;
  rc::Code Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t* statusWord, int reserved) override;
};

// The reader object a device of this kind keeps.
std::unique_ptr<CReaderZun> MakeDeviceReader(int kind, pcsc::Api& api, CardTypeStore& store,
                                             const ReaderTiming& timing);

}  // namespace quorzun
