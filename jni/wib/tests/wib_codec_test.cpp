/*
 * Tests the WIB codec, a dictionary coder whose codes grow from 9 to 12 bits before the dictionary
 * restarts. Encoder output is decoded both by the library and by the separate reader in oracle,
 * because an encoder and decoder that share a mistake would still agree with each other. Helpers
 * make inputs that drive the dictionary in known ways, and hand-built code streams reach states
 * the encoder does not produce. Random and cut streams then compare what is accepted and what is
 * refused.
 */
#include "wib/wib_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bmp_fixture.h"
#include "core/result_codes.h"
#include "wib_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns whatever Decode left in the output, also on failure, so callers can check that a refusal
// leaves it empty.
Bytes Decoded(const Bytes& wib, size_t limit = wib::kMaxDecodedBytes, rc::Code* code = nullptr) {
  Bytes out;
  rc::Code r = wib::Decode(wib, limit, &out);
  if (code != nullptr) *code = r;
  return out;
}

// Bytes in which no two neighbours repeat an earlier pair: the encoder never
// finds a pair in its dictionary, so every byte after the second emits one
// code and the entry count at the end is the length + 256.
Bytes DistinctPairs(size_t n) {
  // One flag for each ordered pair of bytes, indexed by the first byte times 256 plus the second.
  std::vector<bool> used(65536);
  std::mt19937 rng(7);
  Bytes v = {0};
  while (v.size() < n) {
    // Draws again until the pair is new. This needs n far below 65536: once all 256 followers of a
    // byte were used, the loop would not end.
    uint8_t b;
    do b = static_cast<uint8_t>(rng());
    while (used[v.back() << 8 | b]);
    used[v.back() << 8 | b] = true;
    v.push_back(b);
  }
  return v;
}

Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Draws a two-colour seal for palette depths and a shaded picture for 24 bits. The first
// compresses well, the second badly, so they fill the dictionary at different speeds.
Bytes SealBmp(int side, uint16_t bpp) {
  const std::vector<fixture::Rgb> two = {{0xC0, 0x10, 0x20}, {0xFF, 0xFF, 0xFF}};
  auto ring = [side](int x, int y) {
    // For side 400 the outer radius r is 198 and the ring covers radii 194 to 198.
    int dx = x - side / 2, dy = y - side / 2, r2 = dx * dx + dy * dy, r = side / 2 - 2;
    bool ink = r2 <= r * r && r2 >= (r - 4) * (r - 4);
    // A block in the middle with every fifth pixel of a row left out, standing in for the fine
    // detail of lettering.
    ink = ink || (std::abs(dx) < side / 6 && std::abs(dy) < side / 10 && (x * 7 + y * 3) % 5 != 0);
    return ink ? fixture::Rgb{0xC0, 0x10, 0x20} : fixture::Rgb{0xFF, 0xFF, 0xFF};
  };
  auto shade = [side](int x, int y) {
    // The green channel wraps around at 256, which makes neighbouring pixels hard to predict.
    return fixture::Rgb{uint8_t(x * 255 / side), uint8_t((x ^ y) * 37), uint8_t(y * 255 / side)};
  };
  fixture::BmpShape s{.width = side, .height = side, .bpp = bpp};
  if (bpp <= 8) {
    s.palette = two;
    s.pixel = ring;
  } else {
    s.pixel = shade;
  }
  return fixture::MakeBmp(s);
}

// Codes are packed from the top bit down: 001000001 and 001000010 give 00100000 10010000 10, and
// six zero bits fill the last byte.
TEST(WibCodec, TwoBytesAreTwoNineBitCodes) {
  const Bytes wib = wib::Encode(Bytes{'A', 'B'});
  EXPECT_EQ(wib, (Bytes{0x20, 0x90, 0x80}));
  EXPECT_EQ(Decoded(wib), (Bytes{'A', 'B'}));
}

TEST(WibCodec, RoundTripsAgreeWithTheIndependentReader) {
  struct Case {
    std::string name;
    Bytes file;
    std::set<unsigned> widths;  // empty: not checked
    // A run of zeros is the slowest way to fill the dictionary, as the k-th code stands for k
    // zeros. The 3838 codes before a restart cover 3838 * 3839 / 2 = 7367041 bytes, so 8 MiB just
    // gets past one.
    unsigned minRestarts = 0;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"256 equal bytes", Bytes(256, 0x5A)},
      {"8 MiB of zeros", Bytes(8 << 20, 0), {9, 10, 11, 12}, 1},
      {"noise", Noise(40000, 1), {9, 10, 11, 12}, 5},
      {"1-bit seal picture", SealBmp(400, 1), {9, 10, 11, 12}},
      {"8-bit seal picture", SealBmp(200, 8)},
      {"24-bit picture", SealBmp(180, 24), {9, 10, 11, 12}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wib = wib::Encode(c.file);
    rc::Code code = 1;
    EXPECT_EQ(Decoded(wib, wib::kMaxDecodedBytes, &code), c.file);
    EXPECT_EQ(code, rc::kOk);
    auto ref = oracle::Decode(wib);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->bytes, c.file);
    if (!c.widths.empty()) {
      EXPECT_EQ(ref->widths, c.widths);
    }
    EXPECT_GE(ref->restarts, c.minRestarts);
  }
}

