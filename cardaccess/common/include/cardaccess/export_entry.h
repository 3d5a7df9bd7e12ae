// The entry of every exported function of a card-access library: one
// library object per process, and no exception crosses the C boundary.
#pragma once

#include <cstdint>

#include "core/export_guard.h"

namespace cardaccess {

template <class Library>
struct ExportEntry {
  // Never destroyed: watcher threads and open devices must not be torn down
  // by static destructors at exit.
  static Library& Instance() {
    static Library* library = new Library();
    return *library;
  }
  template <class F>
  uint32_t operator()(F&& f) const {
    return guard::Run([&] { return f(Instance()); });
  }
};

}  // namespace cardaccess
