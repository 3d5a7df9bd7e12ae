// Seal data, seal picture and card information: the seal commands 80 CC and
// 80 CD, the ability record, the seal-device ability flags and, for carriers
// that also hold a bank application, the card number and the bank-card kind.
#include "seal_data.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "cardaccess/tlv.h"
#include "containers.h"
#include "core/out_buffer.h"
#include "library.h"
#include "quor_codes.h"

namespace quorseal {

using cardaccess::TlvItem;
using cardaccess::TlvList;

namespace {

constexpr uint32_t kConfirmationBytes = 32;
// SealSign answers a length query from this constant, and SignSeal refuses an answer whose C1
// value has any other size.
constexpr uint32_t kSignatureBytes = 64;
constexpr size_t kMaxSealName = 64;
constexpr uint32_t kAbilityBytes = 64;
constexpr uint32_t kFciCapacity = 256;
// The most answer data Exchange asks for and hands on.
constexpr uint32_t kRecordCapacity = 255;
constexpr uint16_t kSw9000 = 0x9000;

// BankAid adds one kind byte to these seven, which makes an eight-byte application name.
constexpr uint8_t kBankAidPrefix[7] = {0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01};
constexpr const char* kPaymentDirectories[2] = {"1PAY.SYS.DDF01", "2PAY.SYS.DDF01"};
// The order matters: GetState reports the position plus one, so 06 is reported as 4, and a value
// inserted in the middle would renumber the ones after it.
constexpr uint8_t kBankKinds[4] = {0x01, 0x02, 0x03, 0x06};
// Big-endian 16-bit fields of the ability record.
constexpr size_t kAbilityWords[7] = {0, 2, 4, 17, 19, 21, 24};

Bytes BankAid(uint8_t kind) {
  Bytes aid(kBankAidPrefix, kBankAidPrefix + sizeof kBankAidPrefix);
  aid.push_back(kind);
  return aid;
}

// Encodes in two passes: the first, with a null output, yields the size n, and the second writes
// into the n bytes added to out. Items keep the order of the calls. If the second pass fails, out
// still has the added bytes, so the caller must drop the list on an error.
rc::Code Append(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  TlvItem item;
  rc::Code r = TlvItem::Make(tag, value, &item);
  if (r != rc::kOk) return r;
  uint32_t n = 0;
  if ((r = cardaccess::EncodeTlvItem(&item, nullptr, &n)) != rc::kOk) return r;
  const size_t at = out.size();
  out.resize(at + n);
  return cardaccess::EncodeTlvItem(&item, out.data() + at, &n);
}

// High byte first: 0x2C01 becomes 2C 01. Bits above the low 16 are dropped.
Bytes Fid(uint32_t fid) { return {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}; }

// The TLV list of a seal operation; a list that cannot travel in one
// command's Lc is refused.
rc::Code SealItems(const SealOperationRequest& q, Bytes* items) {
  // The picture operation carries no data, so these checks are for the others. The name may be
  // null and is then left out of the list.
  if (q.op != kSealOpPicture) {
    if (q.data == nullptr) return rc::kInvalidParam;
    if (q.length == 0) return rc::kBadLength;
    if (q.name != nullptr && std::strlen(q.name) > kMaxSealName) return rc::kBadLength;
  }
  items->clear();
  rc::Code r = rc::kOk;
  // Sign sends C0 and C3, watermark C0, C1 and C3, the picture C1 alone; C7 follows C3 when there
  // is a name. After a failure the tests of r skip the remaining steps, so the first error is the
  // one returned.
  if (q.op != kSealOpPicture) r = Append(*items, 0xC0, Fid(q.privateKeyFid));
  if (r == rc::kOk && q.op != kSealOpSign) r = Append(*items, 0xC1, Fid(q.fileId));
  if (r == rc::kOk && q.op != kSealOpPicture) {
    // The 80 CD data carries one-byte lengths at most: longer data cannot fit.
    if (q.length > 0xFF) return rc::kBadLength;
    r = Append(*items, 0xC3, {q.data, q.length});
    if (r == rc::kOk && q.name != nullptr)
      r = Append(*items, 0xC7, {reinterpret_cast<const uint8_t*>(q.name), std::strlen(q.name)});
  }
  // The single limits do not bound the sum: 240 bytes of data and a 64-character name each pass,
  // yet together they exceed 255.
  if (r == rc::kOk && items->size() > 0xFF) r = rc::kBadLength;
  return r;
}

// CA (the picture's file) then CB (its length, big-endian, up to 4 bytes).
rc::Code ParsePictureAnswer(const Bytes& answer, uint32_t* fid, uint32_t* length) {
  TlvList list;
  if (cardaccess::ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk)
    return rc::kInvalidData;
  const TlvItem* ca = list.Find(0xCA);
  const TlvItem* cb = list.Find(0xCB);
  // Sizes are checked before the bytes are read. CA must be exactly two bytes; more than four in
  // CB would push high bytes out of the 32-bit length, and an empty CB is refused rather than
  // taken as 0.
  if (ca == nullptr || cb == nullptr || ca->value.size() != 2 || cb->value.empty() || cb->value.size() > 4)
    return rc::kInvalidData;
  *fid = static_cast<uint32_t>(ca->value[0]) << 8 | ca->value[1];
  uint32_t n = 0;
  // Each step moves the earlier bytes up: 01 2C gives 1, then 256 + 44 = 300.
  for (uint8_t b : cb->value) n = n << 8 | b;
  *length = n;
  return rc::kOk;
}

// The card's status word as the result.
rc::Code StatusResult(uint32_t sw) {
  // Exchange leaves the status word to its caller, so a refusal by the card becomes an error code
  // only here.
  return sw == kSw9000 ? rc::kOk : rc::CardStatus(static_cast<uint16_t>(sw));
}

// One raw command; the status word comes back, the answer data in `out`.
rc::Code Exchange(QuorDevice& d, const Bytes& command, Bytes* out, uint32_t* sw) {
  Bytes response(kRecordCapacity + 2);
  uint32_t length = kRecordCapacity;
  rc::Code r = Library::TransmitRaw(d, command.data(), static_cast<uint32_t>(command.size()), response.data(),
                                    &length, sw);
  if (r != rc::kOk) return r;
  // A null out means that just the status word is wanted, as in SelectRaw. The copy is clamped so
  // that a larger reported length cannot run past the response buffer.
  if (out != nullptr)
    out->assign(response.begin(), response.begin() + std::min<uint32_t>(length, kRecordCapacity));
  return rc::kOk;
}

// SELECT by name through the raw path: a 6700 answer is sent once more with Le 00.
rc::Code SelectRaw(QuorDevice& d, std::span<const uint8_t> name, uint32_t* sw) {
  // Lc is one byte, so a name may have at most 255 bytes; the callers pass 14 or 8.
  Bytes command{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(name.size())};
  command.insert(command.end(), name.begin(), name.end());
  rc::Code r = Exchange(d, command, nullptr, sw);
  // Any other status word goes back with rc::kOk, so a caller has to look at both the result and
  // sw.
  if (r != rc::kOk || *sw != 0x6700) return r;
  command.push_back(0x00);
  return Exchange(d, command, nullptr, sw);
}

// The tag 57 value inside a record: constructed items are entered, primitive
// ones skipped; one- and two-byte tags, short and 81 nn lengths.
bool FindTrack2(const Bytes& record, size_t* at, size_t* length) {
  // Example: in 70 06 57 04 12 34 D5 67 the tag 70 has bit 20 set, so i moves to 2, inside its
  // value. There 57 with length 4 gives *at = 4 and *length = 4.
  size_t i = 0;
  while (i < record.size()) {
    const uint8_t tag = record[i];
    size_t tagBytes = (tag & 0x1F) == 0x1F ? 2 : 1;
    // At least one byte must follow the tag, or reading the length would run past the record.
    if (i + tagBytes >= record.size()) return false;
    size_t p = i + tagBytes;
    size_t n = record[p++];
    if (n == 0x81) {
      if (p >= record.size()) return false;
      n = record[p++];
    } else if (n > 0x7F) {
      return false;
    }
    // A length that runs past the record is cut to what is there: 19 announced with 10 bytes left
    // yields 10.
    if (tagBytes == 1 && tag == 0x57) {
      *at = p;
      *length = std::min(n, record.size() - p);
      return true;
    }
    // Entering an item needs no stack: its children are walked like siblings, and whatever follows
    // the item comes after them. Since p is at least i + 2, the loop advances on each turn and
    // ends.
    i = (tag & 0x20) != 0 ? p : p + n;
  }
  return false;
}

}  // namespace

// The list is wiped on failure as well, because it may already hold a copy of the caller's data. A
// request that SealItems refuses never reaches the card.
rc::Code RunSealOperation(QuorDevice& d, const SealOperationRequest& q, Bytes* answer) {
  Bytes items;
  rc::Code r = SealItems(q, &items);
  if (r == rc::kOk) r = d.card.SealOperation(q.op, items, answer);
  OPENSSL_cleanse(items.data(), items.size());
  return r;
}

rc::Code SignSeal(QuorDevice& d, const SealOperationRequest& q, uint8_t* signature,
                  uint32_t* signatureLength) {
  Bytes answer;
  rc::Code r = RunSealOperation(d, q, &answer);
  if (r != rc::kOk) return r;
  TlvList list;
  if (cardaccess::ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk)
    return rc::kInvalidData;
  const TlvItem* c1 = list.Find(0xC1);
  if (c1 == nullptr || c1->value.size() != kSignatureBytes) return rc::kInvalidData;
  return outbuf::Put(c1->value.data(), c1->value.size(), signature, signatureLength);
}

// Works in two card steps: the operation answers with a file id and a length, then that file is
// selected and read from offset 0. If the select or the read fails, *length keeps the caller's
// capacity.
rc::Code SealPicture(QuorDevice& d, const SealOperationRequest& q, uint8_t* buffer, uint32_t* length) {
  if (length == nullptr || *length == 0) return rc::kInvalidParam;
  Bytes answer;
  rc::Code r = RunSealOperation(d, q, &answer);
  if (r != rc::kOk) return r;
  uint32_t fid = 0, size = 0;
  if ((r = ParsePictureAnswer(answer, &fid, &size)) != rc::kOk) return r;
  // The size is known only after the operation has run, so a length query followed by a real call
  // runs it twice. Room for 100 bytes and a picture of 300 gives rc::kBufferTooSmall with 300 in
  // *length.
  if (buffer == nullptr || *length < size) {
    *length = size;
    return buffer == nullptr ? rc::kOk : rc::kBufferTooSmall;
  }
  if ((r = d.card.SelectFile(fid, false)) != rc::kOk) return r;
  // An empty picture succeeds with length 0 and no read.
  if (size > 0 && (r = d.card.ReadBinary(0, buffer, size, nullptr, nullptr)) != rc::kOk) return r;
  *length = size;
  return rc::kOk;
}

// The confirmation is compared after the card has accepted the write, so rc::kInvalidData from
// that comparison does not mean that nothing was written.
rc::Code Library::SealWrite(void* handle, const uint8_t* data, uint32_t length, const uint8_t* expected,
                            uint32_t expectedLength) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (data == nullptr || expected == nullptr) return rc::kInvalidParam;
    // Chunk offsets travel in 16 bits: longer data would wrap onto its start.
    if (length == 0 || length > kWriteLimit) return rc::kBadLength;
    Bytes confirmation;
    rc::Code r = d.card.SealWrite({data, length}, &confirmation);
    if (r != rc::kOk) return r;
    // The length test comes first, so a value of another length is not compared at all.
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (expectedLength != kConfirmationBytes ||
        CRYPTO_memcmp(confirmation.data(), expected, kConfirmationBytes) != 0)
      return rc::kInvalidData;
    return rc::kOk;
  });
}

