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
// dcreader.ini in the client folder: section "Readers", keys "Pair0",
// "Pair1", ... each "contact|contactless", read up to the first missing one.
inline constexpr const char* kIniName = "dcreader.ini";
inline constexpr const char* kIniSection = "Readers";
inline constexpr int kMaxPairs = 250;

// "contact|contactless;contact|contactless"; items without both names are skipped.
std::vector<Pair> ParsePairs(const std::string& text);
// The pairs of an ini file; empty when it names none.
std::vector<Pair> IniPairs(const std::string& path);
// "X 00" slot readers pair with their "X 01" sibling, in list order.
std::vector<Pair> PairByName(const std::vector<std::string>& readers);

}  // namespace dcreader
