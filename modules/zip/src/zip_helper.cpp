/*
 * Compresses and decompresses over zlib, in memory through two shared routines and in files piece
 * by piece. The public memory methods differ in the window bits they pass on, which choose the
 * header form. A memory call sets up its own z_stream and ends it on return, so nothing is carried
 * over to the next call. The file copies make the target's folder first, then move 16 KiB pieces
 * between a stdio file and a gzip handle, and count a failed close as a failed copy.
 */
#include "zip/zip_helper.h"

#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "compat/client_folder.h"

namespace {

// Negative window bits ask zlib for a 32 KiB window with no header and no checksum.
constexpr int kRawWindowBits = -15;
constexpr int kAutoWindowBits = 47;  // 15 + 32: zlib or gzip header
constexpr int kMemLevel = 8;
constexpr size_t kPiece = 16 * 1024;

// Empty input counts as a bad argument. A *dstLen of 0 is let through.
bool BadArgs(const unsigned char* src, unsigned srcLen, const unsigned char* dst, const unsigned* dstLen) {
  return src == nullptr || srcLen == 0 || dst == nullptr || dstLen == nullptr;
}

int Deflate(const unsigned char* src, unsigned srcLen, unsigned char* dst, unsigned* dstLen, int windowBits) {
  if (BadArgs(src, srcLen, dst, dstLen)) return -1;
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return -1;
  // Runs deflateEnd on each return below. It must be declared after zs, so that it is destroyed
  // first.
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, &deflateEnd);
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = srcLen;
  zs.next_out = dst;
  zs.avail_out = *dstLen;
  while (zs.avail_in > 0 && zs.avail_out > 0) {
    if (deflate(&zs, Z_NO_FLUSH) != Z_OK) return -1;
  }
  // The room ran out with input left. The cap keeps a huge count from turning negative and reading
  // as -1. With *dstLen 0 and 5000 bytes in, the result is 5000, and *dstLen is not changed.
  if (zs.avail_in > 0) return zs.avail_in > INT_MAX ? INT_MAX : static_cast<int>(zs.avail_in);
  int err;
  // All input is taken in, but zlib may still hold output back. Z_OK means call again; once the
  // room is used up the next call gives Z_BUF_ERROR, which ends the loop with -1.
  while ((err = deflate(&zs, Z_FINISH)) != Z_STREAM_END) {
    if (err != Z_OK) return -1;
  }
  *dstLen = static_cast<unsigned>(zs.total_out);
  return 0;
}

int Inflate(const unsigned char* src, unsigned srcLen, unsigned char* dst, unsigned* dstLen, int windowBits) {
  if (BadArgs(src, srcLen, dst, dstLen)) return -1;
  z_stream zs{};
  // A windowBits of 0 is this function's own mark for the plain zlib form and is not passed to
  // zlib.
  int init = windowBits == 0 ? inflateInit(&zs) : inflateInit2(&zs, windowBits);
  if (init != Z_OK) return -1;
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, &inflateEnd);
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = srcLen;
  zs.next_out = dst;
  zs.avail_out = *dstLen;
  // One call is enough, as the whole input and all the room are there at once. Bytes after the end
  // of the stream are not looked at.
  int err = inflate(&zs, Z_FINISH);
  *dstLen = static_cast<unsigned>(zs.total_out);
  // Anything short of the stream's end is a failure: out of room, input cut
  // short, or corrupt data (from which zlib does not recover).
  return err == Z_STREAM_END ? 0 : -1;
}

