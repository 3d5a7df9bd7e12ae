// Whole reads and writes on a file descriptor, retrying short transfers and
// EINTR. Async-signal-safe: only read(2) and write(2) are called.
#pragma once

#include <cstddef>

namespace compat {

bool WriteFully(int fd, const void* data, size_t n);
bool ReadFully(int fd, void* data, size_t n);

}  // namespace compat
