/*
 * Hashes host data and signs it with a key held on the card. Both requests pass through
 * CardRequest, which checks the record on the caller's thread, does the card work on a worker and
 * calls back once the session is closed. For a signature, the card's ability record selects the
 * key, and key and mode together select how the input for the private-key operation is built. Data
 * arrives as Base64 text, and hash, signature, certificate and card id leave the same way. Results
 * live on the worker's stack, so the host must take what it needs during the callback.
 */
#include "signing.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "cert/cert_info.h"
#include "core/result_codes.h"
#include "frame.h"
#include "request_context.h"
#include "trialg/sm2.h"
#include "trialg/tri_alg.h"
#include "util/codecs.h"

namespace zundll {
namespace {

constexpr uint32_t kKeyType = 0xE0170011;
constexpr uint32_t kNoCertificate = 0xE0170038;

constexpr int kHashFile = 0x3000;
constexpr uint32_t kNumberFile = 0x3002;
constexpr uint32_t kCertificateRoom = 1000;
// Skipping the two header bytes leaves 98, which covers the 64 bytes of an SM2 public key's two
// coordinates.
constexpr uint32_t kPublicKeyRead = 100;
constexpr size_t kPublicKeyHeader = 2;
constexpr unsigned kUserIdMax = 32;
// Of these 64 bytes the code uses the card id at 8 to 15, the container selector at 24 and 25, and
// the key flags at 26.
constexpr size_t kAbilityBytes = 64;
constexpr size_t kCardIdAt = 8;
constexpr int kCardIdBytes = 8;
constexpr size_t kSelectorAt = 24;
constexpr size_t kKeyFlagsAt = 26;
constexpr uint16_t kSm2InFirstContainer = 0x0101;
constexpr uint8_t kFlagRsa = 0x01;
constexpr uint8_t kFlagSm2 = 0x02;
constexpr size_t kSha1Bytes = 20;
constexpr size_t kSm3Bytes = 32;
constexpr uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// Host digest types of algorithms 1, 2 and 3.
constexpr int kHostHash[] = {CTriAlg::kHashSha1, CTriAlg::kHashSha256, CTriAlg::kHashSm3};

// What the key operation gets: a SHA-1 DigestInfo of the message or of the
// host's digest (RSA), SM3(Z || message) or the host's digest (SM2).
enum class SignCase { kNone, kRsaMessage, kSm2Message, kRsaDigest, kSm2Digest };

struct ModeRow {
  int32_t mode;
  SignCase rsa;
  SignCase sm2;
};
// Modes 0 and 1 work with either key type, 20 and 22 with RSA only, 21 and 23 with SM2 only. Mode
// 21 on an RSA key finds kNone, which SignOnCard answers with kAlgorithm.
constexpr ModeRow kSignModes[] = {
    {0, SignCase::kRsaMessage, SignCase::kSm2Message}, {1, SignCase::kRsaDigest, SignCase::kSm2Digest},
    {20, SignCase::kRsaMessage, SignCase::kNone},      {21, SignCase::kNone, SignCase::kSm2Message},
    {22, SignCase::kRsaDigest, SignCase::kNone},       {23, SignCase::kNone, SignCase::kSm2Digest},
};

const ModeRow* SignMode(int32_t mode) {
  for (const ModeRow& row : kSignModes)
    if (row.mode == mode) return &row;
  return nullptr;
}

// The key the ability record names, with its container and public-key file.
struct Key {
  // The defaults describe an RSA key in the first container, so ChooseKey can accept RSA without
  // setting anything.
  bool sm2 = false;
  const char* container = kFirstContainer;
  uint32_t publicKeyFile = kFirstPublicKeyFile;
};

uint32_t ChooseKey(const uint8_t* ability, Key* key) {
  const uint8_t flags = ability[kKeyFlagsAt];
  // RSA wins when both bits are set, and a zero flag byte counts as RSA too: 0x00, 0x01 and 0x03
  // give RSA, 0x02 gives SM2, 0x04 gives kKeyType.
  if (flags == 0 || (flags & kFlagRsa) != 0) return kOk;
  if ((flags & kFlagSm2) == 0) return kKeyType;
  key->sm2 = true;
  uint16_t selector = 0;
  // Both bytes of 0x0101 are equal, so the comparison below comes out the same in either byte
  // order.
  std::memcpy(&selector, ability + kSelectorAt, sizeof selector);  // host order
  if (selector != kSm2InFirstContainer) {
    key->container = kSecondContainer;
    key->publicKeyFile = kSecondPublicKeyFile;
  }
  return kOk;
}

CTriString Base64Of(const uint8_t* data, size_t length) {
  return Base64EncodeBuffer(ByteBuffer(data, static_cast<int>(length)));
}

template <class Record, class Callback>
uint32_t Refuse(Record* record, Callback callback, uint32_t code) {
  // Cleared before the callback, so the host finds null there and not a pointer left from an
  // earlier request.
  record->result = nullptr;
  callback(record, code);
  return code;
}

// Only mode 2 accepts empty data, because it passes none to the card. Data that is present must be
// Base64 in each mode, even where it goes unused.
uint32_t CheckHash(const HashParam& p) {
  const bool empty = p.data.IsEmpty();
  if (!empty && IsBase64Text(p.data) != 1) return kInvalidParam;
  switch (p.mode) {
    case 1:
    case 3:
      if (empty) return rc::kBadLength;
      break;
    case 2:
      break;
    default:
      return rc::kTypeError;
  }
  // Every value outside 1..3, negative ones too, before any table is indexed.
  if (p.algorithm < 1 || p.algorithm > 3) return rc::kAlgorithm;
  return kOk;
}

uint32_t CheckSign(const SignParam& p) {
  if (p.data.IsEmpty()) return rc::kBadLength;
  if (IsBase64Text(p.data) != 1) return kInvalidParam;
  // Only an unknown mode is caught here; whether the mode suits the key is known once the card's
  // ability record has been read.
  if (SignMode(p.mode) == nullptr) return rc::kAlgorithm;
  return kOk;
}

// The caller supplies the 64-byte buffer and keeps the whole record, from which SignOnCard goes on
// to choose the key and take the raw id.
uint32_t CardId(void* device, CTriString* out, uint8_t* ability) {
  const uint32_t r = Table().getAbilityInfo(device, ability, 0);
  if (r == kOk) *out = Base64Of(ability + kCardIdAt, kCardIdBytes);
  return r;
}

uint32_t HashOnCard(void* device, const HashParam& p, HashResult* out) {
  const ByteBuffer data = Base64DecodeString(p.data);
  const auto algorithm = static_cast<uint32_t>(p.algorithm);
  uint8_t digest[32] = {};
  uint32_t length = sizeof digest;
  uint32_t r = kOk;
  // Mode 1 hashes in software, mode 2 asks the card without sending data, and mode 3 sends the
  // data to the card. The card calls pass kHashFile in the argument the table names reserved.
  if (p.mode == 1) {
    unsigned n = sizeof digest;
    r = CTriAlg::HashCalc(kHostHash[algorithm - 1], data.GetData(), static_cast<unsigned>(data.GetLength()),
                          digest, &n);
    length = n;
  } else if (p.mode == 2) {
    r = Table().hash(device, 1, algorithm, nullptr, 0, digest, &length, kHashFile);
  } else {
    r = Table().hash(device, 2, algorithm, data.GetData(), static_cast<uint32_t>(data.GetLength()), digest,
                     &length, kHashFile);
  }
  if (r != kOk) return r;
  // The length comes back from the call, so it is held to the 32-byte array before Base64Of reads
  // that many bytes.
  if (length > sizeof digest) return rc::kBufferTooSmall;
  out->hash = Base64Of(digest, length);
  // Needed in each mode, so even a software hash fails if the card cannot give its id.
  uint8_t ability[kAbilityBytes] = {};
  return CardId(device, &out->cardId, ability);
}

// The container's certificate; an empty one means the carrier was never
// activated.
uint32_t ReadCertificate(void* device, const Key& key, std::vector<uint8_t>* der) {
  der->assign(kCertificateRoom, 0);
  uint32_t length = kCertificateRoom;
  const uint32_t r = Table().readCert(device, key.container, der->data(), &length, 0);
  if (r != kOk) return r;
  // Length 0 has to be caught here, or an empty certificate would pass as read. A reported 640
  // trims the buffer to 640 bytes; 1001 is refused, since resize would only pad it with zeros.
  if (length == 0) return kNoCertificate;
  if (length > kCertificateRoom) return rc::kBufferTooSmall;
  der->resize(length);
  return kOk;
}

// Copies exactly 20 bytes from the pointer, so the caller must have checked the length. The
// 15-byte prefix makes the result 35 bytes.
std::vector<uint8_t> Sha1DigestInfo(const uint8_t* digest) {
  std::vector<uint8_t> input(std::begin(kSha1DigestInfo), std::end(kSha1DigestInfo));
  input.insert(input.end(), digest, digest + kSha1Bytes);
  return input;
}

// SM3(Z || message), Z over the user id and the public key in the
// container's public-key file.
uint32_t Sm2Input(void* device, const SignParam& p, const Key& key, const uint8_t* cardId,
                  const std::vector<uint8_t>& certificate, const ByteBuffer& message,
                  std::vector<uint8_t>* input) {
  uint8_t userId[kUserIdMax] = {};
  unsigned userIdLength = kCardIdBytes;
  // The user id is the certificate's serial number for source 1 and the eight raw card id bytes
  // for any other value. A verifier must use the same id, since it goes into Z.
  if (p.userIdSource == 1) {
    CertInfo info;
    uint32_t r = info.Parse(certificate.data(), static_cast<unsigned>(certificate.size()));
    if (r != kOk) return r;
    // Goes in as the room available, 32 bytes, and is used afterwards as the id's length.
    userIdLength = sizeof userId;
    r = HexToBytes(info.GetSerialNumber().GetA(), userId, &userIdLength);
    if (r != kOk) return r;
  } else {
    std::memcpy(userId, cardId, kCardIdBytes);
  }
  // A failed read would leave Z over bytes that are not the key: a
  // signature no one can verify.
  uint8_t file[kPublicKeyRead] = {};
  const uint32_t r = Table().readFile(device, key.publicKeyFile, 0, file, sizeof file, 0);
  if (r != kOk) return r;
  uint8_t z[kSm3Bytes];
  if (Sm2ComputeZ(userId, userIdLength, file + kPublicKeyHeader, z) != 1) return rc::kSoftAlgorithm;
  // Z must come before the message: a 100-byte message is hashed as 132 bytes and yields a 32-byte
  // input.
  ByteBuffer zMessage(z, sizeof z);
  zMessage.Append(message);
  input->assign(kSm3Bytes, 0);
  unsigned n = kSm3Bytes;
  return CTriAlg::HashCalc(CTriAlg::kHashSm3, zMessage.GetData(), static_cast<unsigned>(zMessage.GetLength()),
                           input->data(), &n);
}

void StoreCertificateFields(void* device, const std::vector<uint8_t>& certificate, SignResult* out) {
  CertInfo info;
  // A certificate that does not parse leaves these fields unset, yet the signature already made is
  // still returned as a success.
  if (info.Parse(certificate.data(), static_cast<unsigned>(certificate.size())) != kOk) return;
  out->certParsed = 1;
  out->issuerCN = info.GetIssuerCN();
  out->subjectCN = info.GetSubjectCN();
  out->serialNumber = info.GetSerialNumber();
  out->issuerSerialNumber = info.GetIssuerSerialNumber();
  // Only whether the file can be read counts, not its byte.
  uint8_t byte = 0;
  if (Table().readFile(device, kNumberFile, 0, &byte, 1, 0) == kOk)
    out->issuerSerialNumber += CTriString("p");
}

uint32_t SignOnCard(void* device, const SignParam& p, SignResult* out) {
  const QuorZunTable& t = Table();
  uint8_t ability[kAbilityBytes] = {};
  uint32_t r = CardId(device, &out->cardId, ability);
  if (r != kOk) return r;
  Key key;
  r = ChooseKey(ability, &key);
  if (r != kOk) return r;
  // Not null, because CheckSign has already looked up the mode. The worker reads the record again,
  // so the host must not alter it while the request runs.
  const ModeRow* row = SignMode(p.mode);
  const SignCase signCase = key.sm2 ? row->sm2 : row->rsa;
  // This and the length test stand before the dialog, so nobody is asked for a PIN for a request
  // that cannot succeed.
  if (signCase == SignCase::kNone) return rc::kAlgorithm;
  const ByteBuffer data = Base64DecodeString(p.data);
  const auto dataLength = static_cast<size_t>(data.GetLength());
  // An RSA digest must be 20 bytes and an SM2 digest 32. Sha1DigestInfo takes its 20 bytes without
  // a check of its own, so this test protects that copy.
  if ((signCase == SignCase::kRsaDigest && dataLength != kSha1Bytes) ||
      (signCase == SignCase::kSm2Digest && dataLength != kSm3Bytes)) {
    return rc::kBadLength;
  }
  if (p.useDialog != 0) {
    r = t.guiVerifyPin(device, 1);
    if (r != kOk) return r;
  }

  std::vector<uint8_t> certificate;
  std::vector<uint8_t> input;
  const bool message = signCase == SignCase::kRsaMessage || signCase == SignCase::kSm2Message;
  // Message modes read the certificate first, as Sm2Input may need its serial number; digest modes
  // read it after the switch. Either way a missing certificate ends the request before the key is
  // used.
  if (message) {
    r = ReadCertificate(device, key, &certificate);
    if (r != kOk) return r;
  }
  switch (signCase) {
    case SignCase::kRsaMessage: {
      uint8_t digest[kSha1Bytes];
      unsigned n = sizeof digest;
      r = CTriAlg::HashCalc(CTriAlg::kHashSha1, data.GetData(), static_cast<unsigned>(dataLength), digest,
                            &n);
      if (r == kOk) input = Sha1DigestInfo(digest);
      break;
    }
    case SignCase::kSm2Message:
      r = Sm2Input(device, p, key, ability + kCardIdAt, certificate, data, &input);
      break;
    case SignCase::kRsaDigest:
      input = Sha1DigestInfo(data.GetData());
      break;
    // Only kSm2Digest gets here, kNone having been refused above; the host's 32 bytes go to the
    // card unchanged.
    default:
      input.assign(data.GetData(), data.GetData() + dataLength);
      break;
  }
  if (r != kOk) return r;
  if (!message) {
    r = ReadCertificate(device, key, &certificate);
    if (r != kOk) return r;
  }

  uint8_t signature[256];
  uint32_t signatureLength = sizeof signature;
  r = t.privateKeyCalc(device, key.container, 1, input.data(), static_cast<uint32_t>(input.size()), signature,
                       &signatureLength, 0);
  // Placed ahead of the result test so that the input is wiped on failure as well.
  OPENSSL_cleanse(input.data(), input.size());
  if (r != kOk) return r;
  if (signatureLength > sizeof signature) return rc::kBufferTooSmall;
  // These fields are filled only after the key operation succeeds, whereas the card id was stored
  // at the start and is present even in a failed result.
  out->certificate = Base64Of(certificate.data(), certificate.size());
  out->signature = Base64Of(signature, signatureLength);
  StoreCertificateFields(device, certificate, out);
  return kOk;
}

// Checks, then the busy test, on the caller's thread; the card work on a
// worker, in a card session.
template <class Result, class Record, class Callback>
uint32_t CardRequest(Record* record, Callback callback, Rewrite rewrite, uint32_t (*check)(const Record&),
                     uint32_t (*work)(void*, const Record&, Result*)) {
  if (record == nullptr || callback == nullptr) return kInvalidParam;
  uint32_t r = check(*record);
  // The probe does not reserve the reader. Another process may still take it before the worker
  // opens it, and the session's own code then decides.
  if (r == kOk) r = IsReaderBusy(record->readerName.GetStringW());
  if (r != kOk) return Refuse(record, callback, r);
  const bool started = Launch(record, callback, [rewrite, work](auto& c) {
    // Stored before the open, so every callback sees a result.
    Result result;
    // Points into this worker's stack frame, so the pointer is dead once the callback has returned
    // and the worker ends.
    c.subject->result = &result;
    uint32_t code = kOk;
    {
      // The inner scope ends the session before the callback, so a host may start another request
      // on the same reader from there.
      CardSession card(c.subject->readerName.GetStringA());
      code = card.result();
      if (code == kOk) code = work(card.device(), *c.subject, &result);
    }
    c.callback(c.subject, RewriteResult(rewrite, code));
  });
  // With kThread no callback has run, so the returned code is the host's only notice.
  return started ? kOk : kThread;
}

}  // namespace

uint32_t Hash(HashParam* record, ZunHashFn callback) {
  // The hash rewrite folds the card-removal codes into one: 1112 reaches the host as 0xE0170034.
  return CardRequest<HashResult>(record, callback, Rewrite::kHash, &CheckHash, &HashOnCard);
}

uint32_t Sign(SignParam* record, ZunSignFn callback) {
  // Signing can show the dialog, so its rewrite also turns kDialogCancelled into kUserCancelled,
  // besides the removal codes.
  return CardRequest<SignResult>(record, callback, Rewrite::kSign, &CheckSign, &SignOnCard);
}

}  // namespace zundll
