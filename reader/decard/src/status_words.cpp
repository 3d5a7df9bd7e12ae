/*
 * Turns the two status bytes of an answer into a result code, checking first the words recognised
 * by their high byte, then the exact ones.
 */
#include "status_words.h"

#include "pell/pell_api.h"

namespace decard {

rc::Code MapStatusWord(uint16_t sw) {
  const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
  // The data that came with 61 xx is used as it is; no GET RESPONSE.
  if (sw == rc::kSwOk || sw1 == 0x61) return rc::kOk;
  // The low byte varies in this group, for example with the retries left in 63 Cx, and is dropped:
  // 63 C2 and 63 C1 give the same code.
  if (sw1 == 0x63) return rc::Reader(0x00A5);
  if (sw1 == 0x6C) return rc::Reader(0x00A2);
  switch (sw) {
    case 0x6581:
      return rc::Reader(0x00A1);
    case 0x6700:
      return rc::Reader(0x0011);
    case 0x6901:
    case 0x6985:
    case 0x6986:
      return rc::Reader(0x0016);
    case 0x6982:
      return rc::Reader(0x0010);
    case 0x6983:
    case 0x9303:
      return rc::Reader(0x0021);
    case 0x6984:
      return rc::Reader(0x0015);
    case 0x6988:
      return rc::Reader(0x0012);
    case 0x6A80:
      return rc::Reader(0x0013);
    case 0x6A81:
      return rc::Reader(0x0063);
    case 0x6A82:
      return rc::Reader(0x0030);
    case 0x6A83:
      return rc::Reader(0x0020);
    case 0x6A84:
      return rc::Reader(0x0090);
    case 0x6A86:
    case 0x6A87:
      return rc::Reader(0x00A0);
    case 0x6A88:
      return rc::Reader(0x0034);
    case 0x6B00:
      return rc::Reader(0x0032);
    case 0x6F00:
      return rc::Reader(0x00A3);
    // Words not listed, such as 6A 89, end as an error, never as success.
    default:
      return PELL_E_BAD_ANSWER;
  }
}

}  // namespace decard
