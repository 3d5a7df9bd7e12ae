// Simulated electronic-seal servers: personalisation (/Epersonal/seal) and
// verification and signature (/EpersonalVerify) on one loopback server. They
// share the scenario's masters with the PC/SC security module and the seal
// carrier engines: a session key negotiated through the module is the key the
// server encrypts with, the online handshake answers what the carrier's key 3
// accepts, and the certificates they issue come from the servers' own SM2
// authority. Carriers and their states live in the store; every endpoint can
// be told to fail (status, body, missing or oversize member, HTTP status,
// delay).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/bytes.h"
#include "testbed/loopback_server.h"
#include "testbed/scenario.h"

namespace testbed {

enum class EpEndpoint {
  kConnect,        // /Epersonal/seal/connect
  kCarrierStatus,  // /Epersonal/seal/carrierStatus
  kApproveNew,     // /Epersonal/seal/approveNew
  kApply,          // /Epersonal/seal/apply
  kRegister,       // /Epersonal/seal/register
  kConfirm,        // /Epersonal/seal/confirm
  kRevoke,         // /Epersonal/seal/revoke
  kOnlineConnect,  // /EpersonalVerify/online/connect/json
  kSealVerify,     // /EpersonalVerify/seal/verify/json
  kStampSign,      // /EpersonalVerify/seal/stamp_sign/json
  kSignConfirm,    // /EpersonalVerify/seal/sign_confirm/json, the confirmation address
};
inline constexpr EpEndpoint kAllEpEndpoints[] = {
    EpEndpoint::kConnect,    EpEndpoint::kCarrierStatus, EpEndpoint::kApproveNew, EpEndpoint::kApply,
    EpEndpoint::kRegister,   EpEndpoint::kConfirm,       EpEndpoint::kRevoke,     EpEndpoint::kOnlineConnect,
    EpEndpoint::kSealVerify, EpEndpoint::kStampSign,     EpEndpoint::kSignConfirm};
const char* EpEndpointPath(EpEndpoint e);

// Carrier states as carrierStatus answers them.
namespace epcarrier {
inline constexpr int kUnregistered = 0;  // not known yet, or approved
inline constexpr int kPending = 1;       // waiting for personalisation (set by a test)
inline constexpr int kIssued = 2;        // seal data issued by apply, not yet registered
inline constexpr int kRegistered = 3;    // registered, waiting for confirmation
inline constexpr int kInUse = 4;         // confirmed
inline constexpr int kRevoked = 5;
// -4 .. -1: suspended states a test may set.
}  // namespace epcarrier

// Statuses the simulator answers on its own (a fault can force any other).
namespace epstatus {
inline constexpr const char* kOk = "0";
inline constexpr const char* kReset = "210302";        // no session key for the SAM id
inline constexpr const char* kBadRequest = "210001";   // a member missing or unreadable
inline constexpr const char* kNotApproved = "210011";  // apply before approveNew (seal type not 50)
inline constexpr const char* kWrongState = "210012";   // the carrier is not in the step's state
inline constexpr const char* kBadMac = "210013";       // a public-key MAC does not check
inline constexpr const char* kUnknownCarrier = "210014";
inline constexpr const char* kCodeMismatch = "210015";  // revoke or confirm names another seal code
inline constexpr const char* kTooLarge = "210016";      // PNG or file 7 content beyond its limit
inline constexpr const char* kSealRevoked = "53";       // seal/verify
inline constexpr const char* kNoSeal = "54";            // seal/verify: carrier not in use
inline constexpr const char* kDigestMismatch = "55";    // seal/verify: enc_data_request
inline constexpr const char* kNoHandshake = "56";       // seal/verify without online/connect for that rc
inline constexpr const char* kBadSignature = "57";      // stamp_sign, sign_confirm
inline constexpr const char* kNotStamped = "58";        // sign_confirm: not this server's stamp
}  // namespace epstatus

// What one endpoint does instead of its normal answer. The fault lets `after`
// requests through, then applies to the next `count` (negative: until
// cleared). The delay comes first; `status` replaces the handler (the store is
// left unchanged); then members, oversize, httpStatus and rawBody change the
// answer.
struct EpFault {
  std::chrono::milliseconds delay{0};
  std::optional<int> httpStatus;
  std::optional<std::string> rawBody;  // exactly these bytes (a malformed body)
  std::optional<std::string> status;   // result_status alone ...
  std::optional<std::string> info;     // ... with this response_info (UTF-8, percent-encoded here)
  // Member values after the answer is built; nullopt removes one.
  std::map<std::string, std::optional<std::string>> members;
  // A member carried with `bytes` decoded bytes: a Base64 member ("token2",
  // "content_encryption", "content_encryption_seal", "seal_data",
  // "response_pic", "data_response") grown with zero bytes or cut; "token1"
  // and "rr" that many bytes of hex.
  std::optional<std::pair<std::string, size_t>> oversize;
  // Inside the protected answers: the seal_data cleartext's members replaced
  // or left out, or the whole cleartext (before padding) replaced; the
  // plaintexts of content_encryption (the LV list, before padding) and
  // content_encryption_seal (file 7 content, before padding) replaced.
  std::map<std::string, std::optional<std::string>> sealMembers;
  std::optional<std::string> sealText;
  std::optional<Bytes> contentPlain;
  std::optional<Bytes> contentSealPlain;
  // stamp_sign: bytes of the completed record set at these offsets (a server
  // that alters the signed part).
  std::map<size_t, uint8_t> recordBytes;
  int after = 0;
  int count = -1;
};

// One carrier in the store.
struct EpCarrier {
  Bytes uid;  // 8-byte carrier serial
  int status = epcarrier::kUnregistered;
  Bytes samId;                                      // the PSAM of the last apply
  std::map<std::string, std::string> sealFields;    // the 36 members of the apply text
  Bytes picture;                                    // inflated pic_content (the caller's picture)
  Bytes png;                                        // decrypted pic_compress: the seal block
  Bytes signPublicKey, authPublicKey;               // X || Y as exported
  Bytes signCertificate, authCertificate;           // DER, from the servers' authority
  Bytes sealTail;                                   // SM3 of the seal block, the carrier's seal-write answer
  Bytes fileContent;                                // card file 7 from offset 0
  std::map<std::string, std::string> confirmation;  // the confirm request's members
};

struct EpApproval {
  std::map<std::string, std::string> members;  // as received
};

struct EpRevocation {
  std::string uid, samId, sealName, cause;
  std::string sealCode;  // decrypted and unpadded
};

// One request as the servers read it.
struct EpRequest {
  EpEndpoint endpoint;
  std::string body;                            // bytes unchanged
  std::map<std::string, std::string> members;  // empty when not a JSON object
};

class EpServers {
 public:
  // Plain HTTP, or HTTPS with the given certificate.
  explicit EpServers(Scenario scenario = Scenario());
  EpServers(Scenario scenario, const CertFiles& cert);
  ~EpServers();
  EpServers(const EpServers&) = delete;
  EpServers& operator=(const EpServers&) = delete;

