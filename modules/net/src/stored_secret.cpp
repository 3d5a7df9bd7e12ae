/*
 * Turns a stored profile value back into the password and overwrites temporary copies made on the
 * way. The format is found by trial: base64 that also unprotects is a protected secret, anything
 * else is the password itself.
 */
#include "stored_secret.h"

#include <openssl/crypto.h>

#include "compat/text.h"
#include "compat/user_protect.h"
#include "util/codecs.h"

namespace net::detail {

void WipeString(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
}

void WipeText(CTriString* text) {
  // The members are ordinary strings owned by the object.
  auto& narrow = const_cast<std::string&>(text->GetStringA());
  auto& wide = const_cast<std::wstring&>(text->GetStringW());
  WipeString(&narrow);
  // OPENSSL_cleanse counts bytes, not characters.
  if (!wide.empty()) OPENSSL_cleanse(wide.data(), wide.size() * sizeof(wchar_t));
  *text = CTriString();
}

CTriString RevealStoredSecret(const std::string& stored) {
  CTriString text(stored);
  // A hand-written password can happen to be valid base64; it then fails to unprotect and falls
  // through to the plain-text return.
  if (IsBase64Text(text)) {
    ByteBuffer blob = Base64DecodeString(text);
    if (auto plain = compat::UnprotectForUser(blob.Bytes())) {
      std::string narrow(plain->begin(), plain->end());
      OPENSSL_cleanse(plain->data(), plain->size());
      CTriString result(narrow);
      WipeString(&narrow);
      WipeText(&text);
      return result;
    }
  }
  WipeText(&text);
  return CTriString(compat::Utf8ToGbk(stored));
}

}  // namespace net::detail
