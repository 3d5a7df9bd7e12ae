/*
 * Builds the contact and contactless pairs from a setting text, from numbered ini keys, or from
 * the slot numbers in the reader names. Each ini value goes through the text parser, so both
 * sources share one rule for a valid item.
 */
#include "pairing.h"

#include <algorithm>

#include "compat/profile.h"

namespace dcreader {
namespace {

// A reader name's final token is its two-digit slot number.
bool SplitSlot(const std::string& name, std::string* stem, std::string* slot) {
  // Four characters is the minimum: one of stem, the space and two of slot. The stem keeps its
  // space, so "A 00" splits into "A " and "00".
  if (name.size() < 4 || name[name.size() - 3] != ' ') return false;
  *stem = name.substr(0, name.size() - 2);
  *slot = name.substr(name.size() - 2);
  return true;
}

}  // namespace

std::vector<Pair> ParsePairs(const std::string& text) {
  std::vector<Pair> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    size_t bar = item.find('|');
    if (bar != std::string::npos && bar > 0 && bar + 1 < item.size())
      out.push_back(Pair{item.substr(0, bar), item.substr(bar + 1)});
    // After the last item this is size + 1, which ends the loop.
    pos = end + 1;
  }
  return out;
}

std::vector<Pair> IniPairs(const std::string& path) {
  std::vector<Pair> out;
  for (int i = 0; i < kMaxPairs; ++i) {
    std::string value = compat::ProfileGetString(path, kIniSection, "Pair" + std::to_string(i), "");
    if (value.empty()) break;
    auto parsed = ParsePairs(value);
    // A value holding no pair or several ends the list just as a missing key does.
    if (parsed.size() != 1) break;
    out.push_back(parsed[0]);
  }
  return out;
}

std::vector<Pair> PairByName(const std::vector<std::string>& readers) {
  std::vector<Pair> out;
  for (const auto& name : readers) {
    std::string stem, slot;
    if (!SplitSlot(name, &stem, &slot) || slot != "00") continue;
    std::string sibling = stem + "01";
    if (std::find(readers.begin(), readers.end(), sibling) != readers.end())
      out.push_back(Pair{name, sibling});
  }
  return out;
}

}  // namespace dcreader
