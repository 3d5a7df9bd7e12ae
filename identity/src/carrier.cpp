/*
 * Reads the carrier in a reader and turns it into display texts, keeping bank card numbers in a
 * shared-memory section so that a later read by any process of the user can skip the card's number
 * query. ReadCarrierInfo takes the issuer and card id from the ability bytes, tries Lookup, and
 * only on a miss asks the card and calls Store. Entries are encrypted under the key in the
 * section's first 16 bytes. The named lock guards the section's contents and the Segment mutex
 * this process's mapping; where both are taken, the named lock comes first.
 */
#include "carrier.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "compat/client_folder.h"
#include "compat/named_lock.h"
#include "compat/profile.h"
#include "compat/text.h"
#include "frame.h"
#include "trialg/tri_alg.h"

namespace zundll {
namespace {

constexpr size_t kNumberMax = 64;
constexpr int kAbilityReads = 50;
constexpr uint16_t kIssuerBank = 0x000A;
constexpr uint16_t kIssuerUniversity = 0x000B;
constexpr uint16_t kIssuerCompany = 0x000C;
constexpr uint32_t kNumberFile = 0x3002;

// This process's mapping of the section and its presence lock.
struct Segment {
  std::mutex mutex;
  uint8_t* base = nullptr;
  // Descriptor of the presence file, holding a shared flock for as long as the section is mapped;
  // -1 otherwise.
  int presence = -1;
  char name[64] = {};  // as attached: the client folder may change later
};
// Trivially destructible: nothing to tear down at exit.
Segment g_segment;
Segment& TheSegment() { return g_segment; }

std::string PresenceFile() {
  const std::string folder = compat::ClientFolder();
  return folder.empty() ? std::string() : folder + "ZunPlugi.presence";
}

// Maps the section; the first process present finds it zeroed. Called
// under the cache lock.
uint8_t* AttachCache() {
  Segment& s = TheSegment();
  std::lock_guard<std::mutex> lock(s.mutex);
  // One mapping serves the whole process, so the returned address stays valid until DetachCache
  // unmaps it.
  if (s.base != nullptr) return s.base;
  const std::string presencePath = PresenceFile();
  if (presencePath.empty()) return nullptr;
  const std::string name = CacheSegmentName();
  if (name.size() >= sizeof s.name) return nullptr;
  const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* map = MAP_FAILED;
  // A section owned by another user, or open to group or others, is refused. One that is too
  // small, such as a new one of size 0, is extended to 6816 bytes (16 + 100 * 68).
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
      (static_cast<size_t>(st.st_size) >= kCacheSize || ftruncate(fd, kCacheSize) == 0)) {
    map = mmap(nullptr, kCacheSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // The mapping outlives the descriptor.
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  const int presence = open(presencePath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (presence < 0) {
    munmap(map, kCacheSize);
    return nullptr;
  }
  // No other process present: whatever the section holds is stale.
  if (flock(presence, LOCK_EX | LOCK_NB) == 0) std::memset(map, 0, kCacheSize);
  // Turns the exclusive lock into a shared one, or joins the other holders. Because every attached
  // process holds it shared, an exclusive attempt succeeds only when no other process is attached.
  flock(presence, LOCK_SH);
  s.base = static_cast<uint8_t*>(map);
  s.presence = presence;
  std::memcpy(s.name, name.c_str(), name.size() + 1);
  return s.base;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Entry 0 starts at byte 16, entry 1 at 84, and entry 99 ends at 6816, the end of the section.
uint8_t* Entry(uint8_t* base, size_t i) { return base + 16 + i * kCacheEntrySize; }

// An entry matches only when its length is a whole number of blocks that
// fits it and its number text ends inside it: every process of the user can
// write the section.
bool Lookup(uint8_t* base, const uint8_t* cardId, std::string* number, uint32_t* state) {
  for (size_t i = 0; i < kCacheEntries; ++i) {
    const uint8_t* e = Entry(base, i);
    if (AllZero(e, kCacheEntrySize)) continue;
    uint32_t length = 0;
    std::memcpy(&length, e + 64, 4);
    if (length == 0 || length > 64 || length % 8 != 0) continue;
    uint8_t plain[128] = {};
    unsigned plainLength = sizeof plain;
    // The plain text is the 8-byte card id, the 4-byte state, then the zero-terminated number, so
    // more than 12 bytes are needed. The id is encrypted too, which is why each used entry must be
    // decrypted to be compared.
    const bool ok = CTriAlg::SymmetricKeyCalc(0, CTriAlg::kCipher3Des, CTriAlg::kModeEcb, CTriAlg::kPad80,
                                              base, 16, nullptr, 0, e, length, plain, &plainLength) == 0 &&
                    plainLength > 12 && plainLength <= sizeof plain && std::memcmp(plain, cardId, 8) == 0;
    const void* end = ok ? std::memchr(plain + 12, 0, plainLength - 12) : nullptr;
    if (end != nullptr) {
      number->assign(reinterpret_cast<const char*>(plain + 12),
                     static_cast<const uint8_t*>(end) - (plain + 12));
      int32_t cached = 0;
      std::memcpy(&cached, plain + 8, 4);
      *state = static_cast<uint32_t>(cached);
    }
    // Wipes the decrypted number on a match and on a miss alike, before the return or the next
    // entry.
    std::memset(plain, 0, sizeof plain);
    if (end != nullptr) return true;
  }
  return false;
}

void Store(uint8_t* base, const uint8_t* cardId, const std::string& number, uint32_t state) {
  uint8_t plain[64] = {};
  const size_t plainLength = 12 + number.size() + 1;
  // The number may have at most 50 characters: 12 + 50 + 1 gives 63, and the padding needs at
  // least one byte more.
  if (plainLength > 63) return;  // the padded cipher text would not fit 64 bytes
  std::memcpy(plain, cardId, 8);
  const int32_t stored = static_cast<int32_t>(state);
  std::memcpy(plain + 8, &stored, 4);
  std::memcpy(plain + 12, number.data(), number.size());
  // Takes the first free slot. With all 100 in use nothing is stored, and the card is simply asked
  // again next time.
  for (size_t i = 0; i < kCacheEntries; ++i) {
    uint8_t* e = Entry(base, i);
    if (!AllZero(e, kCacheEntrySize)) continue;
    uint8_t cipher[64] = {};
    unsigned length = sizeof cipher;
    if (CTriAlg::SymmetricKeyCalc(1, CTriAlg::kCipher3Des, CTriAlg::kModeEcb, CTriAlg::kPad80, base, 16,
                                  nullptr, 0, plain, static_cast<unsigned>(plainLength), cipher,
                                  &length) == 0 &&
        length <= 64) {
      const uint32_t stored32 = length;
      // Written only after a successful encryption; otherwise the slot stays all zero and
      // therefore free.
      std::memcpy(e, cipher, 64);
      std::memcpy(e + 64, &stored32, 4);
    }
    break;
  }
  std::memset(plain, 0, sizeof plain);
}

// States outside 1 to 4 get the generic text, including the 0 that ReadCarrierInfo starts with.
std::string KindText(uint32_t state) {
  switch (state) {
    case 1:
      return compat::Utf8ToGbk("银联借记卡");
    case 2:
      return compat::Utf8ToGbk("银联贷记卡");
    case 3:
      return compat::Utf8ToGbk("银联准贷记卡");
    case 4:
      return compat::Utf8ToGbk("银联电子现金卡");
    default:
      return compat::Utf8ToGbk("Zun通用载体");
  }
}

// Cuts to N - 1 bytes so the terminator fits: a 50-byte field holds at most 49 bytes of text.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  const std::string cut = CutGbk(text, N - 1);
  std::memcpy(field, cut.data(), cut.size());
  field[cut.size()] = '\0';
}

}  // namespace

std::string CutGbk(const std::string& text, size_t maxBytes) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    // A lead byte counts as two bytes only when another follows. Two double-byte characters cut to
    // 3 bytes leave 2, since the second would end at byte 4.
    const size_t width = (b >= 0x81 && b <= 0xFE && i + 1 < text.size()) ? 2 : 1;
    if (i + width > maxBytes) break;
    i += width;
  }
  return text.substr(0, i);
}

// Per user, and paired with the presence file of the client folder that
// keeps it alive.
std::string CacheSegmentName() {
  // A 64-bit FNV-1a hash stands in for the folder path, whose slashes and length would not suit an
  // object name. For user 1000 the name is "/ZunPlugi.1000." and 16 hex digits.
  uint64_t hash = 14695981039346656037ull;
  for (char c : compat::ClientFolder()) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return "/ZunPlugi." + std::to_string(geteuid()) + "." + text;
}

CarrierConfig LoadCarrierConfig() {
  CarrierConfig c;
  const std::string folder = compat::ClientFolder();
  const std::string path = folder.empty() ? std::string() : folder + "zundll.ini";
  // Converts to GBK before cutting, because the limits count GBK bytes. Without a client folder
  // every value is its fallback.
  auto get = [&](const char* key, const char* fallback, size_t maxBytes) {
    const std::string value =
        path.empty() ? std::string(fallback) : compat::ProfileGetString(path, "Carrier", key, fallback);
    return CutGbk(compat::Utf8ToGbk(value), maxBytes);
  };
  c.bankName = get("BankName", "", sizeof(CarrierInfo::issuerName) - 1);
  c.universityName = get("UniversityName", "", sizeof(CarrierInfo::issuerName) - 1);
  c.companyName = get("CompanyName", "", sizeof(CarrierInfo::issuerName) - 1);
  c.bankImage = get("BankImage", "Zun.png", sizeof(CarrierInfo::imageUrl) - 1);
  c.universityImage = get("UniversityImage", "Zun.png", sizeof(CarrierInfo::imageUrl) - 1);
  c.updateHost = get("UpdateHost", "127.0.0.1", sizeof(CarrierInfo::imageUrl) - 1);
  return c;
}

void DetachCache(bool exiting) {
  Segment& s = TheSegment();
  if (exiting) {
    // Workers may still run and the client folder may have changed: the
    // mapping stays, nothing waits, and only the presence lock decides.
    if (s.base != nullptr && flock(s.presence, LOCK_EX | LOCK_NB) == 0) shm_unlink(s.name);
    return;
  }
  compat::NamedLock lock;
  compat::AcquireNamedLock(kCacheLockName, std::nullopt, &lock);
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.base == nullptr) return;
  // The last process present removes the section; the next load starts empty.
  if (flock(s.presence, LOCK_EX | LOCK_NB) == 0) shm_unlink(s.name);
  munmap(s.base, kCacheSize);
  // Closing the descriptor gives up the shared lock, so it must follow the last-process test
  // above.
  close(s.presence);
  // A null base lets a later AttachCache map the section afresh.
  s.base = nullptr;
  s.presence = -1;
}

