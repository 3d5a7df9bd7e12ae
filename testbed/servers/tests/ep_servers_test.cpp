// The simulated electronic-seal servers driven with raw HTTP, their crypto
// checked against the PC/SC security module and the seal carrier engines
// and against OpenSSL.
#include "testbed/ep_servers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "ep_crypto.h"
#include "seal_wire.h"
#include "testbed/apdu.h"
#include "testbed/psam_engine.h"
#include "testbed/seal_card_engine.h"
#include "testbed/sm4.h"

namespace testbed {
namespace {

using Members = std::map<std::string, std::string>;
using wire::Base64;

// A PNG signature and the start of its header, 32 by 16 pixels, followed by 40 filler bytes. It
// cannot be decoded as an image, but the tests compare bytes. At 64 bytes it already fills whole
// blocks, so Pad80 adds a full one and makes it 80.
const Bytes kPng =
    Concat({HexBytes("89504E470D0A1A0A 0000000D 49484452 00000020 00000010"), Bytes(40, 0x5A)});

// Each filler value repeats its member's name, so a field that lands in the wrong place shows up
// in a comparison. The fixed values below replace or add those the tests refer to directly.
Members SealFields() {
  Members m;
  for (const char* name : {"accept_date",         "approval",
                           "approve_date",        "approve_unit_code",
                           "approve_unit_name",   "carve_unit_chinese",
                           "carve_unit_code",     "carve_unit_english",
                           "carve_unit_minority", "department",
                           "ext_field1",          "ext_field2",
                           "ext_field3",          "ext_field4",
                           "ext_field5",          "make_date",
                           "mark_compress",       "person_identity",
                           "person_name",         "position",
                           "print_explain",       "record_status",
                           "seal_material_code",  "seal_name",
                           "seal_operator",       "seal_operator_identity",
                           "seal_status",         "social_credit_code",
                           "unit_type",           "use_unit_chinese",
                           "use_unit_code",       "use_unit_english",
                           "use_unit_minority"})
    m[name] = std::string("v-") + name;
  m["seal_code"] = "1101000000001";
  m["seal_type_code"] = "01";
  m["seal_spec"] = "40x40";
  m["seal_name"] = "\xB2\xE2\xCA\xD4";  // GBK bytes pass unchanged
  return m;
}

// r || s of a DER signature, as the carrier answers it.
Bytes RsOf(const ECDSA_SIG* sig) {
  // Both numbers are left-padded to 32 bytes. Without that, an r with a leading zero byte would be
  // one byte shorter and s would no longer start at offset 32.
  Bytes rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  return rs;
}

// Sends one command and returns the answer without its status word. With data, hex must be the
// four header bytes, because the length byte is inserted at index 4; it is a single byte, so data
// may not pass 255. Without data, hex may carry its own expected length. A wrong status is
// reported but does not stop the test.
Bytes Ok(CardEngine& card, const std::string& hex, const Bytes& data = {}) {
  Bytes cmd = Concat({HexBytes(hex), data});
  if (!data.empty()) cmd.insert(cmd.begin() + 4, static_cast<uint8_t>(data.size()));
  Bytes a = card.Transmit(cmd);
  EXPECT_EQ(SwOf(a), 0x9000) << hex;
  return DataOf(a);
}

// Gives each test a new simulator, security module and carrier, all made from one Scenario so that
// their keys agree. Tests that need an encrypted request call Negotiate first; the others talk to
// the servers directly.
class EpServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start());
    client = std::make_unique<httplib::Client>(sim.BaseUrl());
  }

  // A body that is no JSON object comes back under the member "unparsed", so tests can look at it.
  // A failed transfer gives an empty map, and http is then left as the caller set it.
  Members Post(const std::string& path, const std::string& body, int* http = nullptr) {
    auto res = client->Post(path, body, "application/x-www-form-urlencoded");
    EXPECT_TRUE(res);
    if (!res) return {};
    if (http) *http = res->status;
    return wire::ParseJsonObject(res->body).value_or(Members{{"unparsed", res->body}});
  }
  // The JSON text goes out as it is with a final newline, although the content type says form
  // data; no form encoding is applied.
  Members Post(EpEndpoint e, const Members& m, int* http = nullptr) {
    return Post(EpEndpointPath(e), wire::JsonObject(m) + "\n", http);
  }

  // The PSAM negotiates its session key through connect.
  void Negotiate() {
    // token1 comes from the module and the server's token2 goes back into it, so both ends take
    // part before a session key is used. The ASSERT leaves this helper only; the calling test
    // continues after a failure.
    Bytes token1 = Ok(psam, "80 2A 1B 61 10");
    Members a = Post(EpEndpoint::kConnect, {{"sam_id", HexText(samId)}, {"token1", Base64(token1)}});
    ASSERT_EQ(a["result_status"], "0");
    Ok(psam, "80 3A 1B 61", *wire::FromBase64(a["token2"]));
  }
  // In 224-byte chunks, P1 the chunk's position, as the client sends them.
  Bytes PsamEncrypt(const Bytes& data) {
    Bytes out;
    // 224 is 14 blocks of 16 bytes, so a chunk border never splits a block. Empty input sends no
    // command and returns nothing.
    for (size_t at = 0; at < data.size(); at += 224) {
      size_t n = std::min<size_t>(224, data.size() - at);
      bool first = at == 0, last = at + n == data.size();
      // 500 bytes go out as 224, 224 and 52 with P1 01, 02 and 03; 224 bytes or fewer are first
      // and last at once and use 00.
      const char* head = first && last ? "80 FA 00 00"
                         : first       ? "80 FA 01 00"
                         : last        ? "80 FA 03 00"
                                       : "80 FA 02 00";
      out = Concat({out, Ok(psam, head, Bytes(data.begin() + at, data.begin() + at + n))});
    }
    return out;
  }

  // An apply as the client builds it: key pairs on the carrier exported with
  // their MACs under key 4, the pictures under the picture key, the seal
  // fields under the session key.
  Members ApplyRequest(const Members& fields, const Bytes& bmp, const Bytes& png) {
    Members apply;
    // The carrier makes one key pair for signing and one for authentication, in different files.
    // Both rounds run the same commands and differ in the file references and in the prefix of the
    // members they fill.
    for (const char* kind : {"sign", "auth"}) {
      Ok(card, std::string("80 40 00 00"),
         HexBytes(std::string(kind) == "sign" ? "C0022A02 C2022A01" : "C0022B02 C2022B01"));
      // The challenge is drawn before the export and sent along as the session member, next to the
      // MAC the export returned.
      Bytes session = Ok(card, "00 84 00 00 10");
      Bytes mac = Ok(card, "80 C9 E0 00", HexBytes(std::string(kind) == "sign" ? "C0022A02" : "C0022B02"));
      Bytes xy = Ok(card, "80 C9 E0 80 00");
      EXPECT_GE(mac.size(), 4u);
      EXPECT_GE(xy.size(), 64u);
      apply[std::string(kind) + "_session"] = Base64(session);
      // The answers hold more than is needed, so the values are taken from the end: the last 4
      // bytes are the MAC, the last 64 the public point as X and Y.
      apply[std::string(kind) + "_mac"] = Base64(Bytes(mac.end() - 4, mac.end()));
      apply[std::string(kind) + "_pubkey"] = Base64(Bytes(xy.end() - 64, xy.end()));
    }
    // compressBound gives the worst-case size for the buffer; compress then replaces zlen with the
    // real length, to which the buffer is cut.
    uLongf zlen = compressBound(bmp.size());
    Bytes zipped(zlen);
    EXPECT_EQ(compress(zipped.data(), &zlen, bmp.data(), bmp.size()), Z_OK);
    zipped.resize(zlen);
    // The picture key is the serial followed by its complement, encrypted by the module under the
    // session: a serial byte 5A has the partner A5.
    Bytes notUid = uid;
    for (auto& b : notUid) b = static_cast<uint8_t>(~b);
    Bytes pk = PsamEncrypt(Concat({uid, notUid}));
    // The bitmap is deflated before encryption, the PNG is not. Padding comes last because ECB
    // needs whole blocks.
    apply["pic_content"] = Base64(sm4::EcbEncrypt(pk, wire::Pad80(zipped)));
    apply["pic_compress"] = Base64(sm4::EcbEncrypt(pk, wire::Pad80(png)));
    // The field text is longer than one chunk, so PsamEncrypt also exercises its first, middle and
    // last commands here.
    apply["content_encryption"] =
        Base64(PsamEncrypt(wire::Pad80(wire::ToBytes(wire::JsonObject(fields) + "\n"))));
    apply["sam_id"] = HexText(samId);
    apply["uid"] = HexText(uid);
    return apply;
  }

  // The order of declaration matters: members are initialised from top to bottom, and the
  // simulator and both engines are built from s.
  Scenario s;
  EpServers sim{s};
  std::unique_ptr<httplib::Client> client;
  PsamEngine psam{s.MakePcscPsam()};
  SealCardEngine card{s.MakeSealCard()};
  Bytes samId = Scenario::DefaultSamId(kRolePersonalisation);
  Bytes uid = Scenario::DefaultCarrierSerial();
};

