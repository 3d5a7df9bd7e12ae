// Starting a program hidden, with a working folder and one command line, and
// waiting for it: what the updater needs of the Windows shell's process start.
// The program runs directly (no shell), so nothing in the command line can
// change what is run; the command line arrives as its only argument.
#pragma once

#include <sys/types.h>

#include <string>

namespace update {

// Starts `program` in `folder` with standard input from /dev/null. 0 and
// *pid on success, else the errno value (also for a program that cannot be
// executed).
int StartHidden(const std::string& program, const std::string& commandLine, const std::string& folder,
                pid_t* pid);

// Waits until the process ends; 0, else the errno value.
int WaitForExit(pid_t pid);

}  // namespace update
