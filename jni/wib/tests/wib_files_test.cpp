/*
 * Tests the file, descriptor and memory entry points on real files in a temporary folder. Contents
 * come from Picture and are compared after a round trip with the input, the in-memory codec and
 * the separate reader. The rest deals with what happens to the output file: it is replaced on
 * success, left empty after a failed conversion, and left alone when it is the input itself.
 */
#include "wib/wib_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "core/result_codes.h"
#include "wib/wib_codec.h"
#include "wib_oracle.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class WibFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("wib_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted run may have left a folder with the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // A file that cannot be opened reads as empty, so tests that expect an empty file ask for its
  // size instead.
  static Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

// Starts like a bitmap but has no valid header; the WIB functions treat the input as plain bytes,
// so that is enough.
Bytes Picture(size_t n) {
  std::mt19937 rng(3);
  Bytes v = {'B', 'M'};
  // Runs and noise, so the stream has long strings and restarts.
  while (v.size() < n) {
    uint8_t b = static_cast<uint8_t>(rng());
    // About one draw in four gives a run of 0 to 299 equal bytes, the others a single byte. A run
    // of 0 adds nothing and the loop goes on.
    size_t run = rng() % 4 == 0 ? rng() % 300 : 1;
    v.insert(v.end(), std::min(run, n - v.size()), b);
  }
  return v;
}

TEST_F(WibFiles, BmpToWibToBmpIsByteIdentical) {
  // Larger than one read, so the stream crosses the codec's pieces.
  const Bytes bmp = Picture(300 * 1024);
  Write(Path("in.bmp"), bmp);
  ASSERT_EQ(BmpFileToWibFile(Path("in.bmp").c_str(), Path("seal.wib").c_str()), rc::kOk);
  const Bytes wib = Read(Path("seal.wib"));
  // Chunked reading must give the same stream as encoding the whole file at once; 300 KiB take
  // five reads of up to 64 KiB.
  EXPECT_EQ(wib, wib::Encode(bmp));
  auto ref = oracle::Decode(wib);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->bytes, bmp);
  ASSERT_EQ(WibFileToBmpFile(Path("seal.wib").c_str(), Path("out.bmp").c_str()), rc::kOk);
  EXPECT_EQ(Read(Path("out.bmp")), bmp);
}

TEST_F(WibFiles, OutputIsReplacedAndLeftEmptyOnFailure) {
  // Longer than the five bytes that replace it, so a missing truncation would leave old bytes at
  // the end.
  Write(Path("out.bmp"), Bytes(5000, 0xEE));
  Write(Path("good.wib"), wib::Encode(Bytes{'B', 'M', 1, 2, 3}));
  ASSERT_EQ(WibFileToBmpFile(Path("good.wib").c_str(), Path("out.bmp").c_str()), rc::kOk);
  EXPECT_EQ(Read(Path("out.bmp")), (Bytes{'B', 'M', 1, 2, 3}));

  // A malformed stream after a good prefix: nothing of it stays behind.
  Bytes bad = wib::Encode(Picture(100000));
  bad.push_back(0xFF);
  bad.push_back(0xFF);
  Write(Path("bad.wib"), bad);
  EXPECT_EQ(WibFileToBmpFile(Path("bad.wib").c_str(), Path("out.bmp").c_str()), rc::kInvalidData);
  EXPECT_TRUE(fs::exists(Path("out.bmp")));
  EXPECT_EQ(fs::file_size(Path("out.bmp")), 0u);
}

TEST_F(WibFiles, MissingInputIsNotCreated) {
  Write(Path("old.wib"), Bytes(100, 1));
  EXPECT_EQ(BmpFileToWibFile(Path("none.bmp").c_str(), Path("old.wib").c_str()), rc::kFileNotFound);
  EXPECT_FALSE(fs::exists(Path("none.bmp")));
  // The old output is emptied although there was nothing to convert, so a stale result cannot be
  // taken for a new one.
  EXPECT_EQ(fs::file_size(Path("old.wib")), 0u);
  EXPECT_EQ(WibFileToBmpFile(Path("none.wib").c_str(), Path("new.bmp").c_str()), rc::kFileNotFound);
  EXPECT_FALSE(fs::exists(Path("none.wib")));
  EXPECT_EQ(fs::file_size(Path("new.bmp")), 0u);
  // The same missing file as input and output, under one name or two.
  EXPECT_EQ(WibFileToBmpFile(Path("none.wib").c_str(), Path("none.wib").c_str()), rc::kFileNotFound);
  EXPECT_FALSE(fs::exists(Path("none.wib")));
  // The two names differ as text, so this works because the files are compared by device and
  // inode.
  EXPECT_EQ(BmpFileToWibFile(Path("none.bmp").c_str(), Path("./none.bmp").c_str()), rc::kFileNotFound);
  EXPECT_FALSE(fs::exists(Path("none.bmp")));
}

