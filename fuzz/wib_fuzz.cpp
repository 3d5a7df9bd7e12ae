#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result_codes.h"
#include "wib/wib_codec.h"

// The bound the personalisation gives the decoder.
constexpr size_t kLimit = 3 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  std::vector<uint8_t> file;
  if (wib::Decode(input, kLimit, &file) == rc::kOk) {
    // Whatever decodes codes again into a stream that gives the same file.
    std::vector<uint8_t> again;
    if (wib::Decode(wib::Encode(file), kLimit, &again) != rc::kOk || again != file) __builtin_trap();
  }
  // The same bytes taken as a file survive a round trip.
  std::vector<uint8_t> back;
  if (wib::Decode(wib::Encode(input), kLimit, &back) != rc::kOk ||
      !std::equal(back.begin(), back.end(), input.begin(), input.end()))
    __builtin_trap();
  return 0;
}
