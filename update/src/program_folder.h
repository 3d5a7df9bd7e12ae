// The folder of the running program.
#pragma once

#include <string>

namespace update {

// Without a trailing '/'; empty (errno set) when it cannot be found.
std::string ProgramFolder();

}  // namespace update
