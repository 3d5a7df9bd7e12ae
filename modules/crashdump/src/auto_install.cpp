// Pulled into every library that links seal_crashdump (the link option
// --undefined names the anchor), so loading the library installs the handler.
#include "crashdump/crash_handler.h"

extern "C" {
__attribute__((used, visibility("hidden"))) int seal_crashdump_anchor = 0;
}

namespace {

__attribute__((constructor)) void InstallAtLoad() { crashdump::InstallCrashHandler(); }

}  // namespace