TEST_F(EpServersTest, SessionKeyAgreesWithThePsamAndRevocationDecryptsTheCode) {
  Negotiate();
  ASSERT_TRUE(sim.SessionKey(samId));
  // The two keys are held by separate implementations, the module engine and the servers, so
  // equality shows that both derived the same one.
  EXPECT_EQ(psam.SessionKey(kPersoSessionMaster), sim.SessionKey(samId));

  sim.IssueCarrier(uid, epcarrier::kInUse, SealFields(), kPng);
  // The seal code travels padded and encrypted under the session key, while the serial goes in
  // clear text. An empty serial leaves the code as the sole way to find the carrier.
  auto revoke = [&](const std::string& code, const std::string& uidText) {
    return Post(EpEndpoint::kRevoke, {{"cause", "lost"},
                                      {"sam_id", HexText(samId)},
                                      {"seal_code", Base64(PsamEncrypt(wire::Pad80(wire::ToBytes(code))))},
                                      {"seal_name", "name"},
                                      {"uid", uidText}})["result_status"];
  };
  // The refusals run while the carrier is still in use, since the successful call changes its
  // state for good. The same request sent again then answers kWrongState.
  EXPECT_EQ(revoke("1101000000002", HexText(uid)), epstatus::kCodeMismatch);
  EXPECT_EQ(revoke("1101000000001", "0000000000000009"), epstatus::kUnknownCarrier);
  EXPECT_EQ(revoke("1101000000001", HexText(uid)), epstatus::kOk);  // 16-byte ciphertext
  EXPECT_EQ(sim.Carrier(uid)->status, epcarrier::kRevoked);
  EXPECT_EQ(revoke("1101000000001", HexText(uid)), epstatus::kWrongState);
  // One entry after four calls: the refused requests left no record.
  ASSERT_EQ(sim.Revocations().size(), 1u);
  EXPECT_EQ(sim.Revocations()[0].sealCode, "1101000000001");

  // By seal code alone, with a 32-byte ciphertext.
  const std::string longCode(20, '7');
  // A second carrier is needed because the first is already revoked. Its code has 20 characters,
  // which Pad80 extends to 32 bytes, whereas the 13 characters used above fit one block.
  Members fields = SealFields();
  fields["seal_code"] = longCode;
  sim.IssueCarrier(HexBytes("0102030405060708"), epcarrier::kInUse, fields, kPng);
  EXPECT_EQ(revoke(longCode, ""), epstatus::kOk);
  EXPECT_EQ(sim.Carrier(HexBytes("0102030405060708"))->status, epcarrier::kRevoked);

  sim.ExpireSessions();
  // This carrier is already revoked, so kReset instead of kWrongState shows that the missing
  // session is noticed before the carrier's state.
  EXPECT_EQ(revoke(longCode, ""), epstatus::kReset);
}

