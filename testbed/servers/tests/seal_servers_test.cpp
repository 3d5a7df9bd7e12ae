// The simulated seal servers against raw HTTP requests built here and the
// test bed's PSAM engine: curl's escaping (what the client uses), OpenSSL's
// Base64 and SM4, jsoncpp for reading answers.
#include "testbed/seal_servers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "seal_wire.h"
#include "testbed/psam_engine.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"
#include "testbed/test_ca.h"

namespace testbed {
namespace {

using Fields = std::map<std::string, std::string>;

// --- encodings as the client produces them

std::string CurlEscape(const std::string& s) {
  // The explicit length keeps embedded NUL bytes in the input. Escaping turns the Base64 signs
  // '+', '/' and '=' into %2B, %2F and %3D, so a form parser cannot take them for a space or a
  // separator. The buffer belongs to curl and has to go back through curl_free after the copy.
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The decoded length comes back in n because the result may hold NUL bytes, so strlen would cut it
// short. curl leaves '+' as it is, so unescaping text that is already plain Base64 changes
// nothing; callers rely on that when an answer has been unescaped once before.
std::string CurlUnescape(const std::string& s) {
  int n = 0;
  char* u = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &n);
  std::string out(u, u + n);
  curl_free(u);
  return out;
}

std::string B64(const Bytes& b) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL that
  // its return value does not count. A 16-byte token needs 4 * 6 + 1 = 25 bytes here and is cut
  // back to 24.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Takes unbroken Base64 whose length is a multiple of four. Input that does not decode records a
// test failure and gives an empty result, so the calling test goes on to its own checks.
Bytes UnB64(const std::string& s) {
  Bytes out(s.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << s;
  // EVP_DecodeBlock counts the '=' signs as zero bytes of data. The 24 characters of a 16-byte
  // token decode to 18, and the two '=' signs found here take it back to 16.
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

// The Base64 is escaped by itself, for bodies whose surrounding JSON or form text goes out
// unescaped.
std::string B64U(const Bytes& b) { return CurlEscape(B64(b)); }
Bytes UnB64U(const std::string& s) { return UnB64(CurlUnescape(s)); }

// Adds at least one byte, so the end of the data can be found: 15 bytes become 16, and 16 become
// 32. Readers of decrypted JSON cut at the first 0x80, which works because that JSON is plain
// ASCII.
Bytes Pad(const Bytes& b) {
  Bytes out = b;
  out.push_back(0x80);
  while (out.size() % 16) out.push_back(0);
  return out;
}

// One length byte up to 127, then 81 and one byte, then 82 and two bytes with the high one first.
// A 199-byte item starts with 81 C7 and a 300-byte one with 82 01 2C. The longest form holds
// lengths up to 65535.
Bytes Lv(const Bytes& v) {
  Bytes out;
  if (v.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(v.size()));
  } else if (v.size() < 0x100) {
    out = {0x81, static_cast<uint8_t>(v.size())};
  } else {
    out = {0x82, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())};
  }
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A parse failure is recorded but does not stop the test. The default reader settings accept text
// after the first JSON value, which lets a caller hand over a decrypted answer with its padding
// still attached.
Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &root, &err)) << text;
  return root;
}

// GetResponseField's reading of a form answer: split on '&', name=value.
Fields ParseFormAnswer(const std::string& text) {
  // Values are kept as they arrive, still escaped unless the caller unescaped the text first.
  // Where a name occurs twice the first value stays, since emplace does not overwrite.
  Fields f;
  size_t start = 0;
  // An end equal to text.size() sets start one past it and ends the loop, so empty text takes a
  // single pass and yields no field.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    // The first '=' splits the pair, so Base64 padding at the end of an unescaped value remains
    // part of the value. A piece without '=' is dropped.
    size_t eq = pair.find('=');
    if (eq != std::string::npos) f.emplace(pair.substr(0, eq), pair.substr(eq + 1));
    start = end + 1;
  }
  return f;
}

Bytes Deflate(const Bytes& in) {
  // n goes in as the room available, which compressBound makes large enough for any input of this
  // size, and comes out as the bytes used.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, in.data(), in.size()), Z_OK);
  out.resize(n);
  return out;
}

// A small PNG-shaped picture: signature, IHDR with 40 x 30, some bytes.
Bytes TestPng(size_t extra = 300) {
  // The head is 33 bytes, with 28 and 1E hex giving the 40 and 30. With the default 300 bytes of
  // filler the picture has 333, not a multiple of 16, so padded and unpadded copies differ in
  // length: 333 against 336.
  Bytes p = HexBytes("89504E470D0A1A0A 0000000D 49484452 00000028 0000001E 0806000000 00000000");
  for (size_t i = 0; i < extra; ++i) p.push_back(static_cast<uint8_t>(i * 7));
  return p;
}

// Builds 28 items that cover the awkward cases: bytes outside ASCII, empty values at every fifth
// place from item 5 on, and one item long enough to need a two-byte length. Tests compare whole
// lists with this one, so it has to return the same values on each call.
std::vector<Bytes> TestItems() {
  std::vector<Bytes> items;
  items.push_back(Text("3301020012345"));
  items.push_back(Bytes{0xB2, 0xE2, 0xCA, 0xD4, 0xD3, 0xA1, 0xD5, 0xC2});  // GBK
  for (int i = 3; i <= 28; ++i) items.push_back(i % 5 == 0 ? Bytes{} : Text("item" + std::to_string(i)));
  items[23] = Bytes(199, 'x');  // an extension slot filled up
  return items;
}

// --- the PSAM engine as the driver would drive it

struct Psam {
  // Declared before t0 because the T=0 layer is built on a reference to this engine; members are
  // destroyed in reverse order, so the layer goes first.
  PsamEngine engine;
  Bytes samId;
  std::unique_ptr<T0Layer> t0;  // when set, commands go over a T=0 line

