// A WIB reader written for the tests from the format alone, with a different
// shape from the library's decoder: it reads bits by absolute position and
// keeps every dictionary entry as a whole string. It also reports what the
// stream exercised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace oracle {

struct Decoded {
  std::vector<uint8_t> bytes;
  std::set<unsigned> widths;  // widths codes were read with
  unsigned restarts = 0;
  size_t codes = 0;
  bool lastAfterWidthChange = false;  // the last code was read just after a width change
};

// Writes codes most significant bit first; Bytes() fills up with zero bits.
class Bits {
 public:
  void Put(unsigned code, unsigned width) {
    for (unsigned i = width; i-- > 0;) bits_.push_back((code >> i) & 1);
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// The width of each code of a stream of `n` codes, by the decoder's rule.
inline std::vector<unsigned> CodeWidths(size_t n) {
  std::vector<unsigned> widths;
  unsigned next = 258, width = 9;
  for (size_t i = 0; i < n; ++i) {
    widths.push_back(width);
    if (i == 0) continue;
    ++next;
    if (next == (1u << width) - 1) width = width == 12 ? 9 : width + 1;
    if (next == 4096) next = 258, width = 9;
  }
  return widths;
}

// Nullopt for a stream that is not a coding: an unknown code, or input left
// over that holds a byte but not a whole code.
inline std::optional<Decoded> Decode(const std::vector<uint8_t>& in) {
  Decoded d;
  if (in.empty()) return d;
  const size_t total = in.size() * 8;
  size_t pos = 0;
  auto read = [&](unsigned width) -> std::optional<unsigned> {
    if (total - pos < width) return std::nullopt;
    unsigned v = 0;
    for (unsigned i = 0; i < width; ++i, ++pos) v = v << 1 | ((in[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
  };
  std::vector<std::vector<uint8_t>> dict(4096);
  unsigned next = 258, width = 9;
  bool changed = false;
  auto first = read(9);
  if (!first || *first > 255) return std::nullopt;
  d.widths.insert(9);
  d.bytes.push_back(static_cast<uint8_t>(*first));
  d.codes = 1;
  unsigned prev = *first;
  auto text = [&](unsigned c) { return c < 256 ? std::vector<uint8_t>{static_cast<uint8_t>(c)} : dict[c]; };
  // Unread bytes remain while a whole byte lies beyond the bit position.
  while ((pos + 7) / 8 < in.size()) {
    auto c = read(width);
    if (!c) return std::nullopt;
    d.widths.insert(width);
    d.lastAfterWidthChange = changed;
    if (*c == 256 || *c == 257 || *c > next) return std::nullopt;
    std::vector<uint8_t> prevText = text(prev);
    uint8_t f = *c < 256 ? static_cast<uint8_t>(*c) : *c < next ? dict[*c][0] : prevText[0];
    prevText.push_back(f);
    dict[next] = prevText;
    ++next;
    const unsigned before = width;
    if (next == (1u << width) - 1) width = width + 1 == 13 ? 9 : width + 1;
    if (next == 4096) {
      next = 258;
      width = 9;
      ++d.restarts;
    }
    changed = width != before;
    std::vector<uint8_t> s = text(*c);
    d.bytes.insert(d.bytes.end(), s.begin(), s.end());
    prev = *c;
    ++d.codes;
  }
  return d;
}

}  // namespace oracle