struct FileCloser {
  // The result of fclose is lost here, so a written file whose last flush matters has to be closed
  // by hand, as GunzipFile does.
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Missing folders are made (private, as the file's folder may hold seal
// data); the folders that exist, the working folder or a shared one among
// them, are written into as they are.
bool MakeFolderOf(const char* path) {
  // A path with no slash lies in the working folder and one like "/x.gz" in the root, so there is
  // nothing to make. "/a/b/x.gz" gives "/a/b".
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return true;
  return compat::MakeFolderPath(std::string(path, slash), 0700);
}

}  // namespace

int ZipHelper::DeflateMemory(const unsigned char* src, unsigned srcLen, unsigned char* dst,
                             unsigned* dstLen) {
  return Deflate(src, srcLen, dst, dstLen, MAX_WBITS);
}

int ZipHelper::DeflateMemoryRaw(const unsigned char* src, unsigned srcLen, unsigned char* dst,
                                unsigned* dstLen) {
  return Deflate(src, srcLen, dst, dstLen, kRawWindowBits);
}

int ZipHelper::InflateMemory(const unsigned char* src, unsigned srcLen, unsigned char* dst,
                             unsigned* dstLen) {
  return Inflate(src, srcLen, dst, dstLen, 0);
}

int ZipHelper::InflateMemoryRaw(const unsigned char* src, unsigned srcLen, unsigned char* dst,
                                unsigned* dstLen) {
  return Inflate(src, srcLen, dst, dstLen, kRawWindowBits);
}

int ZipHelper::InflateMemoryAuto(const unsigned char* src, unsigned srcLen, unsigned char* dst,
                                 unsigned* dstLen) {
  return Inflate(src, srcLen, dst, dstLen, kAutoWindowBits);
}

int ZipHelper::GzipFile(const char* gzPath, const char* srcPath) {
  if (gzPath == nullptr || srcPath == nullptr || !MakeFolderOf(gzPath)) return -1;
  // The source is opened before gzPath, so a missing source does not empty an existing gzip file.
  File in(std::fopen(srcPath, "rb"));
  if (!in) return -1;
  gzFile gz = gzopen(gzPath, "wb6f");
  if (gz == nullptr) return -1;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  bool ok = true;
  for (;;) {
    size_t n = std::fread(buf.get(), 1, kPiece, in.get());
    // A short piece means the end of the file or a read error, and ferror tells which. A file of
    // exactly 32768 bytes takes a third read, which returns 0 and ends the loop.
    if (n < kPiece && std::ferror(in.get())) ok = false;
    if (n > 0 && gzwrite(gz, buf.get(), static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    if (!ok || n < kPiece) break;
  }
  // Closing writes the last block and the trailer; its failure is a failed copy.
  if (gzclose(gz) != Z_OK) ok = false;
  return ok ? 0 : -1;
}

int ZipHelper::GunzipFile(const char* targetPath, const char* gzPath) {
  if (targetPath == nullptr || gzPath == nullptr || !MakeFolderOf(targetPath)) return -1;
  gzFile gz = gzopen(gzPath, "rb");
  if (gz == nullptr) return -1;
  File out(std::fopen(targetPath, "wb"));
  if (!out) {
    gzclose(gz);
    return -1;
  }
  std::unique_ptr<char[]> buf(new char[kPiece]);
  bool ok = true;
  for (;;) {
    int n = gzread(gz, buf.get(), static_cast<unsigned>(kPiece));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buf.get(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
  }
  // gzread reports a file cut short only through the error state, which
  // gzclose returns as Z_BUF_ERROR.
  if (gzclose(gz) != Z_OK) ok = false;
  // release() keeps FileCloser from closing the file a second time. Buffered bytes may reach the
  // disk only now, so a full disk can first show here.
  if (std::fclose(out.release()) != 0) ok = false;
  return ok ? 0 : -1;
}

void ZipHelper::StripFileName(char** path) {
  if (path == nullptr || *path == nullptr || (*path)[0] == '\0') return;
  char* p = *path;
  // For an empty text, turned away above, strlen - 1 would wrap around. With "dir/x" i goes from 4
  // to 3, and the 0 lands on index 4.
  size_t i = std::strlen(p) - 1;
  while (i > 0 && p[i] != '\\' && p[i] != '/') --i;
  p[i + 1] = '\0';
}
