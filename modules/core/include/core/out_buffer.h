// The output-buffer rule of every exported function: a null output pointer
// asks for the length; a buffer that is too small gives kBufferTooSmall with
// the length needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/result_codes.h"

namespace outbuf {

// Checks a caller buffer for `needed` bytes and reports the length.
// Returns kOk with *writeNow true when the caller should write `needed` bytes.
template <class L>
rc::Code Reserve(size_t needed, const void* out, L* outLen, bool* writeNow) {
  *writeNow = false;
  if (outLen == nullptr) return rc::kInvalidParam;
  if (needed > static_cast<size_t>(std::numeric_limits<L>::max())) return rc::kBadLength;
  if (out == nullptr) {
    *outLen = static_cast<L>(needed);
    return rc::kOk;
  }
  if (*outLen < 0 || static_cast<size_t>(*outLen) < needed) {
    *outLen = static_cast<L>(needed);
    return rc::kBufferTooSmall;
  }
  *outLen = static_cast<L>(needed);
  *writeNow = true;
  return rc::kOk;
}

// Copies `n` bytes to the caller by the rule above.
template <class L>
rc::Code Put(const void* src, size_t n, void* out, L* outLen) {
  bool write = false;
  rc::Code r = Reserve(n, out, outLen, &write);
  if (r == rc::kOk && write && n > 0) std::memcpy(out, src, n);
  return r;
}

// Copies a text and its terminator; the length reported counts the terminator.
template <class L>
rc::Code PutText(const char* text, size_t n, char* out, L* outLen) {
  bool write = false;
  rc::Code r = Reserve(n + 1, out, outLen, &write);
  if (r == rc::kOk && write) {
    if (n > 0) std::memcpy(out, text, n);
    out[n] = '\0';
  }
  return r;
}

}  // namespace outbuf
