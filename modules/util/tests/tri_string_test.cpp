/*
 * Pins down how CTriString keeps a GBK narrow text and a wide text in step, whichever side it was
 * built from, and how the conversion and split helpers treat null, empty and unmappable input.
 * Each test builds its own objects, so they share just the GBK constant and can run in any order.
 * The last test covers CLinkList, which holds pointers without owning what they point to.
 */
#include "util/tri_string.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/link_list.h"

namespace {

// "印章" in GBK.
const std::string kSealGbk = "\xD3\xA1\xD5\xC2";

TEST(TriString, GbkRoundTripKeepsBothMembersInStep) {
  CTriString s(L"印章");
  EXPECT_EQ(s.GetStringA(), kSealGbk);
  EXPECT_EQ(s.GetStringW(), L"印章");
  CTriString n(kSealGbk);
  EXPECT_EQ(n.GetStringW(), L"印章");
}

TEST(TriString, CharacterOutsideGbkComesBackAsQuestionMark) {
  // U+0E01 has no GBK code, so the narrow text gets '?'. The wide text shows the same '?', not the
  // letter it was built from.
  CTriString s(L"a\u0E01b");
  EXPECT_EQ(s.GetStringA(), "a?b");
  EXPECT_EQ(s.GetStringW(), L"a?b");
}

TEST(TriString, InvalidGbkIsReplacedNotFatal) {
  CTriString s(
      std::string("x\xFF"
                  "y"));
  EXPECT_EQ(s.GetStringA(), "x\xFFy");  // narrow kept as given
  EXPECT_EQ(s.GetStringW(), L"x?y");
}

TEST(TriString, NullNarrowTextIsEmpty) {
  const char* none = nullptr;
  CTriString s(none);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.DupA(), nullptr);
}

TEST(TriString, FormatNullLeavesTextAndEmptyPrintEmpties) {
  CTriString s("keep");
  // The cast picks the narrow overload, as a bare nullptr fits char and wchar_t pointers alike.
  s.Format(static_cast<const char*>(nullptr));
  EXPECT_EQ(s.GetStringA(), "keep");
  s.Format("%s", "");
  EXPECT_TRUE(s.IsEmpty());
  s.Format("%d-%s", 7, "x");
  EXPECT_EQ(s.GetStringA(), "7-x");
  EXPECT_EQ(s.GetStringW(), L"7-x");
}

TEST(TriString, WideFormatPrintsWideArgumentsAndLongTexts) {
  CTriString s;
  s.Format(L"%ls:%d", L"印章", 5);
  EXPECT_EQ(s.GetStringA(), kSealGbk + ":5");
  std::wstring longText(5000, L'z');
  EXPECT_EQ(FormatString(L"%ls", longText.c_str()).GetLength(), 5000);
  EXPECT_TRUE(FormatString(static_cast<const wchar_t*>(nullptr)).IsEmpty());
}

TEST(TriString, PlusEqualsKeepsPairAndEqualityIgnoresWide) {
  CTriString a("ab");
  a += CTriString(L"印");
  EXPECT_EQ(a.GetStringW(), L"ab印");
  EXPECT_EQ(a.GetStringA(), "ab\xD3\xA1");
  CTriString b("ab\xD3\xA1");
  EXPECT_TRUE(a == b);
  EXPECT_EQ((CTriString("x") + CTriString("y")).GetStringW(), L"xy");
}

TEST(TriString, FindReplaceMid) {
  CTriString s("aXbXc");
  EXPECT_EQ(s.Find("X"), 1);
  EXPECT_EQ(s.Find("Q"), -1);
  s.Replace("X", "XX");  // inserted text is never searched again
  EXPECT_EQ(s.GetStringA(), "aXXbXXc");
  s.Replace("", "Z");
  EXPECT_EQ(s.GetStringA(), "aXXbXXc");
  EXPECT_EQ(CTriString("abcdef").Mid(2, 3).GetStringA(), "cde");
  // Just two characters are left from index 4, so a count of 10 is cut to 2. A start past the end
  // gives an empty text.
  EXPECT_EQ(CTriString("abcdef").Mid(4, 10).GetStringA(), "ef");
  EXPECT_TRUE(CTriString("abc").Mid(5, 1).IsEmpty());
}

TEST(TriString, SplitTable) {
  // A text with n delimiters gives n + 1 pieces, empty ones included, so "a,b," ends in an empty
  // piece. An empty delimiter leaves the text whole, and a lone ':' does not match "::".
  struct Case {
    const char* text;
    const char* delim;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b", ",", {"a", "b"}}, {"a,b,", ",", {"a", "b", ""}}, {",a", ",", {"", "a"}},
      {"", ",", {""}},          {"a&b", "&", {"a", "b"}},      {"a::b", "::", {"a", "b"}},
      {"abc", "", {"abc"}},     {"a:", "::", {"a:"}},          {"a::b::", "::", {"a", "b", ""}},
      {"::", "::", {"", ""}},
  };
  for (const auto& c : cases) {
    auto got = SplitString(c.text, c.delim);
    std::vector<std::string> texts;
    for (const auto& p : got) texts.push_back(p.GetStringA());
    EXPECT_EQ(texts, c.pieces) << c.text << " / " << c.delim;
  }
}

TEST(TriString, FreeConversions) {
  // The caller owns the returned array and frees it with delete[], hence the array form of
  // unique_ptr.
  std::unique_ptr<char[]> a(WideToAnsi(L"印章"));
  EXPECT_EQ(std::string(a.get()), kSealGbk);
  std::unique_ptr<wchar_t[]> w(AnsiToWide(kSealGbk));
  EXPECT_EQ(std::wstring(w.get()), L"印章");
  EXPECT_EQ(WideToAnsi(static_cast<const wchar_t*>(nullptr)), nullptr);
  EXPECT_EQ(DupAnsi(""), nullptr);
  EXPECT_EQ(ToStdWString(kSealGbk), L"印章");
  EXPECT_EQ(ToStdString(std::wstring(L"印章")), kSealGbk);
}

TEST(LinkList, GetAtCountsInInsertionOrder) {
  int x = 1, y = 2;
  CLinkList<int*> list;
  list.Add(&x);
  list.Add(&y);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetAt(0), &x);
  EXPECT_EQ(list.GetAt(1), &y);
  EXPECT_EQ(list.GetAt(2), nullptr);
  EXPECT_EQ(list.GetAt(-1), nullptr);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(x, 1);  // values are not freed
}

}  // namespace
