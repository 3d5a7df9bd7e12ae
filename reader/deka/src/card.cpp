/*
 * Builds ISO 7816-4 commands, sends them through the reader manager and assembles the answer. The
 * Case builders or SetCommand fill apdu_, Transmit picks an exchange by the command's case, and
 * that exchange stores the response in the same apdu_, so each command must be sent before the
 * next is built. The protocol is asked of the link during the exchange and decides whether Le is
 * sent along or the data are fetched with GET RESPONSE. Status words are returned as values;
 * malformed commands and unknown protocols throw.
 */
#include "card.h"

#include <algorithm>
#include <vector>

#include "smartcard_exception.h"
#include "trace.h"
#include "wipe.h"

namespace deka {

// ---- ReaderLink

std::optional<uint32_t> ReaderLink::Reader() const {
  if (!Bound()) return std::nullopt;
  // Bound() has ruled out -1 by now, which the cast would turn into reader 4294967295.
  return static_cast<uint32_t>(reader_);
}

int ReaderLink::Protocol() const {
  if (!Bound()) return kProtocolUser;
  return manager_->getProtocol(static_cast<uint32_t>(reader_));
}

void ReaderLink::SelectTarget(int protocol) {
  if (!Bound()) return;
  manager_->setProtocol(static_cast<uint32_t>(reader_), protocol);
}

void ReaderLink::Exchange(TpduBuffer& tpdu) {
  if (!Bound()) return;
  const uint32_t reader = static_cast<uint32_t>(reader_);
  const bool psam = Protocol() == kProtocolPsam;
  auto command = tpdu.Command();
  Secrecy secrecy = SecrecyOf(command);
  // GET RESPONSE does not overwrite lastSecrecy_, so a chain of several rounds stays under the
  // answer rule of the command that began it.
  if (IsGetResponse(command))
    secrecy.answerData = lastSecrecy_.answerData;
  else
    lastSecrecy_ = secrecy;
  Trace& trace = Trace::Get();
  if (trace.Enabled(level::kCall))
    trace.Line(level::kCall, reader, "transmitTPDU",
               std::string(psam ? "PSAM CAPDU " : "USER CAPDU ") + CommandForTrace(command, secrecy));
  manager_->transmitTPDU(reader, tpdu);
  if (trace.Enabled(level::kCall))
    trace.Line(level::kCall, reader, "transmitTPDU",
               std::string(psam ? "PSAM RAPDU " : "USER RAPDU ") + AnswerForTrace(tpdu.Response(), secrecy));
}

// ---- ISO7816_4CARD

uint8_t ISO7816_4CARD::ChannelClassBits() const {
  // Channels 0 to 3 sit in the two low bits. Channel 5 gives 0x41 and channel 19 gives 0x4F;
  // channel 20 would spill out of the four low bits, so it throws.
  if (channel_ <= 3) return channel_;
  // Further channels of ISO 7816-4: 0x40 plus channel - 4, up to 19.
  if (channel_ <= 19) return static_cast<uint8_t>(0x40 | (channel_ - 4));
  Throw(ScError::C_APDU_CLASS_LOGIC_CHANNEL_ERR);
}

void ISO7816_4CARD::Case1WithChannel(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  // The channel bits are ORed in, not replaced, so cla must come with them clear: 0x01 on channel
  // 2 would become 0x03, which is channel 3.
  Case1(static_cast<uint8_t>(cla | ChannelClassBits()), ins, p1, p2);
}

void ISO7816_4CARD::Case1(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  const uint8_t c[] = {cla, ins, p1, p2};
  apdu_.SetCommand(c);
}

void ISO7816_4CARD::Case2WithChannel(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le) {
  Case2(static_cast<uint8_t>(cla | ChannelClassBits()), ins, p1, p2, le);
}

void ISO7816_4CARD::Case2(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le) {
  const uint8_t c[] = {cla, ins, p1, p2, le};
  apdu_.SetCommand(c);
}

void ISO7816_4CARD::Case3WithChannel(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                     std::span<const uint8_t> data) {
  Case3(static_cast<uint8_t>(cla | ChannelClassBits()), ins, p1, p2, data);
}

void ISO7816_4CARD::Case3(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data) {
  // Without data the bytes would read as a case-2 command asking for 256 bytes.
  if (data.empty() || data.size() >= 256) Throw(ScError::C_APDU_LEN_ERR);
  std::vector<uint8_t> c = {cla, ins, p1, p2, static_cast<uint8_t>(data.size())};
  // Reserving the full size first keeps the insert from reallocating, which would free a block
  // holding command data before the wipe could reach it.
  c.reserve(5 + data.size());
  WipeOnExit wipe(c);
  c.insert(c.end(), data.begin(), data.end());
  apdu_.SetCommand(c);
}

void ISO7816_4CARD::Case4(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data,
                          uint8_t le) {
  // Lc is a single byte: 256 data bytes would be cast to a length of 0.
  if (data.empty() || data.size() > 255) Throw(ScError::C_APDU_LEN_ERR);
  std::vector<uint8_t> c = {cla, ins, p1, p2, static_cast<uint8_t>(data.size())};
  c.reserve(6 + data.size());
  WipeOnExit wipe(c);
  c.insert(c.end(), data.begin(), data.end());
  c.push_back(le);
  apdu_.SetCommand(c);
}

void ISO7816_4CARD::Case4WithChannel(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                     std::span<const uint8_t> data, uint8_t le) {
  Case4(static_cast<uint8_t>(cla | ChannelClassBits()), ins, p1, p2, data, le);
}

uint16_t ISO7816_4CARD::TransmitExpecting(uint16_t expected) {
  // The response is already in apdu_ when the comparison throws, so a caller that catches SW_ERROR
  // can still read it there.
  uint16_t sw = Transmit();
  if (sw != expected) Throw(ScError::SW_ERROR);
  return sw;
}

uint16_t ISO7816_4CARD::Transmit() {
  apdu_.Command();
  switch (apdu_.Case()) {
    case 1:
      return ExchangeCase1();
    case 2:
      return ExchangeCase2();
    case 3:
      return ExchangeCase3();
    case 4:
      return ExchangeCase4();
    default:
      Throw(ScError::C_APDU_CASE_ERR);
  }
}

bool ISO7816_4CARD::IsT0() const {
  int p = link_.Protocol();
  if (p == kProtocolPsam) return true;
  if (p == kProtocolUser) return false;
  Throw(ScError::C_APDU_PROTOCOL_ERR);
}

void ISO7816_4CARD::SendTpdu(TpduBuffer& tpdu, std::span<const uint8_t> bytes) {
  tpdu.SetCommand(bytes);
  link_.Exchange(tpdu);
}

uint16_t ISO7816_4CARD::ExchangeCase1() {
  auto c = apdu_.Command();
  if (c.size() != 4) Throw(ScError::C_APDU_LEN_ERR);
  // Called only for its check: an unknown protocol throws before anything is sent, while both
  // known ones go out alike.
  IsT0();
  // A T=0 header has five bytes, so the four-byte command gets a zero P3.
  const uint8_t t[] = {c[0], c[1], c[2], c[3], 0x00};
  TpduBuffer tpdu;
  SendTpdu(tpdu, t);
  if (tpdu.ResponseLength() != 2) Throw(ScError::R_APDU_LEN_ERR);
  apdu_.SetResponse(tpdu.Response());
  return apdu_.Sw();
}

uint16_t ISO7816_4CARD::ExchangeCase2() {
  if (apdu_.Command().size() != 5) Throw(ScError::C_APDU_LEN_ERR);
  const bool t0 = IsT0();
  TpduBuffer tpdu;
  SendTpdu(tpdu, apdu_.Command());
  if (!t0) {
    apdu_.SetResponse(tpdu.Response());
    return apdu_.Sw();
  }
  // A wrong Le is corrected once; a card that asks again is answered as it stands.
  if ((tpdu.Sw() >> 8) == 0x6C) {
    // SetLe changes the stored command itself, so the repeat and the limit below both use the
    // corrected value. For example, Le 00 answered by 6C08 is sent again with Le 08, and at most 8
    // bytes are kept.
    apdu_.SetLe(tpdu.Sw2());
    SendTpdu(tpdu, apdu_.Command());
  }
  const size_t le = apdu_.Le();
  return CollectT0(tpdu, tpdu.ResponseData(), tpdu.Sw(), le == 0 ? 256 : le);
}

uint16_t ISO7816_4CARD::ExchangeCase3() {
  if (apdu_.Case() != 3 || apdu_.Command()[4] == 0) Throw(ScError::C_APDU_LEN_ERR);
  IsT0();
  TpduBuffer tpdu;
  SendTpdu(tpdu, apdu_.Command());
  // A 61xx status is handed back as it stands; no GET RESPONSE follows a case-3 command.
  apdu_.SetResponse(tpdu.Response());
  return apdu_.Sw();
}

uint16_t ISO7816_4CARD::ExchangeCase4() {
  if (apdu_.Case() != 4 || apdu_.Command()[4] == 0) Throw(ScError::C_APDU_LEN_ERR);
  TpduBuffer tpdu;
  if (!IsT0()) {
    SendTpdu(tpdu, apdu_.Command());
    T1Case4Response(tpdu);
    return apdu_.Sw();
  }
  auto c = apdu_.Command();
  // Under T=0 the command goes out without its last byte, Le, which serves instead as the length
  // of the first GET RESPONSE.
  SendTpdu(tpdu, c.first(c.size() - 1));
  const uint16_t sw = tpdu.Sw();
  const uint8_t le = apdu_.Le();
  if (sw == 0x9000 || (sw >> 8) == 0x61) {
    // The card holds the answer until asked for it: 9000 here means "Le bytes ready".
    const uint16_t next = sw == 0x9000 ? static_cast<uint16_t>(0x6100 | le) : sw;
    return CollectT0(tpdu, tpdu.ResponseData(), next, le == 0 ? 256 : le);
  }
  apdu_.SetResponse(tpdu.Response());
  return apdu_.Sw();
}

uint16_t ISO7816_4CARD::CollectT0(TpduBuffer& tpdu, std::span<const uint8_t> initialData, uint16_t sw,
                                  size_t lmax) {
  std::vector<uint8_t> collected;
  collected.reserve(kMaxCollected + 2);
  WipeOnExit wipe(collected);
  // The callers pass a view of tpdu's own response, so it has to be copied before GetResponse
  // reuses that buffer.
  collected.assign(initialData.begin(),
                   initialData.begin() + static_cast<ptrdiff_t>(std::min(initialData.size(), kMaxCollected)));
  // The round limit matters when a card keeps answering 61xx without data, since the collected
  // size would then never reach its bound.
  for (int round = 0; (sw >> 8) == 0x61 && collected.size() < kMaxCollected && round < kMaxGetResponseRounds;
       ++round) {
    sw = GetResponse(static_cast<uint8_t>(sw & 0xFF), tpdu);
    auto data = tpdu.ResponseData();
    size_t take = std::min(data.size(), kMaxCollected - collected.size());
    collected.insert(collected.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
  }
  // The cut to lmax comes after the loop: with Le 10 and 20 bytes collected, 16 stay. The status
  // appended is the last one received, still 61xx if a bound ended the loop.
  collected.resize(std::min(collected.size(), lmax));
  collected.push_back(static_cast<uint8_t>(sw >> 8));
  collected.push_back(static_cast<uint8_t>(sw));
  apdu_.SetResponse(collected);
  return apdu_.Sw();
}

void ISO7816_4CARD::T1Case4Response(const TpduBuffer& tpdu) {
  const size_t le = apdu_.Le() == 0 ? 256 : apdu_.Le();
  auto data = tpdu.ResponseData();
  std::vector<uint8_t> r;
  r.reserve(le + 2);
  WipeOnExit wipe(r);
  r.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), le)));
  r.push_back(static_cast<uint8_t>(tpdu.Sw() >> 8));
  r.push_back(static_cast<uint8_t>(tpdu.Sw()));
  apdu_.SetResponse(r);
}

