// LV items written by the tests themselves (not by the code under test).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace sigtest {

inline std::vector<uint8_t> Lv(const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out;
  if (value.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(value.size()));
  } else if (value.size() <= 0xFF) {
    out = {0x81, static_cast<uint8_t>(value.size())};
  } else {
    out = {0x82, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace sigtest
