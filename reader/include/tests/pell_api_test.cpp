/*
 * Compares the driver table's size and export names as compiled C reports them with what C++ sees,
 * and pins one function signature and the reader list size.
 */
#include "pell/pell_api.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

extern "C" const char* PellNameFromC(int i);
extern "C" int PellTableSizeFromC(void);

namespace {

TEST(PellApi, CAndCxxAgreeOnTheDriverTable) {
  EXPECT_EQ(PELL_DRIVER_FUNCTION_COUNT, 37);  // the 36 interface functions and GetDevIsuueInfo
  EXPECT_EQ(PellTableSizeFromC(), static_cast<int>(sizeof(PellDriverTable)));
  EXPECT_STREQ(PellNameFromC(0), "GetReaderList");
  EXPECT_STREQ(PellNameFromC(35), "LogSwitch");
  EXPECT_STREQ(PellNameFromC(36), "GetDevIsuueInfo");
  // The last valid index is 36, so the C lookup's bounds check yields NULL.
  EXPECT_EQ(PellNameFromC(37), nullptr);
  static_assert(std::is_same_v<decltype(PellDriverTable::PsamGetSKIndex),
                               uint32_t (*)(const uint8_t*, uint8_t, uint8_t, uint32_t*)>);
  EXPECT_EQ(PELL_READER_LIST_BYTES, 2000);
}

}  // namespace
