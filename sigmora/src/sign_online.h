// The server halves of signing and signature verification: the stamp-sign
// exchange that completes a signed record, and the confirmation of a record
// at the address it names.
#pragma once

#include <chrono>
#include <string>

#include "frame.h"
#include "sigmora/sigmora.h"

namespace sigmora {

// Posts the record's first 3,660 bytes to stamp_sign and copies the
// completed record to `out` (untouched on any failure); reports 90, then 100.
rc::Code StampSign(const char* url, const SignResInfo& record, SignResInfo* out, const Progress& progress,
                   std::chrono::steady_clock::time_point start);

// The address of a record's confirmation text ("<word> <address>") when it
// may be posted to: https, and its host on the allow-list when that is set.
// Otherwise empty, with *why the reason (for the log).
std::string ConfirmationAddress(const char (&text)[100], std::string* why);

// Confirms the record at its address; a record whose address may not be used
// is left unconfirmed, as one without confirmation fields. *confirmed tells
// which.
rc::Code ConfirmSignature(const SignResInfo& record, bool* confirmed);

}  // namespace sigmora
