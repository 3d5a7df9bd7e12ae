/*
 * Asks both drivers for their identification text, counts the reader roles behind each driver that
 * answers the expected text, and derives the choice and a result code from the two counts. Deka is
 * counted first, so a successful Decard count replaces Deka as the choice. Counting connects
 * readers as a side effect, so each count keeps the listed ids in a Listing, from which Release
 * disconnects them on a refusal or when the caller has no further use for them. No state survives
 * a call.
 */
#include "selection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "compat/text.h"
#include "core/result_codes.h"
#include "trilog/trilog.h"
#include "util/tri_string.h"

namespace pell {
namespace {

constexpr size_t kIdentBytes = 50;
// The count lists into a buffer sized for every id a driver may list.
constexpr size_t kListBytes = PELL_READER_LIST_BYTES;
constexpr int kMaxCountedReaders = 2;

struct Ident {
  std::array<uint8_t, kIdentBytes> text{};
  // Stands when there is no driver to ask. SelectDriver starts from Deka's result, so a missing
  // Deka yields this code unless Decard is counted.
  uint32_t result = PELL_E_NO_READER;

  std::string_view View() const {
    const char* p = reinterpret_cast<const char*>(text.data());
    // The length is bounded because a driver may write its text without a terminator. The zeroed
    // array ends shorter texts.
    return std::string_view(p, strnlen(p, text.size()));
  }
};

Ident AskIdent(const PellDriverTable* driver) {
  Ident ident;
  if (driver == nullptr) return ident;
  int32_t len = 0;
  ident.result = driver->GetDevIsuueInfo(ident.text.data(), &len, 0);
  return ident;
}

// A missing chip or a PSAM complaint at connect does not stop the count; the role is still read
// afterwards.
bool ConnectTolerated(uint32_t code) {
  return code == PELL_OK || code == PELL_E_NO_PSAM || code == PELL_E_NO_CARD;
}

void LogChoice(std::string_view ident, const RoleCount& count) {
  CTriString line;
  line.Format(L"当前插入为读卡器2,ID为:%ls,pernum:%d,authnum:%d", compat::GbkToWide(ident).c_str(),
              count.pernum, count.authnum);
  TriLogAddLine(line);
}

}  // namespace

bool CanSelectWith(const PellDriverTable* table) {
  return table != nullptr && table->GetDevIsuueInfo != nullptr && table->GetReaderList != nullptr &&
         table->ConnectDev != nullptr && table->PsamFileRead != nullptr;
}

namespace {

// Count with the listing kept, so that readers the caller never hears of can
// be released again.
uint32_t Count(const PellDriverTable& driver, RoleCount* count, Listing* listing) {
  *count = RoleCount{};
  std::array<uint8_t, kListBytes>& list = listing->ids;
  int32_t readers = 0;
  uint32_t code = driver.GetReaderList(list.data(), &readers);
  if (code != PELL_OK) return code;
  // Stored before the limit check, so that a listing refused for its size can still be released.
  // After a failed listing it stays 0 and Release has nothing to do.
  listing->count = readers;
  // Three readers are refused here whatever their roles, before any of them is connected.
  if (readers > kMaxCountedReaders) return rc::kManyVerifyReaders;

  RoleCount found;
  for (int i = 0; i < readers; ++i) {
    const uint8_t* id = list.data() + static_cast<size_t>(i) * PELL_SAMID_LEN;
    uint32_t handle = 0;
    code = driver.ConnectDev(id, &handle);
    if (!ConnectTolerated(code)) return code;

    std::array<uint8_t, kRoleLength> role{};
    uint16_t received = 0;
    code = driver.PsamFileRead(id, PELL_MODE_PLAIN, kRoleFile, kRoleOffset, kRoleLength, nullptr, role.data(),
                               &received);
    if (code != PELL_OK) return code;
    // The role buffer starts as zeros and kRoleVerify is 0x00, so without this skip a reader that
    // sent nothing would count as a verification reader.
    if (received != kRoleLength) continue;
    if (role[0] == kRolePersonal) ++found.pernum;
    if (role[0] == kRoleVerify) ++found.authnum;
  }
  if (found.pernum > 1) return rc::kManyPersonalReaders;
  if (found.authnum > 1) return rc::kManyVerifyReaders;
  *count = found;
  return PELL_OK;
}

}  // namespace

void Release(const PellDriverTable& driver, const Listing& listing) {
  if (driver.DisconnectDev == nullptr) return;
  // The count comes from the driver, so it is capped at PELL_MAX_READERS; a zero or negative one
  // runs no loop.
  const int n = std::min<int>(listing.count, PELL_MAX_READERS);
  for (int i = 0; i < n; ++i)
    driver.DisconnectDev(listing.ids.data() + static_cast<size_t>(i) * PELL_SAMID_LEN);
}

uint32_t CountRoles(const PellDriverTable& driver, RoleCount* count) {
  Listing listing;
  uint32_t code = Count(driver, count, &listing);
  if (code != PELL_OK) Release(driver, listing);
  return code;
}

Selection SelectDriver(const PellDriverTable* decard, const PellDriverTable* deka, Then then) {
  if (!CanSelectWith(decard)) decard = nullptr;
  if (!CanSelectWith(deka)) deka = nullptr;

  const Ident decardIdent = AskIdent(decard);
  const Ident dekaIdent = AskIdent(deka);

  Selection out;
  out.code = dekaIdent.result;
  // Deka is the default choice even when its text does not match, and Decard takes over only after
  // its own count succeeds.
  out.chosen = deka != nullptr ? Driver::kDeka : Driver::kNone;
  RoleCount dekaCount, decardCount;
  Listing dekaListing, decardListing;
  // Readers whose ids nobody is handed could never be released later.
  auto releaseAll = [&] {
    if (deka != nullptr) Release(*deka, dekaListing);
    if (decard != nullptr) Release(*decard, decardListing);
  };
  // Reports the choice as it stands at that moment: a failed Decard count still returns kDeka if
  // Deka is loaded.
  auto refuse = [&](uint32_t code) {
    releaseAll();
    return Selection{code, out.chosen};
  };

  if (deka != nullptr && dekaIdent.View() == kDekaIdent) {
    uint32_t code = Count(*deka, &dekaCount, &dekaListing);
    if (code != PELL_OK) return refuse(code);
    LogChoice(dekaIdent.View(), dekaCount);
    out.code = PELL_OK;
  }
  if (decard != nullptr && decardIdent.View() == kDecardIdent) {
    uint32_t code = Count(*decard, &decardCount, &decardListing);
    if (code != PELL_OK) return refuse(code);
    LogChoice(decardIdent.View(), decardCount);
    out.chosen = Driver::kDecard;
    out.code = PELL_OK;
  }

  // Each count holds at most one reader per role, so a sum of 2 means one on each driver. Both
  // roles on one driver pass: Decard 1/1 with Deka 0/0 gives sums of 1 throughout.
  if (dekaCount.pernum + decardCount.pernum >= 2) {
    out.code = rc::kInsertPersonalReader;
  } else if (dekaCount.authnum + decardCount.authnum >= 2) {
    out.code = rc::kManyVerifyReaders;
  } else if (dekaCount.authnum + decardCount.pernum >= 2 || dekaCount.pernum + decardCount.authnum >= 2) {
    out.code = rc::kInsertVerifyReader;
  }
  if (out.code != PELL_OK) return refuse(out.code);
  if (then == Then::kNoReaders) {
    releaseAll();
  } else if (out.chosen == Driver::kDecard && deka != nullptr) {
    // Only the chosen driver's readers are listed again.
    Release(*deka, dekaListing);
  }
  return out;
}

}  // namespace pell
