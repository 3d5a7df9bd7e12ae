// The standard PC/SC reader road: the carrier on a reader that QuorSeal
// reaches, used when no dedicated reader is attached. QuorSeal is
// initialised and finalised in pairs inside each flow.
#pragma once

#include <cstdint>
#include <string>

#include "kwapi/kwapi.h"
#include "kwcore/server_protocol.h"

namespace kw {

// Online verification: the carrier derives the session key with the
// verification server (Rc from the carrier, token1 and Rr from the server).
rc::Code StanderReaderSpecialReaderVerifyOnlineProc(kwcore::HttpPoster& http, const std::string& url,
                                                    SealInfo* out, SealProgressFn cb, void* userData);

// The chip serial of the carrier on the one standard reader (8 bytes).
rc::Code StandardReaderUid(uint8_t* uid);

}  // namespace kw
