#include "compat/system_message.h"

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>

#include <cstring>

namespace compat {

std::string SystemMessageText(uint32_t code) {
  // Certificate-decoding codes that the certificate parser passes through.
  switch (code) {
    case 0x8009310Bu:
      return "ASN1 bad tag value met.";
    case 0x80092004u:
      return "Cannot find object or property.";
    default:
      break;
  }
  if ((code & 0xFFFF0000u) == 0x80100000u) {
    const char* text = pcsc_stringify_error(static_cast<LONG>(code));
    // pcsc-lite answers unknown codes with a generic "Unknown error: 0x..." text.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return {};
    return text;
  }
  if (code > 0 && code < 4096) {
    char buf[256] = {};
    const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return {};
    return text;
  }
  return {};
}

}  // namespace compat
