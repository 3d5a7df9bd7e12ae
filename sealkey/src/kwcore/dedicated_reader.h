// Helpers of the dedicated-reader flows over the reader interface: listing,
// waiting for the chip, telling personalisation from verification readers,
// the session-key negotiations with the servers and the session-key cipher.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "compat/callconv.h"
#include "core/result_codes.h"
#include "kwcore/server_protocol.h"
#include "pell/pell_api.h"

namespace kwcore {

typedef void(SEAL_STDCALL* SealProgressFn)(int percent, void* userData);

struct SessionKeyRef {
  uint8_t usage;
  uint8_t id;
};
inline constexpr SessionKeyRef kVerifySessionKey{0x1B, 0x51};
inline constexpr SessionKeyRef kPersoSessionKey{0x1B, 0x61};

// Role byte: the first byte of the SAM id.
inline constexpr uint8_t kRolePersonalisation = 0x10;
inline constexpr uint8_t kRoleVerification = 0x00;
// Card handles of readers on which no chip was connected.
inline constexpr uint32_t kNoChipOnReader1 = 0x7824;
inline constexpr uint32_t kNoChipOnReader2 = 0x7825;

inline constexpr int kConnectAttempts = 10;
inline constexpr std::chrono::milliseconds kConnectPause{100};
// A flow runs its request at most this often when the server keeps saying
// that the session expired; then the last result stands.
inline constexpr int kMaxSessionRounds = 3;

using ReaderId = std::array<uint8_t, PELL_SAMID_LEN>;
using SamId = std::array<uint8_t, 8>;

// What the helpers reach the readers and the servers through.
struct ReaderContext {
  const PellDriverTable* pell = nullptr;
  HttpPoster* http = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the real sleep
};

// ConnectDev until a chip answers: 10 attempts, 100 ms apart.
rc::Code WaitDevConnect(const ReaderContext& ctx, const uint8_t* readerId, uint32_t* cardHandle);

// Connects one or two readers, up to 10 rounds while no chip answers
// anywhere. Success when either reader connected a chip; the handle of a
// reader that did not becomes its marker. Otherwise the first failure other
// than "no chip", or 0xE0330003, which is logged only when `logNoChip` (a
// caller that accepts it as an answer does not).
rc::Code WaitDevConnectInit(const ReaderContext& ctx, uint32_t* handle1, uint32_t* handle2,
                            const uint8_t* readerId1, const uint8_t* readerId2, int count,
                            bool logNoChip = true);

struct ReaderListing {
  ReaderId id1{};
  ReaderId id2{};
  uint32_t handle1 = 0;
  uint32_t handle2 = 0;
  int count = 0;  // set as soon as the readers are listed
};
rc::Code ListAndConnectDevProc(const ReaderContext& ctx, ReaderListing* listing, SealProgressFn progress,
                               void* userData);
// Whether a flow stays with the dedicated readers after ListAndConnectDevProc
// gave `listed`: readers were listed, or the listing failed for a reason
// other than that there is none (two verification readers, a reader without
// its PSAM). Only "no dedicated reader" leads to the standard road.
bool OnDedicatedRoad(rc::Code listed, const ReaderListing& listing);

// 8 bytes of the PSAM's file 5 from offset 1; a failure is logged under the
// caller's source and function.
rc::Code ReadSamId(const ReaderContext& ctx, const uint8_t* readerId, const char* source,
                   const char* function, SamId* samId);

struct SamRoles {
  ReaderId persoReader{};
  SamId persoSamId{};
  int persoCount = 0;
  ReaderId verifyReader{};
  SamId verifySamId{};
  int verifyCount = 0;
};
// Classifies the listed readers by their PSAM's role; a reader whose handle
// holds its no-chip marker is skipped (zero handles: every listed reader).
rc::Code GetSamIdPro(const ReaderContext& ctx, const ReaderListing& listing, SealProgressFn progress,
                     void* userData, SamRoles* roles);

// Makes sure the PSAM holds a verification session key; hands out the SAM id
// as hex and the token1 (Base64) of the verification request.
rc::Code GenAuthenticateSKByPmenc2Proc(const ReaderContext& ctx, const uint8_t* readerId,
                                       const std::string& baseUrl, SealProgressFn progress, void* userData,
                                       std::string* samIdHex, std::string* token1Base64);
// The same for the personalisation key.
rc::Code GenPersonalizeSKProc(const ReaderContext& ctx, SealProgressFn progress, void* userData,
                              const uint8_t* readerId, const std::string& baseUrl, std::string* samIdHex);

// Encrypts or decrypts `len` bytes (whole 16-byte blocks) with the session
// key of `key`. The output keeps every byte; *plainLen (when given) is the
// length without the 80 00.. padding of decrypted data that carries it, and
// `len` otherwise. 0xE0330071 tells the caller to negotiate again.
rc::Code SKCalc(const ReaderContext& ctx, SessionKeyRef key, uint32_t len, const uint8_t* readerId,
                int encrypt, const uint8_t* in, uint8_t* out, uint32_t* plainLen = nullptr);

// Runs `attempt`; while it reports an expired session (`expired`), runs
// `renegotiate` (whose failure ends it) and `attempt` again, at most
// kMaxSessionRounds attempts in all.
rc::Code RunSessionRounds(const std::function<rc::Code()>& attempt,
                          const std::function<rc::Code()>& renegotiate,
                          const std::function<bool(rc::Code)>& expired);

}  // namespace kwcore
