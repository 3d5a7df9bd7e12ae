// One guard at each exported entry: no exception crosses the C boundary.
#pragma once

#include <exception>
#include <new>

#include "core/result_codes.h"

namespace guard {

// Runs `body` and turns any exception into a result code.
template <class F>
rc::Code Run(F&& body) noexcept {
  try {
    return static_cast<rc::Code>(body());
  } catch (const std::bad_alloc&) {
    return rc::kOutOfMemory;
  } catch (...) {
    return rc::kUnknown;
  }
}

// For exports whose result is not a code: `fallback` is returned on failure.
template <class R, class F>
R RunOr(R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// For exports without a result.
template <class F>
void RunVoid(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace guard
