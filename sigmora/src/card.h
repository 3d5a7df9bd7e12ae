// Card routines several exports share.
#pragma once

#include <string>

#include "frame.h"

namespace sigmora {

// Card file 5: the serial's length (at most 8) and the serial, as upper-case
// hex text. A length above 8 gives 0xE0170032.
rc::Code ReadCardSerial(Device device, std::string* serial);

// Selects the seal application with a raw SELECT by AID; a status word other
// than 9000 gives 0xE0180000 | SW.
rc::Code SelectSealApplication(Device device);

}  // namespace sigmora
