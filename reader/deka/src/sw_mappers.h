// Status-word mappers: a failing status word of a command family becomes a
// result code and a trace text. The mapping itself is one data table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/result_codes.h"

namespace deka {

class ApduBuffer;

enum class SwLabel {
  Auth,
  PsamCipher,
  PsamCreateFile,
  PsamFileOp,
  UserFileOp,
  PsamGenerateSk,
  PsamGenerateToken1,
  PsamWriteKey,
  UserWriteKey,
  UserCipher,
};

// Only the authentication mapper tells reading from writing.
enum class AuthDirection { kAny, kRead, kWrite };

struct SwRow {
  SwLabel label;
  uint16_t first;
  uint16_t last;
  AuthDirection direction;
  rc::Code code;
  const char* text;
};

const char* SwLabelName(SwLabel label);
std::span<const SwRow> SwTable();

struct SwMapping {
  rc::Code code;
  const char* text;
};
// Table lookup only: kOther and "PELL_RES_CODE_ERROR_OTHER!" when not listed.
SwMapping LookupSw(SwLabel label, uint16_t sw, AuthDirection direction = AuthDirection::kAny);

// Traces the last APDU ("LATEST CAPDU", "LATEST RAPDU") and the text, and
// returns the code.
rc::Code MapStatusWord(SwLabel label, const ApduBuffer& apdu, uint16_t sw, std::optional<uint32_t> reader,
                       AuthDirection direction = AuthDirection::kAny);

}  // namespace deka
