// Driver selection: which reader driver the dispatcher forwards to, and
// whether the attached readers form a usable set (at most one
// personalisation and one verification reader, all on one driver).
// Works on function tables only, so it never needs a driver file.
#pragma once

#include <array>
#include <cstdint>

#include "pell/pell_api.h"

namespace pell {

enum class Driver { kNone, kDecard, kDeka };

// The identification texts the drivers answer. They look swapped, but they
// are what the drivers send.
inline constexpr char kDecardIdent[] = "deka";
inline constexpr char kDekaIdent[] = "deka_plreader";

// Role byte: the first byte of the PSAM's file 0005 from offset 1.
inline constexpr uint16_t kRoleFile = 0x0005;
inline constexpr uint16_t kRoleOffset = 1;
inline constexpr uint8_t kRoleLength = 8;
inline constexpr uint8_t kRolePersonal = 0x10;
inline constexpr uint8_t kRoleVerify = 0x00;

struct RoleCount {
  int pernum = 0;   // personalisation readers
  int authnum = 0;  // verification readers
};

struct Selection {
  uint32_t code = 0;
  Driver chosen = Driver::kNone;
};

// A table can take part in a selection when it has the four functions the
// selection calls itself.
bool CanSelectWith(const PellDriverTable* table);

// The ids one count listed.
struct Listing {
  std::array<uint8_t, PELL_READER_LIST_BYTES> ids{};
  int32_t count = 0;
};

// Disconnects every listed reader (a driver without DisconnectDev keeps them).
void Release(const PellDriverTable& driver, const Listing& listing);

// Lists the driver's readers (at most two), activates each one's chip and
// reads its role. A reader without a chip still counts; a short role answer
// gives the reader no role. A failed count releases the readers it listed.
uint32_t CountRoles(const PellDriverTable& driver, RoleCount* count);

// What the caller does after a successful selection: list the chosen
// driver's readers and hand their ids out (GetReaderList), or nothing more
// with the readers (LogSwitch).
enum class Then { kListReaders, kNoReaders };

// Runs one selection over the two drivers; a null table (or one that cannot
// select) is a driver that was not loaded. Logs each counted driver into the
// TriLog block the caller has opened. The choice is made whatever the code.
// The readers the counts listed are released unless they are the chosen
// driver's and the caller goes on to list them.
Selection SelectDriver(const PellDriverTable* decard, const PellDriverTable* deka, Then then);

}  // namespace pell
