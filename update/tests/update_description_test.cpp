/*
 * Feeds the description reader good, incomplete, oversized and randomly damaged XML. Most bodies
 * come from the Description fixture with one part changed, so a refusal can be traced to that
 * part. Some tests pass the mode on to PromptMode and CheckRunCode, to cover the way from the XML
 * text to the exit code.
 */
#include "update_description.h"

#include <gtest/gtest.h>

#include <string>

#include "description_fixture.h"
#include "update_check.h"

namespace {

using updatetest::Description;

TEST(UpdateDescription, ReadsEveryField) {
  Description d;
  // The entity must arrive decoded, as a plain '&'.
  d.u = "http://h/a&amp;b";
  update::UpdateInfo info;
  ASSERT_EQ(update::ParseUpdateDescription(d.Xml(), &info), rc::kOk);
  EXPECT_EQ(info.u, "http://h/a&b");
  EXPECT_EQ(info.t, "title");
  EXPECT_EQ(info.ti, "tip");
  EXPECT_EQ(info.items, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(info.mode, "2");
  EXPECT_EQ(info.n, "ZunClient.exe");
  EXPECT_EQ(info.v, "1.2.3.10");
  EXPECT_EQ(info.s, "1024");
  EXPECT_EQ(info.h, "ABCDEF");
  EXPECT_EQ(info.g, "{6A1F}");
  // The reader leaves this flag alone; RunUpdateCheck sets it after comparing versions.
  EXPECT_FALSE(info.updateAvailable);
}

TEST(UpdateDescription, MissingOrBrokenPartsAreRefused) {
  struct Case {
    const char* what;
    std::string xml;
  };
  // Removes the first match of a part. The check on find catches a part that no longer matches the
  // fixture, which would otherwise leave a valid body under test.
  auto without = [](std::string xml, const std::string& part) {
    size_t at = xml.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    return xml.erase(at, part.size());
  };
  const std::string ok = Description().Xml();
  Description emptyU;
  emptyU.u = "";
  Description noItems;
  noItems.items = "";
  Description nul;
  nul.h = "AB&#0;CD";
  // In "no mode" the package still has its own "s", so the case also shows that only direct
  // children of the root are searched. "not closed" loses the four characters of the final "</r>".
  std::vector<Case> cases = {
      {"no ti", without(ok, "<ti>tip</ti>")},
      {"no t", without(ok, "<t>title</t>")},
      {"no i", noItems.Xml()},
      {"no mode", without(ok, "<s>2</s>")},
      {"no g", without(ok, "<g>{6A1F}</g>")},
      {"no n", without(ok, "<n>ZunClient.exe</n>")},
      {"no p", "<r u=\"x\"><t/><ti/><i/><s>1</s></r>"},
      {"no u", without(ok, " u=\"http://127.0.0.1/pkg\"")},
      {"empty u", emptyU.Xml()},
      {"other root", "<q u=\"x\"><t/><ti/><i/><s>1</s><p><n/><v/><s/><h/><g/></p></q>"},
      {"case matters", "<R u=\"x\"><t/><ti/><i/><s>1</s><p><n/><v/><s/><h/><g/></p></R>"},
      {"not closed", ok.substr(0, ok.size() - 4)},
      {"mismatched", "<r u=\"x\"><t></ti></r>"},
      {"not xml", "HTTP/1.1 200 OK but this is no XML"},
      {"empty", ""},
      {"NUL in a value", nul.Xml()},
  };
  for (const Case& c : cases) {
    update::UpdateInfo info;
    EXPECT_EQ(update::ParseUpdateDescription(c.xml, &info), rc::kXmlParse) << c.what;
  }
}

// An element that is present but empty is accepted, unlike a missing one. Only the attribute "u"
// must hold text.
TEST(UpdateDescription, EmptyElementsAreValuesAndOversizeFieldsAreKept) {
  std::string xml = "<r u=\"x\"><t/><ti/><i/><s>3</s><p><n/><v>2.0.0.0</v><s/><h/><g/></p></r>";
  update::UpdateInfo info;
  ASSERT_EQ(update::ParseUpdateDescription(xml, &info), rc::kOk);
  EXPECT_EQ(info.items, std::vector<std::string>{""});
  EXPECT_EQ(info.v, "2.0.0.0");
  Description big;
  // Field lengths have no limit of their own here; a command line that grows too long is refused
  // later, by BuildKwUfCommandLine.
  big.n = std::string(200000, 'N');
  ASSERT_EQ(update::ParseUpdateDescription(big.Xml(), &info), rc::kOk);
  EXPECT_EQ(info.n.size(), 200000u);
}

// A mode written on its own line (as an indenting writer puts it) is still
// its number.
TEST(UpdateDescription, ModeSpreadOverLinesIsItsNumber) {
  for (const char* mode : {"\n 2\n", "\r\n\t2\r\n", " \n\n2"}) {
    std::string xml =
        std::string("<r u=\"x\"><t/><ti/><i/><s>") + mode + "</s><p><n/><v/><s/><h/><g/></p></r>";
    update::UpdateInfo info;
    ASSERT_EQ(update::ParseUpdateDescription(xml, &info), rc::kOk);
    // The parser keeps the white space around the digit in info.mode; PromptMode skips what comes
    // before it and stops at what follows.
    EXPECT_EQ(update::PromptMode(info.mode), 2) << testing::PrintToString(std::string(mode));
    EXPECT_EQ(update::CheckRunCode(update::PromptMode(info.mode)), 0xE0170048u);
  }
}

TEST(UpdateDescription, DeepOrHugeDocumentsAreRefusedBeforeParsing) {
  std::string deep;
  // 200000 tags of 3 bytes are 600000 bytes, below the size limit, so it is the tag count that
  // refuses them.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  update::UpdateInfo info;
  EXPECT_EQ(update::ParseUpdateDescription(deep, &info), rc::kXmlParse);
  Description huge;
  // The title alone is as long as the limit, so the markup around it takes the body over.
  huge.t = std::string(update::kMaxDescriptionBytes, 'T');
  EXPECT_EQ(update::ParseUpdateDescription(huge.Xml(), &info), rc::kXmlParse);
  Description manyItems;
  manyItems.items.clear();
  // 1000 items hold 2000 '<' and the rest of the fixture 21, which stays below 4096.
  for (int i = 0; i < 1000; ++i) manyItems.items += "<i>x</i>";
  EXPECT_EQ(update::ParseUpdateDescription(manyItems.Xml(), &info), rc::kOk);
  EXPECT_EQ(info.items.size(), 1000u);
}

}  // namespace

namespace {

// Hostile bodies from a fixed seed: cut, flipped and spliced descriptions
// never crash the reader, and whatever it accepts has every field.
TEST(UpdateDescription, MutatedBodiesNeverCrash) {
  const std::string base = Description().Xml();
  // Mostly characters that mean something in XML, plus two bytes outside ASCII, so that edits
  // often change the structure and not just the text.
  const std::string alphabet = "<>/=\"'&;#x0r u t i s p n v h g!?[]-CDATA\xFF\x80";
  uint32_t state = 12345;
  // Unsigned arithmetic wraps without undefined behaviour, and the fixed start gives the same
  // bodies on each run of one build, so a failure can be repeated.
  auto next = [&state] { return state = state * 1103515245u + 12345u; };
  for (int round = 0; round < 3000; ++round) {
    std::string body = base;
    for (int edits = 1 + next() % 6; edits > 0; --edits) {
      // The end of the body is a valid position for both erase and insert. The + 1 also keeps the
      // divisor above zero when edits have emptied the body.
      size_t at = next() % (body.size() + 1);
      switch (next() % 3) {
        case 0:
          body.erase(at, next() % 8);
          break;
        case 1:
          body.insert(at, 1, alphabet[next() % alphabet.size()]);
          break;
        default:
          body.insert(at, base.substr(next() % base.size(), next() % 16));
      }
    }
    update::UpdateInfo info;
    if (update::ParseUpdateDescription(body, &info) == rc::kOk) {
      EXPECT_FALSE(info.u.empty());
      EXPECT_FALSE(info.items.empty());
    }
  }
}

}  // namespace
