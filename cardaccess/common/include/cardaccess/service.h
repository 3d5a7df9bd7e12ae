// Making sure the smart-card service runs. The service here is pcscd; when it
// does not answer, the outside starter program is run from the host
// program's folder (by absolute path, never through a search) and the
// service is awaited, with bounds on both waits and on the retries.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cardaccess/pcsc_api.h"
#include "core/result_codes.h"

namespace cardaccess {

inline constexpr const char* kServiceStarterName = "StartService";

struct ServiceStartSettings {
  // Folder of the starter program; empty means the host program's folder.
  std::string folder;
  std::chrono::milliseconds programTimeout{30000};
  std::chrono::milliseconds serviceTimeout{10000};
};

// The process's settings, read at each start.
ServiceStartSettings& ServiceSettings();

// Tells a start that its caller no longer waits for it (a cancelled device
// watcher); empty: never.
using StopFn = std::function<bool()>;

// 0 when the service answers (at once or after the starter has run); the
// starter's errno-style error when it is missing (ENOENT) or cannot run;
// ETIMEDOUT when it or the service does not come up in time; another PC/SC
// failure of the probe unchanged. When `stopped()` turns true the waits end
// at once with pcsc::kCancelled (a starter still running is ended).
rc::Code StartSmartCardService(pcsc::Api& api = pcsc::SystemApi(), const StopFn& stopped = {});

// Waits (bounded, and until `stopped()`: pcsc::kCancelled) until a context
// can be established.
rc::Code WaitForService(pcsc::Api& api, std::chrono::milliseconds timeout, const StopFn& stopped = {});

// How often one step restarts the service before it gives up with the
// service result.
inline constexpr int kServiceRestarts = 2;

// Runs `step` (returning a PC/SC or library code) again after starting the
// service while it reports that the service is not running. `forget` runs
// before each restart, to drop contexts of the dead service; `stopped` ends
// the restarts' waits.
template <class Step, class Forget>
rc::Code WithServiceRule(pcsc::Api& api, Step&& step, Forget&& forget, const StopFn& stopped = {}) {
  rc::Code r = step();
  for (int restart = 0; restart < kServiceRestarts && pcsc::IsServiceDown(r); ++restart) {
    forget();
    rc::Code s = StartSmartCardService(api, stopped);
    if (s != rc::kOk) return s;
    r = step();
  }
  return r;
}

}  // namespace cardaccess
