// Simulated personalisation (/personal) and verification (/PersonalVerify)
// servers on one loopback server. They share the scenario's masters with the
// PSAM and seal-chip engines, so a session key negotiated through a PsamEngine
// is the key the server encrypts with, and the seal data they hand out is what
// that chip's seal-data key decrypts. Issued seals live in the store; every
// endpoint can be told to fail (status, body, missing or oversize member,
// HTTP status, delay).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/bytes.h"
#include "testbed/loopback_server.h"
#include "testbed/scenario.h"

namespace testbed {

enum class SealEndpoint {
  kApproveNew,       // /personal/signet/approveNew
  kPersonalConnect,  // /personal/signet/connect
  kApply,            // /personal/signet/apply
  kRegister,         // /personal/signet/register
  kConfirm,          // /personal/signet/confirm
  kRevoke,           // /personal/revoke
  kSealConnect,      // /PersonalVerify/seal/connect/json
  kSealVerify,       // /PersonalVerify/seal/verify/json
  kOnlineConnect,    // /PersonalVerify/online/connect/json
  kOnlineVerify,     // /PersonalVerify/online/verify/json
};
inline constexpr SealEndpoint kAllSealEndpoints[] = {
    SealEndpoint::kApproveNew,  SealEndpoint::kPersonalConnect, SealEndpoint::kApply,
    SealEndpoint::kRegister,    SealEndpoint::kConfirm,         SealEndpoint::kRevoke,
    SealEndpoint::kSealConnect, SealEndpoint::kSealVerify,      SealEndpoint::kOnlineConnect,
    SealEndpoint::kOnlineVerify};
const char* SealEndpointPath(SealEndpoint e);

// Statuses the simulator answers on its own (the servers' other statuses are
// its choice; a fault can force any).
namespace sealstatus {
inline constexpr const char* kOk = "0";
inline constexpr const char* kSessionExpired = "2";  // personalisation
inline constexpr const char* kUnknownCard = "4";     // register/confirm out of order
inline constexpr const char* kAlreadyIssued = "6";   // apply on a confirmed chip
inline constexpr const char* kVerified = "200";      // seal/verify success
inline constexpr const char* kVerifyExpired = "98";  // seal/verify, online/verify
inline constexpr const char* kSealRevoked = "53";
inline constexpr const char* kNoSeal = "54";
}  // namespace sealstatus

// What one endpoint does instead of its normal answer. The fault lets `after`
// requests through, then applies to the next `count` (negative: until
// cleared). Parts combine: the delay comes first, then the answer is built,
// then httpStatus, rawBody, status, members and oversize change it.
struct SealFault {
  std::chrono::milliseconds delay{0};  // a slow answer
  std::optional<int> httpStatus;       // answer with this HTTP status
  std::optional<std::string> rawBody;  // exactly these bytes (a malformed body)
  // The status alone ("result_status" / "status_code"; online/verify: the
  // whole body), nothing else, and the store is left unchanged.
  std::optional<std::string> status;
  // Member values after the normal answer is built; nullopt removes one.
  std::map<std::string, std::optional<std::string>> members;
  // A member carried with `bytes` decoded bytes where it held fewer:
  //   "Token2" / "token2": token2 followed by random bytes;
  //   "content_encryption": item A's protected value grown by whole blocks;
  //   "pic_black_white", "picdata": the picture grown by zero bytes;
  //   "sealdata": the decrypted text grown by blanks inside the object;
  //   "seal_plain_data": the first seal item (the seal code) that long;
  //   "token1", "rr" (online/connect): that many bytes of hex.
  std::optional<std::pair<std::string, size_t>> oversize;
  // Inside the protected answer of seal/verify (J: card_id, datestamp_enc,
  // sam_id, seal_plain_data) and online/verify (pic_black_white, result,
  // seal_plain_data, status_code): members replaced or left out, or the
  // whole cleartext (before padding) replaced.
  std::map<std::string, std::optional<std::string>> sealMembers;
  std::optional<std::string> sealText;
  int after = 0;
  int count = -1;
};

// The 28 seal-record items (the record's slot order), the 6 further
// personalisation items and the PNG of one issued seal.
struct IssuedSeal {
  enum class Stage { kApplied, kRegistered, kConfirmed, kRevoked };
  Bytes uid;                      // 8-byte chip serial
  Bytes samId;                    // the issuing PSAM's SAM id
  std::vector<Bytes> items;       // 28
  std::vector<Bytes> extraItems;  // 6: company code, inkpad, approver, undertake date, approve no, label
  Bytes png;
  Bytes sourcePicture;                  // inflated pic_content (empty for IssueSeal)
  std::string datestamp = "120261221";  // item 29 and datestamp_enc
  Stage stage = Stage::kApplied;
  std::map<std::string, std::string> confirmation;  // the confirm form, decoded
};

struct SealRevocation {
  std::string uid, samId, sealCode, sealName, cause;  // as received
};

struct SealApproval {
  std::string sealCode, sealType;
  Bytes sealName;  // decoded from its Base64 text
};

// Card keys of a standard-reader seal card: EXTERNAL AUTHENTICATE key 1 and
// INTERNAL AUTHENTICATE key 1.
struct StandardCardKeys {
  Bytes externalAuth;
  Bytes internalAuth;
};

class SealServers {
 public:
  // Plain HTTP, or HTTPS with the given certificate.
  explicit SealServers(Scenario scenario = Scenario());
  SealServers(Scenario scenario, const CertFiles& cert);
  ~SealServers();
  SealServers(const SealServers&) = delete;
  SealServers& operator=(const SealServers&) = delete;

