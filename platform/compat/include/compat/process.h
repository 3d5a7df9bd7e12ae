// Starting an outside program: by absolute path only (no search, so nothing
// in the current folder or PATH can stand in for it), without a shell, and
// with a bounded wait for it to end.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace compat {

// Folder of the running program's file, without a trailing '/'; empty when
// it cannot be found.
std::string HostProgramFolder();

// Runs `path` with `args` (argv[1..]) and waits up to `timeout` for it to
// end. Returns 0 with the program's exit status in *exitStatus (-1 when it
// was not observable, e.g. the host reaps children itself), or an errno
// value: EINVAL for a path that is not absolute, ENOENT/EACCES when it cannot
// be started, ETIMEDOUT when it ran too long (it is then killed and reaped).
// File descriptors above 2 are not inherited.
int RunProgram(const std::string& path, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout, int* exitStatus);

// The same, and the wait also ends when `stopped()` turns true (looked at
// every kStopSlice): the program is then killed and reaped as at a time-out,
// and ECANCELED is returned.
inline constexpr std::chrono::milliseconds kStopSlice{20};
int RunProgram(const std::string& path, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout, int* exitStatus, const std::function<bool()>& stopped);

}  // namespace compat