// The last code follows the entry the decoder adds for the one before it; at
// a width change it must be written at the new width, or the decoder reads
// garbage (or past the end) for the file's last byte.
TEST(WibCodec, LastCodeAtEveryWidthChangeAndRestart) {
  // A prefix of this sequence has distinct pairs too, so the length alone decides where in the
  // dictionary the stream ends.
  const Bytes source = DistinctPairs(4000);
  std::vector<size_t> lengths;
  // The first range covers short files; the others surround the lengths 255, 767, 1791 and 3839,
  // where the last code is the first one after a change.
  for (auto [from, to] :
       {std::pair<size_t, size_t>{2, 40}, {250, 260}, {762, 772}, {1786, 1796}, {3834, 3844}})
    for (size_t n = from; n <= to; ++n) lengths.push_back(n);
  for (size_t n : lengths) {
    const Bytes file(source.begin(), source.begin() + n);
    const Bytes wib = wib::Encode(file);
    auto ref = oracle::Decode(wib);
    ASSERT_TRUE(ref.has_value()) << n;
    ASSERT_EQ(ref->bytes, file) << n;
    ASSERT_EQ(Decoded(wib), file) << n;
    // Entry count at the end 511, 1023, 2047, 4095.
    bool boundary = n == 255 || n == 767 || n == 1791 || n == 3839;
    EXPECT_EQ(ref->lastAfterWidthChange, boundary) << n;
  }
}

// Seven-byte pieces cut through strings and codes, so the encoder must carry its current string
// and its unfinished bits from one Put to the next.
TEST(WibCodec, StreamingInPiecesGivesTheSameStream) {
  const Bytes file = SealBmp(120, 24);
  Bytes pieces;
  wib::Encoder e;
  for (size_t i = 0; i < file.size(); i += 7)
    e.Put(std::span<const uint8_t>(file).subspan(i, std::min<size_t>(7, file.size() - i)), &pieces);
  e.Finish(&pieces);
  EXPECT_EQ(pieces, wib::Encode(file));
}

TEST(WibCodec, OutputBeyondTheLimitIsRefused) {
  const Bytes file = SealBmp(64, 8);
  const Bytes wib = wib::Encode(file);
  rc::Code code = 0;
  EXPECT_EQ(Decoded(wib, file.size(), &code), file);
  EXPECT_EQ(code, rc::kOk);
  // One byte below the real size is enough for a refusal, and the part already decoded is not
  // handed out.
  EXPECT_TRUE(Decoded(wib, file.size() - 1, &code).empty());
  EXPECT_EQ(code, rc::kBufferTooSmall);
  // A few bytes that expand to far more than the limit stop at the limit.
  EXPECT_TRUE(Decoded(wib::Encode(Bytes(1 << 22, 0)), 1 << 20, &code).empty());
  EXPECT_EQ(code, rc::kBufferTooSmall);
}

// Packs the codes at the widths the reader will expect, which depend on a code's position and not
// on its value. Nothing here checks that the codes make sense.
Bytes Stream(std::initializer_list<unsigned> codes, unsigned extraZeroBits = 0) {
  oracle::Bits bits;
  auto widths = oracle::CodeWidths(codes.size());
  size_t i = 0;
  for (unsigned c : codes) bits.Put(c, widths[i++]);
  bits.Put(0, extraZeroBits);
  return bits.Bytes();
}

