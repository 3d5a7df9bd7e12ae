// Hash, signature and device-change notification over the scripted fake:
// the checks on the caller's thread, the cases of the sign modes and key
// types, the inputs of the key operation (OpenSSL as oracle), failures and
// the result records, the watch and its events.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cert_fixture.h"
#include "compat/named_lock.h"
#include "compat/text.h"
#include "device_change.h"
#include "fake_quorzun.h"
#include "oracle.h"
#include "testbed/temp_folder.h"
#include "zundll/zundll.h"

namespace {

using oracle::Bytes;

// Drives the four exported entry points of a dynamically loaded library and compares what its
// callbacks saw with values worked out independently. A test sets up the fake's carrier and
// script, issues a request, waits for the callback and then inspects the copied record, the fake's
// journal and the key operation's input. The callbacks run on worker threads or on the caller's
// thread, and both kinds report into one collector found through a global pointer. The carrier and
// script must be in place before the request, because the worker reads them, and workers must have
// ended before a test's collector goes away.
constexpr const char* kFirst = "{4A7A26B1-ABA5-48ef-8B6A-24A4BA42E787}";
// The SM2 cases expect this container for the selectors 0x0000 and 0x0110 and the first one for
// 0x0101. The RSA cases expect the first one whatever the selector.
constexpr const char* kSecond = "{A677D82B-35F5-4094-BC41-883EC0F67D79}";
// Carrier() puts these bytes into the ability data. They come back as the card id field and also
// serve as the default user id in the SM2 digest.
const Bytes kCardId{0x20, 0x26, 0x12, 0x26, 0x00, 0x00, 0x00, 0x07};

// The library's narrow texts are GBK, so they are converted before being compared with the UTF-8
// literals here.
std::string Utf8(const CTriString& s) { return compat::GbkToUtf8(s.GetA()); }
// Requests carry binary data as Base64 in wide text: the bytes of "abc" become L"YWJj".
std::wstring Wide(const Bytes& b) { return compat::GbkToWide(oracle::Base64(b)); }

// One callback: its result, thread and what the record carried then.
struct Call {
  uint32_t result = 0;
  std::thread::id thread;
  // Tells a refusal, which has no result record at all, from a worker failure, which has a record
  // whose texts are empty.
  bool withResult = false;
  // Texts copied during the callback, in an order fixed by each callback. The tests index them by
  // position, so a new text in the middle shifts their expectations.
  std::vector<std::string> fields;
  int32_t certParsed = 0;
  // Device events.
  int32_t event = -1;
  void* userContext = nullptr;
  bool withCloseFlag = false;
};

// Callbacks add from worker threads while the test thread waits. Tests read the calls directly,
// without the lock, once the awaited call is in and no other request is running.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  // What OnDevice answers through the close flag of a removal. It has to be set before the event
  // is fired.
  int32_t closeOnRemoval = 0;
  void Add(Call c) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(c));
    changed.notify_all();
  }
  // The argument is a total, not an increment, so callers take Count() first and wait for one
  // more. The predicate also accepts a call that arrived before the wait began, and a missing
  // callback gives false after ten seconds instead of a hang.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};
// The hash and sign callbacks are plain functions without a user pointer, so this is how they
// reach the collector. It points into the current fixture, which is why TearDown waits for the
// workers.
Collector* g_seen = nullptr;

void OnHash(HashParam* p, uint32_t result) {
  Call c{result, std::this_thread::get_id(), p->result != nullptr};
  // The texts are copied here rather than the result pointer being kept, so later comparisons
  // don't depend on the record's lifetime.
  if (p->result != nullptr) c.fields = {Utf8(p->result->hash), Utf8(p->result->cardId)};
  g_seen->Add(std::move(c));
}
void OnSign(SignParam* p, uint32_t result) {
  Call c{result, std::this_thread::get_id(), p->result != nullptr};
  if (const SignResult* r = p->result) {
    // Index 0 is the signature, 1 the card id, 2 the certificate, and 3 to 6 are the names and
    // serial numbers.
    c.fields = {Utf8(r->signature), Utf8(r->cardId),       Utf8(r->certificate),       Utf8(r->issuerCN),
                Utf8(r->subjectCN), Utf8(r->serialNumber), Utf8(r->issuerSerialNumber)};
    c.certParsed = r->certParsed;
  }
  g_seen->Add(std::move(c));
}
void OnDevice(DeviceRecord* record, ZunEventList* list, uint32_t result, int32_t* closeFlag) {
  Call c{result, std::this_thread::get_id()};
  c.event = record->event;
  c.userContext = record->userContext;
  c.withCloseFlag = closeFlag != nullptr;
  // The record's own reader name comes first and the list follows, so a removal whose list has one
  // text yields two fields.
  c.fields.push_back(Utf8(record->readerName));
  for (int i = 0; i < list->GetCount(); ++i) c.fields.push_back(Utf8(*list->GetAt(i)));
  // Event 0 is a removal. An arrival leaves the flag as it was, even when closeOnRemoval is 1.
  if (closeFlag != nullptr && record->event == 0) *closeFlag = g_seen->closeOnRemoval;
  g_seen->Add(std::move(c));
}
void OnCancel(void* userContext, uint32_t result) {
  Call c{result, std::this_thread::get_id()};
  c.userContext = userContext;
  g_seen->Add(std::move(c));
}

