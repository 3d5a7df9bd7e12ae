// The per-user client folder: ${XDG_CONFIG_HOME:-$HOME/.config}/ZunClient/.
#pragma once

#include <string>

namespace compat {

// Path of the folder with a trailing '/', created 0700 when missing.
// Empty when no home folder can be found or the folder cannot be made.
std::string ClientFolder();

// Creates `path` (and missing parents) with mode 0700; true when it exists.
// The folder itself must be the user's and is made 0700 when it is not.
bool MakePrivateFolder(const std::string& path);

// Creates the missing folders of `path` (parents first) with `mode`; folders
// that exist are left as they are. True when `path` is a folder afterwards.
bool MakeFolderPath(const std::string& path, unsigned mode);

}  // namespace compat
