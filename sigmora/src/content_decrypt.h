// The two encrypted members of a personalisation answer, decrypted by the
// security module under its personalisation session key.
#pragma once

#include "frame.h"
#include "seal_data.h"

namespace sigmora {

// content_encryption -> the four items of `out` (ParseSealData);
// content_encryption_seal -> fileContent, its 0x80 padding removed (at most
// 1,024 bytes, else 0xE0170032). An answer that is not JSON 0xE0170032, a
// member that is not base64 0xE017002C; module failures pass through.
rc::Code ContentDecrypt(Device psam, const char* responseText, SealDataRecord* out);

}  // namespace sigmora
