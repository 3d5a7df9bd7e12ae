// Registration of the provider, its algorithms and the certificate OIDs.
#pragma once

#include "cng/cng_provider.h"

namespace ternoc {

CngHresult Register();
// Takes back what Register added; parts already gone are no failure.
CngHresult Unregister();

}  // namespace ternoc
