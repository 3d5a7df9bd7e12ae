#include "cardaccess/service.h"

#include <errno.h>

#include <thread>

#include "compat/process.h"

namespace cardaccess {

namespace {

bool ServiceAnswers(pcsc::Api& api, rc::Code* failure) {
  pcsc::Context ctx = 0;
  pcsc::Result r = api.EstablishContext(&ctx);
  if (r == pcsc::kSuccess) {
    api.ReleaseContext(ctx);
    return true;
  }
  *failure = r;
  return false;
}

}  // namespace

ServiceStartSettings& ServiceSettings() {
  static ServiceStartSettings settings;
  return settings;
}

rc::Code WaitForService(pcsc::Api& api, std::chrono::milliseconds timeout, const StopFn& stopped) {
  // pcsc-lite has no started event: look until the service answers.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    rc::Code failure = 0;
    if (ServiceAnswers(api, &failure)) return rc::kOk;
    if (!pcsc::IsServiceDown(failure)) return failure;
    if (stopped && stopped()) return pcsc::kCancelled;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

rc::Code StartSmartCardService(pcsc::Api& api, const StopFn& stopped) {
  rc::Code failure = 0;
  if (ServiceAnswers(api, &failure)) return rc::kOk;
  if (!pcsc::IsServiceDown(failure)) return failure;

  const ServiceStartSettings settings = ServiceSettings();
  std::string folder = settings.folder.empty() ? compat::HostProgramFolder() : settings.folder;
  if (folder.empty() || folder[0] != '/') return ENOENT;
  if (folder.back() != '/') folder += '/';
  int status = 0;
  int r = compat::RunProgram(folder + kServiceStarterName, {}, settings.programTimeout, &status, stopped);
  if (r == ECANCELED) return pcsc::kCancelled;
  if (r != 0) return static_cast<rc::Code>(r);
  return WaitForService(api, settings.serviceTimeout, stopped);
}

}  // namespace cardaccess
