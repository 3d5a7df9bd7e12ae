// Key containers, key pairs and certificates: each export checks its own
// arguments, selects the application, then finds its container.
#include "containers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/out_buffer.h"
#include "library.h"
#include "quor_codes.h"
#include "trialg/tri_alg.h"

namespace quorseal {

namespace {

// The count has to be read before kContainerFile, because it alone gives the length of that second
// read: count * 60 bytes.
constexpr uint32_t kContainerCountFile = 0x3001;
constexpr uint32_t kContainerFile = 0x0FFF;
// A stored name may fill all 41 bytes with no terminator, so each strnlen over a record's name is
// bounded by this.
constexpr size_t kNameField = sizeof(ContainerRecord::name);

// SM2 sizes: the digest signed, the verify input e || r || s, and what one
// short command or answer can carry around the input.
constexpr uint32_t kSm2Digest = 32;
constexpr uint32_t kSm2VerifyInput = 96;
constexpr uint32_t kSm2CipherOverhead = 96;  // C1 (64) and C3 (32)
// 247 bytes.
constexpr uint32_t kMaxSm2Input = 255 - 8;   // Lc less the file-id and C1 headers
// With the 96 bytes that encryption adds, this leaves 256 - 96 = 160 input bytes as the most
// KeyCalc will encrypt with SM2.
constexpr uint32_t kMaxAnswer = 256;

// The caller's name is measured up to 42 bytes, one more than the field holds. A 42-character name
// therefore gives 42, not 41, and cannot match a full field that merely equals its first 41
// characters. Neither pointer may be null; the exports check that first.
bool NameIs(const ContainerRecord& r, const char* name) {
  const size_t n = strnlen(r.name, kNameField);
  return strnlen(name, kNameField + 1) == n && std::memcmp(r.name, name, n) == 0;
}

// The result points into records and dies with that vector or when it is resized. If a name occurs
// twice, the earlier record is the one found.
const ContainerRecord* FindRecord(const std::vector<ContainerRecord>& records, const char* name) {
  for (const ContainerRecord& r : records)
    if (NameIs(r, name)) return &r;
  return nullptr;
}

// The certificate's DER length from its first bytes: tag, then the long
// length form 8N with N from 1 to 8. Any other form is no certificate
// (length 0, an empty file among them); a length no card file can hold is
// kInvalidData.
rc::Code DerTotalLength(const uint8_t* header, uint32_t available, uint32_t* total) {
  *total = 0;
  // 0x82 gives 2 octets. A short-form length (top bit clear) and 0x80 both give 0, and an erased
  // 0xFF gives 127; all of these leave total at 0 with kOk.
  const uint32_t octets = available >= 2 && (header[1] & 0x80) != 0 ? header[1] & 0x7F : 0;
  if (octets == 0 || octets > 8) return rc::kOk;
  uint64_t value = 0;
  for (uint32_t i = 0; i < octets; ++i) {
    // The length octets must lie inside the bytes already read: with 8 available, at most 6 can.
    // The second test runs before the shift, so value stays near the limit and can never wrap,
    // even with 8 octets.
    if (2 + i >= available || value > (kMaxReadPosition >> 8)) return rc::kInvalidData;
    // Big-endian accumulation: 30 82 03 10 gives 0x03, then 0x0310 = 784, so the total becomes 2 +
    // 2 + 784 = 788.
    value = value << 8 | header[2 + i];
  }
  // The limit applies to the position of the last byte, total - 1 (787 for a total of 788). The
  // sum is 64-bit, so it is tested before the cast below narrows it.
  if (2 + octets + value - 1 > kMaxReadPosition) return rc::kInvalidData;
  *total = static_cast<uint32_t>(2 + octets + value);
  return rc::kOk;
}

}  // namespace

// Callers use 0 to mean "not RSA" and then ask IsSm2, so a new RSA type must be added here before
// key generation, writing or calculation will take it. They also derive byte lengths from the
// result: 2048 / 8 = 256.
uint32_t RsaBits(uint32_t keyType) {
  switch (keyType) {
    case key_type::kRsa1024:
      return 1024;
    case key_type::kRsa2048:
      return 2048;
    case key_type::kRsa1280:
      return 1280;
    default:
      return 0;
  }
}

// The application must already be selected, since both files are selected by id inside it. The
// list is cleared first and filled last, so it is empty after any failure.
rc::Code ReadContainerRecords(CCardSeal& card, std::vector<ContainerRecord>* records) {
  records->clear();
  uint8_t count = 0;
  rc::Code r = card.SelectFile(kContainerCountFile);
  if (r == rc::kOk) r = card.ReadBinary(0, &count, 1, nullptr, nullptr);
  // A count of 0 is success with an empty list, and it avoids a zero-length read.
  if (r != rc::kOk || count == 0) return r;
  // The count is one byte, so the largest read is 255 * 60 = 15300 bytes and the cast to uint32_t
  // loses nothing.
  Bytes raw(size_t{count} * sizeof(ContainerRecord));
  r = card.SelectFile(kContainerFile);
  if (r == rc::kOk) r = card.ReadBinary(0, raw.data(), static_cast<uint32_t>(raw.size()), nullptr, nullptr);
  if (r != rc::kOk) return r;
  records->resize(count);
  // A plain copy works because the record is packed to the card's 60-byte layout and its file ids
  // have the host's byte order.
  std::memcpy(records->data(), raw.data(), raw.size());
  return rc::kOk;
}

// *record is written only on kOk. It is a copy, because the list it comes from ends with this
// function.
rc::Code ReadContainerRecord(CCardSeal& card, const char* name, ContainerRecord* record) {
  std::vector<ContainerRecord> records;
  rc::Code r = ReadContainerRecords(card, &records);
  if (r != rc::kOk) return r;
  const ContainerRecord* found = FindRecord(records, name);
  if (found == nullptr) return code::kNoContainer;
  *record = *found;
  return rc::kOk;
}

// The records are read from the card again on each call, so a caller sees their current state.
// Afterwards the container file is the selected one, and a caller that reads another file must
// select it itself.
rc::Code Library::SelectContainer(QuorDevice& d, const char* name, ContainerRecord* record) {
  rc::Code r = SelectSealApp(d, false);
  return r != rc::kOk ? r : ReadContainerRecord(d.card, name, record);
}

// The array and its strings stay owned by the device entry. Each successful call adds one more
// list there and leaves the earlier ones in place, so names returned before remain valid.
rc::Code Library::GetContainerList(void* handle, char*** names, uint32_t* count) {
  return WithEntry(handle, [&](DeviceEntry& e) -> rc::Code {
    if (names == nullptr || count == nullptr) return rc::kInvalidParam;
    rc::Code r = SelectSealApp(*e.device, false);
    if (r != rc::kOk) return r;
    std::vector<ContainerRecord> records;
    r = ReadContainerRecords(e.device->card, &records);
    if (r != rc::kOk) return r;
    auto list = std::make_unique<DeviceNameList>();
    // An empty card still gets one null slot, so *names is not null when *count is 0. The trailing
    // parentheses zero the pointers.
    list->array = new char*[records.empty() ? 1 : records.size()]();
    for (const ContainerRecord& record : records) {
      const size_t n = strnlen(record.name, kNameField);
      // The extra zeroed byte supplies the terminator that a full 41-byte name lacks on the card.
      char* copy = new char[n + 1]();
      std::memcpy(copy, record.name, n);
      list->array[list->count++] = copy;
    }
    *names = list->array;
    *count = list->count;
    // Moving the unique_ptr does not move the array, so the pointer already handed out stays good.
    e.containerNames.push_back(std::move(list));
    return rc::kOk;
  });
}

rc::Code Library::GenKeyPair(void* handle, const char* container, uint32_t keyType) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (container == nullptr) return rc::kInvalidParam;
    // An unknown type is refused before the card is touched.
    if (RsaBits(keyType) == 0 && !IsSm2(keyType)) return rc::kAlgorithm;
    ContainerRecord record;
    rc::Code r = SelectContainer(d, container, &record);
    if (r != rc::kOk) return r;
    // A file id of 0 means the record has no such file; generating a pair needs both.
    if (record.privateKeyFid == 0 || record.publicKeyFid == 0) return rc::kFileNotFound;
    // A pair of another type would not fit what the record says it holds.
    if (record.keyType != keyType) return rc::kAlgorithm;
    // The card call tells the two SM2 key types apart by 0 and 1; WriteKey uses the same mapping.
    if (IsSm2(keyType))
      return d.card.Sm2GenerateKeyPair(keyType == key_type::kSm2 ? 0 : 1, record.publicKeyFid,
                                       record.privateKeyFid, nullptr);
    return d.card.RsaGenerateKeyPair(RsaBits(keyType), record.publicKeyFid, record.privateKeyFid, nullptr);
  });
}

