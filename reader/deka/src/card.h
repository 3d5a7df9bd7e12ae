// ISO 7816-4 card layer: turns an APDU of case 1 to 4 into transport
// exchanges with the PSAM (T=0 rules) or the seal chip (T=1 rules).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "smart_card.h"
#include "trace_redaction.h"
#include "unit_buffers.h"

namespace deka {

// GET RESPONSE rounds are bounded by data and by count, whatever the card says.
inline constexpr size_t kMaxCollected = 256;
inline constexpr int kMaxGetResponseRounds = 256;

class ReaderLink {
 public:
  ReaderLink() = default;
  ReaderLink(ISmartCard* manager, uint32_t reader) : manager_(manager), reader_(reader) {}

  bool Bound() const { return manager_ != nullptr && reader_ >= 0; }
  std::optional<uint32_t> Reader() const;
  // 2 when unbound, else the manager's current protocol.
  int Protocol() const;
  void SelectTarget(int protocol);
  void Exchange(TpduBuffer& tpdu);

 private:
  ISmartCard* manager_ = nullptr;
  int64_t reader_ = -1;
  // Secrecy of the last command other than GET RESPONSE, whose answers
  // GET RESPONSE goes on fetching.
  Secrecy lastSecrecy_;
};

class SmartCard {
 public:
  virtual ~SmartCard() = default;
};

class ISO7816_4CARD : public SmartCard {
 public:
  explicit ISO7816_4CARD(ReaderLink link = {}) : link_(link) {}

  virtual ApduBuffer& Apdu() { return apdu_; }
  virtual void SetChannel(uint8_t channel) { channel_ = channel; }
  virtual uint8_t Channel() const { return channel_; }
  virtual uint8_t ChannelClassBits() const;
  virtual void Case1WithChannel(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
  virtual void Case1(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
  virtual void Case2WithChannel(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le);
  virtual void Case2(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le);
  virtual void Case3WithChannel(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                std::span<const uint8_t> data);
  virtual void Case3(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
  virtual void Case4(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data,
                     uint8_t le);
  virtual void Case4WithChannel(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                std::span<const uint8_t> data, uint8_t le);
  virtual void SetCommand(std::span<const uint8_t> bytes) { apdu_.SetCommand(bytes); }
  // Transmit, then SW_ERROR unless the status word is `expected`.
  virtual uint16_t TransmitExpecting(uint16_t expected);
  virtual uint16_t Transmit();
  virtual uint16_t ExchangeCase1();
  virtual uint16_t ExchangeCase2();
  virtual uint16_t ExchangeCase3();
  virtual uint16_t ExchangeCase4();
  // Moves a T=1 case-4 answer into the APDU response, the data cut to Le.
  virtual void T1Case4Response(const TpduBuffer& tpdu);
  // Sends GET RESPONSE for `le` bytes; the answer stays in `tpdu`.
  virtual uint16_t GetResponse(uint8_t le, TpduBuffer& tpdu);

  ReaderLink& Link() { return link_; }

 protected:
  // true for T=0 (the PSAM); C_APDU_PROTOCOL_ERR for an unknown protocol.
  bool IsT0() const;
  // GET RESPONSE rounds while the card answers 61xx, then the APDU response:
  // at most `lmax` collected bytes and the last status word.
  uint16_t CollectT0(TpduBuffer& tpdu, std::span<const uint8_t> initialData, uint16_t sw, size_t lmax);
  void SendTpdu(TpduBuffer& tpdu, std::span<const uint8_t> bytes);

  ReaderLink link_;
  uint8_t channel_ = 0;
  ApduBuffer apdu_;
};

// The seal reader's card object: T=1 answers kept whole, GET RESPONSE always
// with class byte 00.
class PELLCard : public ISO7816_4CARD {
 public:
  PELLCard() = default;
  PELLCard(ISmartCard* manager, uint32_t reader) : ISO7816_4CARD(ReaderLink(manager, reader)) {}

  void T1Case4Response(const TpduBuffer& tpdu) override;
  uint16_t GetResponse(uint8_t le, TpduBuffer& tpdu) override;

  // Selects the target (1 PSAM, 2 seal chip), sets `apdu` and transmits it.
  uint16_t Send(int target, std::span<const uint8_t> apdu);
};

}  // namespace deka
