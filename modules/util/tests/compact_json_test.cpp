/*
 * Checks that CompactJson writes keys in byte order, escapes control characters and ends with a
 * line feed.
 */
#include "util/compact_json.h"

#include <gtest/gtest.h>

TEST(CompactJson, SortedRawBytesEscapesAndLineFeed) {
  CompactJson j;
  j.Set("b", "\xD7\xA2").Set("UID", "").Set("a", "q\"\\\n\x01");
  EXPECT_EQ(j.Write(), "{\"UID\":\"\",\"a\":\"q\\\"\\\\\\n\\u0001\",\"b\":\"\xD7\xA2\"}\n");
  EXPECT_EQ(CompactJson().Write(), "{}\n");
}