  bool Start();
  void Stop();
  // "http[s]://127.0.0.1:port": the base URL of both roles.
  std::string BaseUrl() const;
  LoopbackServer& loopback() { return *server_; }
  const Scenario& scenario() const { return scenario_; }

  // --- the servers' SM2 authority
  // X || Y of the key that signs the carrier certificates: the issuer pair a
  // carrier's 21D3 / 21E3 must hold (the same for every seal type).
  Bytes IssuerPublicKey() const;
  // A certificate for an SM2 public key (X || Y): subject O "<type> <code>",
  // CN `commonName`, issuer CN "EpServers Test CA", SM2 with SM3.
  Bytes IssueCertificate(const Bytes& publicXy, const std::string& sealType, const std::string& sealCode,
                         const std::string& commonName) const;

  // --- store
  // A carrier in any state with the seal data an apply would have issued:
  // `fields` are apply members (seal_code, seal_name, seal_type_code, ...);
  // public keys left empty get fresh SM2 pairs.
  void IssueCarrier(const Bytes& uid, int status, std::map<std::string, std::string> fields, Bytes png,
                    Bytes signPublicKey = {}, Bytes authPublicKey = {});
  std::optional<EpCarrier> Carrier(const Bytes& uid) const;
  void SetCarrierStatus(const Bytes& uid, int status);
  void RemoveCarrier(const Bytes& uid);
  std::vector<EpApproval> Approvals() const;
  std::vector<EpRevocation> Revocations() const;
  // Every request read, in order (faulted ones too).
  std::vector<EpRequest> Received() const;
  int Hits(EpEndpoint e) const;

  // What a personalised carrier holds, as seal/verify digests it: files 0007
  // (2,048 bytes), 0009 (65,535) and 1311 (256), zero-filled behind the data.
  Bytes CarrierFile(const Bytes& uid, uint16_t fid) const;
  // Where seal/verify reads the carrier's files instead (e.g. a live
  // SealCardEngine's File()); nullopt falls back to CarrierFile.
  using FileSource = std::function<std::optional<Bytes>(const Bytes& uid, uint16_t fid)>;
  void SetFileSource(FileSource source);

  // --- sessions
  std::optional<Bytes> SessionKey(const Bytes& samId) const;    // K(1B,61) session per SAM id
  std::optional<Bytes> CardSessionKey(const Bytes& uid) const;  // online handshake's SKv
  void ExpireSessions();  // protected requests then answer the reset status
  // The address stamp_sign writes into the record (after its first word
  // "EpServers"); BaseUrl() + the sign_confirm path unless set.
  void SetConfirmationUrl(std::string url);
  std::string ConfirmationUrl() const;

  // --- faults
  void SetFault(EpEndpoint e, EpFault fault);
  void ClearFault(EpEndpoint e);
  void ClearFaults();

  struct State;

 private:
  void Routes();
  Scenario scenario_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<State> state_;
};

}  // namespace testbed
