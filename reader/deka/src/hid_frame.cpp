/*
 * Packs reader commands into HID reports and unpacks the answers. Each call writes its request and
 * then reads the answer before returning, with a second report in either direction once the length
 * reaches 252 bytes. Reader, transport and length failures come back as negative frame results,
 * not as exceptions. Reports carry no sequence number that is checked here, so an answer left
 * unread would be taken for the answer to the next command.
 */
#include "hid_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "trace.h"
#include "wipe.h"

namespace deka {

namespace {

using Report = std::array<uint8_t, kHidWriteSize>;
using InReport = std::array<uint8_t, kHidReadSize>;

int WriteReport(hid_device* dev, const Report& r, const char* name) {
  if (hid_write(dev, r.data(), r.size()) < 0) {
    Trace::Get().Line(level::kFailure, name, "Unable to hid_write()");
    return kFrameWriteFailed;
  }
  return 0;
}

// Returns the number of bytes read (> 0) or a negative frame result.
int ReadReport(hid_device* dev, InReport& in, const char* name) {
  // The callers pass an uninitialised array; clearing it makes the bytes past a short read zero.
  in.fill(0);
  int n = hid_read_timeout(dev, in.data(), in.size(), kHidReadTimeoutMs);
  if (n < 0) {
    Trace::Get().Line(level::kFailure, name, "Unable to hid_read()");
    return kFrameReadFailed;
  }
  // hidapi returns 0, not an error, when the wait runs out.
  if (n == 0) {
    Trace::Get().Line(level::kFailure, name, "hid_read() timeout");
    return kFrameTimeout;
  }
  return std::min(n, static_cast<int>(in.size()));
}

void LogErrorAnswer(const InReport& in, int n, const char* name, const char* what) {
  auto shown = std::span<const uint8_t>(in.data(), static_cast<size_t>(std::min(n, 6)));
  Trace::Get().Hex(level::kFailure, std::nullopt, name, what, shown);
}

}  // namespace

int CheckCardConnect(hid_device* dev) {
  static const char* kName = "CheckCardConnect";
  Report out{};
  // hid_write takes the report id from byte 0, so the command byte goes to index 1. Input reports
  // are parsed from index 0.
  out[1] = kCmdPresence;
  Trace::Get().Hex(level::kCall, std::nullopt, kName, "Write HID: ", out);
  if (int r = WriteReport(dev, out, kName); r < 0) return r;
  InReport in;
  int n = ReadReport(dev, in, kName);
  if (n < 0) return n;
  Trace::Get().Hex(level::kCall, std::nullopt, kName, "READ HID", in);
  // 05 00 01 xx; bit 0 of xx is the PSAM's power. 02 (chip only) is not connected.
  if (n < 4) return 0;
  // The whole byte is compared, not bit 0 alone: a value of 05 also counts as not connected.
  return (in[3] == 0x01 || in[3] == 0x03) ? 1 : 0;
}

int CardConnect(hid_device* dev, int target, std::span<uint8_t> out) {
  static const char* kName = "CardConnect";
  Report req{};
  req[1] = target == 1 ? kCmdChipActivate : kCmdPsamPowerOn;
  if (int r = WriteReport(dev, req, kName); r < 0) return r;
  InReport in;
  int n = ReadReport(dev, in, kName);
  if (n < 0) return n;
  if (in[0] == kErrorAnswer) {
    LogErrorAnswer(in, n, kName, "CardConnect fail Errcode = ");
    return kFrameErrorAnswer;
  }
  // Only the low byte of the length counts for these answers.
  size_t len = n >= 3 ? in[2] : 0;
  // Testing n < 3 first keeps the unsigned n - 3 from wrapping. A full report of 255 bytes leaves
  // room for 252 data bytes.
  if (n < 3 || len > static_cast<size_t>(n) - 3 || len > out.size()) {
    Trace::Get().Line(level::kFailure, kName, "answer length error");
    return kFrameBadLength;
  }
  std::copy_n(in.begin() + 3, len, out.begin());
  return static_cast<int>(len);
}

int CardtransmitTPDU(hid_device* dev, uint8_t commandByte, std::span<const uint8_t> command,
                     std::span<uint8_t> response) {
  static const char* kName = "CardtransmitTPDU";
  const size_t len = command.size();
  // The two reports hold 252 + 255 = 507 command bytes at most.
  if (len > kFirstReportChunk + (kHidWriteSize - 1)) {
    Trace::Get().Line(level::kFailure, kName, "command too long");
    return kFrameBadLength;
  }
  Report first{};
  WipeOnExit wipeFirst(first);
  first[1] = commandByte;
  // The length is big-endian and counts the whole command, not this report's share: 300 bytes give
  // 01 2C, with 252 here and 48 in the second report.
  first[2] = static_cast<uint8_t>(len >> 8);
  first[3] = static_cast<uint8_t>(len);
  const size_t head = std::min(len, kFirstReportChunk);
  std::copy_n(command.begin(), head, first.begin() + 4);
  if (int r = WriteReport(dev, first, kName); r < 0) return r;
  // The reader expects a second report for 252 bytes or more, even when empty.
  if (len >= kFirstReportChunk) {
    Report second{};
    WipeOnExit wipeSecond(second);
    // Index 0 is the report id again, but there is no command or length byte, so data start at 1.
    // A command of exactly 252 bytes sends this report all zero.
    std::copy(command.begin() + static_cast<ptrdiff_t>(head), command.end(), second.begin() + 1);
    if (int r = WriteReport(dev, second, kName); r < 0) return r;
  }

  InReport in;
  WipeOnExit wipeIn(in);
  int n = ReadReport(dev, in, kName);
  if (n < 0) return n;
  if (in[0] == kErrorAnswer) {
    LogErrorAnswer(in, n, kName, "CardtransmitTPDU Wrong Command Response Errcode = ");
    return kFrameErrorAnswer;
  }
  if (n < 3) {
    Trace::Get().Line(level::kFailure, kName, "answer length error");
    return kFrameBadLength;
  }
  const size_t rlen = static_cast<size_t>(in[1]) << 8 | in[2];
  const size_t got = static_cast<size_t>(n) - 3;
  bool ok = true;
  InReport tail{};
  WipeOnExit wipeTail(tail);
  size_t tailGot = 0;
  if (rlen >= kFirstReportChunk) {
    // Read the continuation even when the length is refused, so the next
    // exchange does not pick it up as its answer.
    int n2 = ReadReport(dev, tail, kName);
    if (n2 < 0) return n2;
    tailGot = static_cast<size_t>(n2);
    // The second report has no header. For rlen 300 the first must hold 252 bytes and the tail 48;
    // for rlen 252 the tail is read but need not add data.
    ok = got >= kFirstReportChunk && tailGot >= rlen - kFirstReportChunk;
  } else {
    ok = got >= rlen;
  }
  // Both checks come before any copying, so response is untouched on failure.
  if (!ok || rlen > response.size()) {
    Trace::Get().Line(level::kFailure, kName, "response length error");
    return kFrameBadLength;
  }
  const size_t inFirst = std::min(rlen, kFirstReportChunk);
  std::copy_n(in.begin() + 3, inFirst, response.begin());
  if (rlen > kFirstReportChunk)
    std::copy_n(tail.begin(), rlen - kFirstReportChunk, response.begin() + kFirstReportChunk);
  return static_cast<int>(rlen);
}

}  // namespace deka
