/*
 * Opens a shared library, fills a function table from its exports and hands both back only if
 * every export is present. Each symbol is traced to the module that holds it and compared with the
 * link map of the opened handle. Any failure after opening closes the handle again, so a caller
 * never gets a half-filled table. A separate helper finds the folder of a loaded module from an
 * address inside it.
 */
#include "driver_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <system_error>

namespace pell {
namespace {

bool DefinedIn(const void* symbol, const link_map* owner) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return false;
  return map == owner;
}

std::string LastDlError(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

std::optional<LoadedDriver> LoadDriver(const std::string& path, std::string* error) {
  if (path.empty() || path.front() != '/') {
    *error = "not an absolute path: " + path;
    return std::nullopt;
  }
  // Clears an older error, so text read later belongs to the calls below.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = LastDlError("cannot load");
    return std::nullopt;
  }
  link_map* own = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) {
    *error = LastDlError("no link map");
    dlclose(handle);
    return std::nullopt;
  }

  LoadedDriver driver;
  driver.handle = handle;
  // The first failing name is kept, and the remaining lookups are then skipped.
  const char* missing = nullptr;
#define PELL_RESOLVE(name)                                                       \
  if (missing == nullptr) {                                                      \
    void* symbol = dlsym(handle, #name);                                         \
    if (symbol == nullptr || !DefinedIn(symbol, own)) {                          \
      missing = #name;                                                           \
    } else {                                                                     \
      driver.table.name = reinterpret_cast<decltype(driver.table.name)>(symbol); \
    }                                                                            \
  }
  PELL_DRIVER_FUNCTIONS(PELL_RESOLVE)
#undef PELL_RESOLVE
  if (missing != nullptr) {
    *error = path + " does not export " + missing;
    dlclose(handle);
    return std::nullopt;
  }
  return driver;
}

std::string FolderOfModule(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) return {};
  // Purely textual: `/a/x/../b/m.so` gives `/a/b`, and symbolic links are not followed.
  return file.lexically_normal().parent_path().string();
}

}  // namespace pell
