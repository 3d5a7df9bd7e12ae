/*
 * Turns two card exchanges, a read of the serial file and a raw SELECT by AID, into result codes;
 * both work on the caller's device handle and keep no state between calls.
 */
#include "card.h"

#include <cstdint>

#include "core/seal_carrier.h"
#include "quorseal/quorseal.h"

namespace sigmora {

rc::Code ReadCardSerial(Device device, std::string* serial) {
  uint8_t record[9] = {};
  const rc::Code r =
      Quor_ReadFile(device, sealcarrier::kFileSerial, 0, record, sizeof record, nullptr, nullptr, 0);
  if (r != rc::kOk) return r;
  if (record[0] > 8) return rc::kInvalidData;
  static constexpr char kHex[] = "0123456789ABCDEF";
  serial->clear();
  // High nibble first: a record of 02 0A F3 gives "0AF3", and a length of 0 gives an empty text
  // with kOk.
  for (int i = 1; i <= record[0]; ++i) {
    serial->push_back(kHex[record[i] >> 4]);
    serial->push_back(kHex[record[i] & 0x0F]);
  }
  return rc::kOk;
}

rc::Code SelectSealApplication(Device device) {
  static constexpr uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                        0x00, 0x04, 'K',  'W',  'M',  'P'};
  uint8_t answer[256];
  uint32_t answerLength = sizeof answer;
  uint32_t sw = 0;
  const rc::Code r = Quor_Transmit(device, kSelect, sizeof kSelect, answer, &answerLength, &sw, 0);
  if (r != rc::kOk) return r;
  return sw == 0x9000 ? rc::kOk : rc::CardStatus(static_cast<uint16_t>(sw));
}

}  // namespace sigmora
