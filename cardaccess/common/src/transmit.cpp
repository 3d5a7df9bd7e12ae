#include "cardaccess/transmit.h"

namespace cardaccess {

rc::Code GetResponse(CReader& reader, uint32_t* statusWord, uint8_t* response, uint32_t* responseLength) {
  if (statusWord == nullptr || responseLength == nullptr) return rc::kInvalidParam;
  const uint8_t cmd[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(*statusWord & 0xFF)};
  uint32_t sw = 0;
  rc::Code r = reader.Transmit(cmd, sizeof cmd, response, responseLength, &sw, 0);
  if (r != rc::kOk) return r;
  *statusWord = sw;
  return sw == rc::kSwOk ? rc::kOk : rc::CardStatus(static_cast<uint16_t>(sw));
}

rc::Code FetchResponses(CReader& reader, uint32_t* statusWord, uint8_t* response, uint32_t* responseLength,
                        bool chained) {
  if (statusWord == nullptr || responseLength == nullptr) return rc::kInvalidParam;
  const uint32_t capacity = *responseLength;
  uint32_t got = 0;
  for (int round = 0;; ++round) {
    uint32_t length = capacity - got;
    rc::Code r = GetResponse(reader, statusWord, response == nullptr ? nullptr : response + got, &length);
    if (r == rc::kOk || r == rc::CardStatus(static_cast<uint16_t>(*statusWord))) got += length;
    *responseLength = got;
    const bool more = (*statusWord >> 8) == 0x61 && r != rc::kOk;
    if (!chained || !more || response == nullptr || round + 1 >= kMaxChainedResponses) return r;
  }
}

rc::Code TransmitCommand(ApduCommand& c, const TransmitRules& rules) {
  if (c.format == nullptr || c.format->reader == nullptr) return rc::kInvalidParam;
  CReader& reader = *c.format->reader;
  rc::Code r = BuildApdu(c);
  if (r != rc::kOk) return r;
  for (int round = 0;; ++round) {
    const uint32_t capacity = static_cast<uint32_t>(c.response.GetLength());
    c.responseLength = capacity;
    uint32_t sw = 0;
    r = reader.Transmit(c.encoded.GetData(), static_cast<uint32_t>(c.encoded.GetLength()),
                        c.response.GetData(), &c.responseLength, &sw, 0);
    if (r != rc::kOk) return r;
    c.statusWord = sw;
    if (sw == rc::kSwOk) return rc::kOk;
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    if (sw1 == 0x61) {
      c.responseLength = capacity;
      r = FetchResponses(reader, &c.statusWord, c.response.GetData(), &c.responseLength,
                         rules.followChainedResponses);
      if (r != rc::kOk) c.responseLength = 0;
      return r;
    }
    if (sw1 == 0x6C && round < rules.wrongLengthResends) {
      if (!rules.keepDataOnWrongLength) {
        c.lc = -1;
        c.data.Clear();
      }
      c.le = static_cast<int32_t>(sw & 0xFF);
      r = BuildApdu(c);
      if (r != rc::kOk) return r;
      continue;
    }
    c.responseLength = 0;
    return rc::CardStatus(static_cast<uint16_t>(sw));
  }
}

}  // namespace cardaccess
