// KwUpdate: fetch the update description, compare it with the installed
// version, prompt, and start KwUF.
#pragma once

#include <string>
#include <vector>

#include "core/result_codes.h"
#include "update_info.h"

namespace update {

// KwUF's command line is at most this many characters (the Windows limit);
// a longer one fails with E2BIG before anything is started.
inline constexpr size_t kMaxCommandLineChars = 32767;

// u, n, v, s, h and g joined by '~' as they are (a '~' inside a field shifts
// KwUF's fields), as UTF-8 text; E2BIG when too long.
int BuildKwUfCommandLine(const UpdateInfo& info, std::string* commandLine);

// The exit code of a check run ("-CheckUpdate") for an offered update.
rc::Code CheckRunCode(int mode);

// The decimal value of the prompt mode text (0 when it is not a number).
int PromptMode(const std::string& text);

// One run of KwUpdate with its arguments (without the program name).
rc::Code RunUpdateCheck(const std::vector<std::string>& args);

}  // namespace update
