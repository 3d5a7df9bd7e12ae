/*
 * Tests the zip helper against zlib itself, so that a mistake made alike in packing and unpacking
 * cannot cancel out. zlib streams from the helper are decoded with uncompress, and streams written
 * with zlib directly are fed to the helper. The sample bytes come from generators with fixed
 * seeds, so each run sees the same data. Each file test works in a temporary folder of its own,
 * made in SetUp and removed with all its content in TearDown.
 */
#include "zip/zip_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Sample(size_t n) {
  // Text-like and compressible, with some noise so the stream is not trivial.
  std::mt19937 rng(42);
  Bytes b(n);
  // The literal has 13 characters, so i % 13 never reaches its closing 0. As 7 and 13 share no
  // factor, the random bytes fall on a different letter each time round.
  for (size_t i = 0; i < n; ++i) b[i] = (i % 7 == 0) ? uint8_t(rng()) : uint8_t("seal picture "[i % 13]);
  return b;
}

// zlib's own one-shot codec is the oracle for the zlib stream.
Bytes Uncompress(const Bytes& z, size_t expect) {
  // The 16 spare bytes let a stream that decodes to slightly too much come back with its real
  // length, so the comparison shows it.
  Bytes out(expect + 16);
  uLongf len = out.size();
  if (uncompress(out.data(), &len, z.data(), z.size()) != Z_OK) return {};
  out.resize(len);
  return out;
}