// A certificate made by OpenSSL, with the issuer attributes the result
// record reports.
Bytes Certificate(const std::string& serialHex = "5A0102030405060708") {
  fixture::CertShape shape;
  // Subject and issuer share one SM2 key, so a single key is enough to sign the certificate.
  shape.subjectKey = shape.issuerKey = fixture::Sm2Key();
  shape.md = EVP_sm3();
  shape.serialHex = serialHex;
  shape.subject = {{"CN", V_ASN1_UTF8STRING, "Holder"}};
  // The issuer's serialNumber attribute is where the "CA42" in the field test comes from. It is
  // distinct from the certificate's own serial.
  shape.issuer = {{"CN", V_ASN1_UTF8STRING, "Issuing CA"}, {"serialNumber", V_ASN1_PRINTABLESTRING, "CA42"}};
  return fixture::MakeCert(shape);
}

// Resolves the library's functions by name and gives each test a fresh collector and a reset fake.
// The fake itself lives in the library, so whatever a test changes there lasts until SetUp puts it
// back.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.path().empty());
    // Loaded once and kept: the checks convert texts on this thread, and
    // LeakSanitizer trips over the thread-local storage of a library
    // unloaded while a thread that used it lives on.
    static void* const kept = dlopen(ZUNDLL_FAKE, RTLD_NOW | RTLD_LOCAL);
    handle = kept;
    // Stops here on a failed load, as the next lines call through pointers looked up in this
    // handle.
    ASSERT_NE(handle, nullptr) << dlerror();
    // The looked-up function is called at once, so the member holds the control object and not the
    // function.
    fake = reinterpret_cast<zunfake::Fake* (*)()>(dlsym(handle, "ZunFake_Control"))();
    watchContexts = reinterpret_cast<size_t (*)()>(dlsym(handle, "ZunFake_WatchContexts"));
    hash = reinterpret_cast<decltype(hash)>(dlsym(handle, "Zun_HashDll"));
    sign = reinterpret_cast<decltype(sign)>(dlsym(handle, "Zun_SignDll"));
    watch = reinterpret_cast<decltype(watch)>(dlsym(handle, "Zun_OnDeviceChangeDll"));
    cancel = reinterpret_cast<decltype(cancel)>(dlsym(handle, "Zun_OnCancelDeviceChangeDll"));
    workers = reinterpret_cast<size_t (*)()>(dlsym(handle, "ZunFake_Workers"));
    ASSERT_TRUE(fake && watchContexts && workers && hash && sign && watch && cancel);
    // Must be set before the first request, since a callback uses it without a check.
    g_seen = &seen;
    // The fake keeps its state from the test before: a clean script and no
    // QuorZun watches.
    Script({});
    {
      // Script() takes this same mutex and it isn't recursive, so the lock is only taken after
      // that call has returned.
      std::lock_guard<std::mutex> lock(fake->mutex);
      fake->watches.clear();
      fake->files.clear();
      // The test of refused workers leaves this set, and later requests need their worker threads.
      fake->refuseThread = false;
    }
    // An RSA carrier with a certificate in each container.
    Carrier(0x01, 0x0000);
    fake->certificates[kFirst] = fake->certificates[kSecond] = Certificate();
    // Fixed bytes that no real hash of the test data would give, so a digest from the card can be
    // told from one computed on the host.
    fake->digest = Bytes(32, 0xD1);
    fake->signature = Bytes(128, 0x5B);
  }
  // A worker that outlived its test would call back into a destroyed collector.
  void TearDown() override { EXPECT_TRUE(Settle()); }
  // Lays out the ability data: card id in bytes 8 to 15, selector in 24 and 25 in host byte order,
  // key flags in 26. In the tests the flags 0, 1 and 3 act as RSA, 2 as SM2, and 4 as neither.
  void Carrier(uint8_t keyFlags, uint16_t selector) {
    // Clears the whole array, including byte 7, which the device event test sets directly.
    fake->ability.fill(0);
    std::copy(kCardId.begin(), kCardId.end(), fake->ability.begin() + 8);
    std::memcpy(fake->ability.data() + 24, &selector, 2);
    fake->ability[26] = keyFlags;
  }
  // Maps a call, by name alone or with its arguments, to the code it should return. It also
  // empties the journal and the recorded key input, so counts made afterwards cover one case only.
  // Files, certificates and the ability data stay as they are.
  void Script(std::map<std::string, uint32_t> codes) {
    std::lock_guard<std::mutex> lock(fake->mutex);
    fake->codes = std::move(codes);
    fake->journal.clear();
    fake->keyInput.clear();
  }
  // Until every worker has finished its request.
  bool Settle() {
    // Polls about a thousand times, five milliseconds apart, so a stuck worker gives false after
    // some five seconds. A callback alone isn't enough to wait for, because the worker still has
    // steps to do after it.
    for (int i = 0; i < 1000; ++i) {
      if (workers() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  size_t Journalled(const std::string& entry) {
    const auto j = fake->Journal();
    // Compares whole entries, arguments included, so a call with a different length or container
    // isn't counted.
    return static_cast<size_t>(std::count(j.begin(), j.end(), entry));
  }
  bool KeyOperation() {
    for (const std::string& j : fake->Journal())
      if (j.rfind("Quor_PrivateKeyCalc", 0) == 0) return true;
    return false;
  }
  // One request that reaches its worker; the callback that came.
  Call Hash(HashParam& p) {
    // Counted before the request, because the worker may call back before the entry point has
    // returned.
    const size_t n = seen.Count();
    EXPECT_EQ(hash(&p, &OnHash), 0u);
    EXPECT_TRUE(seen.WaitFor(n + 1));
    return seen.calls.back();
  }
  Call Sign(SignParam& p) {
    const size_t n = seen.Count();
    EXPECT_EQ(sign(&p, &OnSign), 0u);
    EXPECT_TRUE(seen.WaitFor(n + 1));
    return seen.calls.back();
  }
  // The data is given as raw bytes and encoded here. In the digest test the sources 0 and 2 use
  // the card id as user id, and 1 uses the certificate's serial number.
  SignParam SignRecord(int32_t mode, const Bytes& data, int32_t source = 2) {
    SignParam p;
    p.readerName = L"Reader A";
    p.data = Wide(data);
    p.mode = mode;
    p.userIdSource = source;
    return p;
  }

  testbed::TempFolderEnv home{"zundll-sign", "XDG_CONFIG_HOME"};
  void* handle = nullptr;
  zunfake::Fake* fake = nullptr;
  size_t (*watchContexts)() = nullptr;
  size_t (*workers)() = nullptr;
  uint32_t (*hash)(HashParam*, ZunHashFn) = nullptr;
  uint32_t (*sign)(SignParam*, ZunSignFn) = nullptr;
  uint32_t (*watch)(void*, ZunDeviceChangeFn) = nullptr;
  uint32_t (*cancel)(void*, ZunCancelFn) = nullptr;
  // A member, so each test starts with no calls.
  Collector seen;
};

// A reader whose named lock another process holds while the test runs.
class BusyReader {
 public:
  // The child takes the lock and reports '1' or '0' through the first pipe, then blocks on the
  // second until the destructor writes to it. The parent's read returns only after that report, so
  // the lock's state is settled when the constructor ends.
  explicit BusyReader(const std::string& name) {
    if (pipe(ready_) != 0 || pipe(done_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      compat::NamedLock lock;
      char c =
          compat::AcquireNamedLock(name, std::nullopt, &lock) == compat::LockResult::kAcquired ? '1' : '0';
      (void)!write(ready_[1], &c, 1);
      (void)!read(done_[0], &c, 1);
      // Leaves without running the exit handlers and buffered output that the child inherited from
      // the test process, and without carrying on with the tests.
      _exit(0);
    }
    char c = 0;
    held_ = read(ready_[0], &c, 1) == 1 && c == '1';
  }
  ~BusyReader() {
    (void)!write(done_[1], "x", 1);
    int status = 0;
    // Waiting for the child makes sure its hold on the lock is over when the destructor returns.
    // The check matters because waitpid with -1 would wait for any child.
    if (child_ > 0) waitpid(child_, &status, 0);
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) close(fd);
  }
  bool held() const { return held_; }

 private:
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t child_ = -1;
  bool held_ = false;
};

TEST_F(Requests, NullRecordOrCallbackIsReturnedWithoutACallback) {
  // Default records are enough, as the null check comes before their contents matter.
  HashParam h;
  SignParam s;
  EXPECT_EQ(hash(nullptr, &OnHash), 0xE0170005u);
  EXPECT_EQ(hash(&h, nullptr), 0xE0170005u);
  EXPECT_EQ(sign(nullptr, &OnSign), 0xE0170005u);
  EXPECT_EQ(sign(&s, nullptr), 0xE0170005u);
  // Lets a wrongly started worker finish, so that its callback would show up in the count.
  EXPECT_TRUE(Settle());
  EXPECT_EQ(seen.Count(), 0u);
}

// Refusals come back on the caller's thread, with the result pointer
// cleared; the first failing check wins.
TEST_F(Requests, CheckTablesOnTheCallersThread) {
  BusyReader busy("Busy Reader");
  ASSERT_TRUE(busy.held());
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t expected;
  };
  // Non-null results are put into the records on purpose, so that the clearing of the pointer can
  // be observed. The closures refer to them, so they must outlive the case table.
  HashResult staleHash;
  SignResult staleSign;
  auto hashOf = [&](int32_t mode, int32_t algorithm, const wchar_t* data,
                    const wchar_t* reader = L"Reader A") {
    // Only captures the arguments. The request is built and made when the case runs, so nothing
    // happens while the table is being filled.
    return [=, this, &staleHash] {
      HashParam p;
      p.readerName = reader;
      p.data = data;
      p.mode = mode;
      p.algorithm = algorithm;
      p.result = &staleHash;
      const uint32_t r = hash(&p, &OnHash);
      EXPECT_EQ(p.result, nullptr);
      return r;
    };
  };
  auto signOf = [&](int32_t mode, const wchar_t* data, const wchar_t* reader = L"Reader A") {
    return [=, this, &staleSign] {
      SignParam p;
      p.readerName = reader;
      p.data = data;
      p.mode = mode;
      p.result = &staleSign;
      const uint32_t r = sign(&p, &OnSign);
      EXPECT_EQ(p.result, nullptr);
      return r;
    };
  };
  // Some rows fix the order of the checks. Hash mode 4 with "@@" gives the decoding error and not
  // the mode error, so decoding comes first. Hash mode 2 with empty data gets as far as the
  // algorithm check, because that mode accepts empty data.
  const Case cases[] = {
      {"hash 1 empty", hashOf(1, 1, L""), 0xE0170006},
      {"hash 3 empty", hashOf(3, 1, L""), 0xE0170006},
      {"hash 1 not base64", hashOf(1, 1, L"@@"), 0xE0170005},
      {"hash 2 not base64", hashOf(2, 1, L"@@"), 0xE0170005},
      {"hash 4 not base64", hashOf(4, 1, L"@@"), 0xE0170005},
      {"hash mode 4", hashOf(4, 1, L"YWJj"), 0xE017003C},
      {"hash mode 0", hashOf(0, 1, L"YWJj"), 0xE017003C},
      {"hash algorithm 0", hashOf(1, 0, L"YWJj"), 0xE0170007},
      {"hash algorithm 4", hashOf(1, 4, L"YWJj"), 0xE0170007},
      {"hash algorithm -1", hashOf(1, -1, L"YWJj"), 0xE0170007},
      {"hash 2 empty algorithm -1", hashOf(2, -1, L""), 0xE0170007},
      {"hash busy", hashOf(1, 1, L"YWJj", L"Busy Reader"), 0xE0170031},
      {"sign empty", signOf(0, L""), 0xE0170006},
      {"sign not base64", signOf(0, L"@@"), 0xE0170005},
      {"sign mode 2", signOf(2, L"YWJj"), 0xE0170007},
      {"sign mode 24", signOf(24, L"YWJj"), 0xE0170007},
      {"sign mode -1", signOf(-1, L"YWJj"), 0xE0170007},
      {"sign busy", signOf(0, L"YWJj", L"Busy Reader"), 0xE0170031},
  };
  for (const Case& c : cases) {
    const size_t before = seen.Count();
    EXPECT_EQ(c.call(), c.expected) << c.name;
    ASSERT_EQ(seen.Count(), before + 1) << c.name;  // already made, before the return
    EXPECT_EQ(seen.calls.back().result, c.expected) << c.name;
    EXPECT_EQ(seen.calls.back().thread, std::this_thread::get_id()) << c.name;
    EXPECT_FALSE(seen.calls.back().withResult) << c.name;
  }
  // None of the refusals may have reached the card.
  EXPECT_TRUE(fake->Journal().empty());
}

TEST_F(Requests, HashOnTheHostAndOnTheCard) {
  const Bytes abc{'a', 'b', 'c'};
  // Indexed by algorithm minus one: 1 is SHA-1, 2 is SHA-256 and 3 is SM3.
  const EVP_MD* mds[] = {EVP_sha1(), EVP_sha256(), EVP_sm3()};
  for (int32_t algorithm = 1; algorithm <= 3; ++algorithm) {
    HashParam p;
    p.readerName = L"Reader A";
    p.data = L"YWJj";
    p.mode = 1;
    p.algorithm = algorithm;
    const Call c = Hash(p);
    EXPECT_EQ(c.result, 0u);
    EXPECT_NE(c.thread, std::this_thread::get_id());
    // Mode 1 must give the true digest of "abc" from OpenSSL, not the fake's scripted bytes, which
    // shows that the host did the hashing.
    EXPECT_EQ(c.fields, (std::vector<std::string>{oracle::Base64(oracle::Digest(mds[algorithm - 1], abc)),
                                                  oracle::Base64(kCardId)}))
        << algorithm;
  }
  struct Case {
    int32_t mode;
    int32_t algorithm;
    const wchar_t* data;
    // The second number is the algorithm and the third the data length. Mode 2 passes length 0
    // even when data is given, while mode 3 passes 4 for "YWJjZA==", which decodes to "abcd".
    std::string call;
  } cases[] = {
      {2, 3, L"", "Quor_Hash 1 3 0 12288"},
      {2, 1, L"YWJj", "Quor_Hash 1 1 0 12288"},
      {3, 2, L"YWJjZA==", "Quor_Hash 2 2 4 12288"},
  };
  for (const Case& c : cases) {
    Script({});
    HashParam p;
    p.readerName = L"Reader A";
    p.data = c.data;
    p.mode = c.mode;
    p.algorithm = c.algorithm;
    const Call call = Hash(p);
    EXPECT_EQ(call.result, 0u) << c.call;
    EXPECT_EQ(call.fields, (std::vector<std::string>{oracle::Base64(fake->digest), oracle::Base64(kCardId)}));
    EXPECT_EQ(Journalled(c.call), 1u) << c.call;
    // The device has to be closed last, after the card id has been read.
    EXPECT_EQ(fake->Journal().back(), "Quor_CloseDevice");
  }
}

// Every worker callback has a result, empty past the failing step.
TEST_F(Requests, HashFailuresKeepWhatWasStored) {
  struct Case {
    const char* failing;
    uint32_t code;
    uint32_t expected;
    std::vector<std::string> fields;
  } cases[] = {
      {"Quor_OpenDevice", 0xE0170015, 0xE0170015, {"", ""}},
      {"Quor_Hash 1 1 0 12288", 0x80100069, 0xE0170034, {"", ""}},
      {"Quor_GetAbilityInfo", 1112, 0xE0170034, {oracle::Base64(Bytes(32, 0xD1)), ""}},
  };
  // The code 0xE0170015 comes through unchanged, while 0x80100069 and 1112 both turn into
  // 0xE0170034. In the last case the digest was stored before the ability read failed, so it stays
  // and only the card id is empty.
  for (const Case& c : cases) {
    Script({{c.failing, c.code}});
    HashParam p;
    p.readerName = L"Reader A";
    p.mode = 2;
    p.algorithm = 1;
    const Call call = Hash(p);
    EXPECT_EQ(call.result, c.expected) << c.failing;
    EXPECT_TRUE(call.withResult) << c.failing;
    EXPECT_EQ(call.fields, c.fields) << c.failing;
  }
}

// Key type by mode: the case that runs (container, input of the key
// operation) or the refusal.
TEST_F(Requests, SignModeByKeyType) {
  // What the key operation should receive: the SHA-1 of the message wrapped in a DigestInfo, the
  // given digest wrapped the same way, or the given bytes unchanged.
  enum Input { kRefused, kRsaMessage, kRsaDigest, kAsGiven };
  const Bytes message{'m', 's', 'g'};
  // Only the lengths of this and the next value matter, 20 bytes for RSA digests and 32 for SM2.
  // Swapping them gives the length refusals.
  const Bytes sha1(20, 0x11);
  const Bytes sm3(32, 0x33);
  struct Case {
    const char* name;
    uint8_t flags;
    uint16_t selector;
    int32_t mode;
    Bytes data;
    uint32_t expected;
    Input input;
    // Null for refusals. The loop continues before using it there, as a string can't be built from
    // a null pointer.
    const char* container;
  } cases[] = {
      {"RSA 0", 0x01, 0, 0, message, 0, kRsaMessage, kFirst},
      {"RSA 20", 0x01, 0, 20, message, 0, kRsaMessage, kFirst},
      {"RSA 1", 0x01, 0, 1, sha1, 0, kRsaDigest, kFirst},
      {"RSA 22", 0x01, 0, 22, sha1, 0, kRsaDigest, kFirst},
      {"flags 00 are RSA", 0x00, 0x0101, 22, sha1, 0, kRsaDigest, kFirst},
      {"flags 03 are RSA", 0x03, 0x0101, 22, sha1, 0, kRsaDigest, kFirst},
      {"RSA 21", 0x01, 0, 21, message, 0xE0170007, kRefused, nullptr},
      {"RSA 23", 0x01, 0, 23, sm3, 0xE0170007, kRefused, nullptr},
      {"RSA 22 of 32 bytes", 0x01, 0, 22, sm3, 0xE0170006, kRefused, nullptr},
      {"SM2 23 first", 0x02, 0x0101, 23, sm3, 0, kAsGiven, kFirst},
      {"SM2 1 second", 0x02, 0x0000, 1, sm3, 0, kAsGiven, kSecond},
      {"SM2 23 second", 0x02, 0x0110, 23, sm3, 0, kAsGiven, kSecond},
      {"SM2 20", 0x02, 0, 20, message, 0xE0170007, kRefused, nullptr},
      {"SM2 22", 0x02, 0, 22, sha1, 0xE0170007, kRefused, nullptr},
      {"SM2 23 of 20 bytes", 0x02, 0, 23, sha1, 0xE0170006, kRefused, nullptr},
      {"neither key", 0x04, 0, 0, message, 0xE0170011, kRefused, nullptr},
  };
  for (const Case& c : cases) {
    Carrier(c.flags, c.selector);
    Script({});
    SignParam p = SignRecord(c.mode, c.data);
    const Call call = Sign(p);
    ASSERT_EQ(call.result, c.expected) << c.name;
    EXPECT_NE(call.thread, std::this_thread::get_id());
    ASSERT_EQ(call.fields.size(), 7u) << c.name;
    // Expected for refusals too, so the card id is read before the mode is held against the key
    // type.
    EXPECT_EQ(call.fields[1], oracle::Base64(kCardId)) << c.name;
    EXPECT_EQ(KeyOperation(), c.input != kRefused) << c.name;
    if (c.input == kRefused) {
      EXPECT_EQ(call.fields[0], "") << c.name;
      EXPECT_EQ(call.certParsed, 0) << c.name;
      continue;
    }
    EXPECT_EQ(Journalled(std::string("Quor_PrivateKeyCalc ") + c.container + " 1"), 1u) << c.name;
    // For "RSA 20" the three message bytes become a 20-byte SHA-1 digest and then a 35-byte
    // DigestInfo. For "SM2 23 first" the 32 bytes go through untouched.
    const Bytes expected = c.input == kRsaMessage ? oracle::Sha1DigestInfo(oracle::Digest(EVP_sha1(), c.data))
                           : c.input == kRsaDigest ? oracle::Sha1DigestInfo(c.data)
                                                   : c.data;
    EXPECT_EQ(fake->keyInput, expected) << c.name;
    EXPECT_EQ(call.fields[0], oracle::Base64(fake->signature)) << c.name;
    EXPECT_EQ(call.fields[2], oracle::Base64(fake->certificates[c.container])) << c.name;
    // The certificate must come from the container that signed, and be read just once.
    EXPECT_EQ(Journalled(std::string("Quor_ReadCert ") + c.container + " 1000"), 1u) << c.name;
  }
}

// SM3(Z || message) with Z over the card id or the certificate's serial
// number and the key of the container's public-key file: OpenSSL signs what
// the key operation got as e, and verifies it as a signature of the message.
TEST_F(Requests, Sm2MessageDigestCoversTheUserIdAndTheKeyFile) {
  EVP_PKEY* key = fixture::Sm2Key(1);
  // Two leading bytes, then the public point, then zero padding, so the reader has to pick the
  // point out of a longer file.
  Bytes file{0x00, 0x40};
  const Bytes xy = fixture::Sm2Point(key);
  file.insert(file.end(), xy.begin(), xy.end());
  file.resize(200, 0x00);
  // The journal shows file numbers in decimal, so 0x1213 appears below as 4627.
  fake->files[0x1213] = file;
  const Bytes message{'s', 'e', 'a', 'l'};
  struct Case {
    int32_t mode;
    int32_t source;
    Bytes id;
  } cases[] = {
      {0, 2, kCardId},
      {21, 0, kCardId},
      {21, 1, {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  // Selector 0 picks the second container for SM2, and 0x1213 is the public-key file read for it.
  Carrier(0x02, 0x0000);
  for (const Case& c : cases) {
    Script({});
    SignParam p = SignRecord(c.mode, message, c.source);
    ASSERT_EQ(Sign(p).result, 0u) << c.source;
    EXPECT_EQ(Journalled("Quor_ReadFile 4627 0 100"), 1u);
    ASSERT_EQ(fake->keyInput.size(), 32u);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    // Enough for a DER signature of two 256-bit integers, which takes at most 72 bytes. The real
    // length comes back in n.
    Bytes der(80);
    size_t n = der.size();
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // No digest is set on the context, so OpenSSL signs the 32 bytes as they are. The verification
    // then computes the digest again from the id, the key and the message, so a wrong id or point
    // in the library's digest makes it fail.
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), der.data(), &n, fake->keyInput.data(), 32), 1);
    der.resize(n);
    EXPECT_TRUE(oracle::Sm2Verifies(key, c.id, message, der)) << c.mode << " " << c.source;
  }
}

TEST_F(Requests, SignFailuresEndTheRequestWithTheirCode) {
  const Bytes message{'m'};
  struct Case {
    const char* name;
    uint8_t flags;
    int32_t mode;
    Bytes data;
    int32_t source;
    int32_t dialog;
    std::map<std::string, uint32_t> codes;
    // Unset means the default certificate, whereas an empty byte string means that the container
    // has none.
    std::optional<Bytes> certificate;
    uint32_t expected;
    // False only for the failed open, where the request ends before the ability data is read.
    bool cardId;
  } cases[] = {
      {"no certificate before the digest", 0x01, 20, message, 2, 0, {}, Bytes{}, 0xE0170038, true},
      {"no certificate after the digest", 0x01, 22, Bytes(20, 1), 2, 0, {}, Bytes{}, 0xE0170038, true},
      {"dialog cancelled",
       0x01,
       20,
       message,
       2,
       1,
       {{"GUI_Zun_VerifyPin 1", 0xE0170020}},
       {},
       0xE0120020,
       true},
      {"public-key file unreadable",
       0x02,
       21,
       message,
       2,
       0,
       {{"Quor_ReadFile 4627 0 100", 0xE0186A82}},
       {},
       0xE0186A82,
       true},
      {"serial beyond 32 bytes",
       0x02,
       21,
       message,
       1,
       0,
       {},
       Certificate("5A" + std::string(64, '1')),
       0xE017003B,
       true},
      {"certificate unparsable",
       0x02,
       21,
       message,
       1,
       0,
       {},
       Bytes{0x30, 0x03, 0x02, 0x01, 0x01},
       0x8009310B,
       true},
      {"key operation",
       0x01,
       20,
       message,
       2,
       0,
       {{"Quor_PrivateKeyCalc " + std::string(kFirst) + " 1", 995}},
       {},
       0xE0170034,
       true},
      {"open", 0x01, 20, message, 2, 0, {{"Quor_OpenDevice", 0xE0170015}}, {}, 0xE0170015, false},
  };
  for (const Case& c : cases) {
    Carrier(c.flags, 0);
    // Both containers get the same certificate, so a case needn't care which one its key type
    // selects.
    fake->certificates[kFirst] = fake->certificates[kSecond] = c.certificate.value_or(Certificate());
    Script(c.codes);
    SignParam p = SignRecord(c.mode, c.data, c.source);
    p.useDialog = c.dialog;
    const Call call = Sign(p);
    EXPECT_EQ(call.result, c.expected) << c.name;
    ASSERT_TRUE(call.withResult) << c.name;
    // Seven empty texts, matching what OnSign copies. Even when the key operation fails, after the
    // certificate was needed, no certificate text is reported.
    const std::vector<std::string> empty(7);
    std::vector<std::string> expected = empty;
    if (c.cardId) expected[1] = oracle::Base64(kCardId);
    EXPECT_EQ(call.fields, expected) << c.name;
    EXPECT_EQ(call.certParsed, 0) << c.name;
  }
}

// The certificate's fields, with "p" when file 3002 can be read.
TEST_F(Requests, CertificateFieldsAndTheNumberFileMark) {
  for (const bool numberFile : {true, false}) {
    // File 3002 is hexadecimal and shows as 12290 in the journal. Failing to read it doesn't fail
    // the request, it only drops the "p".
    Script(numberFile ? std::map<std::string, uint32_t>{}
                      : std::map<std::string, uint32_t>{{"Quor_ReadFile 12290 0 1", 0xE0186A82}});
    SignParam p = SignRecord(0, {'m'});
    const Call call = Sign(p);
    ASSERT_EQ(call.result, 0u);
    EXPECT_EQ(call.certParsed, 1);
    // Skips the signature, card id and certificate, which the key type test covers.
    EXPECT_EQ(std::vector<std::string>(call.fields.begin() + 3, call.fields.end()),
              (std::vector<std::string>{"Issuing CA", "Holder", "5A0102030405060708",
                                        numberFile ? "CA42p" : "CA42"}));
  }
}

// ---- device-change notification ----

TEST_F(Requests, NullWatchOrCancelCallbackCallsNothing) {
  int host = 0;
  // Compared as a difference, because the library stays loaded and contexts from earlier tests may
  // still be counted.
  const size_t contexts = watchContexts();
  EXPECT_EQ(watch(&host, nullptr), 0xE0170005u);
  EXPECT_EQ(cancel(&host, nullptr), 0xE0170005u);
  EXPECT_TRUE(fake->Journal().empty());
  EXPECT_EQ(watchContexts(), contexts);
  EXPECT_EQ(seen.Count(), 0u);
}

TEST_F(Requests, AFailedStartIsReportedAtOnceAndKeepsNoContext) {
  int host = 0;
  const size_t contexts = watchContexts();
  Script({{"Quor_DetectDeviceChange", 0xE0170015}});
  EXPECT_EQ(watch(&host, &OnDevice), 0xE0170015u);
  // No wait is needed, as the callback must have been made before the entry point returned.
  ASSERT_EQ(seen.Count(), 1u);
  const Call c = seen.calls[0];
  EXPECT_EQ(c.result, 0xE0170015u);
  EXPECT_EQ(c.thread, std::this_thread::get_id());
  EXPECT_EQ(c.userContext, &host);
  EXPECT_EQ(c.fields, std::vector<std::string>{""});  // the name; the list is empty
  EXPECT_FALSE(c.withCloseFlag);
  EXPECT_EQ(watchContexts(), contexts);
  // The same host pointer can start a watch after the failure. Success adds one context and makes
  // no callback of its own.
  Script({});
  EXPECT_EQ(watch(&host, &OnDevice), 0u);
  EXPECT_EQ(watchContexts(), contexts + 1);
  EXPECT_EQ(seen.Count(), 1u);
}

// An arrival with the carrier's texts, a removal with the name alone; the
// close flag of a removal closes that reader's PIN window.
TEST_F(Requests, EventsReachTheHostOnTheirOwnThreads) {
  int host = 0;
  ASSERT_EQ(watch(&host, &OnDevice), 0u);
  fake->ability[7] = 0x0C;  // a company carrier: no card number
  struct Case {
    int event;
    int32_t closeFlag;
    // Number of texts in the event list. The record's reader name, stored ahead of them, isn't
    // included.
    size_t texts;
    size_t closes;
  } cases[] = {{1, 0, 5, 0}, {0, 0, 1, 0}, {0, 1, 1, 1}, {1, 1, 5, 0}};
  for (const Case& c : cases) {
    Script({});
    seen.closeOnRemoval = c.closeFlag;
    const size_t before = seen.Count();
    fake->Fire("Reader A", c.event);
    ASSERT_TRUE(seen.WaitFor(before + 1));
    ASSERT_TRUE(Settle());  // the close comes after the callback
    ASSERT_EQ(seen.Count(), before + 1);
    const Call call = seen.calls.back();
    EXPECT_EQ(call.event, c.event);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.userContext, &host);
    EXPECT_TRUE(call.withCloseFlag);
    EXPECT_NE(call.thread, std::this_thread::get_id());
    ASSERT_EQ(call.fields.size(), 1 + c.texts);
    EXPECT_EQ(call.fields[0], "Reader A");
    EXPECT_EQ(call.fields[1], "Reader A");
    if (c.texts == 5) {
      EXPECT_EQ(call.fields[4], "Zun通用载体");
    }
    EXPECT_EQ(Journalled("ClosePinWindow Reader A"), c.closes);
  }
}

