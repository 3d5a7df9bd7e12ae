// TEST SEAM. A minimal in-process stand-in for the two servers' session-key
// endpoints, written from the protocol over OpenSSL and jsoncpp (never the
// client's codecs), for the unit tests of the negotiations.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kwcore/server_protocol.h"
#include "testbed/bytes.h"

namespace fake {

class SessionKeyServers : public kwcore::HttpPoster {
 public:
  SessionKeyServers(testbed::Bytes verifyMaster, testbed::Bytes persoMaster)
      : verifyMaster_(std::move(verifyMaster)), persoMaster_(std::move(persoMaster)) {}

  rc::Code Post(const kwcore::HttpRequest& request, std::string* response) override;

  // Knobs.
  std::string connectStatus = "0";  // both connect endpoints
  std::string answerSamId;          // non-empty: answer this SAM id
  int token2Bytes = 32;
  bool verifyAlways98 = false;
  testbed::Bytes sealItems = {0x02, 'S', '1', 0x02, 'N', '1'};
  testbed::Bytes picture = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2,
                            3,    4,    5,    6,    7,    8,    9,    10,   11};

  std::vector<kwcore::HttpRequest> requests;
  std::vector<std::string> answers;
  std::map<std::string, testbed::Bytes> verifyKeys;  // by SAM id hex
  std::map<std::string, testbed::Bytes> persoKeys;
  int Count(const std::string& pathEnd) const;

  static std::string Escape(const std::string& s);
  static std::string Unescape(const std::string& s);
  static std::string B64(const testbed::Bytes& b);
  static testbed::Bytes UnB64(const std::string& s);

 private:
  std::string SealConnect(const std::string& body);
  std::string SealVerify(const std::string& body);
  std::string PersonalConnect(const std::string& body);
  testbed::Bytes verifyMaster_;
  testbed::Bytes persoMaster_;
};

}  // namespace fake
