/*
 * Gives card-layer errors their names and their result codes. Throw constructs the exception, and
 * the constructor writes the trace line, so the failure is recorded before the stack unwinds. The
 * catching side then hands the error to ResultOf, which separates only connect failures.
 */
#include "smartcard_exception.h"

#include <array>

#include "reader_codes.h"
#include "trace.h"

namespace deka {

namespace {

// Indexed by the numeric value of ScError, so the order must match the enum. A missing entry would
// still compile and leave a null pointer at the end.
constexpr std::array<const char*, kScErrorCount> kNames = {
    "INIT_ERROR",
    "CONNECT_ERROR",
    "CONNECT_TIMEOUT",
    "CONNECT_ERROR_PSAM_NOT_EXIST",
    "CONNECT_ERROR_USER_NOT_EXIST",
    "GETATR_ERROR",
    "ATR_NOT_EXIST",
    "ATR_LEN_ERR",
    "ATR_VALUE_ERR",
    "AID_LEN_ERR",
    "AID_VALUE_ERR",
    "C_APDU_NOT_EXIST",
    "C_APDU_CLASS_LOGIC_CHANNEL_ERR",
    "C_APDU_LEN_ERR",
    "C_APDU_DATA_ERR",
    "C_APDU_PROTOCOL_ERR",
    "C_APDU_CASE_ERR",
    "R_APDU_NOT_EXIST",
    "R_APDU_LEN_ERR",
    "R_APDU_DATA_ERR",
    "SW_ERROR",
    "ALGORITHM_ERROR",
    "PARAMETER_ERROR",
    "C_TPDU_NOT_EXIST",
    "C_TPDU_LEN_ERR",
    "R_TPDU_NOT_EXIST",
    "R_TPDU_LEN_ERR",
    "INSTANCE_ISMARTCARD_FORBIDDEN",
};

struct ResultRow {
  ScError error;
  rc::Code result;
};

// Every code not listed gives kOther.
constexpr ResultRow kResults[] = {
    {ScError::CONNECT_ERROR, code::kConnectError},
    {ScError::CONNECT_TIMEOUT, code::kTimeout},
    {ScError::CONNECT_ERROR_PSAM_NOT_EXIST, code::kPsamNotExist},
    {ScError::CONNECT_ERROR_USER_NOT_EXIST, code::kUserNotExist},
};

}  // namespace

const char* ScErrorName(int code) {
  // The range test comes before the cast, since a negative code would become a huge index.
  if (code < 0 || code >= kScErrorCount) return "UNKNOWN";
  return kNames[static_cast<size_t>(code)];
}

SmartCardException::SmartCardException(ScError error) : error_(error) {
  Trace::Get().Line(level::kFailure, "Exception", ScErrorName(code()));
}

const char* SmartCardException::what() const noexcept { return ScErrorName(code()); }

void Throw(ScError error) { throw SmartCardException(error); }

// SW_ERROR, for instance, has no row and gives kOther.
rc::Code ResultOf(ScError error) {
  for (const ResultRow& row : kResults)
    if (row.error == error) return row.result;
  return code::kOther;
}

}  // namespace deka
