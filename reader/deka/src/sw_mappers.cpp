/*
 * Translates a failing status word into a result code and a trace text, depending on which command
 * family produced it. LookupSw is a plain search of one constant table, and MapStatusWord adds the
 * trace of the last exchange around it. The mapping is done before the trace is consulted, so the
 * returned code is the same whether tracing is on or off. Command and answer pass through the
 * redaction helpers before they reach a trace line.
 */
#include "sw_mappers.h"

#include <string>

#include "reader_codes.h"
#include "trace.h"
#include "trace_redaction.h"
#include "unit_buffers.h"

namespace deka {

namespace {

using L = SwLabel;
constexpr AuthDirection kAny = AuthDirection::kAny;

// Texts that several rows share. They go to the trace only; the caller gets the code.
constexpr const char* kLc = "PELL_RES_CODE_LC_ERROR!";
constexpr const char* kSecure = "PELL_RES_CODE_SECURE_STATE_ERROR!";
constexpr const char* kUseCond = "PELL_RES_CODE_USE_CONDITION_NOT_FULLFUILL!";
constexpr const char* kCmdData = "PELL_RES_CODE_COMMAND_DATA_ERROR!";
constexpr const char* kMac = "PELL_RES_CODE_MAC_ERROR!";
constexpr const char* kFileType = "PELL_RES_CODE_FILE_TYPE_NOT_COMP!";
// Goes with the same code as kKeyRandom and the authentication text for 0x6984, so the text keeps
// the distinction that the code drops.
constexpr const char* kFileRandom = "PELL_RES_CODE_FILE_GET_RANDOM_FIRST!";
constexpr const char* kFileKey = "PELL_RES_CODE_FILE_MAINTAINCE_KEY_NOT_EXIST!";
constexpr const char* kOffset = "PELL_RES_CODE_FILE_OFFSET_OVERFLOW!";
constexpr const char* kKeyRandom = "PELL_RES_CODE_GET_RANDOM_FIRST!";
constexpr const char* kKeyMemory = "PELL_RES_CODE_INSTALL_KEY_MEMORY_NOT_ENOUGH!";
constexpr const char* kCipherKey = "PELL_RES_CODE_PSAM_CIPHER_KEY_NOT_EXIST!";

// Both ends of a range are inclusive, and the first matching row wins. Within one label the ranges
// don't overlap, except for the two 0x63xx rows, which differ in direction; a new overlapping row
// would make order matter. The same word can mean different things per label: 0x6A88 gives
// kAuthKeyIdNotExist for Auth but kFileMaintainKey for PsamFileOp. PSAM and user rows also differ:
// 0x6982 gives kSecureState for PsamWriteKey and kUseCondition for UserWriteKey, so the families
// can't be merged.
constexpr SwRow kTable[] = {
    {L::Auth, 0x6300, 0x63FF, AuthDirection::kRead, code::kReadAuthFailed, "PELL_RES_CODE_READ_AUTH_FAILED!"},
    {L::Auth, 0x6300, 0x63FF, AuthDirection::kWrite, code::kWriteAuthFailed,
     "PELL_RES_CODE_WRITE_AUTH_FAILED!"},
    {L::Auth, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::Auth, 0x6982, 0x6982, kAny, code::kSecureState, kSecure},
    {L::Auth, 0x6983, 0x6983, kAny, code::kAuthKeyLocked, "PELL_RES_CODE_AUTH_KEY_LOCKED!"},
    {L::Auth, 0x6984, 0x6984, kAny, code::kGetRandomFirst, "PELL_RES_CODE_AUTH_GET_RANDOM_FIRST!"},
    {L::Auth, 0x6985, 0x6985, kAny, code::kUseCondition, kUseCond},
    {L::Auth, 0x6A88, 0x6A88, kAny, code::kAuthKeyIdNotExist, "PELL_RES_CODE_AUTH_KEY_ID_NOT_EXIST!"},

    {L::PsamCipher, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::PsamCipher, 0x6901, 0x6901, kAny, code::kCipherSkInvalid, "PELL_RES_CODE_PSAM_CIPHER_SK_INVALID!"},
    {L::PsamCipher, 0x6982, 0x6982, kAny, code::kSecureState, kSecure},
    {L::PsamCipher, 0x6985, 0x6985, kAny, code::kUseCondition, kUseCond},
    {L::PsamCipher, 0x6A81, 0x6A81, kAny, code::kCipherKeyNotSupport,
     "PELL_RES_CODE_PSAM_CIPHER_KEY_NOT_SUPPORT!"},
    {L::PsamCipher, 0x6A88, 0x6A88, kAny, code::kCipherKeyNotExist, kCipherKey},

    {L::PsamCreateFile, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::PsamCreateFile, 0x6982, 0x6982, kAny, code::kSecureState, kSecure},
    {L::PsamCreateFile, 0x6985, 0x6985, kAny, code::kUseCondition, kUseCond},
    {L::PsamCreateFile, 0x6A80, 0x6A80, kAny, code::kCommandData, kCmdData},
    {L::PsamCreateFile, 0x6A84, 0x6A84, kAny, code::kCreateFileMemory, kKeyMemory},

    {L::PsamFileOp, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::PsamFileOp, 0x6981, 0x6981, kAny, code::kFileTypeNotComp, kFileType},
    {L::PsamFileOp, 0x6982, 0x6982, kAny, code::kSecureState, kSecure},
    {L::PsamFileOp, 0x6984, 0x6984, kAny, code::kGetRandomFirst, kFileRandom},
    {L::PsamFileOp, 0x6988, 0x6988, kAny, code::kMacError, kMac},
    {L::PsamFileOp, 0x6A88, 0x6A88, kAny, code::kFileMaintainKey, kFileKey},
    {L::PsamFileOp, 0x6B00, 0x6B00, kAny, code::kFileOffsetOverflow, kOffset},

    {L::UserFileOp, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::UserFileOp, 0x6981, 0x6981, kAny, code::kFileTypeNotComp, kFileType},
    {L::UserFileOp, 0x6A81, 0x6A81, kAny, code::kSecureState, kSecure},
    {L::UserFileOp, 0x6984, 0x6984, kAny, code::kGetRandomFirst, kFileRandom},
    {L::UserFileOp, 0x6988, 0x6988, kAny, code::kMacError, kMac},
    {L::UserFileOp, 0x6A88, 0x6A88, kAny, code::kFileMaintainKey, kFileKey},
    {L::UserFileOp, 0x6B00, 0x6B00, kAny, code::kFileOffsetOverflow, kOffset},

    {L::PsamGenerateSk, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::PsamGenerateSk, 0x6901, 0x6901, kAny, code::kGenSkToken1NotExist,
     "PELL_RES_CODE_PSAM_GENERATE_SK_TOKEN1_NOT_EXIST!"},
    {L::PsamGenerateSk, 0x6A88, 0x6A88, kAny, code::kGenSkKeyNotExist,
     "PELL_RES_CODE_PSAM_GENERATE_SK_KEY_NOT_EXIST!"},
    {L::PsamGenerateSk, 0x9403, 0x9403, kAny, code::kGenSkCheckRandom,
     "PELL_RES_CODE_PSAM_GENERATE_SK_CHECK_RANDOM_FAIL!"},

    {L::PsamGenerateToken1, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::PsamGenerateToken1, 0x6A88, 0x6A88, kAny, code::kCipherKeyNotExist, kCipherKey},

    {L::PsamWriteKey, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::PsamWriteKey, 0x6982, 0x6982, kAny, code::kSecureState, kSecure},
    {L::PsamWriteKey, 0x6985, 0x6985, kAny, code::kUseCondition, kUseCond},
    {L::PsamWriteKey, 0x6984, 0x6984, kAny, code::kGetRandomFirst, kKeyRandom},
    {L::PsamWriteKey, 0x6988, 0x6988, kAny, code::kMacError, kMac},
    {L::PsamWriteKey, 0x6A80, 0x6A80, kAny, code::kCommandData, kCmdData},
    {L::PsamWriteKey, 0x6A82, 0x6A82, kAny, code::kKeyFileNotExist, "PELL_RES_CODE_KEY_FILE_NOT_EXIST!"},
    {L::PsamWriteKey, 0x6A84, 0x6A84, kAny, code::kKeyMemory, kKeyMemory},
    {L::PsamWriteKey, 0x6A88, 0x6A88, kAny, code::kModifyKeyNotExist, "PELL_RES_CODE_MODIFY_KEY_NOT_EXIST!"},

    {L::UserWriteKey, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::UserWriteKey, 0x6982, 0x6982, kAny, code::kUseCondition, kUseCond},
    {L::UserWriteKey, 0x6A81, 0x6A81, kAny, code::kSecureState, kSecure},
    {L::UserWriteKey, 0x6984, 0x6984, kAny, code::kGetRandomFirst, kKeyRandom},
    {L::UserWriteKey, 0x6988, 0x6988, kAny, code::kMacError, kMac},
    {L::UserWriteKey, 0x6A80, 0x6A80, kAny, code::kCommandData, kCmdData},
    {L::UserWriteKey, 0x6A84, 0x6A84, kAny, code::kKeyMemory, kKeyMemory},
    {L::UserWriteKey, 0x6A88, 0x6A88, kAny, code::kModifyKeyNotExist, "PELL_RES_CODE_MODIFY_KEY_NOT_EXIST!"},

    {L::UserCipher, 0x6700, 0x6700, kAny, code::kLcError, kLc},
    {L::UserCipher, 0x6982, 0x6982, kAny, code::kSecureState, kSecure},
    {L::UserCipher, 0x6A80, 0x6A80, kAny, code::kCommandData, kCmdData},
    {L::UserCipher, 0x6A81, 0x6A81, kAny, code::kUseCondition, kUseCond},
};

// Indexed by SwLabel, so a label added to the enum needs its name at the same position here. The
// array takes its size from the list, and the compiler won't report a missing name.
constexpr const char* kLabelNames[] = {
    "Auth",           "PsamCipher",         "PsamCreateFile", "PsamFileOp",   "UserFileOp",
    "PsamGenerateSk", "PsamGenerateToken1", "PsamWriteKey",   "UserWriteKey", "UserCipher",
};

}  // namespace

// There is no range test as in ScErrorName: the label must be one of the enumerators.
const char* SwLabelName(SwLabel label) { return kLabelNames[static_cast<size_t>(label)]; }

// The span refers to a constant with static lifetime, so it stays valid for the whole run.
std::span<const SwRow> SwTable() { return kTable; }

// Success words have no row either: 0x9000 would come back as kOther, so callers should ask only
// about words they already regard as failures.
SwMapping LookupSw(SwLabel label, uint16_t sw, AuthDirection direction) {
  for (const SwRow& row : kTable) {
    // A single word is a range with equal ends. The 0x63xx rows take any low byte, so 0x63C2 and
    // 0x6300 are treated alike.
    if (row.label != label || sw < row.first || sw > row.last) continue;
    // A row marked kAny accepts every direction, but a caller passing kAny doesn't match a row
    // that names one. Auth with 0x63C2 gives kReadAuthFailed for kRead, kWriteAuthFailed for
    // kWrite and kOther for kAny.
    if (row.direction != AuthDirection::kAny && row.direction != direction) continue;
    return {row.code, row.text};
  }
  return {code::kOther, "PELL_RES_CODE_ERROR_OTHER!"};
}

// The status word is a separate argument and isn't compared with the one in the buffer, so the
// mapping also works when the buffer holds no response.
rc::Code MapStatusWord(SwLabel label, const ApduBuffer& apdu, uint16_t sw, std::optional<uint32_t> reader,
                       AuthDirection direction) {
  Trace& trace = Trace::Get();
  const char* name = SwLabelName(label);
  SwMapping m = LookupSw(label, sw, direction);
  // Spares the formatting work when failure lines are filtered out. Both levels that Trace::Switch
  // sets let them through, so this can hold with no file open; Trace::Write then drops the lines.
  if (trace.Enabled(level::kFailure)) {
    std::string cmd = "is unknow", resp = "is unknow";
    // Command() throws on an empty buffer, so it has to be tested first; otherwise tracing would
    // replace the result code with an exception.
    if (apdu.HasCommand()) {
      // The command decides what is withheld on both sides, which is why the response is formatted
      // only when a command is present. A 21-byte command starting 80 FA is traced as its 5 header
      // bytes in hex followed by "[16 bytes withheld]".
      Secrecy s = SecrecyOf(apdu.Command());
      cmd = CommandForTrace(apdu.Command(), s);
      if (apdu.HasResponse()) resp = AnswerForTrace(apdu.Response(), s);
    }
    // Each call takes the trace lock by itself, so lines of another thread may fall between these
    // three.
    trace.Line(level::kFailure, reader, name, "LATEST CAPDU " + cmd);
    trace.Line(level::kFailure, reader, name, "LATEST RAPDU " + resp);
    trace.Line(level::kFailure, reader, name, m.text);
  }
  return m.code;
}

}  // namespace deka
