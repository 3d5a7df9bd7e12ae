// Links the handler like a deliverable does; loading it installs the handler.
#include "compat/callconv.h"

SEAL_EXPORT int crashdump_probe_loaded() { return 1; }
