// The status-word mappers and the exception-to-result rule, checked against
// tables written out here independently of the driver's own.
#include <gtest/gtest.h>

#include <set>

#include "smartcard_exception.h"
#include "sw_mappers.h"
#include "unit_buffers.h"

namespace deka {
namespace {

using L = SwLabel;
using D = AuthDirection;

// One row of the expectation table: looking up `sw` under `label` and `direction` has to give
// exactly `code` and `text`. The rows are aggregate-initialised by position, so a reordered or
// inserted field changes the meaning of the whole table.
struct Expect {
  // Part of the key, because the same word means different things under different labels: 0x6A88
  // is 0xE0330020 under Auth but 0xE0330050 under PsamCipher.
  L label;
  uint16_t sw;
  // Decides the result only for Auth words 0x63xx in this table: 0x6300 gives 0xE0330022 for kRead
  // and 0xE0330023 for kWrite. Rows of the other labels use kAny.
  D direction;
  // Does not identify the text on its own. 0xE0330015 goes with three different texts here, which
  // is why both columns are checked.
  uint32_t code;
  // Compared character by character, closing exclamation mark included. One text can also belong
  // to two codes: PELL_RES_CODE_INSTALL_KEY_MEMORY_NOT_ENOUGH! is 0xE0330090 under PsamCreateFile
  // and 0xE0330041 under PsamWriteKey.
  const char* text;
};

// Serves both mapper tests: as the list of pairs that must map, and as the list of pairs to leave
// out when the fallback is checked. A mapping that is added or dropped therefore needs its row
// changed here too. The Auth rows 0x6300, 0x63C2 and 0x63FF sample a range of low bytes that share
// one meaning.
const Expect kExpected[] = {
    {L::Auth, 0x6300, D::kRead, 0xE0330022, "PELL_RES_CODE_READ_AUTH_FAILED!"},
    {L::Auth, 0x63C2, D::kRead, 0xE0330022, "PELL_RES_CODE_READ_AUTH_FAILED!"},
    {L::Auth, 0x63FF, D::kWrite, 0xE0330023, "PELL_RES_CODE_WRITE_AUTH_FAILED!"},
    {L::Auth, 0x6300, D::kWrite, 0xE0330023, "PELL_RES_CODE_WRITE_AUTH_FAILED!"},
    {L::Auth, 0x6700, D::kRead, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::Auth, 0x6982, D::kWrite, 0xE0330010, "PELL_RES_CODE_SECURE_STATE_ERROR!"},
    {L::Auth, 0x6983, D::kRead, 0xE0330021, "PELL_RES_CODE_AUTH_KEY_LOCKED!"},
    {L::Auth, 0x6984, D::kRead, 0xE0330015, "PELL_RES_CODE_AUTH_GET_RANDOM_FIRST!"},
    {L::Auth, 0x6985, D::kWrite, 0xE0330016, "PELL_RES_CODE_USE_CONDITION_NOT_FULLFUILL!"},
    {L::Auth, 0x6A88, D::kRead, 0xE0330020, "PELL_RES_CODE_AUTH_KEY_ID_NOT_EXIST!"},
    {L::PsamCipher, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::PsamCipher, 0x6901, D::kAny, 0xE0330052, "PELL_RES_CODE_PSAM_CIPHER_SK_INVALID!"},
    {L::PsamCipher, 0x6982, D::kAny, 0xE0330010, "PELL_RES_CODE_SECURE_STATE_ERROR!"},
    {L::PsamCipher, 0x6985, D::kAny, 0xE0330016, "PELL_RES_CODE_USE_CONDITION_NOT_FULLFUILL!"},
    {L::PsamCipher, 0x6A81, D::kAny, 0xE0330051, "PELL_RES_CODE_PSAM_CIPHER_KEY_NOT_SUPPORT!"},
    {L::PsamCipher, 0x6A88, D::kAny, 0xE0330050, "PELL_RES_CODE_PSAM_CIPHER_KEY_NOT_EXIST!"},
    {L::PsamCreateFile, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::PsamCreateFile, 0x6982, D::kAny, 0xE0330010, "PELL_RES_CODE_SECURE_STATE_ERROR!"},
    {L::PsamCreateFile, 0x6985, D::kAny, 0xE0330016, "PELL_RES_CODE_USE_CONDITION_NOT_FULLFUILL!"},
    {L::PsamCreateFile, 0x6A80, D::kAny, 0xE0330013, "PELL_RES_CODE_COMMAND_DATA_ERROR!"},
    {L::PsamCreateFile, 0x6A84, D::kAny, 0xE0330090, "PELL_RES_CODE_INSTALL_KEY_MEMORY_NOT_ENOUGH!"},
    {L::PsamFileOp, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::PsamFileOp, 0x6981, D::kAny, 0xE0330031, "PELL_RES_CODE_FILE_TYPE_NOT_COMP!"},
    {L::PsamFileOp, 0x6982, D::kAny, 0xE0330010, "PELL_RES_CODE_SECURE_STATE_ERROR!"},
    {L::PsamFileOp, 0x6984, D::kAny, 0xE0330015, "PELL_RES_CODE_FILE_GET_RANDOM_FIRST!"},
    {L::PsamFileOp, 0x6988, D::kAny, 0xE0330012, "PELL_RES_CODE_MAC_ERROR!"},
    {L::PsamFileOp, 0x6A88, D::kAny, 0xE0330034, "PELL_RES_CODE_FILE_MAINTAINCE_KEY_NOT_EXIST!"},
    {L::PsamFileOp, 0x6B00, D::kAny, 0xE0330032, "PELL_RES_CODE_FILE_OFFSET_OVERFLOW!"},
    {L::UserFileOp, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::UserFileOp, 0x6981, D::kAny, 0xE0330031, "PELL_RES_CODE_FILE_TYPE_NOT_COMP!"},
    {L::UserFileOp, 0x6A81, D::kAny, 0xE0330010, "PELL_RES_CODE_SECURE_STATE_ERROR!"},
    {L::UserFileOp, 0x6984, D::kAny, 0xE0330015, "PELL_RES_CODE_FILE_GET_RANDOM_FIRST!"},
    {L::UserFileOp, 0x6988, D::kAny, 0xE0330012, "PELL_RES_CODE_MAC_ERROR!"},
    {L::UserFileOp, 0x6A88, D::kAny, 0xE0330034, "PELL_RES_CODE_FILE_MAINTAINCE_KEY_NOT_EXIST!"},
    {L::UserFileOp, 0x6B00, D::kAny, 0xE0330032, "PELL_RES_CODE_FILE_OFFSET_OVERFLOW!"},
    {L::PsamGenerateSk, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::PsamGenerateSk, 0x6901, D::kAny, 0xE0330062, "PELL_RES_CODE_PSAM_GENERATE_SK_TOKEN1_NOT_EXIST!"},
    {L::PsamGenerateSk, 0x6A88, D::kAny, 0xE0330061, "PELL_RES_CODE_PSAM_GENERATE_SK_KEY_NOT_EXIST!"},
    {L::PsamGenerateSk, 0x9403, D::kAny, 0xE0330063, "PELL_RES_CODE_PSAM_GENERATE_SK_CHECK_RANDOM_FAIL!"},
    {L::PsamGenerateToken1, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::PsamGenerateToken1, 0x6A88, D::kAny, 0xE0330050, "PELL_RES_CODE_PSAM_CIPHER_KEY_NOT_EXIST!"},
    {L::PsamWriteKey, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::PsamWriteKey, 0x6982, D::kAny, 0xE0330010, "PELL_RES_CODE_SECURE_STATE_ERROR!"},
    {L::PsamWriteKey, 0x6985, D::kAny, 0xE0330016, "PELL_RES_CODE_USE_CONDITION_NOT_FULLFUILL!"},
    {L::PsamWriteKey, 0x6984, D::kAny, 0xE0330015, "PELL_RES_CODE_GET_RANDOM_FIRST!"},
    {L::PsamWriteKey, 0x6988, D::kAny, 0xE0330012, "PELL_RES_CODE_MAC_ERROR!"},
    {L::PsamWriteKey, 0x6A80, D::kAny, 0xE0330013, "PELL_RES_CODE_COMMAND_DATA_ERROR!"},
    {L::PsamWriteKey, 0x6A82, D::kAny, 0xE0330043, "PELL_RES_CODE_KEY_FILE_NOT_EXIST!"},
    {L::PsamWriteKey, 0x6A84, D::kAny, 0xE0330041, "PELL_RES_CODE_INSTALL_KEY_MEMORY_NOT_ENOUGH!"},
    {L::PsamWriteKey, 0x6A88, D::kAny, 0xE0330042, "PELL_RES_CODE_MODIFY_KEY_NOT_EXIST!"},
    {L::UserWriteKey, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::UserWriteKey, 0x6982, D::kAny, 0xE0330016, "PELL_RES_CODE_USE_CONDITION_NOT_FULLFUILL!"},
    {L::UserWriteKey, 0x6A81, D::kAny, 0xE0330010, "PELL_RES_CODE_SECURE_STATE_ERROR!"},
    {L::UserWriteKey, 0x6984, D::kAny, 0xE0330015, "PELL_RES_CODE_GET_RANDOM_FIRST!"},
    {L::UserWriteKey, 0x6988, D::kAny, 0xE0330012, "PELL_RES_CODE_MAC_ERROR!"},
    {L::UserWriteKey, 0x6A80, D::kAny, 0xE0330013, "PELL_RES_CODE_COMMAND_DATA_ERROR!"},
    {L::UserWriteKey, 0x6A84, D::kAny, 0xE0330041, "PELL_RES_CODE_INSTALL_KEY_MEMORY_NOT_ENOUGH!"},
    {L::UserWriteKey, 0x6A88, D::kAny, 0xE0330042, "PELL_RES_CODE_MODIFY_KEY_NOT_EXIST!"},
    {L::UserCipher, 0x6700, D::kAny, 0xE0330011, "PELL_RES_CODE_LC_ERROR!"},
    {L::UserCipher, 0x6982, D::kAny, 0xE0330010, "PELL_RES_CODE_SECURE_STATE_ERROR!"},
    {L::UserCipher, 0x6A80, D::kAny, 0xE0330013, "PELL_RES_CODE_COMMAND_DATA_ERROR!"},
    {L::UserCipher, 0x6A81, D::kAny, 0xE0330016, "PELL_RES_CODE_USE_CONDITION_NOT_FULLFUILL!"},
};

// Outer loop of the fallback test. A label missing from this list would still have its rows
// checked, but not its fallback for unlisted words.
constexpr L kLabels[] = {L::Auth,         L::PsamCipher,     L::PsamCreateFile,     L::PsamFileOp,
                         L::UserFileOp,   L::PsamGenerateSk, L::PsamGenerateToken1, L::PsamWriteKey,
                         L::UserWriteKey, L::UserCipher};

// Takes each row down both routes, the plain lookup and MapStatusWord, so the two cannot drift
// apart on the code they return.
TEST(SwMappers, EveryListedStatusWord) {
  // No exchange has filled this buffer: the code has to follow from label, word and direction
  // alone.
  ApduBuffer apdu;
  for (const Expect& e : kExpected) {
    // Tags any failure in this pass with its row. The word is printed in decimal, so 0x6300 shows
    // up as 25344.
    SCOPED_TRACE(std::string(SwLabelName(e.label)) + " " + std::to_string(e.sw));
    SwMapping m = LookupSw(e.label, e.sw, e.direction);
    EXPECT_EQ(m.code, e.code);
    EXPECT_STREQ(m.text, e.text);
    // MapStatusWord returns only the code, so the text is checked on the lookup above.
    EXPECT_EQ(MapStatusWord(e.label, apdu, e.sw, 1u, e.direction), e.code);
  }
}

// The negative side: a pair without a row must fall back to 0xE0330080. For example, 0x6985 enters
// the set through PsamCipher, has no row under UserCipher, and so must come out as the fallback
// there.
TEST(SwMappers, EverythingElseIsOther) {
  // Each label against every status word the table gives some other label,
  // plus words no label has.
  std::set<uint16_t> words = {0x9000, 0x6A82, 0x6400, 0x6D00, 0x6F00, 0x9403, 0x6B00};
  // The set drops repeats, so 0x6700, which has a row under each label, is tried once per label.
  for (const Expect& e : kExpected) words.insert(e.sw);
  for (L label : kLabels) {
    for (uint16_t sw : words) {
      bool listed = false;
      // Direction is left out of the match on purpose. Auth 0x6982 has only a kWrite row, yet it
      // is mapped for kRead as well, so demanding the fallback for it below would fail.
      for (const Expect& e : kExpected) listed |= e.label == label && e.sw == sw;
      // The shift keeps the high byte: 0x63C5 >> 8 is 0x63. Any 0x63xx word added to the set is
      // thus skipped for Auth, where the whole range counts as listed, while the other labels must
      // still give the fallback for it.
      if (listed || (label == L::Auth && (sw >> 8) == 0x63)) continue;
      SwMapping m = LookupSw(label, sw, D::kRead);
      EXPECT_EQ(m.code, 0xE0330080u) << SwLabelName(label) << " " << std::hex << sw;
      EXPECT_STREQ(m.text, "PELL_RES_CODE_ERROR_OTHER!");
    }
  }
  // The first word past the 0x63xx range, tried with kWrite because the loop above only uses
  // kRead.
  EXPECT_EQ(LookupSw(L::Auth, 0x6400, D::kWrite).code, 0xE0330080u);
  // The 0x63xx range belongs to Auth alone, so under another label such a word is the fallback.
  // This call also relies on the default direction.
  EXPECT_EQ(LookupSw(L::PsamCipher, 0x63C1).code, 0xE0330080u);
}

// Walks the error values by number and checks the name carried by the exception and the result
// code derived from it.
TEST(SmartCardExceptions, NamesAndResults) {
  // The position in this array is the numeric value of the ScError, so CONNECT_TIMEOUT must be 2.
  // A value inserted in the middle of the enum shifts every later name and fails here.
  const char* names[] = {"INIT_ERROR",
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
                         "INSTANCE_ISMARTCARD_FORBIDDEN"};
  // The bound is the length of `names`; a new name is not checked until it is raised too.
  for (int i = 0; i < 28; ++i) {
    SmartCardException e(static_cast<ScError>(i));
    EXPECT_STREQ(e.what(), names[i]);
    // Only the four connection errors 1 to 4 have a result of their own, and not in numeric order:
    // 2 gives 0xE0330005 while 3 gives 0xE0330002. All others share 0xE0330080, the code the
    // mappers use for an unlisted word.
    uint32_t want = i == 1   ? 0xE0330001
                    : i == 2 ? 0xE0330005
                    : i == 3 ? 0xE0330002
                    : i == 4 ? 0xE0330003
                             : 0xE0330080;
    // Goes through `e.error()` rather than `i`, so the exception must also keep the value it was
    // built from.
    EXPECT_EQ(ResultOf(e.error()), want) << names[i];
  }
}

}  // namespace
}  // namespace deka
