// What the fake reader drivers record, for the dispatcher's tests.
#pragma once

#include <cstdint>

struct FakeCall {
  const char* name;  // the export last called; null before any call
  int argc;
  uintptr_t args[9];  // arguments as they arrived, pointers as addresses
};

// Exported by every fake driver besides the driver functions.
extern "C" __attribute__((visibility("default"))) const FakeCall* FakeDriverLastCall();
// Result of each fake function without an answer of its own: the driver's
// mark with the function's table index in the low byte.
extern "C" __attribute__((visibility("default"))) uint32_t FakeDriverMark();