// The key comes from the card in two answers: the first goes to first, the second to key. With
// first null the call ends after the first answer and leaves *keyLength alone, so learning the
// second size takes a real buffer for first.
rc::Code Library::ExportPublicKey(void* handle, uint32_t mode, const char* container, uint32_t type,
                                  uint8_t* key, uint32_t* keyLength, uint8_t* first, uint32_t* firstLength) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    // type counts only in mode 1, where it must be 1 or 3; mode 0 ignores it.
    if (mode > 1 || (mode == 1 && type != 1 && type != 3)) return rc::kAlgorithm;
    if (container == nullptr || keyLength == nullptr || firstLength == nullptr) return rc::kInvalidParam;
    ContainerRecord record;
    rc::Code r = SelectContainer(d, container, &record);
    if (r != rc::kOk) return r;
    if (record.publicKeyFid == 0) return rc::kFileNotFound;
    const bool sm2 = IsSm2(record.keyType);
    if (!sm2 && RsaBits(record.keyType) == 0) return rc::kAlgorithm;
    const bool flagBit = mode == 1 && type == 1;
    Bytes value;
    r = d.card.ExportPublicKeyFirst(sm2, mode, flagBit, record.publicKeyFid, &value);
    if (r == rc::kOk) r = outbuf::Put(value.data(), value.size(), first, firstLength);
    if (r != rc::kOk || first == nullptr) return r;
    // This command carries no file id and relies on the one before it, so nothing may be sent to
    // the card between them.
    r = d.card.ExportPublicKeySecond(sm2, mode, flagBit, &value);
    if (r != rc::kOk) return r;
    return outbuf::Put(value.data(), value.size(), key, keyLength);
  });
}