// The first free entry is 258. After 'A' it is not complete yet and must mean 'A' plus its own
// first byte, giving AAA; after 'A', 'B' it is AB. The codes 256 and 257 do not name strings.
TEST(WibCodec, MalformedStreamsAreRefused) {
  struct Case {
    const char* name;
    Bytes wib;
    // Fill is judged by size: eight codes take 72 bits, exactly nine bytes, so one more byte is an
    // error, while nine codes take 81 bits and leave seven to ignore.
    std::optional<Bytes> decoded;  // nullopt: refused
  } cases[] = {
      {"code not yet known names the string being built", Stream({'A', 258}), Bytes{'A', 'A', 'A'}},
      {"known entry", Stream({'A', 'B', 258}), Bytes{'A', 'B', 'A', 'B'}},
      {"first code not a byte", Stream({300}), std::nullopt},
      {"first code 256", Stream({256}), std::nullopt},
      {"code 256", Stream({'A', 256}), std::nullopt},
      {"code 257", Stream({'A', 257}), std::nullopt},
      {"code beyond the next entry", Stream({'A', 259}), std::nullopt},
      {"a whole byte left that holds no code", Stream({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, 8),
       std::nullopt},
      {"seven fill bits are ignored", Stream({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, 7),
       Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}},
      {"a single byte", Bytes{0x20}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc::Code code = 0;
    Bytes out = Decoded(c.wib, wib::kMaxDecodedBytes, &code);
    if (c.decoded) {
      EXPECT_EQ(code, rc::kOk);
      EXPECT_EQ(out, *c.decoded);
      // What the library takes, the independent reader takes the same way.
      auto ref = oracle::Decode(c.wib);
      ASSERT_TRUE(ref.has_value());
      EXPECT_EQ(ref->bytes, *c.decoded);
    } else {
      EXPECT_EQ(code, rc::kInvalidData);
      EXPECT_TRUE(out.empty());
    }
  }
}

// The encoder's dictionary is empty after a restart, so the next code is a
// byte; another code there could make an entry its own prefix.
TEST(WibCodec, FirstCodeAfterARestartMustBeAByte) {
  // After 3838 codes the dictionary is full, so the code at index 3838 is the first after the
  // restart and is 9 bits wide again.
  std::vector<unsigned> codes(3838, 'x');
  auto build = [&](unsigned restartCode) {
    oracle::Bits bits;
    auto widths = oracle::CodeWidths(codes.size() + 2);
    for (size_t i = 0; i < codes.size(); ++i) bits.Put(codes[i], widths[i]);
    EXPECT_EQ(widths[codes.size()], 9u);
    bits.Put(restartCode, widths[codes.size()]);
    bits.Put('y', widths[codes.size() + 1]);
    return bits.Bytes();
  };
  rc::Code code = 1;
  Bytes out = Decoded(build('q'), wib::kMaxDecodedBytes, &code);
  EXPECT_EQ(code, rc::kOk);
  EXPECT_EQ(out.size(), 3838u + 2);
  // 300 fits into 9 bits, so the stream is well formed except that this code is not a byte.
  Decoded(build(300), wib::kMaxDecodedBytes, &code);
  EXPECT_EQ(code, rc::kInvalidData);
}

TEST(WibCodec, RandomStreamsDecodeAsTheIndependentReaderDoes) {
  std::mt19937 rng(11);
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    // Up to 63 random bytes. Clearing the top two bits of each byte, as is done for odd i, makes
    // the leading bit 0 in two of every eight 9-bit codes, the first included, so these are plain
    // bytes.
    Bytes wib = Noise(rng() % 64, rng());
    // Mostly small codes, so that some streams are codings.
    if (i % 2)
      for (auto& b : wib) b &= 0x3F;
    rc::Code code = 0;
    Bytes out = Decoded(wib, wib::kMaxDecodedBytes, &code);
    auto ref = oracle::Decode(wib);
    ASSERT_EQ(code == rc::kOk, ref.has_value()) << i;
    if (ref) {
      EXPECT_EQ(out, ref->bytes) << i;
      ++decoded;
    } else {
      EXPECT_EQ(code, rc::kInvalidData);
    }
  }
  // Without a minimum the test would pass even if both readers refused everything.
  EXPECT_GT(decoded, 100);
}

// A cut may fall just behind a code with under eight bits to spare, which looks like a shorter
// valid stream. Such a result must be a true prefix; other cuts are refused.
TEST(WibCodec, CutStreamsGiveAPrefixOrARefusal) {
  const Bytes file = SealBmp(16, 24);
  const Bytes wib = wib::Encode(file);
  for (size_t n = 0; n < wib.size(); ++n) {
    rc::Code code = 0;
    Bytes out = Decoded(Bytes(wib.begin(), wib.begin() + n), wib::kMaxDecodedBytes, &code);
    if (code == rc::kOk) {
      ASSERT_LT(out.size(), file.size()) << n;
      ASSERT_TRUE(std::equal(out.begin(), out.end(), file.begin())) << n;
    } else {
      ASSERT_EQ(code, rc::kInvalidData) << n;
    }
  }
}

}  // namespace