  Psam(const Scenario& s, uint8_t role, bool overT0 = false)
      : engine(s.MakePsam(role)), samId(Scenario::DefaultSamId(role)) {
    // The layer has to exist before the power-on, as Line() picks the path by looking at t0.
    // Without it the engine is addressed directly.
    if (overT0) t0 = std::make_unique<T0Layer>(engine);
    Line().PowerOn();
  }
  // The cast gives both branches the common base type, which the conditional operator needs to
  // return one reference.
  CardEngine& Line() { return t0 ? static_cast<CardEngine&>(*t0) : engine; }
  // Sends one command, checks the status word and returns the answer without it. A status 61 xx on
  // the T=0 line means xx bytes are waiting, so one GET RESPONSE fetches them: 61 01 leads to 00
  // C0 00 00 01. The expected status is compared with the last answer, so callers need not know
  // which line is in use. A mismatch is recorded and the test continues.
  Bytes Send(const Bytes& cmd, uint16_t sw = 0x9000) {
    Bytes a = Line().Transmit(cmd);
    if (t0 && (SwOf(a) >> 8) == 0x61)
      a = Line().Transmit(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(SwOf(a) & 0xFF)});
    EXPECT_EQ(SwOf(a), sw) << HexText(cmd);
    return DataOf(a);
  }
  // Asks for 16 bytes (10 hex). Each call leaves a new pending random in the module, so the token2
  // passed to GenerateSk has to answer the latest token1.
  Bytes Token1(uint8_t kid) { return Send(Bytes{0x80, 0x2A, 0x1B, kid, 0x10}); }
  // The length byte is fixed at 20 hex, so token2 has to be exactly 32 bytes. On success the
  // module answers with the single byte 01.
  Bytes GenerateSk(uint8_t kid, const Bytes& token2, uint16_t sw = 0x9000) {
    return Send(Concat({Bytes{0x80, 0x3A, 0x1B, kid, 0x20}, token2}), sw);
  }
  // 80 FA in 240-byte pieces with the current key.
  Bytes Cipher(bool decrypt, const Bytes& data) {
    Bytes out;
    // 240 is 15 blocks of 16 bytes, so each piece before the last ends on a block boundary: 336
    // bytes go out as 240 and 96. The data has to be a multiple of 16 long already; callers pad it
    // first. Empty data sends no command and returns nothing.
    for (size_t off = 0; off < data.size(); off += 240) {
      size_t n = std::min<size_t>(240, data.size() - off);
      Bytes header{0x80, 0xFA, static_cast<uint8_t>(decrypt ? 0x80 : 0x00), 0x00, static_cast<uint8_t>(n)};
      Bytes piece = Send(Concat(
          {header, Bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n))}));
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }
  Bytes SkCipher(uint8_t kid, bool decrypt, const Bytes& data) {
    // This short form of 80 3A makes the session key current and answers with its index. It has to
    // come before the cipher commands, since a key derived by 80 1A in between would otherwise
    // still be the current one. An index of 0 means the module holds no session key.
    Bytes index = Send(Bytes{0x80, 0x3A, 0x1B, kid, 0x01});
    EXPECT_EQ(index.size(), 1u);
    // at() throws on an empty answer, where operator[] would read past the end after the size
    // check above had merely recorded a failure.
    EXPECT_NE(index.at(0), 0);
    return Cipher(decrypt, data);
  }
};

// Gives each test its own servers, store and hit counters, so counts and sessions start from
// nothing. PSAMs are made from the same scenario object as the servers, which is what lets both
// sides derive equal keys. A test normally negotiates a session first, then posts to an endpoint
// and opens the answer with the PSAM.
class SealServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal check, so a test body does not run against a server that failed to start. The port
    // is read after this.
    ASSERT_TRUE(sim.Start());
    client = std::make_unique<httplib::Client>("127.0.0.1", sim.loopback().port());
    client->set_read_timeout(std::chrono::seconds(10));
  }

  // The result is false when no HTTP answer arrived, for instance after a timeout; a refusal by
  // the server is a true result with its own status.
  httplib::Result Post(SealEndpoint e, const std::string& body) {
    return client->Post(SealEndpointPath(e), body, "application/x-www-form-urlencoded");
  }
  // For requests expected to reach HTTP 200. Refusals such as an expired session arrive with 200
  // too and are told apart by the body. The checks are non-fatal because gtest's ASSERT macros
  // need a function returning void; with no answer at all the body is empty.
  std::string PostOk(SealEndpoint e, const std::string& body) {
    auto r = Post(e, body);
    EXPECT_TRUE(r) << SealEndpointPath(e);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << SealEndpointPath(e) << " " << r->body;
    return r->body;
  }

  // Verification key negotiated between `psam` and the server.
  Bytes NegotiateVerify(Psam& psam) {
    // The PSAM's token1 goes to the server, and the 32-byte token2 that comes back makes the PSAM
    // generate its key. Returns token1 because the server masks the picture of a later verify
    // answer with it.
    Bytes token1 = psam.Token1(0x51);
    // Here the token is escaped inside JSON that is not, unlike the verify request, where plain
    // Base64 sits in JSON that is escaped as a whole.
    std::string body = "{\"sam_id\":\"" + HexText(psam.samId) + "\",\"token1\":\"" + B64U(token1) + "\"}\n";
    Json::Value a = ParseJson(PostOk(SealEndpoint::kSealConnect, body));
    EXPECT_EQ(a["status_code"].asString(), "0");
    EXPECT_EQ(a["sam_id"].asString(), HexText(psam.samId));
    Bytes token2 = UnB64U(a["token2"].asString());
    EXPECT_EQ(token2.size(), 32u);
    EXPECT_EQ(psam.GenerateSk(0x51, token2), Bytes{0x01});
    return token1;
  }

  // The same exchange for the personalisation master, with form text in both directions in place
  // of JSON.
  void NegotiatePerso(Psam& psam) {
    Bytes token1 = psam.Token1(0x61);
    std::string raw =
        PostOk(SealEndpoint::kPersonalConnect, "sam_id=" + HexText(psam.samId) + "&Token1=" + B64U(token1));
    // The answer is unescaped before it is split, and UnB64U then unescapes the token again. The
    // second pass is harmless, since Base64 contains no percent sign.
    Fields f = ParseFormAnswer(CurlUnescape(raw));
    EXPECT_EQ(f["result_status"], "0");
    EXPECT_EQ(f["sam_id"], HexText(psam.samId));
    Bytes token2 = UnB64U(f["Token2"]);
    EXPECT_EQ(token2.size(), 32u);
    EXPECT_EQ(psam.GenerateSk(0x61, token2), Bytes{0x01});
  }

  static std::string VerifyBody(const Bytes& uid, const Bytes& samId, const Bytes& token1) {
    return CurlEscape("{\"card_id\":\"" + HexText(uid) + "\",\"dv\":\"v2\",\"sam_id\":\"" + HexText(samId) +
                      "\",\"token1\":\"" + B64(token1) + "\"}\n");
  }

  // Must stay above sim, which is initialised from it.
  Scenario scenario;
  SealServers sim{scenario};
  std::unique_ptr<httplib::Client> client;
  Bytes uid = Scenario::DefaultChipSerial();
};

// Parses the cleartext seal record items: 28 + the date stamp.
std::vector<Bytes> Items(const Bytes& clear) {
  // Stops after 29 items so that the cipher padding behind the last one is not read as another
  // item. It also stops at the first item that cannot be read, so callers check the count before
  // they slice the list.
  std::vector<Bytes> items;
  wire::LvReader r(clear);
  for (int i = 0; i < 29; ++i) {
    auto v = r.Next();
    if (!v) break;
    items.push_back(*v);
  }
  return items;
}

TEST_F(SealServersTest, VerificationHandshakeGivesThePsamAndTheServerOneKey) {
  Psam psam(scenario, kRoleVerification);
  NegotiateVerify(psam);
  auto psamKey = psam.engine.SessionKey(kVerifySessionMaster);
  auto serverKey = sim.SessionKey(kVerifySessionMaster, psam.samId);
  // Stops the test before either key is dereferenced. Both sides are asked for their key directly,
  // so equality does not depend on some answer happening to decrypt.
  ASSERT_TRUE(psamKey && serverKey);
  EXPECT_EQ(*psamKey, *serverKey);
  // Sessions are kept per master as well as per module: a verification handshake must not open a
  // personalisation session.
  EXPECT_FALSE(sim.SessionKey(kPersoSessionMaster, psam.samId));

  // A second negotiation replaces the key on both sides.
  NegotiateVerify(psam);
  EXPECT_EQ(*psam.engine.SessionKey(kVerifySessionMaster), *sim.SessionKey(kVerifySessionMaster, psam.samId));
  // The fresh random behind each token1 has to make a fresh key. Comparing with the copy taken
  // earlier shows the second handshake was not a no-op.
  EXPECT_NE(*psam.engine.SessionKey(kVerifySessionMaster), *psamKey);
}

