// A private certificate authority made at test time, with server
// certificates for loopback names. Keys and certificates are PEM files in a
// folder the caller owns; nothing is ever trusted system-wide.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testbed {

struct CertFiles {
  std::string certFile;  // PEM certificate
  std::string keyFile;   // PEM private key, unencrypted
};

class TestCa {
 public:
  // Makes the authority's key and self-signed certificate in `dir`.
  TestCa(const std::string& dir, const std::string& name = "ZunSeal Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return ok_; }
  // The authority's certificate: what a client is told to trust.
  const std::string& caFile() const { return caFile_; }

  // Issues a server certificate; `altNames` in OpenSSL's form, e.g.
  // {"IP:127.0.0.1", "DNS:localhost"} (the default). Empty paths on failure.
  CertFiles Issue(const std::string& fileStem,
                  const std::vector<std::string>& altNames = {"IP:127.0.0.1", "DNS:localhost"});
  // Issues a client certificate whose key file is encrypted with
  // `keyPassword` (AES-256-CBC).
  CertFiles IssueClient(const std::string& fileStem, const std::string& keyPassword);

 private:
  CertFiles IssueWith(const std::string& fileStem, const std::vector<std::string>& altNames,
                      const char* usage, const std::string& keyPassword);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string dir_;
  std::string caFile_;
  bool ok_ = false;
};

}  // namespace testbed
