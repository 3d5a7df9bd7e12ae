// The electronic-seal library's checks of server answers. The first byte
// picks the check, the rest is the answer (for seal/verify, the seal data is
// the rest encrypted under a fixed carrier key, so the fuzzer reaches the
// decoded text as well as the outer member).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/result_codes.h"
#include "fuzz_support.h"
#include "server_exchange.h"
#include "sign_online.h"
#include "trialg/tri_alg.h"

namespace {

using fuzzing::Require;
using sigmora::Bytes;

constexpr uint8_t kCarrierKey[16] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                     0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};

// Takes 0xE0E00001 to 0xE0EFFFFF; the bare base 0xE0E00000 is not counted.
bool ServerFamily(rc::Code c) { return (c & 0xFFF00000u) == 0xE0E00000u && c != 0xE0E00000u; }

// A failure is a malformed answer, a server status, or the cipher's refusal.
bool Expected(rc::Code c) {
  return c == rc::kOk || c == rc::kInvalidData || ServerFamily(c) || (c >> 16) == 0xE017;
}

std::string SealVerifyAnswer(const std::string& plain) {
  Bytes padded(plain.begin(), plain.end());
  padded.push_back(0x80);
  // The 0x80 marker is added even to a full block, so 15 bytes of text fill one block, 16 bytes
  // grow to 32, and an empty answer still gives one block.
  padded.resize((padded.size() + 15) / 16 * 16, 0);
  Bytes cipher(padded.size());
  unsigned n = static_cast<unsigned>(cipher.size());
  // The padding is already in place, hence kPadNone and an output buffer of the input's size.
  Require(CTriAlg::SymmetricKeyCalc(1, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPadNone, kCarrierKey,
                                    16, nullptr, 0, padded.data(), static_cast<unsigned>(padded.size()),
                                    cipher.data(), &n) == rc::kOk);
  return "{\"result_status\":\"0\",\"seal_data\":\"" + sigmora::Base64Text(cipher) +
         "\",\"response_pic\":\"iVBORw0KGgo=\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  // A remainder of 6, from byte 13 for instance, goes to the default branch.
  switch (data[0] % 7) {
    case 0: {
      int reset = 0;
      const rc::Code r = sigmora::CheckStatus(answer, nullptr, &reset);
      // With a null second argument the reset flag must stay 0, after success and failure alike.
      Require(Expected(r) && reset == 0);
      int status = 0;
      std::string text;
      // Success is allowed only for an answer whose result_status member is present and parses to
      // zero.
      if (r == rc::kOk)
        Require(sigmora::JsonMember(answer, "result_status", &text) == rc::kOk &&
                sigmora::ParseStatus(text, &status) && status == 0);
      break;
    }
    case 1: {
      int reset = 0;
      Bytes token2;
      const rc::Code r = sigmora::CheckConnectAnswer(answer, nullptr, &reset, &token2);
      Require(Expected(r) && (r != rc::kOk || !token2.empty()));
      break;
    }
    case 2: {
      sigmora::OnlineConnectAnswer out;
      Require(Expected(sigmora::CheckOnlineConnectAnswer(answer, &out)));
      break;
    }
    case 3: {
      sigmora::SealVerifyAnswer out;
      Require(Expected(sigmora::CheckSealVerifyAnswer(SealVerifyAnswer(answer), kCarrierKey, &out)));
      // The answer is tried again as the outer text itself; out still holds what the first call
      // left.
      Require(Expected(sigmora::CheckSealVerifyAnswer(answer, kCarrierKey, &out)));
      break;
    }
    case 4: {
      Bytes sent(sigmora::kSignRecordBytes, 0x5A);
      Bytes record;
      const rc::Code r = sigmora::CheckStampSignAnswer(answer, sent, &record);
      Require(Expected(r));
      // On success the record must match the sent one in size and in its first
      // kSignedAndSignatureBytes bytes; the bytes after them may differ.
      if (r == rc::kOk)
        Require(record.size() == sent.size() &&
                std::memcmp(record.data(), sent.data(), sigmora::kSignedAndSignatureBytes) == 0);
      break;
    }
    case 5:
      (void)sigmora::AbbreviateJsonField(answer, "seal_data");
      (void)sigmora::MaskJsonMembers(answer, {"token1", "token2", "rr"});
      // Abbreviating may lengthen a short text, but to no more than 12 bytes; a longer text must
      // not grow.
      Require(sigmora::AbbreviateForLog(answer, 4).size() <= std::max<size_t>(answer.size(), 12));
      break;
    default: {
      char text[100] = {};
      std::memcpy(text, answer.data(), std::min(answer.size(), sizeof text));
      std::string why;
      const std::string address = sigmora::ConfirmationAddress(text, &why);
      // Exactly one of the two texts must be set: an address, or the reason there is none.
      Require(address.empty() != why.empty());
      if (!address.empty()) Require(address.size() <= 99 && (address[0] == 'h' || address[0] == 'H'));
      break;
    }
  }
  return 0;
}
