// Which PC/SC readers form a dedicated reader (contact + contactless).
#pragma once

#include <string>
#include <vector>

namespace dcreader {

struct Pair {
  std::string contact;
  std::string contactless;
};

inline constexpr const char* kPairsVariable = "DCREADER_PAIRS";

// "contact|contactless;contact|contactless"; items without both names are skipped.
std::vector<Pair> ParsePairs(const std::string& text);
// "X 00" slot readers pair with their "X 01" sibling, in list order.
std::vector<Pair> PairByName(const std::vector<std::string>& readers);

}  // namespace dcreader
