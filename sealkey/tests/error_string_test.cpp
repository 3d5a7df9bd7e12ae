// The fixed buffer behind KW_GetErrorString: texts that do not fit are cut
// between characters, never inside a two-byte GBK character.
#include "kwcore/error_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Copied(const std::string& text, size_t room) {
  std::string buf(room, '\x55');
  kwcore::CopyGbkText(text, {buf.data(), buf.size()});
  return std::string(buf.c_str());
}

TEST(ErrorString, CopiesWholeCharactersOnly) {
  const std::string twoByte = "\xB2\xE2\xCA\xD4";  // two GBK characters
  struct Row {
    std::string text;
    size_t room;
    std::string want;
  } rows[] = {
      {"abc", 4, "abc"},
      {"abcd", 4, "abc"},
      {twoByte, 5, twoByte},
      {twoByte, 4, "\xB2\xE2"},  // the second character would lose its trail byte
      {"a" + twoByte, 4, "a\xB2\xE2"},
      {"a" + twoByte, 3, "a"},
      {"", 1, ""},
      {"\x80\xFF"
       "a",
       4,
       "\x80\xFF"
       "a"},              // bytes that start no two-byte character
      {"a\xB2", 8, "a"},  // a lead byte without its trail byte
  };
  for (const Row& row : rows) EXPECT_EQ(Copied(row.text, row.room), row.want) << row.text << " " << row.room;
  // No room at all: nothing is written.
  kwcore::CopyGbkText("abc", {});
}

}  // namespace
