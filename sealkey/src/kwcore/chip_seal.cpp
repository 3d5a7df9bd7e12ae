/*
 * Gets the seal record off a chip in two steps: ReadChipSealData copies the encrypted item from
 * the chip and has the reader's PSAM decrypt it, then ParseChipSealData turns the cleartext into a
 * record. The first two bytes of the file decide the format, and that flag travels with the
 * cleartext to pick the parser. The chip's own serial goes into the cipher request, so it has to
 * be read before the decryption.
 */
#include "kwcore/chip_seal.h"

#include <openssl/crypto.h>

#include <cstring>

#include "kwcore/kwlog.h"
#include "kwcore/lv.h"
#include "kwcore/seal_data.h"

namespace kwcore {
namespace {

constexpr uint16_t kFileSerial = 0x0005;
constexpr uint16_t kFileSealData = 0x0007;
constexpr uint16_t kFirstRead = 250;

// Reads exactly `len` bytes of a chip file; a shorter answer is no data.
rc::Code ReadExactly(const ReaderContext& ctx, uint32_t handle, uint16_t file, uint16_t offset, uint16_t len,
                     uint8_t* out) {
  uint16_t got = 0;
  rc::Code r =
      ctx.pell->CardFileReadEx(handle, PELL_MODE_PLAIN, file, offset, len, nullptr, out, &got, nullptr);
  if (r != rc::kOk) return r;
  return got == len ? rc::kOk : rc::kInvalidData;
}

}  // namespace

// Logs nothing itself; ReadChipSealData logs a failure under its caller's names. `serial` must not
// be null.
rc::Code ReadChipSerial(const ReaderContext& ctx, uint32_t handle, SamId* serial) {
  if (ctx.pell == nullptr || ctx.pell->CardFileRead == nullptr) return rc::kNotInitialized;
  uint8_t buf[256] = {};  // room for whatever the driver writes
  uint16_t got = 0;
  rc::Code r = ctx.pell->CardFileRead(handle, PELL_MODE_PLAIN, kFileSerial, 1, 8, nullptr, buf, &got);
  if (r != rc::kOk) return r;
  if (got != serial->size()) return rc::kInvalidData;
  std::memcpy(serial->data(), buf, serial->size());
  return rc::kOk;
}

ChipSealData::~ChipSealData() {
  if (!cleartext.empty()) OPENSSL_cleanse(cleartext.data(), cleartext.size());
}

rc::Code ReadChipSealData(const ReaderContext& ctx, const uint8_t* readerId, uint32_t handle,
                          const char* source, const char* function, ChipSealData* out,
                          const std::function<void(int)>& milestone) {
  auto report = [&](int percent) {
    if (milestone) milestone(percent);
  };
  auto fail = [&](int line, rc::Code code) {
    LogError(source, line, function, code);
    return code;
  };
  if (ctx.pell == nullptr || ctx.pell->CardFileReadEx == nullptr || ctx.pell->CardFileRead == nullptr ||
      ctx.pell->PsamCipher == nullptr)
    return fail(__LINE__, rc::kNotInitialized);
  if (readerId == nullptr || out == nullptr) return fail(__LINE__, rc::kInvalidParam);

  uint8_t marker[2] = {};
  rc::Code r = ReadExactly(ctx, handle, kFileSealData, 0, sizeof marker, marker);
  if (r != rc::kOk) return fail(__LINE__, r);
  report(25);
  out->newFormat = std::memcmp(marker, kSealDataMarker, sizeof marker) == 0;
  if (out->newFormat) LogLine("当前是新标客户端");
  // In the old format the two bytes just read already belong to the item, so it is read again from
  // offset 0.
  const uint16_t itemOffset = out->newFormat ? 2 : 0;

  std::vector<uint8_t> item(kFirstRead, 0);
  r = ReadExactly(ctx, handle, kFileSealData, itemOffset, kFirstRead, item.data());
  if (r != rc::kOk) return fail(__LINE__, r);
  // A zero first byte is taken as an empty carrier before the header is parsed, which keeps that
  // case apart from a malformed item.
  if (item[0] == 0) return fail(__LINE__, rc::kNoSealData);
  report(30);

  size_t header = 0, valueLen = 0;
  r = ParseLvHeader(item.data(), item.size(), &header, &valueLen);
  if (r != rc::kOk) return fail(__LINE__, r);
  LogLine("解析印章数据lv结构成功，印章数据长度为%zu", valueLen);
  report(40);
  // The item is read into a 1,500-byte area and decrypted in one request.
  if (valueLen == 0 || valueLen > kSealDataItemsMax) return fail(__LINE__, rc::kBadLv);

  // With a new-format item, a 3-byte header and a value of 600 bytes, the first read holds 247
  // value bytes; the other 353 are read from file offset 252.
  const size_t inFirst = kFirstRead - header;
  std::vector<uint8_t> sealData(item.begin() + static_cast<std::ptrdiff_t>(header), item.end());
  if (valueLen <= inFirst) {
    sealData.resize(valueLen);
  } else {
    const size_t rest = valueLen - inFirst;
    sealData.resize(valueLen);
    r = ReadExactly(ctx, handle, kFileSealData, static_cast<uint16_t>(itemOffset + kFirstRead),
                    static_cast<uint16_t>(rest), sealData.data() + inFirst);
    if (r != rc::kOk) return fail(__LINE__, r);
  }
  LogLine("读取卡内印章数据成功");
  report(50);

  r = ReadChipSerial(ctx, handle, &out->serial);
  if (r != rc::kOk) return fail(__LINE__, r);
  report(70);

  // Room for a driver that writes whole blocks.
  out->cleartext.assign(valueLen + 16, 0);
  PsamCipherRequest req{};
  req.initDone = 0;
  req.p1 = 0x38;
  req.p2 = 0x41;
  req.divLen = static_cast<uint16_t>(out->serial.size());
  req.div = out->serial.data();
  req.mOpType = PELL_PSAM_DECRYPT;
  req.iv16 = nullptr;
  req.len = static_cast<uint16_t>(valueLen);
  req.in = sealData.data();
  req.out = out->cleartext.data();
  r = ctx.pell->PsamCipher(readerId, &req);
  if (r != rc::kOk) {
    // A failed request may have written part of the cleartext. Emptying the buffer also makes
    // ParseChipSealData refuse it.
    OPENSSL_cleanse(out->cleartext.data(), out->cleartext.size());
    out->cleartext.clear();
    return fail(__LINE__, r);
  }
  // Shrinking the vector leaves the 16 spare bytes in its storage, where the destructor's wipe no
  // longer reaches, so they are wiped first.
  OPENSSL_cleanse(out->cleartext.data() + valueLen, 16);
  out->cleartext.resize(valueLen);
  report(80);
  LogLine("解密印章数据成功");
  return rc::kOk;
}

// The two parsers take record and data in opposite order.
rc::Code ParseChipSealData(const ChipSealData& data, SealInfo* record) {
  if (record == nullptr || data.cleartext.empty()) return rc::kInvalidParam;
  return data.newFormat ? ExplainLVBufferc(record, data.cleartext.data(), data.cleartext.size())
                        : ExplainLVBufferOld(data.cleartext.data(), record, data.cleartext.size());
}

}  // namespace kwcore