// Arguments are checked in full before the container is looked up, so a wrong length or key type
// costs no card traffic.
rc::Code Library::WriteKey(void* handle, bool privateKey, const char* container, uint32_t keyType,
                           uint32_t part, const uint8_t* data, uint32_t length, SessionKeyHandle* wrapKey,
                           uint32_t challengeLength, QuorReloadMacFn mac, void* userData, uint32_t flags) {
  return WithEntry(handle, [&](DeviceEntry& e) -> rc::Code {
    if (container == nullptr || data == nullptr) return rc::kInvalidParam;
    if (length == 0) return rc::kBadLength;
    // -1 means the value is not wrapped. Otherwise this is the index, 0 to 4, of a session key
    // belonging to this same device entry.
    int wrapIndex = -1;
    if (wrapKey != nullptr) {
      const SessionKeyHandle* own = OwnKey(e, wrapKey);
      if (own == nullptr) return rc::kBadKey;
      if (own->keyIndex > 4) return code::kBadKeyIndex;
      wrapIndex = static_cast<int>(own->keyIndex);
    }
    const uint32_t bits = RsaBits(keyType);
    if (bits == 0 && !IsSm2(keyType)) return rc::kAlgorithm;
    if (bits != 0) {
      // RSA parts go only under a MAC.
      if (mac == nullptr) return rc::kInvalidParam;
      if (part < 1 || part > 7) return rc::kBadLength;
      // For 2048 bits, part 1 is 256 bytes, part 2 is 4 and parts 3 to 7 are 128 each. Unlike SM2,
      // a wrapped RSA part is held to the same lengths.
      const uint32_t expected = part == 1 ? bits / 8 : part == 2 ? 4 : bits / 16;
      if (length != expected) return rc::kBadLength;
    } else if (wrapIndex < 0 && length != (privateKey ? 32u : 64u)) {
      // Only an unwrapped SM2 value has a fixed size: 32 bytes private, 64 public.
      return rc::kBadLength;
    }
    // The entry is not used past this point: the MAC callback may open devices.
    QuorDevice& d = *e.device;
    ContainerRecord record;
    rc::Code r = SelectContainer(d, container, &record);
    if (r != rc::kOk) return r;
    const uint32_t fid = KeyFid(record, privateKey);
    if (fid == 0) return rc::kFileNotFound;
    const Protection protection{challengeLength, nullptr, mac, userData, flags};
    const std::span<const uint8_t> value(data, length);
    // RsaWriteKey is not told which half it writes; privateKey matters here only through the file
    // id.
    if (bits != 0) return d.card.RsaWriteKey(fid, bits, part, value, wrapIndex, protection);
    // For SM2 the MAC is optional. Without a callback no protection is passed, and challengeLength
    // and flags have no effect.
    return d.card.Sm2WriteKey(keyType == key_type::kSm2 ? 0 : 1, privateKey, fid, value, wrapIndex,
                              mac != nullptr ? &protection : nullptr);
  });
}

