// Secrets kept in profile files: base64 of the bytes protected for the
// current user, or plain text in files written by hand.
#pragma once

#include <string>

#include "util/tri_string.h"

namespace net::detail {

// The narrow (GBK) secret that a stored profile value holds.
CTriString RevealStoredSecret(const std::string& stored);

// Overwrites both forms of a text before it is dropped.
void WipeText(CTriString* text);
void WipeString(std::string* text);

}  // namespace net::detail
