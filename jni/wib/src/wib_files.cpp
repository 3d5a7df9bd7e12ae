/*
 * Converts between bitmap and WIB data held in files, descriptors or memory, treating the bitmap
 * as plain bytes. Input is read in chunks and pushed through the codec; decoded bytes come back
 * through a sink that writes to a descriptor or to the caller's buffer. The path functions open
 * both files, settle whether they are the same one, and then run the descriptor converters. Order
 * matters twice: the output is emptied after the identity check, and the descriptor sink needs a
 * last Flush.
 */
#include "wib/wib_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/export_guard.h"
#include "core/result_codes.h"
#include "wib/wib_codec.h"

namespace {

// Size of one read, and the fill level at which FdSink writes out.
constexpr size_t kChunk = 64 * 1024;

// Bytes read into `buf`, 0 at the end, -1 on failure.
ssize_t ReadSome(int fd, uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    // A signal that arrives before any data makes read fail with EINTR, so the read is simply
    // repeated.
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Gathers decoded strings into one write per chunk.
class FdSink : public wib::ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) { buf_.reserve(kChunk + 4096); }
  bool Write(std::span<const uint8_t> bytes) override {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    // Success may mean just buffered: up to kChunk - 1 bytes wait for a later Flush, and no
    // destructor does it.
    return buf_.size() < kChunk || Flush();
  }
  bool Flush() {
    bool ok = WriteAll(fd_, buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
};

class BufferSink : public wib::ByteSink {
 public:
  BufferSink(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
  bool Write(std::span<const uint8_t> bytes) override {
    // The decoder's limit is the capacity, so this never overflows.
    if (bytes.size() > capacity_ - used_) return false;
    std::memcpy(out_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  rc::Code failure() const override { return rc::kBufferTooSmall; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t used_ = 0;
};

// Finish runs once, at the end of the input, where the decoder can judge leftover bits. Flushing
// the sink is left to the caller.
rc::Code DecodeFrom(int wibFd, wib::Decoder* d) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    ssize_t got = ReadSome(wibFd, buf.data(), buf.size());
    if (got < 0) return rc::kFileSystem;
    if (got == 0) return d->Finish();
    if (rc::Code r = d->Put(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got))); r != rc::kOk)
      return r;
  }
}

rc::Code Encode(int bmpFd, int wibFd) {
  std::vector<uint8_t> in(kChunk), out;
  // With at most one 12-bit code per byte, 65536 bytes become about 98304, which fits without
  // growing.
  out.reserve(kChunk * 2);
  wib::Encoder e;
  uint64_t total = 0;
  for (;;) {
    ssize_t got = ReadSome(bmpFd, in.data(), in.size());
    if (got < 0) return rc::kFileSystem;
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > wib::kMaxDecodedBytes) return rc::kBadLength;
    out.clear();
    e.Put(std::span<const uint8_t>(in.data(), static_cast<size_t>(got)), &out);
    if (!WriteAll(wibFd, out.data(), out.size())) return rc::kFileSystem;
  }
  // The last chunk is still in here and would be written twice without the clear.
  out.clear();
  e.Finish(&out);
  return WriteAll(wibFd, out.data(), out.size()) ? rc::kOk : rc::kFileSystem;
}

rc::Code DecodeFile(int wibFd, int bmpFd) {
  FdSink sink(bmpFd);
  auto d = std::make_unique<wib::Decoder>(wib::kMaxDecodedBytes, &sink);
  if (rc::Code r = DecodeFrom(wibFd, d.get()); r != rc::kOk) return r;
  // Less than a chunk may still sit in the sink, for a small picture all of it.
  return sink.Flush() ? rc::kOk : rc::kFileSystem;
}

// Owns the descriptor; a copy would close it twice, hence no copying.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool SameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Opens (creating when missing) the output; `made` tells whether this call
// created it.
int OpenOutput(const char* path, bool* made) {
  // O_EXCL makes the open fail on an existing file, which is how creation is told from reuse.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  *made = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  return fd;
}

template <class Convert>
rc::Code FileToFile(const char* inPath, const char* outPath, Convert convert) {
  if (inPath == nullptr || outPath == nullptr || *inPath == '\0' || *outPath == '\0')
    return rc::kInvalidParam;
  Fd in(::open(inPath, O_RDONLY | O_CLOEXEC));
  // Saved now, because opening the output may overwrite errno.
  const int inErrno = errno;
  // Not truncated yet: it may be the input under another name.
  bool made = false;
  Fd out(OpenOutput(outPath, &made));
  if (out.get() < 0) return rc::kFileCreate;
  if (in.get() < 0) {
    // A missing input named twice: the output just made would stand in its
    // place, so it goes again.
    Fd again(::open(inPath, O_RDONLY | O_CLOEXEC));
    if (made && SameFile(again.get(), out.get())) {
      ::unlink(outPath);
      return rc::kFileNotFound;
    }
  } else if (SameFile(in.get(), out.get())) {
    return rc::kInvalidParam;
  }
  // From here the old content is gone, even when the input turns out to be missing.
  if (::ftruncate(out.get(), 0) != 0) return rc::kFileSystem;
  if (in.get() < 0) return inErrno == ENOENT ? rc::kFileNotFound : rc::kFileOpen;
  rc::Code r = convert(in.get(), out.get());
  // A failed conversion may have written some chunks already; they are cut off again.
  if (r != rc::kOk && ::ftruncate(out.get(), 0) != 0) return rc::kFileSystem;
  return r;
}

}  // namespace

// The descriptors stay open and belong to the caller. Work starts at their current offsets and
// nothing is truncated.
uint32_t WibEncodeFile(int bmpFd, int wibFd) {
  return guard::Run([&] { return Encode(bmpFd, wibFd); });
}

uint32_t WibDecodeFile(int wibFd, int bmpFd) {
  return guard::Run([&] { return DecodeFile(wibFd, bmpFd); });
}

// On failure `out` may hold a decoded prefix, but `written` stays 0. A null `out` is accepted with
// capacity 0.
uint32_t WibDecodeToMemory(int wibFd, uint8_t* out, size_t capacity, size_t* written) {
  return guard::Run([&]() -> rc::Code {
    if (written == nullptr || (out == nullptr && capacity > 0)) return rc::kInvalidParam;
    *written = 0;
    BufferSink sink(out, capacity);
    auto d = std::make_unique<wib::Decoder>(capacity, &sink);
    if (rc::Code r = DecodeFrom(wibFd, d.get()); r != rc::kOk) return r;
    *written = static_cast<size_t>(d->produced());
    return rc::kOk;
  });
}

uint32_t BmpFileToWibFile(const char* bmpPath, const char* wibPath) {
  return guard::Run([&] { return FileToFile(bmpPath, wibPath, Encode); });
}

uint32_t WibFileToBmpFile(const char* wibPath, const char* bmpPath) {
  return guard::Run([&] { return FileToFile(wibPath, bmpPath, DecodeFile); });
}
