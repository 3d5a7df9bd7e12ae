// The smart-card service is pcscd here: it runs when a PC/SC context can be
// established. When it does not answer, the starter program beside the host
// program is run (by absolute path, never through a search) and the service
// is awaited; both waits and the number of starts are bounded.
#include <PCSC/winscard.h>
#include <errno.h>
#include <sys/stat.h>

#include <thread>

#include "compat/process.h"
#include "kwcore/kwlog.h"
#include "kwflows/card_ops.h"

namespace kw {
namespace {

constexpr const char* kSourceService = "StartService";
constexpr const char* kFn = "ConfirmSmartCardServiceOK";
constexpr std::chrono::milliseconds kPendingPause{100};

uint32_t SystemProbe() {
  SCARDCONTEXT ctx = 0;
  LONG r = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (r != SCARD_S_SUCCESS) return static_cast<uint32_t>(r);
  SCardReleaseContext(ctx);
  return 0;
}

bool ServiceDown(uint32_t r) {
  return r == static_cast<uint32_t>(SCARD_E_NO_SERVICE) ||
         r == static_cast<uint32_t>(SCARD_E_SERVICE_STOPPED);
}

uint32_t Fail(int line, uint32_t code) {
  kwcore::LogError(kSourceService, line, kFn, code);
  return code;
}

}  // namespace

ServiceCheckSettings& ServiceSettings() {
  static ServiceCheckSettings settings;
  return settings;
}

uint32_t ConfirmSmartCardServiceOK() {
  const ServiceCheckSettings settings = ServiceSettings();
  auto probe = settings.probe ? settings.probe : std::function<uint32_t()>(&SystemProbe);
  for (int starts = 0;; ++starts) {
    uint32_t r = probe();
    if (r == 0) return 0;
    if (!ServiceDown(r) || starts >= settings.maxStarts) return Fail(__LINE__, r);

    std::string folder = settings.folder.empty() ? compat::HostProgramFolder() : settings.folder;
    if (folder.empty() || folder[0] != '/') return Fail(__LINE__, ENOENT);
    if (folder.back() != '/') folder += '/';
    const std::string path = folder + kServiceStarterName;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return Fail(__LINE__, static_cast<uint32_t>(errno));
    int status = 0;
    int started = compat::RunProgram(path, {}, settings.programTimeout, &status);
    if (started != 0) return Fail(__LINE__, static_cast<uint32_t>(started));

    // A service that has been started takes a moment to answer.
    const auto deadline = std::chrono::steady_clock::now() + settings.serviceTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      r = probe();
      if (r == 0) return 0;
      if (!ServiceDown(r)) return Fail(__LINE__, r);
      std::this_thread::sleep_for(kPendingPause);
    }
  }
}

}  // namespace kw