TEST_F(SealServersTest, PersonalisationHandshakeGivesThePsamAndTheServerOneKey) {
  Psam psam(scenario, kRolePersonalisation);
  NegotiatePerso(psam);
  auto psamKey = psam.engine.SessionKey(kPersoSessionMaster);
  ASSERT_TRUE(psamKey);
  EXPECT_EQ(*psamKey, *sim.SessionKey(kPersoSessionMaster, psam.samId));
}

TEST_F(SealServersTest, HandshakeOverAT0LineAndAPsamReset) {
  // Under T=0 the 80 3A answer comes as 61 01 and a GET RESPONSE.
  for (uint8_t role : {kRoleVerification, kRolePersonalisation}) {
    Psam psam(scenario, role, /*overT0=*/true);
    // Picks the master that belongs to the role; its usage and id also serve as the two parameter
    // bytes of the key query below.
    KeyRef ref = role == kRoleVerification ? kVerifySessionMaster : kPersoSessionMaster;
    if (role == kRoleVerification)
      NegotiateVerify(psam);
    else
      NegotiatePerso(psam);
    ASSERT_TRUE(psam.engine.SessionKey(ref));
    EXPECT_EQ(*psam.engine.SessionKey(ref), *sim.SessionKey(ref, psam.samId));
    // A power-on drops the module's key; the server keeps its own until the
    // next negotiation replaces it.
    psam.Line().PowerOn();
    // The query itself succeeds with 9000, and the data byte 00 reports that no key is left.
    // SkCipher would fail on this index.
    EXPECT_EQ(psam.Send(Bytes{0x80, 0x3A, ref.usage, ref.id, 0x01}), Bytes{0x00});
    EXPECT_TRUE(sim.SessionKey(ref, psam.samId));
  }
}

TEST_F(SealServersTest, AnswerForAnotherKeyOrTokenDoesNotGiveTheServersKey) {
  // In ECB the first half of token2 is token1 itself, so the PSAM's RC check
  // passes whatever master the server used; the keys then differ.
  Psam psam(scenario, kRoleVerification);
  Bytes token1 = psam.Token1(0x51);
  // The verification PSAM's token1 is sent to the personalisation endpoint on purpose, so the
  // server works with the other master.
  std::string raw =
      PostOk(SealEndpoint::kPersonalConnect, "sam_id=" + HexText(psam.samId) + "&Token1=" + B64U(token1));
  Bytes token2 = UnB64U(ParseFormAnswer(CurlUnescape(raw))["Token2"]);
  EXPECT_EQ(Bytes(token2.begin(), token2.begin() + 16), token1);
  // The PSAM accepts this token2 with 9000, as the default status argument checks. A successful
  // key generation is therefore no proof that both sides share a key.
  psam.GenerateSk(0x51, token2);
  EXPECT_NE(*psam.engine.SessionKey(kVerifySessionMaster), *sim.SessionKey(kPersoSessionMaster, psam.samId));

  // A token2 of an earlier token1 is refused: the pending RC is another.
  psam.Token1(0x51);
  psam.GenerateSk(0x51, token2, 0x6A81);
}

TEST_F(SealServersTest, SealVerifyAnswerDecryptsInThePsam) {
  // Puts a finished seal straight into the store, without the apply, register and confirm
  // requests.
  sim.IssueSeal(uid, TestItems(), TestPng());
  Psam psam(scenario, kRoleVerification);
  Bytes token1 = NegotiateVerify(psam);

  Json::Value a = ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, token1)));
  EXPECT_EQ(a["status_code"].asString(), "200");
  Bytes sealdata = UnB64U(a["sealdata"].asString());
  // The PSAM deciphers whole blocks, so the length has to be right before the data is cut into
  // pieces.
  ASSERT_EQ(sealdata.size() % 16, 0u);
  ASSERT_LE(sealdata.size(), 3000u);
  Bytes clear = psam.SkCipher(0x51, true, sealdata);
  // The JSON is ASCII and carries the items as hex digits, so item bytes of 0x80 or above cannot
  // be mistaken for the start of the padding.
  auto end = std::find(clear.begin(), clear.end(), 0x80);
  Json::Value j = ParseJson(std::string(clear.begin(), end));
  EXPECT_EQ(j["card_id"].asString(), HexText(uid));
  EXPECT_EQ(j["sam_id"].asString(), HexText(psam.samId));
  ASSERT_FALSE(j["datestamp_enc"].asString().empty());
  EXPECT_NE(j["datestamp_enc"].asString()[0], '0');
  auto items = Items(HexBytes(j["seal_plain_data"].asString()));
  ASSERT_EQ(items.size(), 29u);
  // The 29th item is the date stamp added by the server, so the comparison covers the first 28.
  EXPECT_EQ(std::vector<Bytes>(items.begin(), items.begin() + 28), TestItems());

  Bytes pic = UnB64U(a["picdata"].asString());
  ASSERT_EQ(pic.size(), TestPng().size());
  // The picture is masked by repeating the 16 bytes of token1, so byte 16 uses token1[0] again. No
  // padding is involved, which is why the length equals that of the clear picture.
  for (size_t i = 0; i < pic.size(); ++i) pic[i] ^= token1[i % 16];
  EXPECT_EQ(pic, TestPng());
}

TEST_F(SealServersTest, SealVerifyStatuses) {
  Psam psam(scenario, kRoleVerification);
  // Sixteen bytes that never came from the PSAM. The requests below show that the server uses the
  // token1 it is sent and does not compare it with the handshake.
  Bytes random = sm4::Random(16);
  // No session key at the server: session expired.
  EXPECT_EQ(ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, random)))["status_code"]
                .asString(),
            "98");
  // With a session but no seal the status changes. The first request lacked both and got 98, so
  // the session is checked before the seal.
  NegotiateVerify(psam);
  EXPECT_EQ(ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, random)))["status_code"]
                .asString(),
            sealstatus::kNoSeal);
  sim.IssueSeal(uid, TestItems(), TestPng());
  // A random token1 (the PSAM already held its key) serves the picture too.
  Json::Value a = ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, random)));
  EXPECT_EQ(a["status_code"].asString(), "200");
  EXPECT_EQ(wire::Xor16(UnB64U(a["picdata"].asString()), random), TestPng());
  // The seal is still in the store, yet the answer returns to 98.
  sim.ExpireSessions();
  EXPECT_EQ(ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, random)))["status_code"]
                .asString(),
            "98");
}

