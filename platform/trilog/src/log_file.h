// Where TriLog's records go and how they get there.
#pragma once

#include <string>
#include <string_view>

namespace trilog {

// TRILOG_FILE when set, else <client folder>log/trilog-YYYYMMDD.log for
// today (local time), the log folder made 0700. Empty when there is nowhere
// to write.
std::string LogFilePath();

// Appends `data` in one write where the system allows it (the file is opened
// O_APPEND, so several processes can share one daily file); a new file is
// created 0600. False on any failure; nothing is reported further.
bool AppendToFile(const std::string& path, std::string_view data);

}  // namespace trilog