uint16_t ISO7816_4CARD::GetResponse(uint8_t le, TpduBuffer& tpdu) {
  uint8_t cla = apdu_.Command()[0];
  // For classes below 0x80 only the channel coding is kept, without the secure messaging and
  // chaining bits: 0x0C becomes 0x00 and 0x65 becomes 0x45. Classes from 0x80 up pass unchanged.
  if (cla < 0x80) cla = (cla & 0x40) ? (cla & 0x4F) : (cla & 0x43);
  const uint8_t c[] = {cla, 0xC0, 0x00, 0x00, le};
  SendTpdu(tpdu, c);
  return tpdu.Sw();
}

// ---- PELLCard

void PELLCard::T1Case4Response(const TpduBuffer& tpdu) { apdu_.SetResponse(tpdu.Response()); }

uint16_t PELLCard::GetResponse(uint8_t le, TpduBuffer& tpdu) {
  const uint8_t c[] = {0x00, 0xC0, 0x00, 0x00, le};
  SendTpdu(tpdu, c);
  return tpdu.Sw();
}

uint16_t PELLCard::Send(int target, std::span<const uint8_t> apdu) {
  // The target has to be set first, because Transmit asks the link for the protocol to choose its
  // rules. If selecting throws, apdu_ keeps its earlier command.
  link_.SelectTarget(target);
  SetCommand(apdu);
  return Transmit();
}

}  // namespace deka