// The whole personalisation: approveNew, connect, apply, register, confirm,
// with the PSAM doing what the client has it do.
TEST_F(SealServersTest, PersonalisationIssuesASealThatTheChipAndTheVerifierAgreeOn) {
  Bytes name{0xB2, 0xE2, 0xCA, 0xD4};
  // The JSON follows a JSON= prefix and is not escaped as a whole; the name alone is, as Base64 of
  // its bytes.
  std::string approve =
      "JSON={\"address_code\":\"001100\",\"approveNo\":\"\",\"signet_change_infomation\":\"1\","
      "\"signet_change_state\":\"a\",\"signet_code_new\":\"3301020012345\",\"signet_code_old\":\"\","
      "\"signet_name_new\":\"" +
      B64U(name) + "\",\"signet_name_old\":\"\",\"signet_type_code_new\":\"01\"}\n";
  EXPECT_EQ(PostOk(SealEndpoint::kApproveNew, approve), "result_status=0");
  ASSERT_EQ(sim.Approvals().size(), 1u);
  EXPECT_EQ(sim.Approvals()[0].sealName, name);
  EXPECT_EQ(sim.Approvals()[0].sealCode, "3301020012345");

  Psam psam(scenario, kRolePersonalisation);
  NegotiatePerso(psam);

  std::vector<Bytes> items = TestItems();
  std::vector<Bytes> extra{Text("91330100"), Text("red"), Text("approver"),
                           Text("20261220"), Text("A-1"), Text("1")};
  // a collects the 28 seal items and b the six further ones, each with its own length. Both are
  // wrapped again and then as a pair, giving LV(LV(a) LV(b)), so the server can tell where one
  // list ends and the other begins.
  Bytes a, b;
  for (const auto& v : items) a = Concat({a, Lv(v)});
  for (const auto& v : extra) b = Concat({b, Lv(v)});
  Bytes plv = Lv(Concat({Lv(a), Lv(b)}));
  Bytes contentEnc = psam.SkCipher(0x61, false, Pad(plv));
  // The picture key is the serial followed by its complement, encrypted under the session key.
  // Eight bytes and eight inverted ones, 86 becoming 79 for instance, make one block and so one
  // 16-byte SM4 key. It depends on the session key, so a new handshake would give another.
  Bytes notUid = uid;
  for (auto& x : notUid) x = static_cast<uint8_t>(~x);
  Bytes dk = psam.SkCipher(0x61, false, Concat({uid, notUid}));
  Bytes source = Bytes(5000, 0x42);
  // The source picture is compressed before it is padded and encrypted; the other picture is sent
  // uncompressed. The store is later expected to hold the source in its expanded form.
  std::string apply = "{\"content_encryption\":\"" + B64U(contentEnc) +
                      "\",\"dv\":\"v2\",\"pic_compress\":\"" + B64U(sm4::EcbEncrypt(dk, Pad(TestPng()))) +
                      "\",\"pic_content\":\"" + B64U(sm4::EcbEncrypt(dk, Pad(Deflate(source)))) +
                      "\",\"sam_id\":\"" + HexText(psam.samId) + "\",\"uid\":\"" + HexText(uid) + "\"}\n";
  // Split without unescaping first, so the values keep their escapes until UnB64U removes them.
  Fields f = ParseFormAnswer(PostOk(SealEndpoint::kApply, apply));
  EXPECT_EQ(f["result_status"], "0");

  // content_encryption: LV(LV(E_SK(A)) LV(E_SK(B))); A decrypts under the
  // chip's seal-data key to the 29 items.
  Bytes content = UnB64U(f["content_encryption"]);
  wire::LvReader outer(content);
  auto whole = outer.Next();
  // Nothing may follow the outer value. The same check on the inner reader shows that it holds
  // exactly two parts.
  ASSERT_TRUE(whole && outer.AtEnd());
  wire::LvReader inner(*whole);
  auto protectedA = inner.Next();
  auto protectedB = inner.Next();
  ASSERT_TRUE(protectedA && protectedB && inner.AtEnd());
  // Removing the session key's layer leaves A still encrypted under the chip's own key, the form
  // in which it is written to the chip.
  Bytes aChip = psam.SkCipher(0x61, true, *protectedA);
  Bytes bChip = psam.SkCipher(0x61, true, *protectedB);
  // Counts the length bytes as well. Together with the two bytes 90 80 in front, the file stays
  // within the 1502 bytes that the offline test checks.
  EXPECT_LE(Lv(aChip).size() + Lv(bChip).size(), 1500u);
  // Derives the chip's seal-data key from its serial and makes it current. Both SkCipher calls
  // have to come earlier, because each of them selects the session key; the Cipher call below then
  // uses this key.
  psam.Send(Concat({Bytes{0x80, 0x1A, 0x38, 0x41, 0x08}, uid}));
  auto chipItems = Items(psam.Cipher(true, aChip));
  ASSERT_EQ(chipItems.size(), 29u);
  EXPECT_EQ(std::vector<Bytes>(chipItems.begin(), chipItems.begin() + 28), items);
  // What the client writes to file 7 is what the store says it holds.
  EXPECT_EQ(Concat({Bytes{0x90, 0x80}, Lv(aChip), Lv(bChip)}), sim.ChipSealFile(uid));

  // The returned picture is protected with the same derived key as the uploaded ones. It is
  // compared with its padding, because the padded form is what goes into the chip file.
  Bytes picture = sm4::EcbDecrypt(dk, UnB64U(f["pic_black_white"]));
  EXPECT_EQ(picture, Pad(TestPng()));
  Bytes file9 = sim.ChipPictureFile(uid);
  // The 17-byte head holds width, height and picture length, each after a length byte or tag, with
  // the low byte first. 40 is written 28 00 00 00, and the padded 336 bytes become 50 01 00 00.
  // The upper two length bytes are 0 as the test picture is below 65536 bytes.
  EXPECT_EQ(
      Bytes(file9.begin(), file9.begin() + 17),
      Concat({HexBytes("04 28000000 04 1E000000 01 01 84"),
              Bytes{static_cast<uint8_t>(picture.size()), static_cast<uint8_t>(picture.size() >> 8), 0, 0}}));
  EXPECT_EQ(Bytes(file9.begin() + 17, file9.end()), picture);

  auto seal = sim.Seal(uid);
  ASSERT_TRUE(seal);
  // Apply alone leaves the seal at this stage; register and confirm have to follow in that order.
  EXPECT_EQ(seal->stage, IssuedSeal::Stage::kApplied);
  EXPECT_EQ(seal->extraItems, extra);
  EXPECT_EQ(seal->sourcePicture, source);

  // Not yet confirmed: a repeated apply is accepted; verification sees no seal.
  EXPECT_EQ(ParseFormAnswer(PostOk(SealEndpoint::kApply, apply))["result_status"], "0");
  std::string ids = "UID=" + HexText(uid) + "&sam_id=" + HexText(psam.samId);
  // Confirm before register is refused. The valid confirm further down shows that this refusal
  // does not spoil the record.
  EXPECT_EQ(PostOk(SealEndpoint::kConfirm, ids + "&signet_code_new=x&Id_card_code=y&confirm_user_name=" +
                                               B64U(Text("op")) + "&confirm_date=20261221"),
            "result_status=" + std::string(sealstatus::kUnknownCard));
  EXPECT_EQ(PostOk(SealEndpoint::kRegister, ids + "&personal_status=1"), "result_status=0");
  // The code contains '&' and '=' to prove the escaping: it travels as 33%2601%3D2, and would
  // split into two fields if sent raw. The user name goes as Base64 and is expected back in the
  // store as its original bytes.
  std::string confirm =
      ids + "&signet_code_new=" + CurlEscape("33&01=2") + "&Id_card_code=330102199001011234" +
      "&confirm_user_name=" + B64U(Bytes{0xD5, 0xC5, 0xC8, 0xFD}) + "&confirm_date=20261221";
  EXPECT_EQ(PostOk(SealEndpoint::kConfirm, confirm), "result_status=0");
  seal = sim.Seal(uid);
  EXPECT_EQ(seal->stage, IssuedSeal::Stage::kConfirmed);
  EXPECT_EQ(seal->confirmation["signet_code_new"], "33&01=2");
  EXPECT_EQ(seal->confirmation["confirm_user_name"], "\xD5\xC5\xC8\xFD");
  EXPECT_EQ(seal->confirmation["Id_card_code"], "330102199001011234");
  // The request that was accepted twice before is refused once the seal is confirmed.
  EXPECT_EQ(ParseFormAnswer(PostOk(SealEndpoint::kApply, apply))["result_status"],
            sealstatus::kAlreadyIssued);

  // The verifier serves the issued seal.
  Psam verifier(scenario, kRoleVerification);
  // A module of the other role with its own session, so the seal is read back without any key from
  // the personalisation.
  Bytes token1 = NegotiateVerify(verifier);
  Json::Value v = ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, verifier.samId, token1)));
  EXPECT_EQ(v["status_code"].asString(), "200");
  Bytes clear = verifier.SkCipher(0x51, true, UnB64U(v["sealdata"].asString()));
  Json::Value j = ParseJson(std::string(clear.begin(), std::find(clear.begin(), clear.end(), 0x80)));
  EXPECT_EQ(HexBytes(j["seal_plain_data"].asString()), sim.SealPlainData(uid));
}