// The record's key type picks the algorithm, and privateKey with flag picks one of four
// operations. A nonzero flag encrypts with the public key or signs with the private one; zero
// verifies or recovers with the public key and decrypts with the private one.
rc::Code Library::KeyCalc(void* handle, bool privateKey, const char* container, uint32_t flag,
                          const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    // A public-key call may still omit outLength at this point, because SM2 verification returns
    // no data. The other cases test it once the key type is known.
    if (privateKey && outLength == nullptr) return rc::kInvalidParam;
    if (container == nullptr || in == nullptr) return rc::kInvalidParam;
    if (inLength == 0) return rc::kBadLength;
    ContainerRecord record;
    rc::Code r = SelectContainer(d, container, &record);
    if (r != rc::kOk) return r;
    const uint32_t fid = KeyFid(record, privateKey);
    if (fid == 0) return rc::kFileNotFound;
    const bool padded = flag != 0;
    const std::span<const uint8_t> input(in, inLength);
    Bytes result;

    if (const uint32_t bits = RsaBits(record.keyType); bits != 0) {
      const uint32_t n = bits / 8;
      // Without padding the input must be one whole block, 128 bytes for a 1024-bit key.
      if (!padded && inLength != n) return rc::kBadLength;
      if (outLength == nullptr) return rc::kInvalidParam;
      // Encrypt takes type 2, sign type 1; the other ways unpad the other type.
      const bool type1 = privateKey == padded;
      // Signing (true, true) and recovering a signature (false, false) give type 1; encrypting
      // (false, true) and decrypting (true, false) give type 2.
      const int padType = type1 ? CTriAlg::kPadPkcs1Type1 : CTriAlg::kPadPkcs1Type2;
      Bytes block(in, in + inLength);
      if (padded) {
        bool write = false;
        // The output size is known in advance, so the buffer is settled before the card computes
        // anything.
        r = outbuf::Reserve(n, out, outLength, &write);
        if (!write) return r;
        unsigned blockLength = n;
        block.resize(n);
        // Padding reads from in, not from block, which so far holds only a resized copy of the
        // input.
        if (CTriAlg::Padding(padType, n, in, inLength, block.data(), &blockLength) != rc::kOk ||
            blockLength != n) {
          OPENSSL_cleanse(block.data(), block.size());
          return rc::kPadding;
        }
      }
      r = privateKey ? d.card.RsaPrivateKeyCalc(fid, bits, block, &result)
                     : d.card.RsaPublicKeyCalc(fid, bits, block, &result);
      // The block may hold plaintext, so it is wiped whether or not the card call succeeded.
      OPENSSL_cleanse(block.data(), block.size());
      if (r == rc::kOk) {
        if (padded) {
          std::memcpy(out, result.data(), n);
        } else {
          // The plain length is known only after unpadding, so the card operation has already run
          // when the caller's capacity is looked at. *outLength is updated whatever UnPadding
          // returns.
          unsigned length = *outLength;
          const uint32_t u = CTriAlg::UnPadding(padType, n, result.data(),
                                                static_cast<unsigned>(result.size()), out, &length);
          *outLength = length;
          r = u;
        }
      }
      OPENSSL_cleanse(result.data(), result.size());
      return r;
    }

    if (!IsSm2(record.keyType)) return rc::kAlgorithm;
    const bool verify = !privateKey && !padded;
    const bool sign = privateKey && padded;
    // Signatures, made or verified, use 0; encryption and decryption use 1.
    const uint32_t op = verify || sign ? 0 : 1;
    if (verify && inLength != kSm2VerifyInput) return rc::kBadLength;
    if (sign && inLength != kSm2Digest) return rc::kBadLength;
    // Encryption answers the input and 96 bytes; every input rides in one command.
    if (inLength > kMaxSm2Input || (!privateKey && padded && inLength + kSm2CipherOverhead > kMaxAnswer))
      return rc::kBadLength;
    if (!verify && outLength == nullptr) return rc::kInvalidParam;
    r = privateKey ? d.card.Sm2PrivateKeyCalc(op, fid, input, &result)
                   : d.card.Sm2PublicKeyCalc(op, fid, input, &result);
    // The card has already computed by now, so an SM2 call with a null out still performs the
    // operation. For verification the result code is the whole answer.
    if (r == rc::kOk && !verify) r = outbuf::Put(result.data(), result.size(), out, outLength);
    OPENSSL_cleanse(result.data(), result.size());
    return r;
  });
}

