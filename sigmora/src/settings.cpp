/*
 * Supplies the reset PIN and the issuer public keys, each taken from the settings file or from a
 * built-in default. Setting fetches the text, ResetPin and Key check its form, and IssuerKeys and
 * AllIssuerKeys assemble the keys. A value that fails its check gives kBadSetting and is not
 * replaced by the default, so a mistyped key shows up as an error.
 */
#include "settings.h"

#include <cctype>

#include "compat/client_folder.h"
#include "compat/profile.h"
#include "util/codecs.h"

namespace sigmora {

namespace {

// Public keys only: the private halves belong to the issuing authority.
constexpr const char* kDefaultType50Sign =
    "45FBE2CCE1D02B93CC2B509F96E449FE3FE8168A20A5981A8195516D377C0A85"
    "38B624A211250096B2AF7C8BE5F0524E11187C8C0C104E72CA2CF88CE83DD25B";
constexpr const char* kDefaultType50Auth =
    "9D8FF4637D31DEC166EBF1CCB70004BD504472185B260FAA01F5E265FC03C113"
    "5CB08F73F07003CD05419F9B864A5AC6950356249F5CF6F32CD5FDC80B9DBC40";
constexpr const char* kDefaultOtherSign =
    "B95F499B41F5933A787D69C6BAA66D4C6321B31A8C910C8F970B713CDAEAC9C9"
    "141C0F14A134C3DE3CFE7CD61383107E396D8CA396C5FAB1770FD502E8013303";
constexpr const char* kDefaultOtherAuth =
    "08EFDE6CA200A869E47983CE466C685FF96BC8343836E0DAFB4DBF4E8EFA72F7"
    "0ECC0A56B6EF99700833889AF0797598B006DCB5F49CFA73C3F78817A3411204";

constexpr rc::Code kBadSetting = 0xE017007A;

std::string Setting(const char* section, const char* key, const char* fallback) {
  const std::string folder = compat::ClientFolder();
  // Without a client folder the path would shrink to a bare file name, looked up relative to the
  // working directory, so the default is used instead.
  if (folder.empty()) return fallback;
  return compat::ProfileGetString(folder + kSettingsFile, section, key, fallback);
}

rc::Code Key(const char* name, const char* fallback, IssuerKey* key) {
  const std::string hex = Setting("IssuerKeys", name, fallback);
  // A 64-byte key needs exactly 128 digits; the length is checked before anything is written to
  // *key.
  if (hex.size() != 2 * key->size()) return kBadSetting;
  unsigned n = static_cast<unsigned>(key->size());
  if (HexToBytes(hex.c_str(), key->data(), &n) != rc::kOk || n != key->size()) return kBadSetting;
  return rc::kOk;
}

}  // namespace

// *pin receives the text before it is checked, so use it only when the result is rc::kOk.
rc::Code ResetPin(std::string* pin) {
  *pin = Setting("PIN", "ResetPIN", kDefaultResetPin);
  if (pin->size() != 4) return kBadSetting;
  for (char c : *pin)
    if (!std::isdigit(static_cast<unsigned char>(c))) return kBadSetting;
  return rc::kOk;
}

rc::Code IssuerKeys(bool type50, IssuerKeyPair* pair) {
  if (const rc::Code r = Key(type50 ? "Type50Sign" : "OtherSign",
                             type50 ? kDefaultType50Sign : kDefaultOtherSign, &pair->sign);
      r != rc::kOk)
    return r;
  return Key(type50 ? "Type50Auth" : "OtherAuth", type50 ? kDefaultType50Auth : kDefaultOtherAuth,
             &pair->auth);
}

// Yields four keys: sign and auth for type 50, then sign and auth for the others. One bad setting
// fails the call and may leave the list partly filled.
rc::Code AllIssuerKeys(std::vector<IssuerKey>* keys) {
  keys->clear();
  for (bool type50 : {true, false}) {
    IssuerKeyPair pair;
    if (const rc::Code r = IssuerKeys(type50, &pair); r != rc::kOk) return r;
    keys->push_back(pair.sign);
    keys->push_back(pair.auth);
  }
  return rc::kOk;
}

}  // namespace sigmora
