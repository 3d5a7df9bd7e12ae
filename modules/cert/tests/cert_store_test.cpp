/*
 * Installs parsed certificates into a file-based personal store, looks them up by issuer and
 * serial number, and removes them again. The fixture gives each test its own temporary folder
 * object, and the tests check results both through the store's functions and by looking at the
 * files. An installed certificate is a .der file with a .key file beside it that links it to its
 * key container.
 */
#include "cert/cert_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cert/cert_info.h"
#include "cert_fixture.h"
#include "core/result_codes.h"
#include "testbed/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using fixture::Bytes;

class MyStore : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs without a folder path.
  void SetUp() override { ASSERT_FALSE(home_.empty()); }
  fs::path Folder() const { return fs::path(home_) / "ZunClient/certstore/My"; }
  // The folder must exist, or the iterator throws. The order is unspecified, so index 0 is used
  // only when there is one entry.
  std::vector<fs::path> Entries(const std::string& ext) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Folder()))
      if (e.path().extension() == ext) out.push_back(e.path());
    return out;
  }
  // Only the serial varies; issuer name and keys stay the same.
  static Bytes Cert(const std::string& serial) {
    fixture::CertShape s;
    s.subjectKey = fixture::Sm2Key(0);
    s.issuerKey = fixture::Sm2Key(1);
    s.md = EVP_sm3();
    s.serialHex = serial;
    return fixture::MakeCert(s);
  }
  // Must stay declared before home_, which binds to its path during construction.
  testbed::TempFolderEnv folder_{"certstore", "XDG_CONFIG_HOME"};
  const std::string& home_ = folder_.path();
};

unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  // Keeps the permission bits and drops the file type.
  return st.st_mode & 0777;
}

TEST_F(MyStore, InstallFindReplaceRemove) {
  Bytes der = Cert("8F01");
  CertInfo c;
  ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u);
  ASSERT_EQ(c.InstallToMyStore(L"容器1", L"Seal CSP", 2), 0u);
  ASSERT_EQ(Entries(".der").size(), 1u);
  ASSERT_EQ(Entries(".key").size(), 1u);
  EXPECT_EQ(Mode(Entries(".der")[0]), 0600u);
  EXPECT_EQ(Mode(Entries(".key")[0]), 0600u);
  EXPECT_EQ(Mode(Folder()), 0700u);

  X509Ptr found;
  certstore::KeyProviderInfo info;
  // Borrowed from c, so c must not be parsed again or cleared while x is in use.
  const X509* x = c.Certificate();
  ASSERT_EQ(certstore::Find(X509_get_issuer_name(x), X509_get0_serialNumber(x), &found, &info), 0u);
  EXPECT_EQ(fixture::Der(found.get()), der);
  // The 2 passed to InstallToMyStore comes back as the last field.
  EXPECT_EQ(info, (certstore::KeyProviderInfo{L"容器1", L"Seal CSP", 1, 0, 2}));

  // Installing again replaces the entry and its key link.
  ASSERT_EQ(c.InstallToMyStore(L"other", L"", 1), 0u);
  EXPECT_EQ(Entries(".der").size(), 1u);
  // Either output of Find may be null when the caller does not need it.
  ASSERT_EQ(certstore::Find(X509_get_issuer_name(x), X509_get0_serialNumber(x), nullptr, &info), 0u);
  EXPECT_EQ(info, (certstore::KeyProviderInfo{L"other", L"", 1, 0, 1}));

  // A second certificate of the same issuer stays when the first goes.
  Bytes otherDer = Cert("02");
  CertInfo other;
  ASSERT_EQ(other.Parse(otherDer.data(), unsigned(otherDer.size())), 0u);
  ASSERT_EQ(other.InstallToMyStore(L"c2", L"p2", 1), 0u);
  EXPECT_EQ(Entries(".der").size(), 2u);

  EXPECT_EQ(c.RemoveFromMyStore(), 0u);
  EXPECT_EQ(Entries(".der").size(), 1u);
  // Removal takes the .key file along with the .der file.
  EXPECT_EQ(Entries(".key").size(), 1u);
  EXPECT_EQ(c.RemoveFromMyStore(), rc::kCryptNotFound);
  EXPECT_EQ(certstore::Find(X509_get_issuer_name(x), X509_get0_serialNumber(x), nullptr, nullptr),
            rc::kCryptNotFound);
  EXPECT_EQ(other.RemoveFromMyStore(), 0u);
  EXPECT_TRUE(Entries(".der").empty());
}

TEST_F(MyStore, StrangersInTheFolderAreSkipped) {
  fs::create_directories(Folder());
  { std::ofstream(Folder() / "junk.der") << "not a certificate"; }
  Bytes der = Cert("05");
  CertInfo c;
  ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u);
  // The junk file is passed over, so the answer is not found instead of a decoding error.
  EXPECT_EQ(c.RemoveFromMyStore(), rc::kCryptNotFound);
  // Null container and provider names are accepted.
  ASSERT_EQ(c.InstallToMyStore(nullptr, nullptr, 1), 0u);
  EXPECT_EQ(c.RemoveFromMyStore(), 0u);
  EXPECT_TRUE(fs::exists(Folder() / "junk.der"));
}

// Both store calls need a successful Parse first; a failed one leaves the object as unready as a
// new one.
TEST_F(MyStore, NeedsAParsedCertificate) {
  CertInfo c;
  EXPECT_EQ(c.InstallToMyStore(L"c", L"p", 1), rc::kNotInitialized);
  EXPECT_EQ(c.RemoveFromMyStore(), rc::kNotInitialized);
  EXPECT_EQ(c.Parse("junk", 4), rc::kCryptAsn1BadTag);
  EXPECT_EQ(c.InstallToMyStore(L"c", L"p", 1), rc::kNotInitialized);
}

}  // namespace
