// KwUF: opens the update window with the two options of its command line.
#pragma once

#include <string>

#include "core/result_codes.h"
#include "update_info.h"

namespace update {

struct LauncherRequest {
  UpdateInfo info;  // fields 0 to 5 of the command line; missing ones empty
  int mode = 2;     // 1 when the command line holds "/update"
  int force = 0;    // 1 when it holds "-forceupdate"
};

// Reads a (narrow) command line as KwUpdate writes it.
LauncherRequest ReadLauncherCommandLine(const std::string& commandLine);

// One run of KwUF: 0xE0170032 for an empty command line, else the window
// is shown and closed and the result is 0.
rc::Code RunUpdateFileLauncher(const std::string& commandLine);

}  // namespace update