TEST_F(SealServersTest, ChipFilesServeTheOfflineCheck) {
  sim.IssueSeal(uid, TestItems(), TestPng());
  SealChipEngine chip(scenario.MakeChip(uid));
  Bytes f7 = sim.ChipSealFile(uid);
  ASSERT_LE(f7.size(), 1502u);
  // The chip file is filled with zeros to 4096 bytes. The lengths inside it therefore have to mark
  // where the content ends.
  f7.resize(4096, 0);
  chip.SetFile(kFileSealData, f7);
  // The offline check: item A decrypted by the PSAM under Div(K 3841, uid).
  Bytes stored = chip.File(kFileSealData);
  // Skips the two leading bytes 90 80. The first value after them is A, whose length keeps the
  // zero filling out of the cipher data.
  Bytes itemsArea(stored.begin() + 2, stored.end());
  wire::LvReader r(itemsArea);
  auto a = r.Next();
  ASSERT_TRUE(a);
  Psam psam(scenario, kRoleVerification);
  // No handshake with the server takes place in this test: the key comes from the module's master
  // and the chip's serial alone.
  psam.Send(Concat({Bytes{0x80, 0x1A, 0x38, 0x41, 0x08}, uid}));
  auto items = Items(psam.Cipher(true, *a));
  ASSERT_EQ(items.size(), 29u);
  EXPECT_EQ(std::vector<Bytes>(items.begin(), items.begin() + 28), TestItems());
}

TEST_F(SealServersTest, StandardCardSessionAndOnlineVerify) {
  sim.IssueSeal(uid, TestItems(), TestPng());
  auto verifyBody = CurlEscape("{\"card_id\":\"" + HexText(uid) + "\",\"dv\":\"v2\"}\n");
  // Before a connect there is no card session, and the refusal is the bare status text, not JSON
  // and not encrypted.
  EXPECT_EQ(PostOk(SealEndpoint::kOnlineVerify, verifyBody), "98");

  Bytes rc = sm4::Random(16);
  Json::Value c =
      ParseJson(PostOk(SealEndpoint::kOnlineConnect, CurlEscape("{\"card_id\":\"" + HexText(uid) +
                                                                "\",\"rc\":\"" + HexText(rc) + "\"}\n")));
  EXPECT_EQ(c["status_code"].asString(), "0");
  // Both are hex text, so 32 characters stand for 16 bytes.
  ASSERT_EQ(c["token1"].asString().size(), 32u);
  ASSERT_EQ(c["rr"].asString().size(), 32u);
  StandardCardKeys keys = sim.StandardCardKeysFor(uid);
  // What the card checks in EXTERNAL AUTHENTICATE and answers to INTERNAL
  // AUTHENTICATE of Rc xor Rr.
  EXPECT_EQ(HexBytes(c["token1"].asString()), sm4::EcbEncrypt(keys.externalAuth, rc));
  // The session key is the card's internal-authentication key applied to Rc xor Rr. Since both
  // randoms go in, neither side fixes the key alone.
  Bytes x = rc;
  Bytes rr = HexBytes(c["rr"].asString());
  for (size_t i = 0; i < 16; ++i) x[i] ^= rr[i];
  Bytes sk = sm4::EcbEncrypt(keys.internalAuth, x);
  EXPECT_EQ(sk, *sim.CardSessionKey(uid));

  std::string answer = PostOk(SealEndpoint::kOnlineVerify, verifyBody);
  // A refusal would be a two-character status such as 98; anything longer is taken as the
  // protected answer and decrypted.
  ASSERT_GT(answer.size(), 2u);
  Bytes clear = sm4::EcbDecrypt(sk, UnB64U(answer));
  Json::Value j = ParseJson(std::string(clear.begin(), clear.end()));  // padding after the object
  EXPECT_EQ(j["status_code"].asString(), "0");
  EXPECT_EQ(j["result"].asString(), "0");
  EXPECT_EQ(HexBytes(j["seal_plain_data"].asString()), sim.SealPlainData(uid));
  EXPECT_EQ(UnB64U(j["pic_black_white"].asString()), TestPng());

  // Keys set for a card replace the derived ones.
  Bytes other = HexBytes("0102030405060708");
  // The first value is the external-authentication key, the one that token1 is checked against
  // below, and the second is the internal one.
  sim.SetStandardCardKeys(other, {Bytes(16, 0x11), Bytes(16, 0x22)});
  Json::Value c2 =
      ParseJson(PostOk(SealEndpoint::kOnlineConnect, CurlEscape("{\"card_id\":\"" + HexText(other) +
                                                                "\",\"rc\":\"" + HexText(rc) + "\"}\n")));
  EXPECT_EQ(HexBytes(c2["token1"].asString()), sm4::EcbEncrypt(Bytes(16, 0x11), rc));
  // A card with no seal: the server refuses it inside the protected answer.
  std::string none = PostOk(SealEndpoint::kOnlineVerify,
                            CurlEscape("{\"card_id\":\"" + HexText(other) + "\",\"dv\":\"v2\"}\n"));
  // This refusal comes encrypted because the connect above gave the card a session, in contrast to
  // the bare 98 at the start.
  Bytes clear2 = sm4::EcbDecrypt(*sim.CardSessionKey(other), UnB64U(none));
  EXPECT_EQ(ParseJson(std::string(clear2.begin(), clear2.end()))["status_code"].asString(),
            sealstatus::kNoSeal);
}

TEST_F(SealServersTest, RevokeKeepsTheCallersBytesAndRevokesTheSeal) {
  sim.IssueSeal(uid, TestItems(), TestPng());
  // The cause and the name are raw GBK bytes inside the JSON, without Base64 or escaping. The
  // server has to store them byte for byte, without treating them as UTF-8.
  std::string body = "{\"UID\":\"" + HexText(uid) + "\",\"cause\":\"\xD7\xA2\xCF\xFA\",\"sam_id\":\"" +
                     HexText(Scenario::DefaultSamId(kRolePersonalisation)) +
                     "\",\"signet_code\":\"3301020012345\",\"signet_name\":\"\xB2\xE2\xCA\xD4\"}\n";
  EXPECT_EQ(ParseJson(PostOk(SealEndpoint::kRevoke, body))["result_status"].asString(), "0");
  ASSERT_EQ(sim.Revocations().size(), 1u);
  EXPECT_EQ(sim.Revocations()[0].cause, "\xD7\xA2\xCF\xFA");
  EXPECT_EQ(sim.Revocations()[0].sealName, "\xB2\xE2\xCA\xD4");
  EXPECT_EQ(sim.Seal(uid)->stage, IssuedSeal::Stage::kRevoked);

  Psam psam(scenario, kRoleVerification);
  Bytes token1 = NegotiateVerify(psam);
  // The session is valid and the seal exists, so this status can only come from the revocation,
  // not from 98 or the no-seal case.
  EXPECT_EQ(ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, token1)))["status_code"]
                .asString(),
            sealstatus::kSealRevoked);

  // Without a chip the seal code names the seal.
  Bytes other = HexBytes("1111111111111111");
  // This seal has the same code as the first one, which is already revoked by now. The request
  // with an empty UID therefore has to find the one still in force.
  sim.IssueSeal(other, TestItems(), TestPng());
  sim.Seal(other);
  PostOk(SealEndpoint::kRevoke,
         "{\"UID\":\"\",\"cause\":\"c\",\"sam_id\":\"\",\"signet_code\":\"3301020012345\",\"signet_name\":"
         "\"n\"}\n");
  EXPECT_EQ(sim.Seal(other)->stage, IssuedSeal::Stage::kRevoked);
}

