// The ATRs by which the library recognises seal cards, by card family.
#pragma once

#include <cstdint>
#include <span>

#include "cardaccess/pcsc_api.h"
#include "core/result_codes.h"

namespace cardaccess {

struct AtrEntry {
  uint32_t family = 0;  // 1, 2 or 3
  uint8_t atr[36] = {};
  uint32_t length = 0;
};

// The built-in rows in load order.
std::span<const AtrEntry> BuiltInAtrTable();

// The process-wide table: empty until LoadAtrTable, then the built-in rows
// for the rest of the process (loading again changes nothing).
std::span<const AtrEntry> AtrTable();
void LoadAtrTable();

// An ATR matches an entry only when it equals it over its whole length.
// Family 0 asks for every family.
bool AtrMatches(std::span<const uint8_t> atr, int family, std::span<const AtrEntry> table);

inline constexpr uint32_t kReaderKindPcsc = 2;

// Loads the table and makes sure the smart-card service runs; on success the
// reader kind is PC/SC and the initialised flag is set. The kind is set
// before the service is checked, as the context expects.
rc::Code InitAtrTable(uint32_t* readerKind, uint32_t* initialised, pcsc::Api& api = pcsc::SystemApi());

}  // namespace cardaccess
