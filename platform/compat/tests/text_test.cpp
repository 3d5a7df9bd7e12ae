/*
 * Converts text between UTF-8, GBK and wide strings and compares exact bytes, including input that
 * is malformed or has no GBK form. Converters belong to a thread, so conversion is also tried from
 * several threads at once and from destructors that run at process exit. A last group looks up
 * message texts for system error codes.
 */
#include "compat/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "compat/system_message.h"

namespace {

TEST(CompatText, GbkBytesOfKnownText) {
  // "操作执行成功。"
  EXPECT_EQ(compat::Utf8ToGbk(
                "\xE6\x93\x8D\xE4\xBD\x9C\xE6\x89\xA7\xE8\xA1\x8C\xE6\x88\x90\xE5\x8A\x9F\xE3\x80\x82"),
            "\xB2\xD9\xD7\xF7\xD6\xB4\xD0\xD0\xB3\xC9\xB9\xA6\xA1\xA3");
  EXPECT_EQ(compat::GbkToUtf8("\xD3\xA1"), "\xE5\x8D\xB0");
  // The literal is split because a hex escape would otherwise take the following letter b as
  // another digit.
  EXPECT_EQ(compat::Utf8ToGbk("a\xE0\xB8\x81"
                              "b"),
            "a?b");  // U+0E01 has no GBK form
  // A broken sequence costs only its own bytes.
  EXPECT_EQ(compat::Utf8ToGbk("\xE4"
                              "AB"),
            "?AB");
  EXPECT_EQ(compat::Utf8ToGbk("x\xF0"
                              "abcd"),
            "x?abcd");
  // Two of the three bytes of a character are present; together they give one question mark, and Z
  // survives.
  EXPECT_EQ(compat::Utf8ToGbk("\xE5\x8D"
                              "Z"),
            "?Z");
}

TEST(CompatText, ConvertersArePerThread) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&bad] {
      // A converter shared between threads would mix their state, which shows up as a failed round
      // trip.
      for (int i = 0; i < 200; ++i)
        if (compat::GbkToWide(compat::WideToGbk(L"印章abc")) != L"印章abc") ++bad;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(CompatSystemMessage, KnownCodesHaveTextOthersNone) {
  EXPECT_FALSE(compat::SystemMessageText(0x80100069).empty());  // SCARD_W_REMOVED_CARD
  EXPECT_FALSE(compat::SystemMessageText(5).empty());
  EXPECT_FALSE(compat::SystemMessageText(0x8009310B).empty());
  EXPECT_TRUE(compat::SystemMessageText(0xE0240001).empty());
}

}  // namespace

namespace {

// Text converted while the process exits, after this thread's converters
// are gone, must still convert (a logger flushing at exit does this).
struct ConvertsAtExit {
  ~ConvertsAtExit() {
    // No test is left to report to at this point, so aborting is how a wrong result becomes
    // visible in the exit status.
    if (compat::GbkToWide("\xD3\xA1") != L"印") std::abort();
  }
};

TEST(CompatText, ConvertsFromStaticDestructors) {
  static ConvertsAtExit atExit;
  EXPECT_EQ(compat::GbkToWide("\xD3\xA1"), L"印");
  // The child process runs its own static destructors in std::exit, so status 0 means that the
  // conversion made there succeeded.
  EXPECT_EXIT(
      {
        static ConvertsAtExit inChild;
        (void)compat::GbkToWide("x");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