TEST_F(SealServersTest, ExpiredSessionsAnswerTheExpiredStatus) {
  Psam psam(scenario, kRolePersonalisation);
  NegotiatePerso(psam);
  // The seal is issued for this module, so the card is known and the missing session is the reason
  // left for the refusals below.
  sim.IssueSeal(uid, TestItems(), TestPng(), psam.samId);
  sim.ExpireSessions();
  std::string ids = "UID=" + HexText(uid) + "&sam_id=" + HexText(psam.samId);
  EXPECT_EQ(PostOk(SealEndpoint::kRegister, ids + "&personal_status=1"), "result_status=2");
  EXPECT_EQ(PostOk(SealEndpoint::kConfirm,
                   ids + "&signet_code_new=a&Id_card_code=b&confirm_user_name=&confirm_date=c"),
            "result_status=2");
  // One block of filler stands in each encrypted field. With no session key the server cannot open
  // them, so it has to answer from the session state; the answer is the status alone, without the
  // other fields.
  std::string apply = "{\"content_encryption\":\"" + B64U(Bytes(16, 1)) +
                      "\",\"dv\":\"v2\",\"pic_compress\":\"" + B64U(Bytes(16, 2)) + "\",\"pic_content\":\"" +
                      B64U(Bytes(16, 3)) + "\",\"sam_id\":\"" + HexText(psam.samId) + "\",\"uid\":\"" +
                      HexText(uid) + "\"}\n";
  EXPECT_EQ(PostOk(SealEndpoint::kApply, apply), "result_status=2");
}

TEST_F(SealServersTest, MalformedRequestsGetHttp400) {
  struct Case {
    SealEndpoint e;
    std::string body;
  };
  // Each body breaks the shape of a request: a missing prefix or member, text that is not JSON, or
  // a value of the wrong length, such as a 15-byte token, a 4-byte UID or a 2-byte rc. These get
  // an HTTP error, while well-formed requests that are refused get 200 with a status in the body.
  const Case cases[] = {
      {SealEndpoint::kApproveNew, "{\"signet_code_new\":\"1\"}\n"},  // no JSON= prefix
      {SealEndpoint::kPersonalConnect, "sam_id=0053414D00000001"},
      {SealEndpoint::kPersonalConnect, "sam_id=0053414D00000001&Token1=" + B64U(Bytes(15, 1))},
      {SealEndpoint::kApply, "{\"uid\":\"8610000012345678\"}\n"},
      {SealEndpoint::kRegister, "UID=86100000&sam_id=0053414D00000001&personal_status=1"},
      {SealEndpoint::kRevoke, "not json"},
      {SealEndpoint::kSealConnect, "{\"sam_id\":\"00\",\"token1\":\"AAAA\"}\n"},
      {SealEndpoint::kSealVerify, CurlEscape("{\"card_id\":\"8610000012345678\"}\n")},
      {SealEndpoint::kOnlineConnect, CurlEscape("{\"card_id\":\"8610000012345678\",\"rc\":\"0102\"}\n")},
      {SealEndpoint::kOnlineVerify, "{"},
  };
  for (const auto& c : cases) {
    // Post is used here because PostOk would record a failure for anything but 200.
    auto r = Post(c.e, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << SealEndpointPath(c.e) << " " << c.body;
  }
}

// The client posts every body form-encoded: the largest apply it can build
// reaches the handler whole (and the record), an empty body too; beyond the
// limit the server refuses it.
TEST_F(SealServersTest, FormBodiesUpToTheLimitReachTheHandler) {
  // The 1000 bytes of room take the 11 characters of JSON around the value and keep the body just
  // under the limit.
  const std::string large(LoopbackServer::kMaxBodyBytes - 1000, 'A');
  for (const std::string& body : {std::string("{\"uid\":\"") + large + "\"}\n", std::string()}) {
    auto r = Post(SealEndpoint::kApply, body);
    ASSERT_TRUE(r);
    // 400 comes from the handler's own check of the request. A body refused for its size would get
    // 413 before that.
    EXPECT_EQ(r->status, 400) << body.size();
    auto requests = sim.loopback().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body, body);
  }
  EXPECT_EQ(sim.Hits(SealEndpoint::kApply), 2);

  // One byte past the limit. The hit count stays at 2 afterwards, so the refusal comes before the
  // endpoint counts the request.
  auto r = Post(SealEndpoint::kApply, std::string(LoopbackServer::kMaxBodyBytes + 1, 'A'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(sim.Hits(SealEndpoint::kApply), 2);
}

// --- failure injection

struct FaultCase {
  SealEndpoint e;
  std::string expected;  // the answer to a status "7" fault
};

TEST_F(SealServersTest, EveryEndpointAnswersAForcedStatusHttpStatusAndRawBody) {
  // The endpoints answer in three shapes: form text, a JSON object and, for the online verify, the
  // bare status. A forced status has to keep the shape of its endpoint, or a client would fail on
  // the format and not on the status.
  const FaultCase cases[] = {
      {SealEndpoint::kApproveNew, "result_status=7"},
      {SealEndpoint::kPersonalConnect, "result_status=7"},
      {SealEndpoint::kApply, "result_status=7"},
      {SealEndpoint::kRegister, "result_status=7"},
      {SealEndpoint::kConfirm, "result_status=7"},
      {SealEndpoint::kRevoke, "{\"result_status\":\"7\"}"},
      {SealEndpoint::kSealConnect, "{\"status_code\":\"7\"}"},
      {SealEndpoint::kSealVerify, "{\"status_code\":\"7\"}"},
      {SealEndpoint::kOnlineConnect, "{\"status_code\":\"7\"}"},
      {SealEndpoint::kOnlineVerify, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SealEndpointPath(c.e));
    SealFault f;
    f.status = "7";
    sim.SetFault(c.e, f);
    // The body does not matter: the status alone is answered.
    EXPECT_EQ(PostOk(c.e, "anything"), c.expected);

    // Starts from an empty fault so that the forced "7" does not carry over. Setting it replaces
    // the fault the endpoint had.
    f = SealFault{};
    f.httpStatus = 503;
    f.rawBody = "<html>busy</html>";
    f.count = 1;
    sim.SetFault(c.e, f);
    auto r = Post(c.e, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "<html>busy</html>");
    // count 1: the next request is served normally (here: a bad request).
    r = Post(c.e, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Requests answered by a fault count as hits like the one served normally.
    EXPECT_EQ(sim.Hits(c.e), 3);
  }
}

TEST_F(SealServersTest, FaultLetsRequestsThroughThenAppliesToACount) {
  Psam psam(scenario, kRoleVerification);
  sim.IssueSeal(uid, TestItems(), TestPng());
  Bytes token1 = NegotiateVerify(psam);
  SealFault f;
  f.status = "98";
  // The first request passes, the next two are forced and the fault is then used up, which gives
  // 200, 98, 98, 200 for the four requests.
  f.after = 1;
  f.count = 2;
  sim.SetFault(SealEndpoint::kSealVerify, f);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i)
    got.push_back(
        ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, token1)))["status_code"]
            .asString());
  EXPECT_EQ(got, (std::vector<std::string>{"200", "98", "98", "200"}));
  // A forced status leaves the store alone: the key is still there.
  EXPECT_TRUE(sim.SessionKey(kVerifySessionMaster, psam.samId));
  sim.ClearFaults();
}

