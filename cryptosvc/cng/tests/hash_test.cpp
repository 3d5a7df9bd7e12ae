// The SM3 table against OpenSSL's SM3.
#include <gtest/gtest.h>

#include <cstring>

#include "oracle.h"
#include "router.h"

namespace {

using router::Bytes;

const CngHashFunctionTable& T() { return *router::Ternoc().hash; }

// A value of the wrong size fails the test and comes back as zeros, so nothing is read past a
// short buffer.
TernocSm3HashOutput Value(const Bytes& raw) {
  TernocSm3HashOutput v{};
  EXPECT_EQ(raw.size(), sizeof v);
  if (raw.size() == sizeof v) std::memcpy(&v, raw.data(), sizeof v);
  return v;
}

Bytes DigestOf(const TernocSm3HashOutput& v) { return Bytes(v.digest, v.digest + 32); }

// The names must match exactly: a trailing space is enough to be refused.
TEST(HashInterface, OnlyThisProviderAndSm3) {
  const auto& p = router::Ternoc();
  CngHashFunctionTable* table = nullptr;
  struct Case {
    CngStr provider, algorithm;
    bool withTable;
    CngStatus want;
  } cases[] = {
      {TERNOC_PROVIDER_NAME, u"SM3", true, CNG_STATUS_SUCCESS},
      {TERNOC_PROVIDER_NAME, u"SHA256", true, CNG_STATUS_NOT_SUPPORTED},
      {TERNOC_PROVIDER_NAME, u"SM3 ", true, CNG_STATUS_NOT_SUPPORTED},
      {u"Other Provider", u"SM3", true, CNG_STATUS_NOT_SUPPORTED},
      {nullptr, u"SM3", true, CNG_STATUS_NOT_SUPPORTED},
      {TERNOC_PROVIDER_NAME, nullptr, true, CNG_STATUS_NOT_SUPPORTED},
      {TERNOC_PROVIDER_NAME, u"SM3", false, CNG_STATUS_NOT_SUPPORTED},
  };
  // The first case fills the table pointer and the refusals that follow are given the same one, so
  // a refusal that cleared it would fail the assertion below.
  for (const auto& c : cases)
    EXPECT_EQ(p.getHashInterface(c.provider, c.algorithm, c.withTable ? &table : nullptr, 0), c.want);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->version.major, 1);
  EXPECT_EQ(table->version.minor, 0);
}

TEST(Hash, PiecesGiveTheDigestOfTheWholeMessage) {
  // The same message as one "abc", cut in two: the digest must not depend on where the cuts fall.
  const TernocSm3HashOutput v = Value(router::HashValue({router::Text("ab"), router::Text("c")}));
  EXPECT_EQ(DigestOf(v), oracle::Digest("SM3", router::Text("abc")));
  EXPECT_EQ(v.messageLength, 3u);

  // Pieces across block boundaries, one of them large.
  const Bytes m = oracle::Random(70000);
  std::vector<Bytes> pieces;
  // The position moves on by the old size before the next size is worked out. The pieces are 1,
  // 10, 37, 118 bytes and so on up to 29521, and the last is cut to the 25747 bytes that remain.
  for (size_t at = 0, n = 1; at < m.size(); at += n, n = n * 3 + 7)
    pieces.emplace_back(m.begin() + static_cast<long>(at),
                        m.begin() + static_cast<long>(std::min(m.size(), at + n)));
  const TernocSm3HashOutput big = Value(router::HashValue(pieces));
  EXPECT_EQ(DigestOf(big), oracle::Digest("SM3", m));
  EXPECT_EQ(big.messageLength, m.size());
}

// Finishing must clear the running state: if "first" were still in it, the second digest would not
// be that of "abc" alone.
TEST(Hash, ObjectStartsAgainAfterFinish) {
  router::Hash h;
  ASSERT_EQ(h.Add("first"), CNG_STATUS_SUCCESS);
  ASSERT_FALSE(h.Finish().empty());
  ASSERT_EQ(h.Add("abc"), CNG_STATUS_SUCCESS);
  EXPECT_EQ(DigestOf(Value(h.Finish())), oracle::Digest("SM3", router::Text("abc")));
}

