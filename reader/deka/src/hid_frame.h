// HID report framing of the Deka readers. Every write is one 256-byte output
// report (report id 0, payload zero-padded); every read is one input report of
// up to 255 bytes, waited for at most 10 s.
#pragma once

#include <hidapi/hidapi.h>

#include <cstdint>
#include <span>

namespace deka {

inline constexpr size_t kHidWriteSize = 256;
inline constexpr size_t kHidReadSize = 255;
inline constexpr int kHidReadTimeoutMs = 10000;
// Command or response bytes that fit in the first report.
inline constexpr size_t kFirstReportChunk = 252;
inline constexpr size_t kConnectBuffer = 256;

inline constexpr uint8_t kCmdPsamPowerOn = 0x00;
inline constexpr uint8_t kCmdChipActivate = 0x01;
inline constexpr uint8_t kCmdPsamApdu = 0x02;
inline constexpr uint8_t kCmdChipApdu = 0x03;
inline constexpr uint8_t kCmdPresence = 0x07;
inline constexpr uint8_t kErrorAnswer = 0x06;

// Negative frame results.
inline constexpr int kFrameErrorAnswer = -1;
inline constexpr int kFrameTimeout = -2;
inline constexpr int kFrameWriteFailed = -3;
inline constexpr int kFrameReadFailed = -4;
// The answer's length field disagrees with what arrived or exceeds the
// caller's buffer; nothing was copied.
inline constexpr int kFrameBadLength = -5;

// Presence query: 1 connected (PSAM powered), 0 not, or a negative result.
int CheckCardConnect(hid_device* dev);
// Target 1 activates the seal chip, anything else powers the PSAM. The answer
// data go to `out`; returns their length or a negative result.
int CardConnect(hid_device* dev, int target, std::span<uint8_t> out);
// Sends `command` with `commandByte` (2 PSAM, 3 chip) and reads the response
// (data and status word) into `response`; returns its length or a negative result.
int CardtransmitTPDU(hid_device* dev, uint8_t commandByte, std::span<const uint8_t> command,
                     std::span<uint8_t> response);

}  // namespace deka