TEST_F(Requests, UnreadableArrivalsAndRefusedWorkersAreNotReported) {
  int host = 0;
  ASSERT_EQ(watch(&host, &OnDevice), 0u);
  // With the ability data unreadable, the arrival is dropped while the removal after it is still
  // reported, as a removal carries only the reader's name.
  Script({{"Quor_GetAbilityInfo", 0xE0186A82}});
  fake->Fire("Reader A", 1);
  fake->Fire("Reader A", 0);
  ASSERT_TRUE(seen.WaitFor(1));
  {
    std::lock_guard<std::mutex> lock(fake->mutex);
    fake->refuseThread = true;
  }
  fake->Fire("Reader A", 0);
  ASSERT_TRUE(Settle());  // ASan: the refused event's record is freed
  // Counted after all workers have ended, since the arrival's worker may finish later than the
  // removal's.
  ASSERT_EQ(seen.Count(), 1u);
  EXPECT_EQ(seen.calls[0].event, 0);
}

TEST_F(Requests, CancelCallsBackOnTheCallersThreadBeforeItReturns) {
  int host = 0;
  // Success and failure behave alike: the code is returned and also handed to the callback.
  for (uint32_t code : {0u, 0xE0170015u}) {
    Script({{"Quor_CancelDetectDeviceChange 0", code}});
    const size_t before = seen.Count();
    EXPECT_EQ(cancel(&host, &OnCancel), code);
    ASSERT_EQ(seen.Count(), before + 1);
    EXPECT_EQ(seen.calls.back().result, code);
    EXPECT_EQ(seen.calls.back().userContext, &host);
    EXPECT_EQ(seen.calls.back().thread, std::this_thread::get_id());
    EXPECT_EQ(Journalled("Quor_CancelDetectDeviceChange 0"), 1u);
  }
}

// Calls the function directly and not through the loaded library, so it needs no fixture.
TEST(ZunDllPinWindow, ThereIsNoDesktopToCloseAWindowOn) {
  EXPECT_EQ(zundll::ClosePinWindow(L"Reader A"), 0xE017000Fu);
}

}  // namespace
