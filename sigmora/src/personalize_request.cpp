/*
 * Turns the caller's fixed-width record and picture bytes into what a personalisation sends on,
 * and decides from the carrier's status which path to take. Text fields are read through Slot, so
 * a slot filled to its width without a terminator is not overrun. CheckRequestLengths has to pass
 * before code reads the picture or PNG by the caller's lengths. The encryption and compression
 * functions size the output to its limit, let the library write into it, then shrink it to the
 * count written, or leave it empty on failure.
 */
#include "personalize_request.h"

#include <cstdlib>

#include "server_exchange.h"
#include "trialg/tri_alg.h"
#include "util/compact_json.h"
#include "zip/zip_helper.h"

namespace sigmora {

// atoi stops at the first character that is not a digit, so "050" and "50A" count as 50 too, while
// an empty slot reads as 0.
bool IsType50(const PersonalizeRequest& request) {
  return std::atoi(Slot(request.sealTypeCode).c_str()) == 50;
}

bool ConvertsPicture(const PersonalizeRequest& request) { return Slot(request.markCompress) == "1"; }

rc::Code CheckRequestLengths(const PersonalizeRequest& request) {
  if (request.pictureLength > kRequestPictureBytes) return rc::kBadLength;
  if (!ConvertsPicture(request) && request.pngLength > kRequestPngBytes) return rc::kBadLength;
  return rc::kOk;
}

rc::Code ChooseCarrierMode(const std::string& carrierStatus, bool type50, CarrierChoice* out) {
  struct State {
    int status;
    CarrierMode mode;
    const char* text;
  };
  static constexpr State kStates[] = {
      {-4, CarrierMode::kStop, "载体个人化已确认挂起"}, {-3, CarrierMode::kStop, "载体个人化完成挂起"},
      {-2, CarrierMode::kStop, "载体个人化未完成挂起"}, {-1, CarrierMode::kStop, "载体已注册挂起"},
      {0, CarrierMode::kApprove, "载体未注册"},         {1, CarrierMode::kApprove, "载体待个人化"},
      {2, CarrierMode::kWrite, "载体个人化未完成"},     {3, CarrierMode::kConfirm, "载体个人化已完成"},
      {4, CarrierMode::kStop, "载体个人化已确认"},      {5, CarrierMode::kStop, "载体已注销"},
  };
  int status = 0;
  if (!ParseStatus(carrierStatus, &status)) return rc::kInvalidData;
  for (const State& s : kStates) {
    if (s.status != status) continue;
    // Only state 0 depends on the seal type: with type 50 it skips approval and gives kApply,
    // otherwise kApprove. State 1 gives kApprove for both. The text is a string literal, so the
    // pointer stays valid after the return.
    out->mode = status == 0 && type50 ? CarrierMode::kApply : s.mode;
    out->stateText = s.text;
    return rc::kOk;
  }
  return rc::kInvalidData;
}

std::string SealFieldText(const PersonalizeRequest& q) {
  CompactJson j;
  j.Set("seal_code", Slot(q.sealCode))
      .Set("seal_name", Slot(q.sealName))
      .Set("seal_status", Slot(q.sealStatus))
      .Set("use_unit_code", Slot(q.useUnitCode))
      .Set("use_unit_chinese", Slot(q.useUnitChinese))
      .Set("use_unit_minority", Slot(q.useUnitMinority))
      .Set("use_unit_english", Slot(q.useUnitEnglish))
      .Set("approve_unit_code", Slot(q.approveUnitCode))
      .Set("approve_unit_name", Slot(q.approveUnitName))
      .Set("carve_unit_code", Slot(q.carveUnitCode))
      .Set("carve_unit_chinese", Slot(q.carveUnitChinese))
      .Set("carve_unit_minority", Slot(q.carveUnitMinority))
      .Set("carve_unit_english", Slot(q.carveUnitEnglish))
      .Set("seal_type_code", Slot(q.sealTypeCode))
      .Set("seal_material_code", Slot(q.sealMaterialCode))
      .Set("print_explain", Slot(q.printExplain))
      .Set("seal_operator", Slot(q.sealOperator))
      .Set("seal_operator_identity", Slot(q.sealOperatorIdentity))
      .Set("approval", Slot(q.approval))
      .Set("approve_date", Slot(q.approveDate))
      .Set("accept_date", Slot(q.acceptDate))
      .Set("make_date", Slot(q.makeDate))
      .Set("mark_compress", Slot(q.markCompress))
      .Set("person_name", Slot(q.personName))
      .Set("person_identity", Slot(q.personIdentity))
      .Set("social_credit_code", Slot(q.socialCreditCode))
      .Set("unit_type", Slot(q.unitType))
      .Set("seal_spec", Slot(q.sealSpec))
      .Set("department", Slot(q.department))
      .Set("position", Slot(q.position))
      .Set("record_status", Slot(q.recordStatus));
  // The members are numbered from 0 but the keys from 1: extField[0] becomes ext_field1 and
  // extField[4] becomes ext_field5.
  for (int i = 0; i < 5; ++i) j.Set("ext_field" + std::to_string(i + 1), Slot(q.extField[i]));
  return j.Write();
}

rc::Code EncryptUnderPictureKey(const uint8_t (&key)[16], const uint8_t* data, size_t length, size_t capacity,
                                std::vector<uint8_t>* out) {
  out->assign(capacity, 0);
  // Goes in as the room available and comes back as the ciphertext length. ECB yields whole
  // 16-byte blocks, so a capacity of 65535 holds at most 65520 bytes.
  unsigned n = static_cast<unsigned>(capacity);
  const rc::Code r =
      CTriAlg::SymmetricKeyCalc(1, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPad80, key, sizeof key,
                                nullptr, 0, data, static_cast<unsigned>(length), out->data(), &n);
  if (r != rc::kOk) {
    out->clear();
    return r;
  }
  out->resize(n);
  return rc::kOk;
}

rc::Code CompressPicture(const uint8_t* picture, size_t length, std::vector<uint8_t>* out) {
  out->assign(kCompressedPictureBytes, 0);
  unsigned n = static_cast<unsigned>(out->size());
  ZipHelper zip;
  // A full 2,097,152-byte picture must shrink to under a quarter of its size to fit.
  if (zip.DeflateMemory(picture, static_cast<unsigned>(length), out->data(), &n) != 0) {
    out->clear();
    return rc::kCompress;
  }
  out->resize(n);
  return rc::kOk;
}

std::string MaskIdentity(const std::string& identity) {
  // Keeps the subtraction below from wrapping on short texts. An 18-byte identity becomes 14 stars
  // and its last four bytes.
  if (identity.size() <= 4) return identity;
  return std::string(identity.size() - 4, '*') + identity.substr(identity.size() - 4);
}

}  // namespace sigmora
