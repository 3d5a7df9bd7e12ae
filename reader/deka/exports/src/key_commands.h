// Key installation and modification, shared by the PSAM and the chip: a
// plain key block with class 80, or (mode 1) the record's prepared data with
// class 84 and a MAC over a fresh challenge of the same card.
#pragma once

#include "export_codes.h"
#include "frame.h"

namespace deka::api {

struct KeyTarget {
  int protocol;
  SwLabel label;
  const char* challengeFailed;
};
inline constexpr KeyTarget kPsamKeys{kProtocolPsam, SwLabel::PsamWriteKey, "PsamGetRandom failed!"};
inline constexpr KeyTarget kChipKeys{kProtocolUser, SwLabel::UserWriteKey, "UserGetRandom failed!"};

rc::Code PlainKeyCommand(Session& s, const KeyTarget& t, uint8_t p1, uint8_t p2,
                         std::span<const uint8_t> block);
rc::Code PreparedKeyCommand(Session& s, const KeyTarget& t, uint8_t p1, uint8_t p2,
                            std::span<const uint8_t> prepared, MacFn mac);

// The parameter text for a record that `mode` cannot use; null when fine.
// Mode 1 needs the MAC function and prepared data whose Lc, MAC included,
// fits a byte.
template <class Record>
const char* KeyRecordProblem(const Record* rec, int32_t mode) {
  if (rec == nullptr) return kNoParam;
  if (mode != PELL_MODE_MAC) return nullptr;
  if (rec->mMacMethod == nullptr) return kNoMacFn;
  if ((rec->prepared == nullptr && rec->preparedLen != 0) || rec->preparedLen > 255 - kMacLength)
    return kNoParam;
  return nullptr;
}

template <class Record>
rc::Code PreparedKeyCommand(Session& s, const KeyTarget& t, uint8_t p1, uint8_t p2, const Record& rec) {
  return PreparedKeyCommand(s, t, p1, p2, {rec.prepared, rec.preparedLen}, rec.mMacMethod);
}

}  // namespace deka::api
