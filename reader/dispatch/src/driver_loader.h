// Loading a reader driver file into a function table.
#pragma once

#include <optional>
#include <string>

#include "pell/pell_api.h"

namespace pell {

struct LoadedDriver {
  void* handle = nullptr;  // kept open for the life of the process
  PellDriverTable table{};
};

// Loads the driver at the absolute `path`. Every export must be defined by
// that file itself: one that only resolves through the driver's own
// dependencies (the dispatcher among them) would forward back into the
// dispatcher. On failure the file is closed again and `error` says why.
std::optional<LoadedDriver> LoadDriver(const std::string& path, std::string* error);

// Absolute folder of the loaded module that holds `address`; empty when
// unknown. A module found through a relative search entry is resolved
// against the current folder, so call it while that still holds: at load.
std::string FolderOfModule(const void* address);

}  // namespace pell