// The whole personalisation as a client runs it, with the carrier's MACs and
// the PSAM's session key; the answers decrypted and parsed here.
TEST_F(EpServersTest, PersonalisationWalksTheCarrierStates) {
  Negotiate();
  // The copy of the session key lets the test decrypt the answers itself, without going through
  // the module.
  Bytes sk = *psam.SessionKey(kPersoSessionMaster);
  auto status = [&]() {
    return Post(EpEndpoint::kCarrierStatus, {{"sam_id", HexText(samId)}, {"uid", HexText(uid)}});
  };
  EXPECT_EQ(status()["carrier_status"], "0");

  const Members fields = SealFields();
  Bytes bmp(3000, 0x42);
  Members apply = ApplyRequest(fields, bmp, kPng);

  // The same apply is sent before and after approval, so the change of answer comes from the
  // approval alone.
  EXPECT_EQ(Post(EpEndpoint::kApply, apply)["result_status"], epstatus::kNotApproved);
  Members approval{{"address_code", "001100"},
                   {"approveNo", ""},
                   {"seal_change_infomation", "1"},
                   {"seal_change_state", "a"},
                   {"seal_code_new", fields.at("seal_code")},
                   {"seal_code_old", ""},
                   {"seal_name_new", fields.at("seal_name")},
                   {"seal_name_old", ""},
                   {"seal_type_code_new", "01"}};
  // One digit of the address code differs, and the request is refused. The unchanged approval goes
  // through right after it, and the carrier's status stays "0" because approving does not move it.
  Members wrong = approval;
  wrong["address_code"] = "001101";
  EXPECT_EQ(Post(EpEndpoint::kApproveNew, wrong)["result_status"], epstatus::kBadRequest);
  EXPECT_EQ(Post(EpEndpoint::kApproveNew, approval)["result_status"], "0");
  EXPECT_EQ(status()["carrier_status"], "0");

  Members badMac = apply;
  // Four zero bytes replace the signing key's MAC and the rest stays valid. The refusal does not
  // use up the approval, as the next apply succeeds.
  badMac["sign_mac"] = Base64(Bytes(4, 0));
  EXPECT_EQ(Post(EpEndpoint::kApply, badMac)["result_status"], epstatus::kBadMac);
  Members applied = Post(EpEndpoint::kApply, apply);
  ASSERT_EQ(applied["result_status"], "0");

  // The answer: four LV items under the session key, file 7 content likewise.
  auto plain = wire::Unpad80(sm4::EcbDecrypt(sk, *wire::FromBase64(applied["content_encryption"])));
  ASSERT_TRUE(plain);
  // The cleartext is one LV item that itself holds the list, so it takes two readers: the outer
  // yields the list, the inner its items.
  wire::LvReader outer(*plain);
  auto list = outer.Next();
  ASSERT_TRUE(list);
  wire::LvReader items(*list);
  // The declarators are evaluated from left to right, which gives the items their names. A failed
  // Next does not advance, so a broken earlier item leaves tail empty as well and the check below
  // covers all four.
  auto signCert = items.Next(), authCert = items.Next(), block = items.Next(), tail = items.Next();
  ASSERT_TRUE(tail && items.AtEnd());
  EXPECT_EQ(*block, kPng);
  EXPECT_EQ(*tail, epcrypto::Sm3(kPng));  // what the carrier's seal write answers
  auto signer = epcrypto::ReadCertificate(*signCert);
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->commonName, fields.at("seal_code"));
  // The certified key must be the one the carrier exported, which ties the certificate to this
  // apply.
  EXPECT_EQ(Base64(signer->publicXy), apply["sign_pubkey"]);
  EXPECT_EQ(Base64(epcrypto::ReadCertificate(*authCert)->publicXy), apply["auth_pubkey"]);
  {
    // d2i_X509 moves the pointer it is given, so it gets a separate one and signCert still points
    // to its start.
    const unsigned char* p = signCert->data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(signCert->size()));
    ASSERT_TRUE(x);
    char org[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof org);
    EXPECT_STREQ(org, "01 1101000000001");
    // Signed by the issuer key with the default SM2 identity.
    unsigned char* tbs = nullptr;
    // Re-encodes the part of the certificate the signature covers, in a buffer OpenSSL allocates
    // and the test frees. The signature found below it is a DER pair inside the bit string and
    // belongs to x, so x is freed last.
    int tbsLen = i2d_re_X509_tbs(x, &tbs);
    const ASN1_BIT_STRING* sigBits = nullptr;
    X509_get0_signature(&sigBits, nullptr, x);
    const unsigned char* sp = ASN1_STRING_get0_data(sigBits);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &sp, ASN1_STRING_length(sigBits));
    ASSERT_TRUE(sig && tbsLen > 0);
    Bytes rs = RsOf(sig);
    EXPECT_TRUE(epcrypto::Sm2Verify(sim.IssuerPublicKey(), "1234567812345678", Bytes(tbs, tbs + tbsLen), rs));
    // SM2 hashes the signer's identity into the digest, so the same signature must fail under
    // another one.
    EXPECT_FALSE(epcrypto::Sm2Verify(sim.IssuerPublicKey(), "other", Bytes(tbs, tbs + tbsLen), rs));
    ECDSA_SIG_free(sig);
    OPENSSL_free(tbs);
    X509_free(x);
  }
  auto file7 = wire::Unpad80(sm4::EcbDecrypt(sk, *wire::FromBase64(applied["content_encryption_seal"])));
  ASSERT_TRUE(file7);
  // File 7 is again one outer item around a list. The loop stops at the end as well as at a broken
  // item, so the count of 20 also proves that none was cut off.
  wire::LvReader f7(*file7);
  auto info = f7.Next();
  ASSERT_TRUE(info && f7.AtEnd());
  wire::LvReader infoItems(*info);
  std::vector<Bytes> all;
  while (auto v = infoItems.Next()) all.push_back(*v);
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(wire::ToText(all[18]), "40x40");
  // The stored picture equals the original bitmap, so the server has undone the encryption, the
  // padding and the compression.
  EXPECT_EQ(sim.Carrier(uid)->picture, bmp);

  Members again = status();
  EXPECT_EQ(again["carrier_status"], "2");
  // The status answer repeats the protected file byte for byte; under the same key, ECB gives
  // equal output for equal content.
  EXPECT_EQ(again["content_encryption_seal"], applied["content_encryption_seal"]);
  Bytes firstCert = sim.Carrier(uid)->signCertificate;
  EXPECT_EQ(Post(EpEndpoint::kApply, apply)["result_status"], "0");  // applied again: same certificates
  EXPECT_EQ(sim.Carrier(uid)->signCertificate, firstCert);

  Members confirm{{"confirm_date", "20261226"},
                  {"confirm_user_name", "operator"},
                  {"id_card_code", "110101199001011234"},
                  {"seal_code_new", fields.at("seal_code")},
                  {"uid", HexText(uid)}};
  // Confirmation before registration is refused. The status then goes from "2" to "3" with the
  // registration and to "4" with the confirmation, and refused calls in between do not move it.
  EXPECT_EQ(Post(EpEndpoint::kConfirm, confirm)["result_status"], epstatus::kWrongState);
  EXPECT_EQ(
      Post(EpEndpoint::kRegister, {{"personal_status", "0"}, {"uid", "0000000000000009"}})["result_status"],
      epstatus::kUnknownCarrier);
  EXPECT_EQ(Post(EpEndpoint::kRegister, {{"personal_status", "0"}, {"uid", HexText(uid)}})["result_status"],
            "0");
  EXPECT_EQ(status()["carrier_status"], "3");
  Members otherCode = confirm;
  otherCode["seal_code_new"] = "9";
  EXPECT_EQ(Post(EpEndpoint::kConfirm, otherCode)["result_status"], epstatus::kCodeMismatch);
  EXPECT_EQ(Post(EpEndpoint::kConfirm, confirm)["result_status"], "0");
  EXPECT_EQ(status()["carrier_status"], "4");
  // The request is kept member by member as it was sent, and from here on a further apply is
  // refused.
  EXPECT_EQ(sim.Carrier(uid)->confirmation, confirm);
  EXPECT_EQ(Post(EpEndpoint::kApply, apply)["result_status"], epstatus::kWrongState);

  // Seal type 50 goes without approval; a PNG beyond the carrier's file does not.
  sim.SetCarrierStatus(uid, epcarrier::kPending);
  Members fifty = SealFields();
  fifty["seal_type_code"] = "50";
  fifty["seal_code"] = "5000000000001";
  // The PNG grows to 64 + 65,536 = 65,600 bytes. The refusal leaves the carrier pending, so the
  // following apply with the small picture succeeds. ApplyRequest makes new key pairs on the
  // carrier for both.
  EXPECT_EQ(
      Post(EpEndpoint::kApply, ApplyRequest(fifty, bmp, Concat({kPng, Bytes(65536, 0)})))["result_status"],
      epstatus::kTooLarge);
  EXPECT_EQ(Post(EpEndpoint::kApply, ApplyRequest(fifty, bmp, kPng))["result_status"], "0");
  EXPECT_EQ(sim.Carrier(uid)->status, epcarrier::kIssued);

  sim.ExpireSessions();
  Members expired = status();
  EXPECT_EQ(expired["result_status"], epstatus::kReset);
  EXPECT_FALSE(expired["response_info"].empty());
}

