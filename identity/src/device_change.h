// Device-change notification over QuorZun's watcher, and the closing of a
// reader's PIN dialog.
#pragma once

#include <cstdint>

#include "zundll/zundll.h"

namespace zundll {

uint32_t WatchDevices(void* userContext, ZunDeviceChangeFn callback);
uint32_t CancelWatch(void* userContext, ZunCancelFn callback);

inline constexpr uint32_t kNoDesktop = 0xE017000F;

// Closes the PIN dialog of that reader (0 or a code). The dialog library
// here draws no window on a desktop of its own, so there is none to close:
// 0xE017000F, the answer for a thread without a desktop.
uint32_t ClosePinWindow(const wchar_t* readerName);

}  // namespace zundll
