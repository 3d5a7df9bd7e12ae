// A private copy of the real dispatcher beside this driver (built over the
// simulated HID bus) and, when built, the Decard driver, loaded by absolute
// path as an application loads it; and the TriLog lines it writes.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pell/pell_api.h"
#include "trilog/trilog_capture.h"

namespace deka::test {

namespace fs = std::filesystem;

struct Lines {
  Lines() { TriLogSetCapture(&Lines::Take, this); }
  ~Lines() { TriLogSetCapture(nullptr, nullptr); }
  static void Take(const TriLogRecord* record, void* user) {
    if (record->kind == kTriLogLine) static_cast<Lines*>(user)->lines.push_back(record->text);
  }
  std::vector<std::string> lines;
};

class Dispatcher {
 public:
  Dispatcher() {
    std::string pattern = (fs::temp_directory_path() / "pelldeka-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    folder_ = pattern;
    fs::copy_file(PELLDLL_FILE, folder_ / "libPellDll.so");
    fs::copy_file(DEKA_SIM_LIBRARY, folder_ / "libPellDll_Deka.so");
    if (std::string(DECARD_FILE).size() > 0) fs::copy_file(DECARD_FILE, folder_ / "libPellDll_Decard.so");
    handle_ = dlopen((folder_ / "libPellDll.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
#define RESOLVE(fn) api.fn = reinterpret_cast<decltype(api.fn)>(dlsym(handle_, #fn));
    PELL_DRIVER_FUNCTIONS(RESOLVE)
#undef RESOLVE
  }
  ~Dispatcher() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  PellDriverTable api{};

 private:
  fs::path folder_;
  void* handle_ = nullptr;
};

}  // namespace deka::test