int ReadCarrierInfo(const std::string& readerName, CarrierInfo* info) {
  // Every return of 0 below leaves the record all zero.
  std::memset(info, 0, sizeof *info);
  const QuorZunTable& t = Table();
  uint8_t ability[64] = {};
  std::string number;
  uint32_t state = 0;
  uint16_t issuer = 0;
  {
    // The session ends with this block, before the configuration is read and the texts are built.
    CardSession card(readerName);
    if (card.result() != kOk) return 0;
    void* device = card.device();
    uint32_t r = kOk;
    // Only kSecurityStatus is retried, with a reset and a 10 ms pause between reads: at most 50
    // reads and 49 pauses. Any other code ends the loop at once.
    for (int reads = 1;; ++reads) {
      r = t.getAbilityInfo(device, ability, 0);
      if (r != kSecurityStatus || reads == kAbilityReads) break;
      t.reset(device, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r != kOk) return 0;
    // The issuer is big-endian: bytes 00 0A give 0x000A, a bank. The card id is the 8 bytes after
    // it.
    issuer = static_cast<uint16_t>(ability[6] << 8 | ability[7]);
    const uint8_t* cardId = ability + 8;

    uint8_t* cache = nullptr;
    bool found = false;
    {
      compat::NamedLock lock;
      if (compat::AcquireNamedLock(kCacheLockName, std::nullopt, &lock) != compat::LockResult::kAcquired)
        return 0;
      cache = AttachCache();
      if (cache == nullptr) return 0;
      // A freshly zeroed section has no key yet. The first process here draws one under the lock,
      // and it must then stay, since every entry depends on it.
      if (AllZero(cache, 16) && CTriAlg::GenRandom(16, cache, 0) != 0) return 0;
      found = Lookup(cache, cardId, &number, &state);
    }
    if (!found && issuer == kIssuerBank) {
      char text[kNumberMax + 1] = {};
      uint32_t length = kNumberMax;
      const uint32_t numberResult = t.getCardNumber(device, text, &length, 0);
      uint32_t queried = 0;
      const uint32_t stateResult = t.getState(device, 4, &queried, 0);
      if (numberResult == kOk) number.assign(text, strnlen(text, kNumberMax));
      if (stateResult == kOk) state = queried;
      std::memset(text, 0, sizeof text);
      // A status word from the number query, or kNoApplication from the state query, is cached
      // like a success, so such a card is not asked again. Other failures are not stored.
      const bool cacheable = (numberResult == kOk && stateResult == kOk) ||
                             (numberResult & 0xFFFF0000u) == kStatusWordBase || stateResult == kNoApplication;
      if (cacheable) {
        // The lock was not held during the card commands. If two processes both missed and both
        // store the card, Lookup uses the first entry.
        compat::NamedLock lock;
        if (compat::AcquireNamedLock(kCacheLockName, std::nullopt, &lock) == compat::LockResult::kAcquired) {
          Store(cache, cardId, number, state);
        }
      } else {
        // Drops a half answer, so neither a number nor a state from it is shown.
        number.clear();
        state = 0;
      }
    } else if (!found && issuer == kIssuerUniversity) {
      // One byte more than is read, so the text always ends.
      uint8_t text[kNumberMax + 1] = {};
      // This number is never stored, so the file is read on each call; a failed read leaves the
      // number empty.
      if (t.readFile(device, kNumberFile, 0, text, kNumberMax, 0) == kOk) {
        number.assign(reinterpret_cast<const char*>(text),
                      strnlen(reinterpret_cast<const char*>(text), kNumberMax));
      }
    }
  }

  const CarrierConfig config = LoadCarrierConfig();
  std::string name = compat::Utf8ToGbk("Zun发行中心");
  std::string image = "Zun.png";
  if (issuer == kIssuerBank) {
    name = config.bankName;
    image = config.bankImage;
  } else if (issuer == kIssuerUniversity) {
    name = config.universityName;
    image = config.universityImage;
  } else if (issuer == kIssuerCompany) {
    // Companies have no image of their own and keep the default one.
    name = config.companyName;
  }
  Put(info->issuerName, name);
  Put(info->imageUrl, "http://" + config.updateHost + "/update/ZunUI/ZunSelect/images/" + image);
  Put(info->cardKind, KindText(state));
  // Keeps the last four characters: "123456" gives "3456". A number of three or fewer leaves the
  // tail empty.
  if (number.size() > 3) Put(info->numberTail, number.substr(number.size() - 4));
  // Overwrites the full number before its memory is released.
  std::fill(number.begin(), number.end(), '\0');
  return 1;
}

}  // namespace zundll