// Online verification against the carrier engine: its key 3 accepts token1,
// its internal authentication gives the key seal_data decrypts under, and its
// file digests make enc_data_request.
TEST_F(EpServersTest, OnlineVerificationAgreesWithTheCarrier) {
  Members fields = SealFields();
  sim.IssueCarrier(uid, epcarrier::kInUse, fields, kPng);
  // The carrier gets the servers' own version of both files; without it the digests would differ
  // before a row changes anything.
  for (uint16_t fid : {kFileSealData, kFileSealPicture}) card.SetFile(fid, sim.CarrierFile(uid, fid));

  // Rows run in order and their effects add up: the live file source set by the fourth row and the
  // status set by the fifth remain in force afterwards.
  struct Row {
    const char* name;
    std::function<void()> before;
    bool sameRc;
    bool tamperFile;
    std::string status;
  } rows[] = {
      {"in use", [] {}, true, false, "0"},
      {"other rc", [] {}, false, false, epstatus::kNoHandshake},
      {"file changed", [] {}, true, true, epstatus::kDigestMismatch},
      {"file changed, read live",
       [&] {
         // With this source the server reads the carrier engine's current file, so both sides hash
         // the altered content and the same change now passes.
         sim.SetFileSource(
             [this](const Bytes&, uint16_t fid) { return std::optional<Bytes>(card.File(fid)); });
       },
       true, true, "0"},
      {"revoked", [&] { sim.SetCarrierStatus(uid, epcarrier::kRevoked); }, true, false,
       epstatus::kSealRevoked},
      {"registered", [&] { sim.SetCarrierStatus(uid, epcarrier::kRegistered); }, true, false,
       epstatus::kNoSeal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    Bytes rc = Ok(card, "00 84 00 00 10");
    Members c = Post(EpEndpoint::kOnlineConnect, {{"card_id", HexText(uid)}, {"rc", HexText(rc)}});
    // 32 hex digits stand for 16 bytes, the block size the carrier commands below work with.
    ASSERT_EQ(c["token1"].size(), 32u);
    ASSERT_EQ(c["rr"].size(), 32u);
    Ok(card, "00 82 00 03", HexBytes(c["token1"]));
    // The carrier derives the session key from rc XOR rr, so both sides' random values enter it.
    // The server must reach the same key without the carrier's help.
    Bytes x = rc, rr = HexBytes(c["rr"]);
    for (size_t i = 0; i < 16; ++i) x[i] ^= rr[i];
    Bytes skv = Ok(card, "00 88 00 03", x);
    EXPECT_EQ(sim.CardSessionKey(uid), skv);
    if (row.tamperFile) {
      // One bit changes after the handshake, so the session key stays right and the digest is the
      // sole difference.
      Bytes f7 = card.File(kFileSealData);
      f7[5] ^= 1;
      card.SetFile(kFileSealData, f7);
    }
    Bytes d = rc;
    // The digested text is rc followed by the three file digests in this fixed order, 16 + 3 * 32
    // = 112 bytes, hashed once more to 32. The file identifier goes into the command high byte
    // first: 0x1311 becomes C0 02 13 11.
    for (uint16_t fid : {0x1311, 0x0009, 0x0007}) {
      Bytes h = Ok(card, "80 C4 41 03",
                   Bytes{0xC0, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
      ASSERT_GE(h.size(), 32u);
      d = Concat({d, Bytes(h.end() - 32, h.end())});
    }
    Members v = Post(EpEndpoint::kSealVerify, {{"enc_data_request", Base64(epcrypto::Sm3(d))},
                                               {"rc", row.sameRc ? HexText(rc) : HexText(Bytes(16, 1))},
                                               {"uid", HexText(uid)}});
    EXPECT_EQ(v["result_status"], row.status);
    // The original file is restored before the early continue below, so a refused row does not
    // pass its change to the next.
    if (row.tamperFile) card.SetFile(kFileSealData, sim.CarrierFile(uid, kFileSealData));
    if (row.status != "0") continue;
    auto text = wire::Unpad80(sm4::EcbDecrypt(skv, *wire::FromBase64(v["seal_data"])));
    ASSERT_TRUE(text);
    auto j = wire::ParseJsonObject(wire::ToText(*text));
    ASSERT_TRUE(j);
    // The answer carries a selection of the stored fields: ext_field5 is among the 26,
    // use_unit_code is not. The seal name must return with its original bytes.
    EXPECT_EQ(j->size(), 26u);
    EXPECT_EQ((*j)["seal_name"], fields["seal_name"]);
    EXPECT_EQ((*j)["ext_field5"], fields["ext_field5"]);
    EXPECT_FALSE(j->count("use_unit_code"));
    EXPECT_EQ(*wire::FromBase64(v["response_pic"]), kPng);
  }
}

// seal/verify through the servers' own carrier files (no engine), with the
// protected cleartext and the picture changed by faults.
TEST_F(EpServersTest, VerificationFaultsChangeTheProtectedAnswer) {
  sim.IssueCarrier(uid, epcarrier::kInUse, SealFields(), kPng);
  // Runs a whole handshake and verification with a new rc and returns the decrypted text with the
  // picture. The connect call must come first, as it creates the session key read next. The status
  // stays "0" because the faults change the content and not the outcome.
  auto verify = [&]() {
    Bytes rc = sm4::Random(16);
    Post(EpEndpoint::kOnlineConnect, {{"card_id", HexText(uid)}, {"rc", HexText(rc)}});
    Bytes skv = *sim.CardSessionKey(uid);
    Bytes d = rc;
    for (uint16_t fid : {0x1311, 0x0009, 0x0007}) d = Concat({d, epcrypto::Sm3(sim.CarrierFile(uid, fid))});
    Members v =
        Post(EpEndpoint::kSealVerify,
             {{"enc_data_request", Base64(epcrypto::Sm3(d))}, {"rc", HexText(rc)}, {"uid", HexText(uid)}});
    EXPECT_EQ(v["result_status"], "0");
    auto text = wire::Unpad80(sm4::EcbDecrypt(skv, *wire::FromBase64(v["seal_data"])));
    return std::make_pair(wire::ToText(text.value_or(Bytes())), *wire::FromBase64(v["response_pic"]));
  };
  EpFault members;
  // A member set to nullopt is removed and one with a value is replaced, both before encryption,
  // so the answer still decrypts properly.
  members.sealMembers = {{"seal_name", std::nullopt}, {"seal_code", "X"}};
  members.oversize = {{"response_pic", 70000}};
  sim.SetFault(EpEndpoint::kSealVerify, members);
  auto [text, picture] = verify();
  auto j = wire::ParseJsonObject(text);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->count("seal_name"));
  EXPECT_EQ((*j)["seal_code"], "X");
  EXPECT_EQ(picture.size(), 70000u);
  // The oversize answer keeps the real 64 bytes at the front and is extended behind them to
  // 70,000.
  EXPECT_TRUE(std::equal(kPng.begin(), kPng.end(), picture.begin()));

  EpFault whole;
  // Here the entire cleartext is replaced, which produces a correctly encrypted answer whose
  // content is not JSON.
  whole.sealText = "not json";
  sim.SetFault(EpEndpoint::kSealVerify, whole);
  EXPECT_EQ(verify().first, "not json");
}

Bytes Sm2Sign(EVP_PKEY* key, const std::string& id, const Bytes& msg) {
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  // The identity has to be set before EVP_DigestSignInit, because it enters the digest ahead of
  // the message.
  EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key);
  size_t len = 0;
  // The first call without a buffer asks for the largest size; the second stores the real length
  // in len, which can be smaller, so the DER is parsed with len and not der.size().
  EVP_DigestSign(mctx, nullptr, &len, msg.data(), msg.size());
  Bytes der(len);
  EVP_DigestSign(mctx, der.data(), &len, msg.data(), msg.size());
  EVP_MD_CTX_free(mctx);
  // A key context attached by the caller is not freed with the digest context, so it is released
  // separately.
  EVP_PKEY_CTX_free(pctx);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  Bytes rs = RsOf(sig);
  ECDSA_SIG_free(sig);
  return rs;
}

TEST_F(EpServersTest, StampSignCompletesARecordThatTheConfirmationAddressAccepts) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ASSERT_TRUE(key);
  uint8_t point[65];
  size_t plen = 0;
  EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &plen);
  // The exported point is 65 bytes, a format byte and then X and Y; the certificate call takes the
  // 64 behind the format byte.
  Bytes cert = sim.IssueCertificate(Bytes(point + 1, point + 65), "01", "1101000000001", "1101000000001");
  // The certificate starts at 492, the algorithm name at 1992 and the signature at 2004, ending at
  // 2068. The name takes 10 of its 12 bytes and zeros fill the rest. Both must be in place before
  // signing, since the signature covers the first 2,004 bytes.
  Bytes record(3660, 0);
  std::copy(cert.begin(), cert.end(), record.begin() + 492);
  const std::string alg = "sm2WithSm3";
  std::copy(alg.begin(), alg.end(), record.begin() + 1992);
  Bytes rs = Sm2Sign(key, "1101000000001", Bytes(record.begin(), record.begin() + 2004));
  EVP_PKEY_free(key);
  std::copy(rs.begin(), rs.end(), record.begin() + 2004);

  Bytes forged = record;
  // Byte 300 lies in the signed range, so the signature no longer matches.
  forged[300] ^= 1;
  EXPECT_EQ(Post(EpEndpoint::kStampSign, {{"data_request", Base64(forged)}})["result_status"],
            epstatus::kBadSignature);
  // A record to be stamped has 3,660 bytes; 3,668 is the size of a completed one, and is refused
  // here for its length.
  EXPECT_EQ(Post(EpEndpoint::kStampSign, {{"data_request", Base64(Bytes(3668, 0))}})["result_status"],
            epstatus::kBadRequest);
  Members a = Post(EpEndpoint::kStampSign, {{"data_request", Base64(record)}});
  ASSERT_EQ(a["result_status"], "0");
  Bytes full = *wire::FromBase64(a["data_response"]);
  ASSERT_EQ(full.size(), 3668u);
  // Stamping leaves the signer's 2,068 bytes as they were and puts the address directly behind
  // them, ended by a NUL, which is where the string constructor below stops.
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + 2068, full.begin()));
  std::string address(reinterpret_cast<const char*>(full.data() + 2068));
  EXPECT_EQ(address, "EpServers " + sim.BaseUrl() + "/EpersonalVerify/seal/sign_confirm/json");

  auto confirm = [&](const Bytes& r) {
    return Post(EpEndpoint::kSignConfirm, {{"data_request", Base64(r)}})["result_status"];
  };
  EXPECT_EQ(confirm(full), "0");
  Bytes wrongStamp = full;
  // Byte 2190 lies behind the signed range and the signature, so the signer's part still verifies
  // and the stamp is what fails. Byte 100, changed further down, lies within the signed range and
  // gives the other status.
  wrongStamp[2190] ^= 1;
  EXPECT_EQ(confirm(wrongStamp), epstatus::kNotStamped);
  Bytes wrongSigned = full;
  wrongSigned[100] ^= 1;
  EXPECT_EQ(confirm(wrongSigned), epstatus::kBadSignature);
  EXPECT_EQ(confirm(record), epstatus::kBadRequest);  // 3,660 bytes

  EpFault altered;
  // XOR with 1 guarantees a value that differs from the original. The request itself is valid; the
  // byte changes in the server's answer, and the confirmation then notices it.
  altered.recordBytes[100] = static_cast<uint8_t>(record[100] ^ 1);
  sim.SetFault(EpEndpoint::kStampSign, altered);
  Bytes changed =
      *wire::FromBase64(Post(EpEndpoint::kStampSign, {{"data_request", Base64(record)}})["data_response"]);
  EXPECT_NE(changed[100], record[100]);
  EXPECT_EQ(confirm(changed), epstatus::kBadSignature);
  sim.ClearFaults();

  sim.SetConfirmationUrl("https://other.example/confirm");
  Members b = Post(EpEndpoint::kStampSign, {{"data_request", Base64(record)}});
  Bytes second = *wire::FromBase64(b["data_response"]);
  // A configured address is written as given, with no path appended to it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data() + 2068)),
            "EpServers https://other.example/confirm");
}

