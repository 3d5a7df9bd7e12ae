// The personalisation's own arithmetic: LV padding and the write rescalers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kwflows/personalize.h"
#include "trilog/trilog_capture.h"

namespace {

// Padding appends one 0x80 byte and then zeros up to the next multiple of 16. A length already on
// a boundary therefore grows by a whole block: 16 becomes 32, and 1488 (93 x 16) becomes 1504.
TEST(PersonalizeLvPadding, AlwaysAddsAMarkerAndFillsTheLastBlock) {
  struct Case {
    size_t len, padded;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1487, 1488}, {1488, 1504}};
  for (const Case& c : cases) {
    std::vector<uint8_t> lv(c.len, 0x5A);
    rc::Code r = kwflows::PadPersonalizeLv(&lv, 1600);
    ASSERT_EQ(r, rc::kOk) << c.len;
    ASSERT_EQ(lv.size(), c.padded) << c.len;
    EXPECT_EQ(lv[c.len], 0x80) << c.len;
    for (size_t i = c.len + 1; i < lv.size(); ++i) ASSERT_EQ(lv[i], 0) << c.len;
  }
  // A padded length above the limit is refused and leaves the LV as it was.
  std::vector<uint8_t> lv(1488, 1);
  EXPECT_EQ(kwflows::PadPersonalizeLv(&lv, 1500), rc::kBufferTooSmall);
  EXPECT_EQ(lv.size(), 1488u);
  // The limit applies to the padded length: 1484 bytes plus the marker and three zeros give 1488,
  // under 1500, while 1488 bytes above would have needed 1504.
  lv.resize(1484);
  EXPECT_EQ(kwflows::PadPersonalizeLv(&lv, 1500), rc::kOk);
  EXPECT_EQ(lv.size(), 1488u);
}

// Shared by the tests below, so each clears it before it counts calls.
std::vector<std::pair<int, void*>> g_seen;
void SEAL_STDCALL Seen(int percent, void* user) { g_seen.emplace_back(percent, user); }

TEST(WriteRescalers, MapTheDriversPercentIntoTheirSpansThroughTheStoredPair) {
  int tag = 0;
  g_seen.clear();
  kwflows::SetPersonalizeProgress(&Seen, &tag);
  // The expected values follow 66 + p / 10 in whole numbers, so 9 still gives 66 and 55 gives 71.
  // The picture calls follow 80 + p / 10, so 19 gives 81.
  for (int p : {0, 9, 10, 55, 99, 100}) kwflows::WriteSealDataProgress(0, p);
  for (int p : {0, 19, 100}) kwflows::WritePictureProgress(123, p);
  kwflows::SetPersonalizeProgress(nullptr, nullptr);
  kwflows::WriteSealDataProgress(0, 50);  // no pair: nothing
  std::vector<std::pair<int, void*>> want = {{66, &tag}, {66, &tag}, {67, &tag}, {71, &tag}, {75, &tag},
                                             {76, &tag}, {80, &tag}, {81, &tag}, {90, &tag}};
  EXPECT_EQ(g_seen, want);
}

struct Records {
  std::vector<std::string> seen;
  // A plain callback has no object, so the Records instance travels through the user pointer. The
  // kind indexes the table directly, so the names must stay in the order of the kind values.
  static void SEAL_CDECL Take(const TriLogRecord* r, void* user) {
    static const char* kinds[] = {"head", "line", "error", "flush"};
    std::string s = kinds[r->kind];
    if (r->kind == kTriLogError) s += std::string(" ") + r->sourceFile + " " + r->function;
    static_cast<Records*>(user)->seen.push_back(s);
  }
};

TEST(SealPersonalize, MissingArgumentsAreRefusedBeforeAnyReaderIsTouched) {
  auto info = std::make_unique<PersonalizeInfo>();
  for (auto [url, record] : {std::pair<const char*, PersonalizeInfo*>{nullptr, info.get()},
                             std::pair<const char*, PersonalizeInfo*>{"http://127.0.0.1:1", nullptr}}) {
    Records log;
    TriLogSetCapture(&Records::Take, &log);
    g_seen.clear();
    EXPECT_EQ(kw::SealPersonalize(url, record, &Seen, nullptr, 0), rc::kInvalidParam);
    // The capture holds the address of log, which dies at the end of this pass, so it is removed
    // first.
    TriLogSetCapture(nullptr, nullptr);
    EXPECT_TRUE(g_seen.empty());
    // Stops the test before the indexed reads below if too few records arrived.
    ASSERT_GE(log.seen.size(), 3u);
    EXPECT_EQ(log.seen.front(), "head");
    EXPECT_EQ(log.seen[1], "error KwPersonalize SealPersonalize");
    EXPECT_EQ(log.seen.back(), "flush");
  }
}

}  // namespace