TEST_F(SealServersTest, MembersAreReplacedOrLeftOut) {
  Psam psam(scenario, kRoleVerification);
  SealFault f;
  // A value replaces the member and nullopt removes it, while members that are not named keep what
  // the server computed. The status therefore still reads 0.
  f.members["sam_id"] = "1053414D00000001";
  f.members["token2"] = std::nullopt;
  sim.SetFault(SealEndpoint::kSealConnect, f);
  Bytes token1 = psam.Token1(0x51);
  Json::Value a =
      ParseJson(PostOk(SealEndpoint::kSealConnect,
                       "{\"sam_id\":\"" + HexText(psam.samId) + "\",\"token1\":\"" + B64U(token1) + "\"}\n"));
  EXPECT_EQ(a["sam_id"].asString(), "1053414D00000001");
  EXPECT_FALSE(a.isMember("token2"));
  EXPECT_EQ(a["status_code"].asString(), "0");

  SealFault g;
  // Names are matched as the endpoint spells them: Token2 with a capital here, token2 in the JSON
  // connect above.
  g.members["Token2"] = std::nullopt;
  g.members["result_status"] = "103002";
  sim.SetFault(SealEndpoint::kPersonalConnect, g);
  std::string raw =
      PostOk(SealEndpoint::kPersonalConnect, "sam_id=" + HexText(psam.samId) + "&Token1=" + B64U(token1));
  // Comparing the whole text also fixes the order of the fields and shows that no empty Token2 is
  // left behind.
  EXPECT_EQ(raw, "result_status=103002&sam_id=" + HexText(psam.samId));

  SealFault h;
  // 30 hex digits are 15 bytes, one short of a block. The rr beside it keeps its full length.
  h.members["token1"] = std::string(30, 'A');
  sim.SetFault(SealEndpoint::kOnlineConnect, h);
  Json::Value c = ParseJson(PostOk(
      SealEndpoint::kOnlineConnect,
      CurlEscape("{\"card_id\":\"" + HexText(uid) + "\",\"rc\":\"" + HexText(Bytes(16, 5)) + "\"}\n")));
  EXPECT_EQ(c["token1"].asString().size(), 30u);
  EXPECT_EQ(c["rr"].asString().size(), 32u);
}

TEST_F(SealServersTest, OversizeMembers) {
  sim.IssueSeal(uid, TestItems(), TestPng());
  Psam psam(scenario, kRoleVerification);
  Bytes token1 = psam.Token1(0x51);
  SealFault f;
  // The size counts decoded bytes, so it is checked after the Base64 is undone.
  f.oversize = {"token2", 48};
  f.count = 1;
  sim.SetFault(SealEndpoint::kSealConnect, f);
  std::string connect = "{\"sam_id\":\"" + HexText(psam.samId) + "\",\"token1\":\"" + B64U(token1) + "\"}\n";
  Bytes token2 = UnB64U(ParseJson(PostOk(SealEndpoint::kSealConnect, connect))["token2"].asString());
  ASSERT_EQ(token2.size(), 48u);
  // Its first 32 bytes are the real token2.
  EXPECT_EQ(psam.GenerateSk(0x51, Bytes(token2.begin(), token2.begin() + 32)), Bytes{0x01});

  SealFault p;
  p.oversize = {"Token2", 40};
  sim.SetFault(SealEndpoint::kPersonalConnect, p);
  std::string raw =
      PostOk(SealEndpoint::kPersonalConnect, "sam_id=" + HexText(psam.samId) + "&Token1=" + B64U(token1));
  EXPECT_EQ(UnB64U(ParseFormAnswer(CurlUnescape(raw))["Token2"]).size(), 40u);

  // Each call replaces the previous fault of the verify endpoint, so one member at a time is
  // enlarged. All calls share the session made above.
  auto verify = [&](const std::string& member, size_t bytes) {
    SealFault v;
    v.oversize = {member, bytes};
    sim.SetFault(SealEndpoint::kSealVerify, v);
    Json::Value a = ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, token1)));
    EXPECT_EQ(a["status_code"].asString(), "200");
    return a;
  };
  // 3100 is not a multiple of 16, and the next one is 3104, so the check allows for more. The JSON
  // still parses up to the first 0x80, which shows that the surplus lies behind it.
  Json::Value a = verify("sealdata", 3100);
  Bytes clear = psam.SkCipher(0x51, true, UnB64U(a["sealdata"].asString()));
  EXPECT_GE(clear.size(), 3100u);
  EXPECT_EQ(ParseJson(std::string(clear.begin(), std::find(clear.begin(), clear.end(), 0x80)))["card_id"]
                .asString(),
            HexText(uid));

  // The size goes to the first item, with the length 82 01 2C in front. The other items have to
  // stay readable, hence the count of 29.
  a = verify("seal_plain_data", 300);
  clear = psam.SkCipher(0x51, true, UnB64U(a["sealdata"].asString()));
  Json::Value j = ParseJson(std::string(clear.begin(), std::find(clear.begin(), clear.end(), 0x80)));
  auto items = Items(HexBytes(j["seal_plain_data"].asString()));
  ASSERT_EQ(items.size(), 29u);
  EXPECT_EQ(items[0].size(), 300u);  // the seal-code slot holds 20

  // The size is exact here because the picture is masked, not block encrypted, and so is not
  // rounded up.
  a = verify("picdata", 60000);
  EXPECT_EQ(UnB64U(a["picdata"].asString()).size(), 60000u);

  SealFault o;
  // Sent as hex, so 20 bytes make 40 digits. The server still opens a card session, which the
  // online verify below needs.
  o.oversize = {"rr", 20};
  sim.SetFault(SealEndpoint::kOnlineConnect, o);
  Json::Value c = ParseJson(PostOk(
      SealEndpoint::kOnlineConnect,
      CurlEscape("{\"card_id\":\"" + HexText(uid) + "\",\"rc\":\"" + HexText(Bytes(16, 5)) + "\"}\n")));
  EXPECT_EQ(c["rr"].asString().size(), 40u);
  SealFault ov;
  ov.oversize = {"pic_black_white", 52000};
  sim.SetFault(SealEndpoint::kOnlineVerify, ov);
  std::string answer = PostOk(SealEndpoint::kOnlineVerify,
                              CurlEscape("{\"card_id\":\"" + HexText(uid) + "\",\"dv\":\"v2\"}\n"));
  Bytes clearOnline = sm4::EcbDecrypt(*sim.CardSessionKey(uid), UnB64U(answer));
  Json::Value jo = ParseJson(std::string(clearOnline.begin(), clearOnline.end()));
  EXPECT_EQ(UnB64U(jo["pic_black_white"].asString()).size(), 52000u);
}

