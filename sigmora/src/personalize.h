// VOK_Personalize: a seal issued onto a carrier against the personalisation
// server, with the PC/SC security module beside it.
#pragma once

#include "frame.h"
#include "sigmora/sigmora.h"

namespace sigmora {

rc::Code Personalize(const char* url, const char* psamDevice, const char* cardDevice,
                     PersonalizeRequest* request, const Progress& progress);

}  // namespace sigmora
