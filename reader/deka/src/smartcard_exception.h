// The card layer's one error type; every export turns it into a result code.
#pragma once

#include <exception>

#include "core/result_codes.h"

namespace deka {

enum class ScError : int {
  INIT_ERROR = 0,
  CONNECT_ERROR = 1,
  CONNECT_TIMEOUT = 2,
  CONNECT_ERROR_PSAM_NOT_EXIST = 3,
  CONNECT_ERROR_USER_NOT_EXIST = 4,
  GETATR_ERROR = 5,
  ATR_NOT_EXIST = 6,
  ATR_LEN_ERR = 7,
  ATR_VALUE_ERR = 8,
  AID_LEN_ERR = 9,
  AID_VALUE_ERR = 10,
  C_APDU_NOT_EXIST = 11,
  C_APDU_CLASS_LOGIC_CHANNEL_ERR = 12,
  C_APDU_LEN_ERR = 13,
  C_APDU_DATA_ERR = 14,
  C_APDU_PROTOCOL_ERR = 15,
  C_APDU_CASE_ERR = 16,
  R_APDU_NOT_EXIST = 17,
  R_APDU_LEN_ERR = 18,
  R_APDU_DATA_ERR = 19,
  SW_ERROR = 20,
  ALGORITHM_ERROR = 21,
  PARAMETER_ERROR = 22,
  C_TPDU_NOT_EXIST = 23,
  C_TPDU_LEN_ERR = 24,
  R_TPDU_NOT_EXIST = 25,
  R_TPDU_LEN_ERR = 26,
  INSTANCE_ISMARTCARD_FORBIDDEN = 27,
};

inline constexpr int kScErrorCount = 28;

// The table name of a code; "UNKNOWN" outside the table.
const char* ScErrorName(int code);

class SmartCardException : public std::exception {
 public:
  // Writes "Exception <name>" to the trace (failure level).
  explicit SmartCardException(ScError error);
  ScError error() const { return error_; }
  int code() const { return static_cast<int>(error_); }
  const char* what() const noexcept override;

 private:
  ScError error_;
};

[[noreturn]] void Throw(ScError error);

// The result code an export returns for a caught exception.
rc::Code ResultOf(ScError error);

}  // namespace deka