// The seal application is selected before the container record is read. The key file id goes into
// the request, where SealItems picks it up for C0; on failure the request is unchanged.
rc::Code Library::ContainerKey(QuorDevice& d, const char* container, SealOperationRequest* request) {
  rc::Code r = SelectSealApp(d, false);
  ContainerRecord record;
  if (r == rc::kOk) r = ReadContainerRecord(d.card, container, &record);
  if (r == rc::kOk) request->privateKeyFid = record.privateKeyFid;
  return r;
}

rc::Code Library::SealSign(void* handle, const char* container, const uint8_t* data, uint32_t length,
                           const char* name, uint8_t* signature, uint32_t* signatureLength) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (container == nullptr || data == nullptr || signatureLength == nullptr) return rc::kInvalidParam;
    if (length == 0) return rc::kBadLength;
    // A capacity of 0 is refused even for a length query, so a null signature has to come with a
    // non-zero *signatureLength.
    if (*signatureLength == 0) return rc::kInvalidParam;
    // The signature's size is known: no card command for a length query.
    if (signature == nullptr || *signatureLength < kSignatureBytes) {
      // Noted for the result: a null buffer is a question and succeeds, a short one is an error,
      // and both report 64.
      const bool query = signature == nullptr;
      *signatureLength = kSignatureBytes;
      return query ? rc::kOk : rc::kBufferTooSmall;
    }
    // The key file id starts as 0 until ContainerKey fills it in. The file id stays 0, since C1 is
    // left out for this operation.
    SealOperationRequest q{kSealOpSign, 0, 0, data, length, name};
    rc::Code r = ContainerKey(d, container, &q);
    return r != rc::kOk ? r : SignSeal(d, q, signature, signatureLength);
  });
}

