// One guard at each exported entry: no exception crosses the C boundary.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>

#include "core/result_codes.h"

namespace guard {

// Thread cancellation unwinds as a foreign (non-C++) exception that must go
// on, so the helpers are not noexcept and let it through.
inline void RethrowIfForeign() {
  if (abi::__cxa_current_exception_type() == nullptr) throw;
}

// Runs `body` and turns any exception into a result code.
template <class F>
rc::Code Run(F&& body) {
  try {
    return static_cast<rc::Code>(body());
  } catch (const std::bad_alloc&) {
    return rc::kOutOfMemory;
  } catch (...) {
    RethrowIfForeign();
    return rc::kUnknown;
  }
}

// For exports whose result is not a code: `fallback` is returned on failure.
template <class R, class F>
R RunOr(R fallback, F&& body) {
  try {
    return body();
  } catch (...) {
    RethrowIfForeign();
    return fallback;
  }
}

// For exports without a result.
template <class F>
void RunVoid(F&& body) {
  try {
    body();
  } catch (...) {
    RethrowIfForeign();
  }
}

}  // namespace guard
