/*
 * Checks that ByteBuffer zeroes bytes without a source, grows, copies by value and reverses, and
 * that ReverseBytes accepts equal pointers, separate buffers and length 0 but refuses null.
 */
#include "util/byte_buffer.h"

#include <gtest/gtest.h>

#include "core/result_codes.h"

namespace {

TEST(ByteBuffer, NullSourceGivesZeroBytes) {
  ByteBuffer b(nullptr, 4);
  ASSERT_EQ(b.GetLength(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.GetData()[i], 0);
  EXPECT_EQ(ByteBuffer(0).GetData(), nullptr);
}

TEST(ByteBuffer, AppendGrowsAndKeepsOldBytes) {
  ByteBuffer b;
  b.Append("ab", 2);
  b.AppendFill(0x80, 2);
  b += ByteBuffer("c", 1);
  // The literal is split because "\x80c" would be read as one hex escape.
  EXPECT_EQ(b, ByteBuffer("ab\x80\x80"
                          "c",
                          5));
  // The source lies inside the block that Append replaces, so the copy must come before the old
  // one is freed.
  b.Append(b.GetData(), 2);  // from itself
  EXPECT_EQ(b, ByteBuffer("ab\x80\x80"
                          "cab",
                          7));
}

TEST(ByteBuffer, ValueSemantics) {
  ByteBuffer a("xyz", 3);
  ByteBuffer b = a;
  b.GetData()[0] = 'q';
  EXPECT_EQ(a.GetData()[0], 'x');
  const ByteBuffer& self = a;
  a = self;  // self-assignment keeps the bytes
  EXPECT_EQ(a, ByteBuffer("xyz", 3));
  EXPECT_NE(a, b);
  EXPECT_EQ((a + b).GetLength(), 6);
  a.Clear();
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(a.GetLength(), 0);
}

TEST(ByteBuffer, ReverseAndReverseBytes) {
  ByteBuffer one("a", 1);
  one.Reverse();
  EXPECT_EQ(one, ByteBuffer("a", 1));
  ByteBuffer b("abc", 3);
  b.Reverse();
  EXPECT_EQ(b, ByteBuffer("cba", 3));

  unsigned char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(ReverseBytes(buf, buf, 4), rc::kOk);
  EXPECT_EQ(buf[0], 4);
  unsigned char dst[4] = {};
  EXPECT_EQ(ReverseBytes(dst, buf, 4), rc::kOk);
  // buf was reversed in place above to 4, 3, 2, 1, so its last byte is 1.
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(ReverseBytes(nullptr, buf, 4), rc::kInvalidParam);
  EXPECT_EQ(ReverseBytes(dst, buf, 0), rc::kOk);
}

}  // namespace