rc::Code Library::GetSealWaterMarkPic(void* handle, const char* container, uint32_t fileId,
                                      const uint8_t* data, uint32_t length, const char* name, uint8_t* buffer,
                                      uint32_t* bufferLength) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (container == nullptr || data == nullptr || bufferLength == nullptr) return rc::kInvalidParam;
    if (length == 0) return rc::kBadLength;
    if (*bufferLength == 0) return rc::kInvalidParam;
    // Unlike in SealSign, a length query does go to the card here, because the picture's size
    // comes from the operation's answer.
    SealOperationRequest q{kSealOpWatermark, 0, fileId, data, length, name};
    rc::Code r = ContainerKey(d, container, &q);
    return r != rc::kOk ? r : SealPicture(d, q, buffer, bufferLength);
  });
}

rc::Code Library::GetSealPic(void* handle, uint32_t fileId, uint8_t* buffer, uint32_t* length) {
  return WithDevice(handle, [&](QuorDevice& d) {
    // Data, name and key file id keep their defaults, which this operation does not send. The
    // check of length is left to SealPicture.
    SealOperationRequest q;
    q.op = kSealOpPicture;
    q.fileId = fileId;
    return SealPicture(d, q, buffer, length);
  });
}

// The caller must provide 64 bytes. They are written after every step has succeeded, so a failure
// leaves info untouched.
rc::Code Library::GetAbilityInfo(void* handle, uint8_t* info) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (info == nullptr) return rc::kInvalidParam;
    rc::Code r = SelectSealApp(d, false);
    if (r == rc::kOk) r = d.card.SelectFile(0x4000, false);
    uint8_t record[kAbilityBytes] = {};
    if (r == rc::kOk) r = d.card.ReadBinary(0, record, sizeof record, nullptr, nullptr);
    if (r != rc::kOk) return r;
    // The fields are put into host order in place: 01 02 becomes the number 0x0102, stored as 02
    // 01 on a little-endian host. The copy goes through memcpy because offsets such as 17 are odd
    // and a direct 16-bit access could be misaligned.
    for (size_t at : kAbilityWords) {
      const uint16_t v = static_cast<uint16_t>(record[at] << 8 | record[at + 1]);
      std::memcpy(record + at, &v, sizeof v);
    }
    std::memcpy(info, record, sizeof record);
    return rc::kOk;
  });
}

