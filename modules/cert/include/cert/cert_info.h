// CertInfo: the fields of an X.509 certificate that the libraries show or
// use. Nothing here checks a signature, a chain or the validity period:
// callers must not treat these fields as authenticated.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>

#include "util/byte_buffer.h"
#include "util/tri_string.h"

// Calendar time in the layout of the Windows record of that name.
struct SystemTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};
static_assert(sizeof(SystemTime) == 16);

struct X509Deleter {
  void operator()(X509* x) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

class CertInfo {
 public:
  CertInfo() = default;
  CertInfo(const CertInfo&) = delete;
  CertInfo& operator=(const CertInfo&) = delete;
  ~CertInfo() { Clear(); }

  // DER (trailing bytes allowed) or PEM text. 0, 0xE01F0005 for null input,
  // 0xE01F0006 for length 0, 0x8009310B when it is neither, 0xE0170032 for
  // an unknown version, 0xE0170028 for a name text that is not GBK. After a
  // failure the fields read so far are kept.
  uint32_t Parse(const char* data, unsigned len);
  uint32_t Parse(const unsigned char* data, unsigned len);
  uint32_t Parse(const ByteBuffer& data);

  CTriString GetVersion() const { return version_; }
  CTriString GetSubjectCN() const { return subjectCN_; }
  CTriString GetIssuerCN() const { return issuerCN_; }
  CTriString GetSerialNumber() const { return serialNumber_; }
  CTriString GetIssuerSerialNumber() const { return issuerSerialNumber_; }
  CTriString GetSubjectO() const { return subjectO_; }
  CTriString GetSignatureAlgorithm() const { return signatureAlgorithm_; }
  CTriString GetIssuerCN2() const { return issuerCN2_; }
  SystemTime GetNotBefore() const { return notBefore_; }
  SystemTime GetNotAfter() const { return notAfter_; }
  int32_t GetPublicKeyBits() const { return publicKeyBits_; }
  ByteBuffer GetPublicKey() const { return publicKey_; }
  CTriString GetExt4() const { return ext_[0]; }
  CTriString GetExt5() const { return ext_[1]; }
  CTriString GetExt6() const { return ext_[2]; }
  CTriString GetExt7() const { return ext_[3]; }
  CTriString GetExt8() const { return ext_[4]; }
  CTriString GetExt9() const { return ext_[5]; }

  // Value of the first extension with that OID as text (at most 999 bytes,
  // up to the first zero byte); empty when there is none.
  CTriString GetExtension(const char* oid) const;
  CTriString GetExtension(const CTriString& oid) const { return GetExtension(oid.GetA()); }

  // Empties every field and drops the certificate.
  void Clear();

  // The current user's "My" store; 0xE0170015 before a certificate was parsed.
  uint32_t InstallToMyStore(const wchar_t* containerName, const wchar_t* providerName, uint32_t keySpec);
  uint32_t RemoveFromMyStore();

  const X509* Certificate() const { return certificate_.get(); }

 private:
  uint32_t ParseBytes(const unsigned char* data, unsigned len);
  uint32_t ReadKey();

  X509Ptr certificate_;
  CTriString version_;
  CTriString subjectCN_;
  CTriString issuerCN_;
  CTriString serialNumber_;
  CTriString issuerSerialNumber_;
  CTriString subjectO_;
  CTriString signatureAlgorithm_;
  CTriString issuerCN2_;
  SystemTime notBefore_;
  SystemTime notAfter_;
  int32_t publicKeyBits_ = 0;
  ByteBuffer publicKey_;
  CTriString ext_[6];  // 1.2.3.4 to 1.2.3.9
};

// First attribute `oid` of a DER-encoded name into `out`. An absent
// attribute gives 0 and leaves `out` as it was. Printable and teletex texts
// are GBK (0xE0170028 when they are not); other string types are decoded as
// what they are. `certificate` may be null.
uint32_t GetNameAttribute(const X509* certificate, const unsigned char* encodedName, unsigned len,
                          const char* oid, CTriString& out);

// Each pointer is a new[] block for the caller (FreeCertInfoRecord frees
// them all); empty texts are null.
struct CertInfoRecordW {
  wchar_t* version;
  wchar_t* subjectCN;
  wchar_t* issuerCN;
  wchar_t* serialNumber;
  wchar_t* issuerSerialNumber;
  wchar_t* subjectO;
  wchar_t* signatureAlgorithm;
  SystemTime* notBefore;
  SystemTime* notAfter;
  int32_t* publicKeyBits;
  unsigned char* publicKey;
  uint32_t publicKeyLen;
};

// 0xE01F0005 for null bytes or record, 0xE01F0006 for length 0, else as
// CertInfo::Parse. The record is only filled on success.
uint32_t ParseCertToRecord(const unsigned char* bytes, unsigned len, CertInfoRecordW* record);
void FreeCertInfoRecord(CertInfoRecordW* record);
