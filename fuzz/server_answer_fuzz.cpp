// The seal-key API's checks of the personalisation and verification server
// answers. The first byte picks the check, the rest is the answer. The online
// verification answer is encrypted under a fixed card key first, so the
// fuzzer reaches the fields inside it as well as the outer decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "kwcore/server_protocol.h"
#include "trialg/tri_alg.h"

namespace {

using fuzzing::Require;

using kwcore::Bytes;

const std::string kSamId = "0102030405060708";
const std::string kCardId = "A1A2A3A4A5A6A7A8";
constexpr uint8_t kCardKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                  0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

// The answer as the server would send it: zero-padded to whole blocks,
// SM4-ECB under the card key, Base64 with URL escapes.
std::string EncryptedAnswer(const std::string& plain) {
  Bytes padded(plain.begin(), plain.end());
  padded.resize((padded.size() / 16 + 1) * 16, 0);
  Bytes cipher(padded.size());
  unsigned n = static_cast<unsigned>(cipher.size());
  Require(CTriAlg::SymmetricKeyCalc(1, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPadNone, kCardKey,
                                    16, nullptr, 0, padded.data(), static_cast<unsigned>(padded.size()),
                                    cipher.data(), &n) == rc::kOk);
  cipher.resize(n);
  return kwcore::Base64Url(cipher);
}

// What the codecs decode, they encode again to the same text's value.
void RoundTrips(const std::string& text) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Require(kwcore::UrlUnescape(kwcore::UrlEscape(text)) == text);
  Bytes back;
  Require(kwcore::DecodeBase64(kwcore::Base64(bytes), &back) && back == Bytes(bytes.begin(), bytes.end()));
  Require(kwcore::DecodeBase64Url(kwcore::Base64Url(bytes), &back) &&
          back == Bytes(bytes.begin(), bytes.end()));
  Require(kwcore::DecodeHex(kwcore::Hex(bytes), &back) && back == Bytes(bytes.begin(), bytes.end()));
  (void)kwcore::DecodeBase64(text, &back);
  (void)kwcore::DecodeHex(text, &back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Log lines go nowhere.
  static const bool quiet = setenv("TRILOG_FILE", "/dev/null", 0) == 0;
  (void)quiet;
  if (size == 0) return 0;
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  int resets = 0;
  const kwcore::PsamResetFn reset = [&resets] {
    ++resets;
    return rc::kOk;
  };
  switch (data[0] % 12) {
    case 0:
      (void)kwcore::CheckStatusCode(answer, reset);
      break;
    case 1:
      (void)kwcore::CheckStatusCodecomfirm(answer, reset);
      break;
    case 2:
      (void)kwcore::CheckApproveNewAnswer(answer);
      (void)kwcore::CheckRevokeAnswer(answer);
      break;
    case 3: {
      Bytes token2;
      if (kwcore::CheckPersonalConnectAnswer(answer, kSamId, reset, &token2) == rc::kOk)
        Require(token2.size() == kwcore::kToken2Bytes);
      break;
    }
    case 4: {
      kwcore::ApplyAnswer out;
      if (kwcore::CheckApplyAnswer(answer, reset, &out) == rc::kOk) Require(!out.contentEncryption.empty());
      break;
    }
    case 5: {
      Bytes token2;
      if (kwcore::CheckSealConnectAnswer(answer, kSamId, &token2) == rc::kOk)
        Require(token2.size() == kwcore::kToken2Bytes);
      break;
    }
    case 6: {
      kwcore::SealVerifyAnswer out;
      if (kwcore::CheckSealVerifyAnswer(answer, reset, &out) == rc::kOk) {
        Require(!out.sealData.empty());
        const uint8_t token1[kwcore::kTokenBytes] = {1, 2, 3};
        kwcore::UnmaskPicture(out.picData, token1);
      }
      break;
    }
    case 7: {
      Bytes items;
      (void)kwcore::CheckSealPlainAnswer({data + 1, size - 1}, kSamId, kCardId, &items);
      break;
    }
    case 8: {
      kwcore::OnlineConnectAnswer out;
      (void)kwcore::CheckOnlineConnectAnswer(answer, &out);
      (void)kwcore::IsOnlineSessionExpired(answer);
      break;
    }
    case 9: {
      kwcore::OnlineVerifyAnswer out;
      (void)kwcore::CheckOnlineVerifyAnswer(answer, kCardKey, &out);
      break;
    }
    case 10: {
      kwcore::OnlineVerifyAnswer out;
      (void)kwcore::CheckOnlineVerifyAnswer(EncryptedAnswer(answer), kCardKey, &out);
      break;
    }
    default:
      RoundTrips(answer);
      break;
  }
  // A session renewal is asked for at most once per answer.
  Require(resets <= 1);
  return 0;
}