// The level byte sits three lists deep in the SELECT answer: the single outer item, the first item
// in its value, then tag 97 in that one's value. Where that path is absent the level stays 0 and
// both flags are 0; data that does not parse is an error.
rc::Code Library::GetSealDeviceAbility(void* handle, uint32_t* abilityA, uint32_t* abilityB) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (abilityA == nullptr || abilityB == nullptr) return rc::kInvalidParam;
    uint8_t fci[kFciCapacity] = {};
    uint32_t fciLength = sizeof fci;
    rc::Code r = d.card.Select(1, kSealAid, sizeof kSealAid, 0, fci, &fciLength, false);
    if (r != rc::kOk) return r;
    TlvList outer;
    if (cardaccess::ParseTlvList(outer, fci, fciLength) != rc::kOk) return rc::kInvalidData;
    uint8_t b = 0;
    if (outer.Count() == 1) {
      TlvList first, inner;
      const Bytes& v = outer.items[0].value;
      if (cardaccess::ParseTlvList(first, v.data(), static_cast<uint32_t>(v.size())) != rc::kOk)
        return rc::kInvalidData;
      if (first.Count() > 0) {
        const Bytes& w = first.items[0].value;
        if (cardaccess::ParseTlvList(inner, w.data(), static_cast<uint32_t>(w.size())) != rc::kOk)
          return rc::kInvalidData;
        // The loop runs on after a match, so of several 97 items the last one counts.
        for (const TlvItem& item : inner.items) {
          if (item.tag != 0x97) continue;
          if (item.value.empty()) return rc::kInvalidData;
          b = item.value[0];
        }
      }
    }
    // The levels build on each other: 0 sets neither flag, 1 sets B alone, 2 sets both.
    if (b > 2) return rc::kInvalidData;
    *abilityA = b == 2 ? 1 : 0;
    *abilityB = b >= 1 ? 1 : 0;
    return rc::kOk;
  });
}