// The certificate's size comes from its own DER header: 8 bytes are read first, then the remainder
// once the caller's buffer is accepted.
rc::Code Library::ReadCert(void* handle, const char* container, uint8_t* buffer, uint32_t* length) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (container == nullptr || length == nullptr) return rc::kInvalidParam;
    ContainerRecord record;
    rc::Code r = SelectContainer(d, container, &record);
    if (r != rc::kOk) return r;
    if (record.certificateFid == 0) return rc::kFileNotFound;
    // SelectContainer left the container file selected, so the certificate file must be selected
    // before reading. It stays selected for the second read below.
    r = d.card.SelectFile(record.certificateFid);
    if (r != rc::kOk) return r;
    uint8_t header[8] = {};
    r = d.card.ReadBinary(0, header, sizeof header, nullptr, nullptr);
    if (r != rc::kOk) return r;
    uint32_t total = 0;
    r = DerTotalLength(header, sizeof header, &total);
    if (r != rc::kOk) return r;
    bool write = false;
    r = outbuf::Reserve(total, buffer, length, &write);
    if (!write || total == 0) return r;
    // The header bytes are reused: a total of 788 copies 8 here and reads 780 from offset 8.
    std::memcpy(buffer, header, std::min<uint32_t>(total, sizeof header));
    // Returning here keeps the subtraction below from wrapping when total is under 8; 30 81 03
    // gives 2 + 1 + 3 = 6.
    if (total <= sizeof header) return rc::kOk;
    return d.card.ReadBinary(sizeof header, buffer + sizeof header, total - sizeof header, nullptr, nullptr);
  });
}

// One read of the record list serves all three names, which may repeat. The card receives only
// file ids taken from those records, together with the caller's data.
rc::Code Library::VerifyCertData(void* handle, const char* container1, const char* container2,
                                 const char* container3, uint32_t type, const uint8_t* data,
                                 uint32_t length) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (container1 == nullptr || container2 == nullptr || container3 == nullptr || data == nullptr)
      return rc::kInvalidParam;
    if (length == 0 || length > 0xFFFF) return rc::kBadLength;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    std::vector<ContainerRecord> records;
    r = ReadContainerRecords(d.card, &records);
    if (r != rc::kOk) return r;
    const ContainerRecord* c1 = FindRecord(records, container1);
    const ContainerRecord* c2 = FindRecord(records, container2);
    const ContainerRecord* c3 = FindRecord(records, container3);
    if (c1 == nullptr || c2 == nullptr || c3 == nullptr) return code::kNoContainer;
    if (c1->publicKeyFid == 0 || c1->privateKeyFid == 0 || c2->publicKeyFid == 0 || c3->privateKeyFid == 0 ||
        c3->certificateFid == 0)
      return rc::kFileNotFound;
    // This test follows the lookups, so a missing container or file is reported ahead of a bad
    // type.
    if (type != 1 && type != 3) return rc::kAlgorithm;
    Bytes items;
    AppendFid(items, 0xCC, c2->publicKeyFid);
    AppendFid(items, 0xCD, c1->publicKeyFid);
    AppendFid(items, 0xCE, c1->privateKeyFid);
    const uint16_t fids[3] = {c3->certificateFid, c3->publicKeyFid, c3->privateKeyFid};
    uint8_t cf[6];
    // The ids go out high byte first, unlike in the record: 0x0FA1 becomes 0F A1. The order is
    // certificate, public key, private key.
    for (int i = 0; i < 3; ++i) {
      cf[2 * i] = static_cast<uint8_t>(fids[i] >> 8);
      cf[2 * i + 1] = static_cast<uint8_t>(fids[i]);
    }
    r = AppendItem(items, 0xCF, cf);
    if (r != rc::kOk) return r;
    return d.card.VerifyCertData(c2->keyType == key_type::kSm2, type, items, {data, length});
  });
}

}  // namespace quorseal
