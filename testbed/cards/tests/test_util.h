// Small helpers of the engine tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "testbed/apdu.h"
#include "testbed/bytes.h"
#include "testbed/card_engine.h"

namespace cardtest {

using testbed::Bytes;
using testbed::HexBytes;
using testbed::HexText;

inline Bytes Send(testbed::CardEngine& card, const Bytes& command) { return card.Transmit(command); }
inline Bytes Send(testbed::CardEngine& card, std::string_view hex) { return card.Transmit(HexBytes(hex)); }

// OpenSSL as the oracle for the digests the card computes.
inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

inline std::string SwText(const Bytes& answer) {
  return answer.size() < 2 ? std::string("(none)") : HexText(Bytes(answer.end() - 2, answer.end()));
}

// A row of a command table: setup commands that must succeed, then the
// command and its expected status word (and data length, -1 for any).
struct Row {
  const char* name;
  std::vector<const char*> setup;
  const char* command;
  uint16_t sw;
  int dataLen = -1;
};

inline void RunRow(testbed::CardEngine& card, const Row& row) {
  SCOPED_TRACE(row.name);
  for (const char* s : row.setup) {
    Bytes a = Send(card, s);
    uint16_t sw = testbed::SwOf(a);
    ASSERT_TRUE(sw == 0x9000 || (sw >> 8) == 0x61) << "setup " << s << " gave " << SwText(a);
  }
  Bytes a = Send(card, row.command);
  EXPECT_EQ(testbed::SwOf(a), row.sw) << row.command << " gave " << SwText(a);
  if (row.dataLen >= 0) {
    EXPECT_EQ(testbed::DataOf(a).size(), static_cast<size_t>(row.dataLen));
  }
}

// The command with its 4-byte line MAC appended: header, Lc counting the MAC,
// data, MAC, then an optional Le.
inline Bytes WithMac(const Bytes& lineKey, const Bytes& challenge, Bytes header4, const Bytes& data,
                     int le = -1) {
  Bytes cmd = header4;
  cmd.push_back(static_cast<uint8_t>(data.size() + 4));
  cmd.insert(cmd.end(), data.begin(), data.end());
  Bytes mac = oracle::Mac(lineKey, challenge, cmd, 4);
  cmd.insert(cmd.end(), mac.begin(), mac.end());
  if (le >= 0) cmd.push_back(static_cast<uint8_t>(le));
  return cmd;
}

// The 4-byte MAC of the seal carrier's protected commands: the four words of
// the last CBC-MAC block XORed.
inline Bytes FoldedMac(const Bytes& key, const Bytes& iv, const Bytes& message) {
  Bytes last = oracle::Mac(key, iv, message);
  Bytes mac(4, 0);
  for (size_t i = 0; i < last.size(); ++i) mac[i % 4] ^= last[i];
  return mac;
}

inline Bytes Challenge(testbed::CardEngine& card) {
  Bytes a = Send(card, "00 84 00 00 10");
  EXPECT_EQ(testbed::SwOf(a), 0x9000);
  return testbed::DataOf(a);
}

}  // namespace cardtest