TEST(Hash, FinishAndDataRefuseBadArguments) {
  router::Hash h;
  uint8_t out[64];
  EXPECT_EQ(T().FinishHash(h.handle(), out, 40, 0), CNG_STATUS_UNSUCCESSFUL);  // nothing hashed
  uint8_t b = 'x';
  EXPECT_EQ(T().HashData(h.handle(), nullptr, 1, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().HashData(h.handle(), &b, 0, 0), CNG_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(T().HashData(h.handle(), &b, 1, 0), CNG_STATUS_SUCCESS);
  // The output size has to be exactly 40. Both the size of a plain digest and one byte too many
  // are refused.
  EXPECT_EQ(T().FinishHash(h.handle(), out, 32, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().FinishHash(h.handle(), out, 41, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().FinishHash(h.handle(), nullptr, 40, 0), CNG_STATUS_INVALID_PARAMETER);
  // The message survives the refusals.
  EXPECT_EQ(DigestOf(Value(h.Finish())), oracle::Digest("SM3", router::Text("x")));
}

TEST(Hash, OpenAndCreateRefuseBadArguments) {
  CngAlgHandle alg = nullptr;
  EXPECT_EQ(T().OpenAlgorithmProvider(nullptr, u"SM3", 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().OpenAlgorithmProvider(&alg, nullptr, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().OpenAlgorithmProvider(&alg, u"SHA1", 0), CNG_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(T().OpenAlgorithmProvider(&alg, u"SM3", CNG_ALG_HANDLE_HMAC_FLAG), CNG_STATUS_HMAC_NOT_SUPPORTED);
  ASSERT_EQ(T().OpenAlgorithmProvider(&alg, u"SM3", 0), CNG_STATUS_SUCCESS);

  // Eight bytes more than the object needs, so that the unaligned attempt at offset 1 still lies
  // inside the array.
  alignas(8) uint8_t object[32];
  CngHashHandle hash = nullptr;
  EXPECT_EQ(T().CreateHash(alg, nullptr, object, 24, nullptr, 0, 0), CNG_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(T().CreateHash(alg, &hash, nullptr, 24, nullptr, 0, 0), CNG_STATUS_INVALID_PARAMETER);
  // One byte less than the 24 that the algorithm reports as its object length.
  EXPECT_EQ(T().CreateHash(alg, &hash, object, 23, nullptr, 0, 0), CNG_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(T().CreateHash(alg, &hash, object + 1, 24, nullptr, 0, 0), CNG_STATUS_INVALID_PARAMETER);
  uint8_t secret[4] = {1, 2, 3, 4};
  // A secret passed to an algorithm opened without the HMAC flag is no reason to refuse.
  ASSERT_EQ(T().CreateHash(alg, &hash, object, 24, secret, sizeof secret, 0), CNG_STATUS_SUCCESS);
  // The handle is the caller's buffer itself, so the buffer has to stay in place for as long as
  // the handle is in use.
  EXPECT_EQ(static_cast<void*>(hash), static_cast<void*>(object));
  EXPECT_EQ(T().DestroyHash(hash), CNG_STATUS_SUCCESS);
  // Destroying wipes the caller's object to zeros.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(object[i], 0) << i;
  // The stale handle still points at live stack memory, now zeroed, so the call finds no valid tag
  // there and refuses it.
  EXPECT_EQ(T().HashData(hash, secret, 1, 0), CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().CloseAlgorithmProvider(alg, 0), CNG_STATUS_SUCCESS);
}

TEST(Hash, DuplicateGoesOnOnItsOwn) {
  router::Hash h;
  ASSERT_EQ(h.Add("ab"), CNG_STATUS_SUCCESS);
  alignas(8) uint8_t object[24];
  CngHashHandle copy = nullptr;
  EXPECT_EQ(T().DuplicateHash(h.handle(), &copy, object, 23, 0), CNG_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(T().DuplicateHash(h.handle(), nullptr, object, 24, 0), CNG_STATUS_INVALID_PARAMETER);
  // The source's own buffer is no valid target for its copy.
  EXPECT_EQ(T().DuplicateHash(h.handle(), &copy, static_cast<uint8_t*>(h.handle()), 24, 0),
            CNG_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(T().DuplicateHash(h.handle(), &copy, object, sizeof object, 0), CNG_STATUS_SUCCESS);
  // Both objects go on from "ab" with different letters. Shared state would spoil at least one of
  // the two digests.
  ASSERT_EQ(h.Add("c"), CNG_STATUS_SUCCESS);
  uint8_t d = 'd';
  ASSERT_EQ(T().HashData(copy, &d, 1, 0), CNG_STATUS_SUCCESS);
  Bytes out(40);
  ASSERT_EQ(T().FinishHash(copy, out.data(), 40, 0), CNG_STATUS_SUCCESS);
  EXPECT_EQ(DigestOf(Value(out)), oracle::Digest("SM3", router::Text("abd")));
  EXPECT_EQ(DigestOf(Value(h.Finish())), oracle::Digest("SM3", router::Text("abc")));
  EXPECT_EQ(T().DestroyHash(copy), CNG_STATUS_SUCCESS);
}

// The buffer is refilled with 0xAA on each call, so a value left by an earlier query cannot pass
// for an answer. On success it is cut to the reported size; on failure it keeps the size asked
// for.
CngStatus Get(CngHandle object, CngStr property, Bytes* out, uint32_t* result, uint32_t outSize = 64) {
  out->assign(outSize, 0xAA);
  const CngStatus s = T().GetProperty(object, property, out->data(), outSize, result, 0);
  if (s == CNG_STATUS_SUCCESS) out->resize(*result);
  return s;
}

// Gives 0 for anything but four bytes, so an answer of the wrong size fails the comparison with
// the expected number.
uint32_t Word(const Bytes& b) {
  uint32_t v = 0;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  return v;
}

TEST(HashProperties, AnswersOfAlgorithmAndHashObjects) {
  router::Hash h;
  CngAlgHandle alg = nullptr;
  ASSERT_EQ(T().OpenAlgorithmProvider(&alg, u"SM3", 0), CNG_STATUS_SUCCESS);
  Bytes out;
  uint32_t result = 0;

  for (CngHandle object : {alg, static_cast<CngHandle>(h.handle())}) {
    ASSERT_EQ(Get(object, CNG_PROP_ALGORITHM_NAME, &out, &result), CNG_STATUS_SUCCESS);
    // Three characters and the terminating zero, two bytes each.
    EXPECT_EQ(result, 8u);
    EXPECT_EQ(std::memcmp(out.data(), u"SM3", 8), 0);
    ASSERT_EQ(Get(object, CNG_PROP_HASH_LENGTH, &out, &result), CNG_STATUS_SUCCESS);
    // More than the 32 bytes of an SM3 digest, because the value also carries the message
    // reference and the message length.
    EXPECT_EQ(Word(out), 40u);
    EXPECT_EQ(Get(object, u"Nothing", &out, &result), CNG_STATUS_NOT_SUPPORTED);
  }
  ASSERT_EQ(Get(alg, CNG_PROP_OBJECT_LENGTH, &out, &result), CNG_STATUS_SUCCESS);
  EXPECT_EQ(Word(out), 24u);
  ASSERT_EQ(Get(alg, CNG_PROP_HASH_BLOCK_LENGTH, &out, &result), CNG_STATUS_SUCCESS);
  EXPECT_EQ(Word(out), 64u);
  // Object and block length are answered for the algorithm alone; a hash object does not know
  // them.
  EXPECT_EQ(Get(h.handle(), CNG_PROP_OBJECT_LENGTH, &out, &result), CNG_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Get(h.handle(), CNG_PROP_HASH_BLOCK_LENGTH, &out, &result), CNG_STATUS_NOT_SUPPORTED);

  // Size rules: a null out asks, a short out is refused with the size.
  result = 0;
  EXPECT_EQ(T().GetProperty(alg, CNG_PROP_ALGORITHM_NAME, nullptr, 0, &result, 0), CNG_STATUS_SUCCESS);
  EXPECT_EQ(result, 8u);
  // Cleared first, so that the 8 checked below must come from the refused call: seven bytes are
  // one too few for the name.
  result = 0;
  EXPECT_EQ(Get(alg, CNG_PROP_ALGORITHM_NAME, &out, &result, 7), CNG_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 8u);
  EXPECT_EQ(Get(alg, CNG_PROP_HASH_LENGTH, &out, &result, 3), CNG_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 4u);
  EXPECT_EQ(T().GetProperty(alg, CNG_PROP_HASH_LENGTH, out.data(), 4, nullptr, 0),
            CNG_STATUS_INVALID_PARAMETER);

  // The OID list, laid out in the caller's buffer.
  alignas(8) uint8_t list[128];
  ASSERT_EQ(T().GetProperty(alg, CNG_PROP_HASH_OID_LIST, list, sizeof list, &result, 0), CNG_STATUS_SUCCESS);
  const auto* oids = reinterpret_cast<const CngOidList*>(list);
  ASSERT_EQ(oids->count, 1u);
  // The OID is compared by its length, which does not count a terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(oids->oids[0].bytes), oids->oids[0].length),
            "1.2.156.10197.1.501");
  // The text must lie within the size that was reported; a caller who copies just that many bytes
  // would otherwise lose part of it.
  EXPECT_LE(oids->oids[0].bytes + oids->oids[0].length, list + result);

  EXPECT_EQ(T().SetProperty(alg, CNG_PROP_OBJECT_LENGTH, list, 4, 0), CNG_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(T().CloseAlgorithmProvider(alg, 0), CNG_STATUS_SUCCESS);
}

// Objects that are not what the entry expects: a wrong tag, or the right tag
// with another kind's size.
TEST(HashHandles, WrongObjectsAreInvalidHandles) {
  router::FakeObject fake;
  // Each call rebuilds the object in the same storage, so an earlier entry cannot influence the
  // next one.
  auto make = [&](uint32_t size, uint32_t tag) { return fake.Make(size, tag); };
  Bytes out(64);
  uint32_t result = 0;
  uint8_t b = 1;
  alignas(8) uint8_t object[24];
  CngHashHandle copy = nullptr;
  // Pairs of size and tag. A hash object has 24 bytes and TERNOC_TAG_OBJECT, and each pair breaks
  // one of the two.
  const std::vector<std::pair<uint32_t, uint32_t>> wrong = {
      {24, 0x12345678}, {24, TERNOC_TAG_ALGORITHM}, {40, TERNOC_TAG_OBJECT}, {540, TERNOC_TAG_OBJECT}};
  for (auto [size, tag] : wrong) {
    SCOPED_TRACE(size);
    EXPECT_EQ(T().HashData(make(size, tag), &b, 1, 0), CNG_STATUS_INVALID_HANDLE);
    EXPECT_EQ(T().FinishHash(make(size, tag), out.data(), 40, 0), CNG_STATUS_INVALID_HANDLE);
    EXPECT_EQ(T().DuplicateHash(make(size, tag), &copy, object, 24, 0), CNG_STATUS_INVALID_HANDLE);
    EXPECT_EQ(T().GetProperty(make(size, tag), CNG_PROP_HASH_LENGTH, out.data(), 4, &result, 0),
              CNG_STATUS_INVALID_HANDLE);
    // DestroyHash also destroys keys, so a key-shaped object is not tried.
    if (size != 40) {
      EXPECT_EQ(T().DestroyHash(make(size, tag)), CNG_STATUS_INVALID_HANDLE);
      // A wrong object is never wiped with a size of its own choosing.
      EXPECT_EQ(fake.header().size, size);
    }
  }
  // CreateHash expects an algorithm object, so it gets an unknown tag, the algorithm tag with
  // another size, and an object shaped like a hash.
  for (auto [size, tag] : std::vector<std::pair<uint32_t, uint32_t>>{
           {540, 0x12345678}, {544, TERNOC_TAG_ALGORITHM}, {24, TERNOC_TAG_OBJECT}}) {
    CngHashHandle hash = nullptr;
    EXPECT_EQ(T().CreateHash(make(size, tag), &hash, object, 24, nullptr, 0, 0), CNG_STATUS_INVALID_HANDLE);
  }
  EXPECT_EQ(T().CloseAlgorithmProvider(make(540, 0x12345678), 0), CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().CloseAlgorithmProvider(make(24, TERNOC_TAG_OBJECT), 0), CNG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(T().HashData(nullptr, &b, 1, 0), CNG_STATUS_INVALID_HANDLE);
}

}  // namespace
