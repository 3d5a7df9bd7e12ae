/*
 * Answers seal and personalisation requests in memory, so that client code can be tested without a
 * network. Post records each request and picks a handler by the end of the URL. The connect
 * handlers derive a session key from the client's token and keep it by SAM id; seal verification
 * needs the key stored by an earlier seal connect and answers status 98 without it. Settings such
 * as the status, the SAM id and the token length let a test shape faulty answers.
 */
#include "sim_servers.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <sstream>

#include "testbed/session_key.h"
#include "testbed/sm4.h"

namespace fake {
namespace {

// Throws on malformed text, so a badly built request surfaces as an exception instead of an odd
// answer.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  Json::CharReaderBuilder b;
  std::string errors;
  if (!Json::parseFromStream(b, in, &root, &errors)) throw std::runtime_error("request is no JSON");
  return root;
}

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// Splits at & before unescaping, so an escaped %26 inside a value does not start a new pair. Pairs
// without = are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream in(body);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    auto eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = SessionKeyServers::Unescape(pair.substr(eq + 1));
  }
  return out;
}

}  // namespace

std::string SessionKeyServers::Escape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes above 0x7F: a negative char would index outside kHex. 0xFB
  // gives F and B.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Removes one layer per call, so "%252B" becomes "%2B" and needs a second call to become "+". A
// plain + is kept, not turned into a space, which Base64 relies on.
std::string SessionKeyServers::Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string SessionKeyServers::B64(const testbed::Bytes& b) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes; the returned length leaves it out.
  // For 16 bytes the buffer is 25 and the result 24.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

testbed::Bytes SessionKeyServers::UnB64(const std::string& s) {
  testbed::Bytes out(s.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes. A 16-byte token is 24 characters,
  // decodes to 18 and loses 2 for its two = signs.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

int SessionKeyServers::Count(const std::string& pathEnd) const {
  int n = 0;
  for (const auto& r : requests)
    if (r.url.size() >= pathEnd.size() &&
        r.url.compare(r.url.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0)
      ++n;
  return n;
}

rc::Code SessionKeyServers::Post(const kwcore::HttpRequest& request, std::string* response) {
  // Recorded before routing, so Count also sees requests that end in 404, while `answers` grows
  // only for handled ones.
  requests.push_back(request);
  const std::string& u = request.url;
  if (u.ends_with("/PersonalVerify/seal/connect/json")) {
    *response = SealConnect(request.body);
  } else if (u.ends_with("/PersonalVerify/seal/verify/json")) {
    *response = SealVerify(request.body);
  } else if (u.ends_with("/personal/signet/connect")) {
    *response = PersonalConnect(request.body);
  } else {
    return rc::HttpStatus(404);
  }
  answers.push_back(*response);
  return rc::kOk;
}

std::string SessionKeyServers::SealConnect(const std::string& body) {
  Json::Value req = Parse(body);
  std::string samId = req["sam_id"].asString();
  // Only the token value is escaped in this request; SealVerify instead unescapes the whole body
  // before parsing.
  testbed::Bytes token1 = UnB64(Unescape(req["token1"].asString()));
  auto a = testbed::sessionkey::AnswerToken1(verifyMaster_, token1);
  // Stored whatever connectStatus says, and a later connect for the same SAM id replaces it.
  verifyKeys[samId] = a.sessionKey;
  // Cuts or zero-extends the token to the length the test asks for, after the key has been
  // derived.
  a.token2.resize(static_cast<size_t>(token2Bytes));
  Json::Value ans;
  ans["sam_id"] = answerSamId.empty() ? samId : answerSamId;
  ans["status_code"] = connectStatus;
  ans["token2"] = Escape(B64(a.token2));
  return Write(ans);
}

std::string SessionKeyServers::SealVerify(const std::string& body) {
  Json::Value req = Parse(Unescape(body));
  std::string samId = req["sam_id"].asString();
  auto key = verifyKeys.find(samId);
  if (verifyAlways98 || key == verifyKeys.end()) return "{\"status_code\":\"98\"}";
  testbed::Bytes token1 = UnB64(req["token1"].asString());
  Json::Value j;
  j["card_id"] = req["card_id"].asString();
  j["datestamp_enc"] = "1700000000";
  j["sam_id"] = samId;
  j["seal_plain_data"] = testbed::HexText(sealItems);
  std::string plain = Write(j);
  testbed::Bytes sealdata =
      testbed::sm4::EcbEncrypt(key->second, testbed::sm4::Pad80({plain.begin(), plain.end()}));
  testbed::Bytes pic = picture;
  // The mask is the token of this very request, not the connect token, and must hold 16 bytes for
  // the index to stay in range.
  for (size_t i = 0; i < pic.size(); ++i) pic[i] ^= token1[i % 16];
  Json::Value ans;
  ans["picdata"] = Escape(B64(pic));
  ans["sealdata"] = Escape(B64(sealdata));
  ans["status_code"] = "200";
  return Write(ans);
}

std::string SessionKeyServers::PersonalConnect(const std::string& body) {
  auto form = Form(body);
  std::string samId = form["sam_id"];
  testbed::Bytes token1 = UnB64(form["Token1"]);
  auto a = testbed::sessionkey::AnswerToken1(persoMaster_, token1);
  persoKeys[samId] = a.sessionKey;
  a.token2.resize(static_cast<size_t>(token2Bytes));
  // Token2 is escaped twice, once as a value and once with the whole answer, so its + arrives as
  // %252B.
  return Escape("result_status=" + connectStatus + "&sam_id=" + (answerSamId.empty() ? samId : answerSamId) +
                "&Token2=" + Escape(B64(a.token2)));
}

}  // namespace fake
