// The per-user client folder: ${XDG_CONFIG_HOME:-$HOME/.config}/ZunClient/.
#pragma once

#include <string>

namespace compat {

// Path of the folder with a trailing '/', created 0700 when missing.
// Empty when no home folder can be found or the folder cannot be made.
std::string ClientFolder();

// Creates `path` (and missing parents) with mode 0700; true when it exists.
bool MakePrivateFolder(const std::string& path);

}  // namespace compat
