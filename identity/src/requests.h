// The requests: each checks its arguments, then runs on a worker thread.
#pragma once

#include "zundll/zundll.h"

namespace zundll {

uint32_t GetVersion(void* userContext, ZunVersionFn callback);
uint32_t GetReaderList(void* userContext, ZunReaderListFn callback);
uint32_t VerifyPin(VerifyPinParam* record, ZunVerifyPinFn callback);
void ChangePin(ChangePinParam* record, void (*callback)(ChangePinParam*, unsigned int));
template <class Record>
void QueryState(Record* record, void (*callback)(Record*, unsigned int));

// Where the version is installed.
inline constexpr const char* kVersionKey =
    "SOFTWARE\\Microsoft\\windows\\CurrentVersion\\Uninstall\\93C8783C-0228-4945-98E7-22F95749B704_is1";

}  // namespace zundll
