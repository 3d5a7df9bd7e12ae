// Reading the seal data that the personalisation wrote into chip file 7 and
// having the reader's security module decrypt it with the chip's serial.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/result_codes.h"
#include "kwcore/dedicated_reader.h"

namespace kwcore {

// The decrypted seal items; wiped when dropped.
struct ChipSealData {
  ChipSealData() = default;
  ChipSealData(const ChipSealData&) = delete;
  ChipSealData& operator=(const ChipSealData&) = delete;
  ~ChipSealData();

  bool newFormat = false;
  SamId serial{};
  std::vector<uint8_t> cleartext;  // as long as the seal data item
};

// The chip serial: 8 bytes of chip file 5 from offset 1 (not logged).
rc::Code ReadChipSerial(const ReaderContext& ctx, uint32_t handle, SamId* serial);

// File 7 of the chip on `handle` (read access granted already): marker, the
// seal-data item (kNoSealData when the carrier holds none, kBadLv when the
// item is malformed, empty or over 1,500 bytes), the chip serial, and the
// PSAM of `readerId` decrypting the item. Failures are logged under
// `source`/`function`. `milestone` (when given) hears the offline check's
// percentages of these steps: 25, 30, 40, 50, 70, 80.
rc::Code ReadChipSealData(const ReaderContext& ctx, const uint8_t* readerId, uint32_t handle,
                          const char* source, const char* function, ChipSealData* out,
                          const std::function<void(int)>& milestone = {});

// Fills `record` (cleared first) from the cleartext with the parser of its
// format.
rc::Code ParseChipSealData(const ChipSealData& data, SealInfo* record);

}  // namespace kwcore
