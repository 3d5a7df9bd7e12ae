// The Decard driver over a reader library that answers from the fuzz input:
// every dc_* call takes its result, its lengths and its bytes from the input
// (a hostile or broken library within the buffers the driver hands it).
// The driver lists and connects the readers, then runs operations the input
// picks, each with buffers of exactly the size its contract gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compat/callconv.h"
#include "driver.h"
#include "fuzz_support.h"

namespace {

using fuzzing::Require;

using fuzzing::FuzzInput;

// Caps the work of one run; a short input ends the loop in the entry point earlier.
constexpr int kMaxSteps = 24;

// Draws from the same FuzzInput as Step, so the input interleaves the choice of an operation with
// the library answers that operation consumes. One more or one fewer read here shifts the meaning
// of every byte after it.
class InputLibrary final : public decard::DcLibrary {
 public:
  explicit InputLibrary(FuzzInput& in) : in_(in) {}

  int32_t InitName(int32_t, int32_t, const char*) override {
    const uint8_t b = in_.Byte();
    // Half of the byte values open a device: 0x00 to 0x7F come back as the handle, 0x80 and above
    // as the failure -1.
    return b < 0x80 ? b : -1;
  }
  int16_t Exit(int32_t) override { return 0; }
  int16_t GetVer(int32_t, char* text) override {
    // The remainder is at most kVersionBuffer - 1, which leaves room for the terminating NUL
    // copied below.
    const std::string v = in_.Text(in_.Byte() % decard::kVersionBuffer);
    std::memcpy(text, v.c_str(), v.size() + 1);
    return Result();
  }
  int16_t SetCpu(int32_t, uint8_t) override { return Result(); }
  int16_t CpuReset(int32_t, uint8_t* atrLen, uint8_t* atr) override {
    // A chunk has a one-byte length, so it holds at most 255 bytes and the cast to uint8_t below
    // loses nothing.
    const std::vector<uint8_t> b = in_.Chunk();
    std::copy(b.begin(), b.end(), atr);
    *atrLen = static_cast<uint8_t>(b.size());
    return Result();
  }
  int16_t CpuApdu(int32_t, uint32_t, const uint8_t*, uint32_t* rlen, uint8_t* rsp) override {
    return Answer(rlen, rsp);
  }
  int16_t CardN(int32_t, uint8_t, uint32_t* snrLen, uint8_t* snr) override {
    // The + 1 lets the serial fill the buffer completely: lengths run from 0 to kSerialBuffer.
    const std::vector<uint8_t> b = in_.Bytes(in_.Byte() % (decard::kSerialBuffer + 1));
    std::copy(b.begin(), b.end(), snr);
    // A length beyond what was written, as a broken library may claim.
    *snrLen = static_cast<uint32_t>(b.size()) + (in_.Bit() ? decard::kSerialBuffer : 0);
    return Result();
  }
  int16_t ProReset(int32_t, uint8_t* atsLen, uint8_t* ats) override {
    const std::vector<uint8_t> b = in_.Chunk();
    std::copy(b.begin(), b.end(), ats);
    *atsLen = static_cast<uint8_t>(b.size());
    return Result();
  }
  int16_t ProCommandLink(int32_t, uint32_t, const uint8_t*, uint32_t* rlen, uint8_t* rsp, uint8_t) override {
    return Answer(rlen, rsp);
  }
  int16_t Reset(int32_t, uint16_t) override { return Result(); }

