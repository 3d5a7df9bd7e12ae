// The reader interface as linked from libPellDll.so, as a table for the
// dedicated-reader helpers.
#pragma once

#include "kwcore/dedicated_reader.h"
#include "pell/pell_api.h"

namespace kwcore {

// The functions the seal-key API calls; the others stay null.
const PellDriverTable* LinkedReaderTable();

// The linked reader interface with `http` (may be null) as the transport.
ReaderContext LinkedContext(HttpPoster* http);

}  // namespace kwcore
