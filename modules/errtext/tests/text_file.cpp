/*
 * Reads the tab-separated text file at run time and asks the lookup for the code of each table row
 * that applies to the chosen build. A family name in the file can stand for several code families,
 * which must all give the same text. The row counts are compared at the end, so rows lost from the
 * file or skipped by the filter are noticed.
 */
#include "text_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "compat/text.h"
#include "errtext/error_text.h"

namespace {

// The families each table answers for.
const std::map<std::string, std::vector<uint16_t>> kTableFamilies = {
    {"general", {0xE010, 0xE012, 0xE017, 0xE01B, 0xE0FF}},
    {"status", {0xE018}},
    {"credential", {0xE019}},
    {"installer", {0xE01A}},
    {"personal", {0xE020}},
    {"transport", {0xE021}},
    {"verify", {0xE023}},
    {"reader", {0xE033}},
    {"device", {0x0F00}},
    {"update", {0xE0FA}},
};

}  // namespace

void ExpectTablesMatchTextFile(const std::string& variant) {
  std::ifstream in(ERRTEXT_TEXTS_FILE, std::ios::binary);
  ASSERT_TRUE(in) << ERRTEXT_TEXTS_FILE;
  std::map<std::string, int> rows;
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cols(line);
    std::string v, family, detail, text;
    std::getline(cols, v, '\t');
    std::getline(cols, family, '\t');
    std::getline(cols, detail, '\t');
    std::getline(cols, text);
    if (!header) {
      header = true;
      continue;
    }
    // Fixed texts have no numeric detail, so no code can be formed from them.
    if ((v != "all" && v != variant) || family == "fixed") continue;
    auto families = kTableFamilies.find(family);
    if (families == kTableFamilies.end()) {
      ADD_FAILURE() << "unknown family " << family;
      continue;
    }
    // Counted once per row, not once per code family.
    ++rows[family];
    uint32_t d = static_cast<uint32_t>(std::stoul(detail, nullptr, 16));
    for (uint16_t f : families->second) {
      // General detail 0013 is checked as 0xE0100013, 0xE0120013, 0xE0170013, 0xE01B0013 and
      // 0xE0FF0013.
      uint32_t code = (uint32_t{f} << 16) | d;
      EXPECT_EQ(GetErrorText(code), compat::Utf8ToGbk(text)) << std::hex << code;
    }
  }
  bool kw = variant == "kwapi";
  std::map<std::string, int> expected = {
      {"general", kw ? 100 : 99}, {"status", 30}, {"credential", 16}, {"installer", 10}, {"personal", 17},
      {"transport", 89},          {"verify", 7},  {"reader", 59},     {"device", 15},    {"update", 1}};
  EXPECT_EQ(rows, expected);
}