TEST_F(WibFiles, ArgumentsAndOpenFailures) {
  const Bytes bmp = Picture(1000);
  Write(Path("in.bmp"), bmp);
  EXPECT_EQ(BmpFileToWibFile(nullptr, Path("x.wib").c_str()), rc::kInvalidParam);
  EXPECT_EQ(BmpFileToWibFile(Path("in.bmp").c_str(), ""), rc::kInvalidParam);
  EXPECT_EQ(WibFileToBmpFile("", Path("x.bmp").c_str()), rc::kInvalidParam);
  // One file under two names is refused and kept.
  fs::create_hard_link(Path("in.bmp"), Path("same.bmp"));
  // The refusal has to come before the truncation, or the input would be emptied through its other
  // name; the content check below proves it.
  EXPECT_EQ(BmpFileToWibFile(Path("in.bmp").c_str(), Path("same.bmp").c_str()), rc::kInvalidParam);
  EXPECT_EQ(BmpFileToWibFile(Path("in.bmp").c_str(), Path("in.bmp").c_str()), rc::kInvalidParam);
  EXPECT_EQ(Read(Path("in.bmp")), bmp);
  // Output in a folder that does not exist.
  EXPECT_EQ(BmpFileToWibFile(Path("in.bmp").c_str(), Path("no/x.wib").c_str()), rc::kFileCreate);
  // A folder as input cannot be read.
  fs::create_directories(Path("folder"));
  // Opening a folder for reading succeeds and the first read fails, which gives kFileSystem and
  // not kFileOpen. The output exists by then and is left empty.
  EXPECT_EQ(BmpFileToWibFile(Path("folder").c_str(), Path("x.wib").c_str()), rc::kFileSystem);
  EXPECT_EQ(fs::file_size(Path("x.wib")), 0u);
}

TEST_F(WibFiles, DecodeToMemoryIsBoundedByTheBuffer) {
  const Bytes bmp = Picture(70000);
  Write(Path("seal.wib"), wib::Encode(bmp));
  Write(Path("bad.wib"), Bytes{0xFF, 0xFF, 0xFF});
  // Decodes a file into a buffer with 16 marker bytes behind the stated capacity, so a write past
  // the end shows up.
  auto decode = [&](const char* name, size_t capacity, size_t* written, Bytes* out) {
    int fd = ::open(Path(name).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    out->assign(capacity + 16, 0xA5);
    uint32_t r = WibDecodeToMemory(fd, out->data(), capacity, written);
    ::close(fd);
    return r;
  };
  Bytes out;
  // Starts at a wrong value to prove that the call sets it.
  size_t written = 7;
  ASSERT_EQ(decode("seal.wib", bmp.size(), &written, &out), rc::kOk);
  EXPECT_EQ(written, bmp.size());
  EXPECT_TRUE(std::equal(bmp.begin(), bmp.end(), out.begin()));

  EXPECT_EQ(decode("seal.wib", bmp.size() - 1, &written, &out), rc::kBufferTooSmall);
  // Still held 70000 from the call before, so the failing call must have reset it.
  EXPECT_EQ(written, 0u);
  // Nothing past the capacity is touched.
  EXPECT_TRUE(std::all_of(out.end() - 16, out.end(), [](uint8_t b) { return b == 0xA5; }));

  // The first nine bits are all ones, code 511, and a stream must begin with a plain byte.
  EXPECT_EQ(decode("bad.wib", 1000, &written, &out), rc::kInvalidData);
  // The missing length pointer is reported before the descriptor is touched; with a valid pointer
  // the same descriptor fails in read.
  EXPECT_EQ(WibDecodeToMemory(-1, out.data(), 10, nullptr), rc::kInvalidParam);
  EXPECT_EQ(WibDecodeToMemory(-1, out.data(), 10, &written), rc::kFileSystem);
}

TEST_F(WibFiles, EncodeAndDecodeOverDescriptors) {
  const Bytes bmp = Picture(5000);
  Write(Path("in.bmp"), bmp);
  int in = ::open(Path("in.bmp").c_str(), O_RDONLY);
  int out = ::open(Path("o.wib").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(WibEncodeFile(in, out), rc::kOk);
  ::close(in);
  ::close(out);
  in = ::open(Path("o.wib").c_str(), O_RDONLY);
  out = ::open(Path("o.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // 5000 bytes do not fill a chunk, so the output is written by the final flush alone.
  EXPECT_EQ(WibDecodeFile(in, out), rc::kOk);
  ::close(in);
  ::close(out);
  EXPECT_EQ(Read(Path("o.bmp")), bmp);
  // Both descriptors are bad; the read comes first and its failure ends the call.
  EXPECT_EQ(WibEncodeFile(-1, -1), rc::kFileSystem);
}

}  // namespace
