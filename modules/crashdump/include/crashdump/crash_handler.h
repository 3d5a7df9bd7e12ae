// The crash-dump handler. Linking seal_crashdump into a library installs it
// when the library is loaded (and links the library -z nodelete, so the
// handler can never be unloaded under a later crash).
//
// It is installed only for those of SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT whose disposition is still the default: the first of our libraries
// in a process keeps the handler, and a host's own handler (a Java VM's, a
// sanitizer's) is never replaced. On a crash it writes one numbered dump into
// the client folder (see dump_format.h), then restores the default and raises
// the signal again, so the process still dies of it.
#pragma once

namespace crashdump {

// Installs where the disposition is the default; the number of signals it
// took. Idempotent. Needs the client folder, whose path is fixed here
// because the handler cannot look it up.
int InstallCrashHandler();

}  // namespace crashdump