  bool Start();
  void Stop();
  // "http[s]://127.0.0.1:port": the base URL of both roles.
  std::string BaseUrl() const;
  LoopbackServer& loopback() { return *server_; }
  const Scenario& scenario() const { return scenario_; }

  // --- store
  // A seal as if personalised and confirmed through `samId`'s PSAM.
  void IssueSeal(const Bytes& uid, std::vector<Bytes> items28, Bytes png,
                 const Bytes& samId = Scenario::DefaultSamId(kRolePersonalisation));
  std::optional<IssuedSeal> Seal(const Bytes& uid) const;
  void RemoveSeal(const Bytes& uid);
  std::vector<SealApproval> Approvals() const;
  std::vector<SealRevocation> Revocations() const;
  // What the personalisation writes on the chip for an issued seal: file 7
  // (90 80, item A under the chip's seal-data key, item B) and file 9
  // (picture header, the picture as decrypted: padded to whole blocks).
  Bytes ChipSealFile(const Bytes& uid) const;
  Bytes ChipPictureFile(const Bytes& uid) const;
  // The 29 items in the clear, as seal_plain_data carries them.
  Bytes SealPlainData(const Bytes& uid) const;

  // --- sessions
  std::optional<Bytes> SessionKey(KeyRef ref, const Bytes& samId) const;
  std::optional<Bytes> CardSessionKey(const Bytes& uid) const;
  // Every session key is forgotten: the next protected request answers
  // "session expired" (2 or 98).
  void ExpireSessions();
  // Standard-card keys: set per card, else Div(master, uid) of the two
  // masters below (change them before Start()).
  void SetStandardCardKeys(const Bytes& uid, StandardCardKeys keys);
  StandardCardKeys StandardCardKeysFor(const Bytes& uid) const;
  Bytes standardExternalMaster;
  Bytes standardInternalMaster;

  // --- faults
  void SetFault(SealEndpoint e, SealFault fault);
  void ClearFault(SealEndpoint e);
  void ClearFaults();
  // Requests the endpoint received (faulted or not).
  int Hits(SealEndpoint e) const;

  struct State;
  // For the handlers, which hold the state's lock.
  StandardCardKeys CardKeysLocked(const Bytes& uid) const;

 private:
  void Routes();
  Scenario scenario_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<State> state_;
};

}  // namespace testbed