TEST_F(SealServersTest, ProtectedAnswersCarryTheFaultsMembers) {
  sim.IssueSeal(uid, TestItems(), TestPng());
  Psam psam(scenario, kRoleVerification);
  Bytes token1 = NegotiateVerify(psam);
  SealFault f;
  // sealMembers alters the JSON inside the encrypted part, while members alters the outer answer.
  // The server encrypts after the change, so the PSAM still decrypts it cleanly.
  f.sealMembers["sam_id"] = "1053414D00000001";
  // A normal date stamp does not begin with '0', as the plain verify test checks, so this value is
  // one the server would not send by itself.
  f.sealMembers["datestamp_enc"] = "020261221";
  f.sealMembers["card_id"] = std::nullopt;
  sim.SetFault(SealEndpoint::kSealVerify, f);
  Json::Value a = ParseJson(PostOk(SealEndpoint::kSealVerify, VerifyBody(uid, psam.samId, token1)));
  Bytes clear = psam.SkCipher(0x51, true, UnB64U(a["sealdata"].asString()));
  Json::Value j = ParseJson(std::string(clear.begin(), std::find(clear.begin(), clear.end(), 0x80)));
  EXPECT_EQ(j["sam_id"].asString(), "1053414D00000001");
  EXPECT_EQ(j["datestamp_enc"].asString(), "020261221");
  EXPECT_FALSE(j.isMember("card_id"));
  EXPECT_FALSE(j["seal_plain_data"].asString().empty());

  SealFault g;
  // Replaces the whole clear text before padding and encryption. The eight characters come back
  // with 80 and seven zero bytes behind them, one block in all.
  g.sealText = "not json";
  sim.SetFault(SealEndpoint::kOnlineVerify, g);
  // Sent for its effect, the card session; the answer is not needed.
  PostOk(SealEndpoint::kOnlineConnect,
         CurlEscape("{\"card_id\":\"" + HexText(uid) + "\",\"rc\":\"" + HexText(Bytes(16, 5)) + "\"}\n"));
  std::string answer = PostOk(SealEndpoint::kOnlineVerify,
                              CurlEscape("{\"card_id\":\"" + HexText(uid) + "\",\"dv\":\"v2\"}\n"));
  EXPECT_EQ(sm4::EcbDecrypt(*sim.CardSessionKey(uid), UnB64U(answer)), Pad(Text("not json")));
}

TEST_F(SealServersTest, OversizeApplyItems) {
  Psam psam(scenario, kRolePersonalisation);
  NegotiatePerso(psam);
  Bytes a, b;
  for (const auto& v : TestItems()) a = Concat({a, Lv(v)});
  // Six empty items are six zero length bytes, the smallest list that still has all its places.
  for (int i = 0; i < 6; ++i) b = Concat({b, Lv(Bytes{})});
  Bytes notUid = uid;
  for (auto& x : notUid) x = static_cast<uint8_t>(~x);
  Bytes dk = psam.SkCipher(0x61, false, Concat({uid, notUid}));
  std::string apply = "{\"content_encryption\":\"" +
                      B64U(psam.SkCipher(0x61, false, Pad(Lv(Concat({Lv(a), Lv(b)}))))) +
                      "\",\"dv\":\"v2\",\"pic_compress\":\"" + B64U(sm4::EcbEncrypt(dk, Pad(TestPng()))) +
                      "\",\"pic_content\":\"" + B64U(sm4::EcbEncrypt(dk, Pad(Deflate(Bytes(10, 1))))) +
                      "\",\"sam_id\":\"" + HexText(psam.samId) + "\",\"uid\":\"" + HexText(uid) + "\"}\n";
  SealFault f;
  f.oversize = {"content_encryption", 1600};
  f.count = 1;
  sim.SetFault(SealEndpoint::kApply, f);
  Bytes content = UnB64U(ParseFormAnswer(PostOk(SealEndpoint::kApply, apply))["content_encryption"]);
  wire::LvReader outer(content);
  auto whole = outer.Next();
  ASSERT_TRUE(whole);
  wire::LvReader inner(*whole);
  // The size is applied to A, the first inner value. The lengths around it are still consistent,
  // or the readers could not reach it.
  EXPECT_GE(inner.Next()->size(), 1600u);

  SealFault g;
  // A repeated apply is accepted because the seal was never confirmed. 51300 is not a multiple of
  // 16, so the padded cipher text has to be longer: the next multiple is 51312.
  g.oversize = {"pic_black_white", 51300};
  sim.SetFault(SealEndpoint::kApply, g);
  Bytes pic = UnB64U(ParseFormAnswer(PostOk(SealEndpoint::kApply, apply))["pic_black_white"]);
  EXPECT_GT(pic.size(), 51300u);
}

TEST(SealServersTls, ServesBothRolesOverHttps) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/sealsim-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  TestCa ca(dir);
  ASSERT_TRUE(ca.ok());
  Scenario scenario;
  // Handing over an issued certificate makes the server speak HTTPS. This test builds its own
  // server because the fixture starts one without it.
  SealServers sim(scenario, ca.Issue("server"));
  ASSERT_TRUE(sim.Start());
  EXPECT_EQ(sim.BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient client("127.0.0.1", sim.loopback().port());
  // The client trusts the test CA and verification is on, so the request succeeds only with a
  // certificate that chains to it.
  client.set_ca_cert_path(ca.caFile().c_str());
  client.enable_server_certificate_verification(true);
  Psam psam(scenario, kRolePersonalisation);
  Bytes token1 = psam.Token1(0x61);
  auto r = client.Post(SealEndpointPath(SealEndpoint::kPersonalConnect),
                       "sam_id=" + HexText(psam.samId) + "&Token1=" + B64U(token1),
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  Bytes token2 = UnB64U(ParseFormAnswer(CurlUnescape(r->body))["Token2"]);
  psam.GenerateSk(0x61, token2);
  EXPECT_EQ(*psam.engine.SessionKey(kPersoSessionMaster), *sim.SessionKey(kPersoSessionMaster, psam.samId));
  // Stopped before the directory with the CA's files is removed.
  sim.Stop();
  std::filesystem::remove_all(dir);
}

TEST_F(SealServersTest, SlowAnswerOutlastsAShortClientTimeout) {
  for (SealEndpoint e : {SealEndpoint::kApproveNew, SealEndpoint::kSealVerify, SealEndpoint::kOnlineVerify}) {
    SealFault f;
    // The delay is 3000 ms against a client limit of 200 ms, so the margin is wide enough for a
    // slow machine. Each round uses a new client, so a connection that timed out is not used
    // again.
    f.delay = std::chrono::milliseconds(3000);
    f.status = "0";
    f.count = 1;
    sim.SetFault(e, f);
    httplib::Client impatient("127.0.0.1", sim.loopback().port());
    impatient.set_read_timeout(std::chrono::milliseconds(200));
    auto r = impatient.Post(SealEndpointPath(e), "x", "application/x-www-form-urlencoded");
    // A false result means that no answer arrived in time; an HTTP error status would be a true
    // one.
    EXPECT_FALSE(r) << SealEndpointPath(e);
  }
  // Stopping does not wait for the sleeping handlers.
  sim.Stop();
}

}  // namespace
}  // namespace testbed