TEST_F(EpServersTest, FaultsChangeOneEndpointsAnswer) {
  sim.IssueCarrier(uid, epcarrier::kInUse, SealFields(), kPng);
  const Members connect{{"card_id", HexText(uid)}, {"rc", std::string(32, 'A')}};
  // A row pairs a fault with the check that recognises its effect, so a new kind of fault needs
  // one more entry and no further code.
  struct Row {
    const char* name;
    EpFault fault;
    std::function<void(const Members&, int http)> check;
  };
  EpFault status;
  status.status = "12";
  status.info = "服务器忙";
  EpFault missing;
  missing.members["token1"] = std::nullopt;
  EpFault replaced;
  // 30 hex digits are 15 bytes, one short of the normal token. The next fault goes the other way:
  // 17 bytes give 34 digits.
  replaced.members["token1"] = std::string(30, 'A');
  EpFault longer;
  longer.oversize = {{"rr", 17}};
  EpFault raw;
  raw.rawBody = "<html>busy</html>";
  EpFault http;
  http.httpStatus = 500;
  EpFault slow;
  // The row checks that a delayed answer still arrives complete; the elapsed time is not measured.
  slow.delay = std::chrono::milliseconds(50);
  std::vector<Row> rows{
      {"status with text", status,
       [](const Members& m, int) {
         EXPECT_EQ(m.at("result_status"), "12");
         EXPECT_EQ(wire::PercentUnescape(m.at("response_info")), "服务器忙");
         EXPECT_FALSE(m.count("token1"));
       }},
      {"member left out", missing, [](const Members& m, int) { EXPECT_FALSE(m.count("token1")); }},
      {"member replaced", replaced,
       [](const Members& m, int) { EXPECT_EQ(m.at("token1"), std::string(30, 'A')); }},
      {"member oversize", longer, [](const Members& m, int) { EXPECT_EQ(m.at("rr").size(), 34u); }},
      {"malformed body", raw,
       [](const Members& m, int) { EXPECT_EQ(m.at("unparsed"), "<html>busy</html>"); }},
      {"http status", http, [](const Members&, int code) { EXPECT_EQ(code, 500); }},
      {"slow answer", slow, [](const Members& m, int) { EXPECT_EQ(m.at("result_status"), "0"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim.SetFault(EpEndpoint::kOnlineConnect, row.fault);
    int code = 0;
    Members answer = Post(EpEndpoint::kOnlineConnect, connect, &code);
    row.check(answer, code);
    // An empty request is refused by the status endpoint in the ordinary way, which shows that the
    // fault stayed with its own endpoint.
    EXPECT_EQ(Post(EpEndpoint::kCarrierStatus, {})["result_status"],
              epstatus::kBadRequest);  // other endpoints unchanged
  }

  // after / count: one request through, two faulted, then normal again.
  EpFault reset;
  reset.status = epstatus::kReset;
  reset.after = 1;
  reset.count = 2;
  sim.SetFault(EpEndpoint::kOnlineConnect, reset);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(Post(EpEndpoint::kOnlineConnect, connect)["result_status"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", epstatus::kReset, epstatus::kReset, "0"}));
  sim.ClearFaults();

  // Protected cleartext: content_encryption's LV list replaced (a hostile length).
  Negotiate();
  // The carrier is moved to issued, the state in which the status answer brought protected content
  // in the personalisation test. The negotiated session supplies the key that content is encrypted
  // under.
  sim.SetCarrierStatus(uid, epcarrier::kIssued);
  EpFault hostile;
  // The length field announces 0x7FFFFFFF bytes but a single one follows. The padding and
  // encryption around it are correct, so a client meets the bad length only when it reads the
  // list.
  hostile.contentPlain = HexBytes("84 7F FF FF FF 00");
  sim.SetFault(EpEndpoint::kCarrierStatus, hostile);
  Members m = Post(EpEndpoint::kCarrierStatus, {{"sam_id", HexText(samId)}, {"uid", HexText(uid)}});
  Bytes sk = *sim.SessionKey(samId);
  EXPECT_EQ(wire::Unpad80(sm4::EcbDecrypt(sk, *wire::FromBase64(m["content_encryption"]))),
            HexBytes("84 7F FF FF FF 00"));

  // Seven rows and the four calls of the after/count part make 11, so faulted requests are counted
  // as well.
  EXPECT_EQ(sim.Hits(EpEndpoint::kOnlineConnect), 11);
  // This must stand before the last Post, which would otherwise be the most recent request and has
  // no uid.
  EXPECT_EQ(sim.Received().back().members.at("uid"), HexText(uid));
  EXPECT_EQ(Post("/Epersonal/seal/connect", "not json")["result_status"], epstatus::kBadRequest);
}

TEST(EpServersHttps, TheConfirmationAddressIsHttpsWhenTheServersAre) {
  char dir[] = "/tmp/epservers-ca-XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so dir holds the real directory name
  // from here on.
  ASSERT_TRUE(mkdtemp(dir));
  TestCa ca(dir);
  ASSERT_TRUE(ca.ok());
  EpServers sim(Scenario(), ca.Issue("server"));
  ASSERT_TRUE(sim.Start());
  EXPECT_EQ(sim.ConfirmationUrl(), sim.BaseUrl() + "/EpersonalVerify/seal/sign_confirm/json");
  // rfind with start position 0 can match at the beginning alone, which makes this a prefix test;
  // the port behind it varies.
  EXPECT_EQ(sim.BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient client("127.0.0.1", sim.loopback().port());
  // The client checks the server against the test authority, so the request succeeds only if the
  // issued certificate chains to it.
  client.set_ca_cert_path(ca.caFile());
  auto res = client.Post(EpEndpointPath(EpEndpoint::kConnect), "{}", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  // An empty object is readable JSON without the members connect needs. The refusal is enough
  // here, as it proves that an answer came back over TLS.
  EXPECT_EQ(wire::ParseJsonObject(res->body).value_or(Members{})["result_status"], epstatus::kBadRequest);
  // The server is stopped before the directory with its certificate and key is removed.
  sim.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace testbed