// Independent gzip and raw streams, written with zlib directly.
Bytes Compress(const Bytes& src, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // compressBound allows for the zlib wrapping of 6 bytes, while a gzip header and trailer take
  // 18. The spare 64 bytes cover that, so the single Z_FINISH call below can reach the end.
  Bytes out(compressBound(src.size()) + 64);
  zs.next_in = const_cast<Bytef*>(src.data());
  zs.avail_in = static_cast<uInt>(src.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(ZipHelper, DeflateZerosIntoSmallBuffer) {
  ZipHelper zip;
  Bytes zeros(1000, 0), out(100);
  unsigned len = static_cast<unsigned>(out.size());
  ASSERT_EQ(zip.DeflateMemory(zeros.data(), 1000, out.data(), &len), 0);
  ASSERT_LT(len, 100u);
  // 0x78 0x9C is the zlib header for a 32 KiB window at the default level.
  EXPECT_EQ(out[0], 0x78);
  EXPECT_EQ(out[1], 0x9C);
  out.resize(len);
  EXPECT_EQ(Uncompress(out, 1000), zeros);
}

TEST(ZipHelper, DeflateMatchesOracleAndNeverClaimsSuccessWhenShort) {
  ZipHelper zip;
  Bytes src = Sample(20000);
  Bytes out(compressBound(src.size()));
  unsigned len = static_cast<unsigned>(out.size());
  ASSERT_EQ(zip.DeflateMemory(src.data(), unsigned(src.size()), out.data(), &len), 0);
  out.resize(len);
  EXPECT_EQ(Uncompress(out, src.size()), src);

  // Every buffer shorter than the stream: a positive count of unread input, or -1.
  std::mt19937 rng(1);
  // Random bytes hardly compress. Stored as they are, 5000 of them need at least 5 bytes of block
  // header and 6 of zlib header and checksum on top, 5011 in all, so even a room of 5005 is too
  // small.
  Bytes noise(5000);
  for (auto& b : noise) b = uint8_t(rng());
  for (unsigned room : {0u, 1u, 10u, 1000u, 4999u, 5005u}) {
    // One byte more than the room, so that data() is not null for a room of 0 and the call gets
    // past the argument check.
    Bytes small(room + 1);
    unsigned n = room;
    int r = zip.DeflateMemory(noise.data(), unsigned(noise.size()), small.data(), &n);
    EXPECT_NE(r, 0) << room;
    // With no room nothing is taken in and the result is 5000. With some room zlib can take in all
    // the input and then fail to finish, which gives -1.
    EXPECT_TRUE(r == -1 || (r > 0 && r <= 5000)) << room << " gave " << r;
  }
  unsigned n = 10;
  EXPECT_EQ(zip.DeflateMemory(nullptr, 10, out.data(), &n), -1);
  EXPECT_EQ(zip.DeflateMemory(src.data(), 0, out.data(), &n), -1);
  EXPECT_EQ(zip.DeflateMemory(src.data(), 10, nullptr, &n), -1);
  EXPECT_EQ(zip.DeflateMemory(src.data(), 10, out.data(), nullptr), -1);
}

TEST(ZipHelper, RoundTripsEveryStreamForm) {
  ZipHelper zip;
  // More than two 32 KiB windows, so the window has to move on while packing and unpacking.
  Bytes src = Sample(70000);
  Bytes z(compressBound(src.size()) + 64);

  unsigned zlen = unsigned(z.size());
  ASSERT_EQ(zip.DeflateMemory(src.data(), unsigned(src.size()), z.data(), &zlen), 0);
  Bytes zlibStream(z.begin(), z.begin() + zlen);
  // zlen now holds the compressed length and must be set back to the full room before the next
  // call. z is reused too, which is why the stream was copied out.
  zlen = unsigned(z.size());
  ASSERT_EQ(zip.DeflateMemoryRaw(src.data(), unsigned(src.size()), z.data(), &zlen), 0);
  Bytes rawStream(z.begin(), z.begin() + zlen);
  // 31 is 15 + 16, which asks zlib for a gzip header and trailer.
  Bytes gzipStream = Compress(src, 31);

  struct Case {
    const char* name;
    int (ZipHelper::*inflate)(const unsigned char*, unsigned, unsigned char*, unsigned*);
    Bytes stream;
  } cases[] = {
      {"zlib", &ZipHelper::InflateMemory, zlibStream},
      {"raw", &ZipHelper::InflateMemoryRaw, rawStream},
      {"raw from zlib", &ZipHelper::InflateMemoryRaw, Compress(src, -15)},
      {"auto zlib", &ZipHelper::InflateMemoryAuto, zlibStream},
      {"auto gzip", &ZipHelper::InflateMemoryAuto, gzipStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly as large as the data, with no byte to spare: inflate must still reach the end of the
    // stream after the last byte is written.
    Bytes out(src.size());
    unsigned len = unsigned(out.size());
    ASSERT_EQ((zip.*c.inflate)(c.stream.data(), unsigned(c.stream.size()), out.data(), &len), 0);
    EXPECT_EQ(len, src.size());
    EXPECT_EQ(out, src);

    // Cut short, one byte too little room, or corrupt: never success.
    len = unsigned(out.size());
    EXPECT_EQ((zip.*c.inflate)(c.stream.data(), unsigned(c.stream.size() / 2), out.data(), &len), -1);
    len = unsigned(out.size() - 1);
    EXPECT_EQ((zip.*c.inflate)(c.stream.data(), unsigned(c.stream.size()), out.data(), &len), -1);
    // On failure the count is reported as well; here the room was filled to its last byte.
    EXPECT_EQ(len, src.size() - 1);
    Bytes bad = c.stream;
    // A raw stream has no checksum, so there the damage is noticed only if it upsets the decoding
    // itself. Changing the sample or the position can therefore change this outcome.
    bad[bad.size() / 3] ^= 0x55;
    bad[bad.size() / 3 + 1] ^= 0xAA;
    len = unsigned(out.size());
    EXPECT_EQ((zip.*c.inflate)(bad.data(), unsigned(bad.size()), out.data(), &len), -1);
  }
  // A zlib header is a data error to raw inflate; no recovery is attempted.
  Bytes out(src.size());
  unsigned len = unsigned(out.size());
  EXPECT_EQ(zip.InflateMemoryRaw(zlibStream.data(), unsigned(zlibStream.size()), out.data(), &len), -1);
  len = unsigned(out.size());
  EXPECT_EQ(zip.InflateMemory(gzipStream.data(), unsigned(gzipStream.size()), out.data(), &len), -1);
  EXPECT_EQ(zip.InflateMemory(nullptr, 4, out.data(), &len), -1);
  EXPECT_EQ(zip.InflateMemory(zlibStream.data(), 0, out.data(), &len), -1);
  EXPECT_EQ(zip.InflateMemoryAuto(zlibStream.data(), 4, nullptr, &len), -1);
  EXPECT_EQ(zip.InflateMemoryRaw(zlibStream.data(), 4, out.data(), nullptr), -1);
}

class GzipFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ziptest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static void Write(const std::string& path, const Bytes& b) {
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // Write returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  static Bytes Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened reads as
    // empty.
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
};

TEST_F(GzipFiles, RoundTripThroughNewFolders) {
  ZipHelper zip;
  Bytes src = Sample(100000);  // several 16 KiB pieces
  Write(dir_ + "/src.bin", src);
  std::string gz = dir_ + "/a/b/out.gz", back = dir_ + "/c/d/back.bin";
  ASSERT_EQ(zip.GzipFile(gz.c_str(), (dir_ + "/src.bin").c_str()), 0);
  Bytes gzBytes = Read(gz);
  // Guards the two indexes below; a gzip header alone takes 10 bytes.
  ASSERT_GT(gzBytes.size(), 10u);
  EXPECT_EQ(gzBytes[0], 0x1F);
  EXPECT_EQ(gzBytes[1], 0x8B);
  // The gzip file reads back with zlib alone.
  Bytes out(src.size());
  unsigned len = unsigned(out.size());
  ASSERT_EQ(zip.InflateMemoryAuto(gzBytes.data(), unsigned(gzBytes.size()), out.data(), &len), 0);
  EXPECT_EQ(out, src);

  ASSERT_EQ(zip.GunzipFile(back.c_str(), gz.c_str()), 0);
  EXPECT_EQ(Read(back), src);

  // Cut short: the copy fails.
  Write(dir_ + "/cut.gz", Bytes(gzBytes.begin(), gzBytes.begin() + gzBytes.size() / 2));
  EXPECT_EQ(zip.GunzipFile((dir_ + "/cut.bin").c_str(), (dir_ + "/cut.gz").c_str()), -1);
  // Corrupt body.
  Bytes bad = gzBytes;
  // The damage starts after the 10-byte header on purpose. Without the leading 0x1F 0x8B, gzread
  // would take the file for plain data and copy it unchanged, with no error.
  for (size_t i = 20; i < 60; ++i) bad[i] ^= 0xFF;
  Write(dir_ + "/bad.gz", bad);
  EXPECT_EQ(zip.GunzipFile((dir_ + "/bad.bin").c_str(), (dir_ + "/bad.gz").c_str()), -1);
}

// The target's folder is written into as it is: neither made private nor
// refused for belonging to someone else (a shared folder).
TEST_F(GzipFiles, ExistingFoldersAreWrittenIntoAsTheyAre) {
  ZipHelper zip;
  Write(dir_ + "/src.bin", Sample(5000));
  auto mode = [](const std::string& p) {
    struct stat st {};
    // EXPECT and not ASSERT, because ASSERT returns without a value, which a lambda with a result
    // cannot do. The mask below drops the file type and keeps the permission and sticky bits.
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // mkdtemp makes the folder 0700. Widening it first lets the check below notice a copy that made
  // it private again.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(zip.GzipFile((dir_ + "/out.gz").c_str(), (dir_ + "/src.bin").c_str()), 0);
  ASSERT_EQ(zip.GunzipFile((dir_ + "/back.bin").c_str(), (dir_ + "/out.gz").c_str()), 0);
  EXPECT_EQ(Read(dir_ + "/back.bin"), Read(dir_ + "/src.bin"));
  // The working folder, named as "./".
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process and must be set back. The copy uses EXPECT so
  // that a failure cannot return before that.
  std::filesystem::current_path(dir_);
  EXPECT_EQ(zip.GzipFile("./here.gz", "src.bin"), 0);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(mode(dir_), 0755u);

  // A folder shared by every user, owned by another one (root may give it).
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // The mode given to mkdir is cut by the umask, so the full 01777 has to be set by chmod.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  // Other users cannot give a folder away; for them the test goes on with a folder of their own.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(zip.GzipFile((shared + "/out.gz").c_str(), (dir_ + "/src.bin").c_str()), 0);
  EXPECT_EQ(zip.GunzipFile((shared + "/back.bin").c_str(), (shared + "/out.gz").c_str()), 0);
  EXPECT_EQ(mode(shared), 01777u);
  // Folders that are missing are still made.
  EXPECT_EQ(zip.GzipFile((shared + "/new/out.gz").c_str(), (dir_ + "/src.bin").c_str()), 0);
}

TEST_F(GzipFiles, MissingOrUnwritableFilesFail) {
  ZipHelper zip;
  Write(dir_ + "/src.bin", Sample(10));
  EXPECT_EQ(zip.GzipFile((dir_ + "/x.gz").c_str(), (dir_ + "/none.bin").c_str()), -1);
  EXPECT_EQ(zip.GunzipFile((dir_ + "/x.bin").c_str(), (dir_ + "/none.gz").c_str()), -1);
  // The target is a folder.
  EXPECT_EQ(zip.GzipFile(dir_.c_str(), (dir_ + "/src.bin").c_str()), -1);
  EXPECT_EQ(zip.GzipFile(nullptr, (dir_ + "/src.bin").c_str()), -1);
  EXPECT_EQ(zip.GunzipFile(nullptr, nullptr), -1);
}

TEST(ZipHelper, StripFileNameTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\seal\\pic\\a.bmp", "C:\\seal\\pic\\"},
      {"/home/u/ZunClient/x.gz", "/home/u/ZunClient/"},
      {"mixed\\dir/file", "mixed\\dir/"},
      {"dir/", "dir/"},
      {"/file", "/"},
      {"file.txt", "f"},  // the first character always stays
      {"a", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // StripFileName writes a 0 into the text, so it needs a copy and not the literal. buf.size()
    // stays as it was, hence the comparison up to the first 0.
    std::string buf = c.in;
    char* p = buf.data();
    ZipHelper::StripFileName(&p);
    EXPECT_STREQ(p, c.out) << c.in;
  }
  // Passing means not crashing, first for a null argument and then for a pointer that holds null.
  ZipHelper::StripFileName(nullptr);
  char* none = nullptr;
  ZipHelper::StripFileName(&none);
}

}  // namespace
