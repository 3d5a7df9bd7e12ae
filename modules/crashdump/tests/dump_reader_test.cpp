/*
 * Builds dumps in memory and checks what ParseDump accepts and refuses, without files or real
 * crashes. SampleDump lays out a header and four sections, one of an unknown type, and the tests
 * either parse it whole or damage a copy. The offsets used in the tests follow from that layout,
 * so a change to the sample has to be carried over to them.
 */
#include "crashdump/dump_reader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

void Put(std::vector<uint8_t>* out, const void* p, size_t n) {
  size_t at = out->size();
  out->resize(at + n);
  if (n > 0) std::memcpy(out->data() + at, p, n);
}

void PutSection(std::vector<uint8_t>* out, uint32_t type, const void* data, uint32_t n) {
  crashdump::DumpSection s{type, n};
  Put(out, &s, sizeof s);
  Put(out, data, n);
}

std::vector<uint8_t> SampleDump() {
  crashdump::DumpHeader h{};
  std::memcpy(h.magic, crashdump::kMagic, 8);
  h.version = 1;
  h.headerSize = sizeof h;
  h.pid = 77;
  h.tid = 78;
  h.signo = 11;
  h.code = 2;
  h.faultAddress = 0x1234;
  std::vector<uint8_t> out;
  Put(&out, &h, sizeof h);
  uint64_t regs[3] = {1, 2, 3};
  PutSection(&out, crashdump::kSectionRegisters, regs, sizeof regs);
  // Six bytes also leave the later sections unaligned, which exercises the copying reads.
  PutSection(&out, 99, "future", 6);
  uint64_t pcs[2] = {0xAAAA, 0xBBBB};
  PutSection(&out, crashdump::kSectionBacktrace, pcs, sizeof pcs);
  PutSection(&out, crashdump::kSectionMaps, "00400000-00401000 r-xp\n", 23);
  return out;
}

TEST(DumpReader, ReadsSectionsAndSkipsUnknownOnes) {
  auto info = crashdump::ParseDump(SampleDump());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->header.pid, 77);
  EXPECT_EQ(info->header.faultAddress, 0x1234u);
  EXPECT_EQ(info->registers, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(info->backtrace, (std::vector<uint64_t>{0xAAAA, 0xBBBB}));
  EXPECT_EQ(info->maps, "00400000-00401000 r-xp\n");
  std::string text = crashdump::DescribeDump(*info);
  EXPECT_NE(text.find("signal 11 (SIGSEGV) code 2"), std::string::npos) << text;
  EXPECT_NE(text.find("r10     0x0000000000000003"), std::string::npos) << text;
}

TEST(DumpReader, RejectsShortOrOverrunningFiles) {
  auto dump = SampleDump();
  // Every cut inside the header or a section is refused.
  for (size_t n = 0; n < dump.size(); ++n) {
    std::vector<uint8_t> cut(dump.begin(), dump.begin() + static_cast<long>(n));
    // A cut between sections is a valid shorter dump. Each step is an 8-byte section header plus
    // data: 8 + 24 registers, 8 + 6 unknown, 8 + 16 backtrace.
    bool boundary = n == 64 || n == 64 + 32 || n == 64 + 32 + 14 || n == 64 + 32 + 14 + 24;
    EXPECT_EQ(crashdump::ParseDump(cut).has_value(), boundary) << n;
  }
  auto bad = dump;
  // The length field is bytes 4 to 7 of the section; 24 becomes 0xFF0000FF.
  bad[64 + 4] = 0xFF;  // registers section length far past the end
  bad[64 + 7] = 0xFF;
  EXPECT_FALSE(crashdump::ParseDump(bad).has_value());
  bad = dump;
  bad[0] = 'X';
  EXPECT_FALSE(crashdump::ParseDump(bad).has_value());
  bad = dump;
  bad[8] = 2;  // version
  EXPECT_FALSE(crashdump::ParseDump(bad).has_value());
  bad = dump;
  // 64 becomes 255, so 191 bytes would have to be skipped where 101 remain.
  bad[12] = 0xFF;  // header size past the end
  EXPECT_FALSE(crashdump::ParseDump(bad).has_value());
}

}  // namespace
