// Reader list with carrier information, and the card-number cache shared by
// every process of the user that loads the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zundll {

// Zero-terminated GBK texts.
struct CarrierInfo {
  char issuerName[50];
  char imageUrl[256];
  char cardKind[50];
  char numberTail[20];
};

// Issuer names, image names and the update host, from
// <client folder>zundll.ini, section [Carrier].
struct CarrierConfig {
  std::string bankName, universityName, companyName;  // GBK, cut to fit
  std::string bankImage, universityImage, updateHost;
};
CarrierConfig LoadCarrierConfig();

// `text` (GBK) cut to at most `maxBytes` bytes without splitting a
// two-byte character.
std::string CutGbk(const std::string& text, size_t maxBytes);

// The shared section: 16-byte key, then 100 entries of 64 cipher bytes and
// a host-order u32 length.
inline constexpr size_t kCacheEntries = 100;
inline constexpr size_t kCacheEntrySize = 68;
inline constexpr size_t kCacheSize = 16 + kCacheEntries * kCacheEntrySize;
// The POSIX shared-memory object, and the name of the cache's named lock.
std::string CacheSegmentName();
inline constexpr const char* kCacheLockName = "ZunPlugi";
// Drops this process's presence; the last one removes the segment. At
// process exit only the removal is done.
void DetachCache(bool exiting);

// 1 with `info` filled, 0 when the reader is to be left out.
int ReadCarrierInfo(const std::string& readerName, CarrierInfo* info);

}  // namespace zundll