 private:
  // Mostly success, so the driver gets past the call.
  int16_t Result() { return in_.Byte() == 0xFF ? -1 : 0; }
  // Reports the claimed length in full but copies no more than kAnswerBuffer bytes, and no more
  // than the input still has. With 0xFFFF claimed and 10 bytes left, 10 bytes are written and
  // *rlen is 65535, so the driver must check the length itself.
  int16_t Answer(uint32_t* rlen, uint8_t* rsp) {
    const uint16_t claimed = in_.U16();
    const std::vector<uint8_t> b = in_.Bytes(std::min<size_t>(claimed, decard::kAnswerBuffer));
    std::copy(b.begin(), b.end(), rsp);
    *rlen = claimed;
    return Result();
  }
  // Borrowed: the input must outlive the library.
  FuzzInput& in_;
};

// A constant MAC that ignores its arguments and takes nothing from the input, so MAC calls do not
// disturb the order of the other reads.
int32_t SEAL_STDCALL Mac(const uint8_t*, const uint8_t*, int32_t, uint8_t* mac4) {
  std::memset(mac4, 0x5A, 4);
  return 0;
}

void SEAL_STDCALL Progress(uint32_t, int32_t) {}

// Input and output of a cipher request of n bytes (a MAC takes up to 16).
struct CipherBuffers {
  // A request of 0 bytes still gets one input byte, so len is never 0 and the pointer never null.
  // For example n = 5 gives 5 bytes in and 16 out, n = 200 gives 200 of both.
  explicit CipherBuffers(uint8_t n) : input(std::max<size_t>(n, 1), 0x22), output(std::max<size_t>(n, 16)) {}
  template <class Request>
  void Fill(Request& req) {
    // The request borrows these pointers, so the buffers have to live until the cipher call
    // returns.
    req.iv16 = iv.data();
    req.len = static_cast<uint16_t>(input.size());
    req.in = input.data();
    req.out = output.data();
  }
  const std::vector<uint8_t> iv = std::vector<uint8_t>(16, 0x11);
  std::vector<uint8_t> input, output;
};

// Runs one operation. The id points into the caller's reader list and the handle is the caller's
// variable, so the reconnect in the default branch changes both for the steps that follow.
void Step(FuzzInput& in, decard::Driver& d, uint8_t* id, uint32_t& handle) {
  const int32_t mode = in.Byte() % 4;
  // The input order is mode, a, b, operation, then whatever the library answers. The operations
  // share a and b as lengths, key numbers and flags, so these are tied to one another within a
  // step.
  const uint8_t a = in.Byte(), b = in.Byte();
  switch (in.Byte() % 20) {
    case 0: {
      uint8_t serial[32];
      (void)d.PsamGetSerial(id, serial);
      break;
    }
    case 1: {
      uint8_t serial[8];
      (void)d.PsamReadSerialFile(id, serial);
      (void)d.CardReadSerialFile(handle, serial);
      (void)d.CardGetSerial(handle, serial);
      break;
    }
    case 2: {
      uint8_t auth[16] = {}, result[16];
      (void)d.PsamInternalAuth(id, a, auth, result);
      break;
    }
    case 3: {
      // Exactly a bytes, so that a sanitizer catches a write past the requested length; a = 0
      // gives an empty buffer.
      std::vector<uint8_t> content(a);
      uint16_t outLen = 0;
      if (d.PsamFileRead(id, mode, b, 0, a, Mac, content.data(), &outLen) == rc::kOk) Require(outLen <= a);
      break;
    }
    case 4: {
      // Joins a and the high half of b into a 12-bit length, 0 to 4095, to go beyond what one byte
      // can ask for: a = 0x12 and b = 0x34 give 0x123, or 291 bytes.
      const uint16_t len = static_cast<uint16_t>(a << 4 | b >> 4);
      std::vector<uint8_t> content(len);
      uint16_t outLen = 0;
      if (d.CardFileRead("CardFileReadEx", handle, mode, 7, b, len, Mac, content.data(), &outLen, Progress,
                         true) == rc::kOk)
        Require(outLen <= len);
      break;
    }
    case 5: {
      uint8_t token1[16];
      (void)d.PsamGenerateToken1(id, a, b, token1);
      break;
    }
    case 6: {
      const uint8_t token2[32] = {};
      uint32_t index = 0;
      (void)d.PsamGenerateSK(id, token2, a, b, &index);
      (void)d.PsamGetSKIndex(id, a, b, &index);
      break;
    }
    case 7: {
      std::vector<uint8_t> random(a);
      (void)d.PsamGetRandom(id, a, random.data());
      (void)d.CardGetRandom(handle, a, random.data());
      break;
    }
    case 8:
      (void)d.CardReadAuth(handle, a, b, mode);
      (void)d.CardWriteAuth(handle, a, b, mode);
      break;
    case 9: {
      CipherBuffers buffers(a);
      PsamCipherRequest req{};
      req.initDone = b & 1;
      // Bit 0 already went to initDone, so the type takes bits 1 and 2: b = 7 gives initDone 1 and
      // mOpType 6.
      req.mOpType = static_cast<uint8_t>(b & 0x06);
      buffers.Fill(req);
      (void)d.PsamCipher(id, &req);
      break;
    }
    case 10: {
      CipherBuffers buffers(a);
      CardCipherRequest req{};
      req.keyId = 1;
      // Bits 1 to 3 here, so the even values 0 to 14.
      req.mOpType = static_cast<uint8_t>(b & 0x0E);
      buffers.Fill(req);
      (void)d.CardCipher(handle, &req);
      break;
    }
    case 11: {
      const std::vector<uint8_t> data(a, 0x33);
      (void)d.PsamFileWrite(id, mode, b, 0, a, Mac, data.data());
      (void)d.CardFileWrite("CardFileWrite", handle, mode, b, 0, a, Mac, data.data(), Progress, false);
      break;
    }
    case 12:
      (void)d.PsamReset(id);
      (void)d.CardReset(handle);
      break;
    case 13: {
      uint8_t text[256];
      int32_t textLen = 0;
      (void)d.GetDevIsuueInfo(text, &textLen, 0);
      break;
    }
    case 16: {
      PsamKeyInstallRecord rec{};
      rec.keyIndex = a;
      rec.keyType = b;
      rec.keyId = a;
      // At most 47 bytes. The length follows from b, which is also the key type: b = 50 means type
      // 50 with 2 prepared bytes.
      const std::vector<uint8_t> prepared(b % 48, 0x44);
      rec.prepared = prepared.data();
      rec.preparedLen = static_cast<uint8_t>(prepared.size());
      rec.mMacMethod = Mac;
      (void)d.PsamKeyInstall(id, mode, &rec);
      break;
    }
    case 17: {
      PsamKeyModifyRecord rec{};
      rec.keyIndex = a;
      rec.keyType = b;
      const std::vector<uint8_t> prepared(b % 48, 0x44);
      rec.prepared = prepared.data();
      rec.preparedLen = static_cast<uint8_t>(prepared.size());
      rec.mMacMethod = Mac;
      (void)d.PsamKeyModify(id, mode, &rec);
      break;
    }
    case 18: {
      CardKeyInstallRecord install{};
      CardKeyModifyRecord modify{};
      modify.keyIndex = a;
      const std::vector<uint8_t> prepared(b % 48, 0x44);
      // Both records point at the one buffer, which therefore stays in scope until the second call
      // is done.
      install.prepared = modify.prepared = prepared.data();
      install.preparedLen = modify.preparedLen = static_cast<uint8_t>(prepared.size());
      install.mMacMethod = modify.mMacMethod = Mac;
      (void)d.CardKeyInstall(handle, mode, &install);
      (void)d.CardKeyModify(handle, mode, &modify);
      break;
    }
    case 19: {
      const std::vector<uint8_t> file(a, 0x55);
      (void)d.PsamCreateFile(id, b, a, file.data());
      (void)d.PsamEndPerso(id);
      uint8_t samId[PELL_SAMID_LEN];
      (void)d.GetSamIDBySNum("fuzz", samId);
      break;
    }
    case 14: {
      uint8_t auth[8] = {};
      (void)d.PsamExternalAuth(id, a, auth, sizeof auth);
      (void)d.PsamSerialWritable(id);
      (void)d.CardPrivate(handle, mode);
      break;
    }
    // Reached for the remainder 15 alone, the one value without a case of its own.
    default: {
      // Release and list again; the list is where the id came from.
      (void)d.DisconnectDev(id);
      uint8_t list[PELL_READER_LIST_BYTES] = {};
      int32_t count = 0;
      // When listing fails, id and handle keep their old values and later steps go on with the
      // released reader.
      if (d.GetReaderList(list, &count) == rc::kOk) {
        // Copied into the caller's storage, because this list ends with the block. The first entry
        // is taken.
        std::memcpy(id, list, PELL_SAMID_LEN);
        (void)d.ConnectDev(id, &handle);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  // The driver refers to the library and the library to the input, so they are declared in this
  // order and destroyed in reverse.
  InputLibrary library(in);
  decard::Driver driver(library);
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  if (driver.GetReaderList(list, &count) == rc::kOk) {
    // A count outside the slots would let a caller walk past the end of the list.
    Require(count >= 0 && count <= decard::kReaderSlots);
    uint8_t* id = list;
    // Stays 0 if the connect below fails without setting it; the steps run all the same, which
    // tries the driver with a handle it may not know.
    uint32_t handle = 0;
    (void)driver.ConnectDev(id, &handle);
    // A step that starts on the last bytes is completed with zeros.
    for (int step = 0; step < kMaxSteps && !in.AtEnd(); ++step) Step(in, driver, id, handle);
    (void)driver.DisconnectDev(id);
  }
  return 0;
}
