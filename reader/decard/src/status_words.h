// One status-word table for every PSAM and chip command of the driver.
#pragma once

#include <cstdint>

#include "core/result_codes.h"

namespace decard {

// 90 00 and 61 xx are success; every other word maps to a 0xE033xxxx code.
rc::Code MapStatusWord(uint16_t sw);

}  // namespace decard
