// In-memory deflate and inflate and gzip file copies over zlib. Results are
// 0 for success and -1 for failure, not result codes, except where noted.
#pragma once

class ZipHelper {
 public:
  ZipHelper() = default;
  ~ZipHelper() = default;

  // zlib stream at the default level. *dstLen holds the room in dst and
  // receives the compressed length. A positive result is the count of input
  // bytes not taken in when dst filled up; -1 on any other failure.
  int DeflateMemory(const unsigned char* src, unsigned srcLen, unsigned char* dst, unsigned* dstLen);
  // Raw deflate (no header), otherwise as DeflateMemory.
  int DeflateMemoryRaw(const unsigned char* src, unsigned srcLen, unsigned char* dst, unsigned* dstLen);

  // 0 only when the whole stream was decoded into dst: a stream cut short,
  // corrupt, or longer than *dstLen gives -1. *dstLen receives the count
  // produced either way.
  int InflateMemory(const unsigned char* src, unsigned srcLen, unsigned char* dst, unsigned* dstLen);
  int InflateMemoryRaw(const unsigned char* src, unsigned srcLen, unsigned char* dst, unsigned* dstLen);
  // zlib or gzip header, detected.
  int InflateMemoryAuto(const unsigned char* src, unsigned srcLen, unsigned char* dst, unsigned* dstLen);

  // Copies srcPath into a new gzip file (level 6, filtered), making the
  // folder of gzPath first.
  int GzipFile(const char* gzPath, const char* srcPath);
  // Copies the decompressed content of gzPath into targetPath, making its
  // folder first. A gzip file cut short gives -1.
  int GunzipFile(const char* targetPath, const char* gzPath);

  // Cuts the path in place after its last '\' or '/', which stays; the first
  // character is never removed.
  static void StripFileName(char** path);
};