rc::Code Library::GetCardNumber(void* handle, char* number, uint32_t* length) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (length == nullptr) return rc::kInvalidParam;
    rc::Code r = rc::kOk;
    // The first kind that can be selected is used; if neither can, the second attempt's error is
    // returned.
    for (uint8_t kind : {uint8_t{0x01}, uint8_t{0x02}}) {
      const Bytes aid = BankAid(kind);
      uint8_t fci[kFciCapacity];
      uint32_t fciLength = sizeof fci;
      r = d.card.Select(1, aid.data(), static_cast<uint32_t>(aid.size()), 0, fci, &fciLength, false);
      if (r == rc::kOk) break;
    }
    if (r != rc::kOk) return r;
    // READ RECORD: P1 is record 1, and P2 0C is short file id 1 shifted left by three plus 4,
    // which marks P1 as a record number.
    Bytes command{0x00, 0xB2, 0x01, 0x0C, 0x00};
    Bytes record;
    uint32_t sw = 0;
    if ((r = Exchange(d, command, &record, &sw)) != rc::kOk) return r;
    // A 6Cxx status names the right length in its low byte: after 6C45 the command is sent again
    // with 45 as its last byte.
    if ((sw >> 8) == 0x6C) {
      command.back() = static_cast<uint8_t>(sw);
      if ((r = Exchange(d, command, &record, &sw)) != rc::kOk) return r;
    }
    if ((r = StatusResult(sw)) != rc::kOk) return r;
    size_t at = 0, n = 0;
    if (!FindTrack2(record, &at, &n)) return rc::kFileNotFound;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Each byte gives two characters, high half first: 12 34 5D becomes 12345D, and the cut below
    // leaves 12345. Without a D the whole value is kept.
    for (size_t i = at; i < at + n; ++i) {
      text.push_back(kDigits[record[i] >> 4]);
      text.push_back(kDigits[record[i] & 0x0F]);
    }
    // The track separator ends the number.
    if (size_t cut = text.find('D'); cut != std::string::npos) text.resize(cut);
    r = outbuf::PutText(text.data(), text.size(), number, length);
    // Both buffers hold the card number. The result waits in r so that they are wiped whether or
    // not the text fitted.
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(record.data(), record.size());
    return r;
  });
}

// Type 2 tells whether a four-byte file holds anything but zeros, and type 4 which bank
// application is present. On an error *state is not written.
rc::Code Library::GetState(void* handle, uint32_t type, uint32_t* state) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (state == nullptr) return rc::kInvalidParam;
    if (type == 3) return rc::kNotSupported;
    if (type == 2) {
      rc::Code r = SelectSealApp(d, false);
      if (r == rc::kOk) r = d.card.SelectFile(0xA0F2, false);
      uint8_t bytes[4] = {};
      if (r == rc::kOk) r = d.card.ReadBinary(0, bytes, sizeof bytes, nullptr, nullptr);
      if (r != rc::kOk) return r;
      *state = (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0 ? 0 : 1;
      return rc::kOk;
    }
    if (type != 4) return rc::kTypeError;
    uint32_t sw = 0;
    bool directory = false;
    // Raw selects suit a search: a refusal shows up in sw and the next name is tried, while a
    // failed exchange ends the call.
    for (const char* name : kPaymentDirectories) {
      rc::Code r = SelectRaw(d, {reinterpret_cast<const uint8_t*>(name), std::strlen(name)}, &sw);
      if (r != rc::kOk) return r;
      if ((directory = sw == kSw9000)) break;
    }
    if (!directory) return rc::kFileNotFound;
    // The first kind answering 9000 decides, so a card with both 02 and 06 is reported as 2. The
    // elements are single bytes, which makes sizeof their count.
    for (uint32_t i = 0; i < sizeof kBankKinds; ++i) {
      rc::Code r = SelectRaw(d, BankAid(kBankKinds[i]), &sw);
      if (r != rc::kOk) return r;
      if (sw == kSw9000) {
        *state = i + 1;
        return rc::kOk;
      }
    }
    return rc::kFileNotFound;
  });
}

}  // namespace quorseal
