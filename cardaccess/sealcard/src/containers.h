// Key containers: the records of file 0FFF (their count is the first byte
// of file 3001) as the seal card reads them; records, key types and their
// rules are the shared ones.
#pragma once

#include <cstdint>
#include <vector>

#include "card_seal.h"
#include "cardaccess/containers.h"
#include "core/result_codes.h"

namespace quorseal {

namespace key_type = cardaccess::key_type;
using cardaccess::ContainerRecord;
using cardaccess::IsSm2;
using cardaccess::RsaBits;

// Every record, in file order (none when the count is 0).
rc::Code ReadContainerRecords(CCardSeal& card, std::vector<ContainerRecord>* records);
// The first record named exactly `name`, else 0xE0170013.
rc::Code ReadContainerRecord(CCardSeal& card, const char* name, ContainerRecord* record);

inline uint32_t KeyFid(const ContainerRecord& r, bool privateKey) {
  return privateKey ? r.privateFid : r.publicFid;
}

}  // namespace quorseal
