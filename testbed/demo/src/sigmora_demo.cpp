// The electronic-seal library's main job against the simulators, through
// libSigmora.so's exported C functions alone: a blank standard carrier on a
// PC/SC reader is personalised with the PC/SC security module beside it,
// verified online, then signs a text through the stamp-sign server and the
// signature is verified with its online confirmation, all over HTTPS with
// the demo's own authority trusted. Run it inside
// the pcscd harness with two vpcd entries (tools/demo): the first holds the
// carrier, the second the security module. Exit status 0 only when every
// step succeeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo_helpers.h"
#include "sigmora/sigmora.h"
#include "testbed/ep_servers.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/t0_layer.h"
#include "testbed/test_ca.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;

using demo::Gbk;
using demo::MakeSealBmp;
using demo::Put;
using demo::Slot;
using demo::Utf8;

// Prints bare numbers; Run prints the heading before each call, and Step starts with a newline
// that ends the line.
void Progress(int percent, void*) { std::printf(" %d", percent); }

// Prints one result line and returns true for code 0, so that calls can be chained with &&. The
// error text arrives as GBK and is converted for the terminal.
bool Step(const char* what, uint32_t r) {
  std::printf("\n%-34s %s", what, r == 0 ? "ok" : "FAILED");
  if (r != 0) std::printf(" 0x%08X %s", r, Utf8(VOK_GetLastErrString(static_cast<int>(r))).c_str());
  std::printf("\n");
  return r == 0;
}

// A private client folder: the issuer keys the library installs and trusts
// (the servers' authority) and the TLS authority of the servers.
void ConfigureClient(const std::filesystem::path& folder, const Bytes& issuer, const std::string& caFile) {
  // The files go into a ZunClient folder below the one XDG_CONFIG_HOME is pointed at, which keeps
  // the run away from the user's own settings.
  const std::filesystem::path client = folder / "ZunClient";
  std::filesystem::create_directories(client);
  const std::string hex = testbed::HexText(issuer);
  // One issuer key serves all four entries. The stream is a temporary, so the file is flushed and
  // closed at the end of the statement, before the library can read it.
  std::ofstream(client / "sigmora.ini") << "[IssuerKeys]\nType50Sign=" << hex << "\nType50Auth=" << hex
                                        << "\nOtherSign=" << hex << "\nOtherAuth=" << hex << "\n";
  std::ofstream(client / "net.ini") << "[TLS]\nCAFile=" << caFile << "\n";
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
}

// Sets up servers, client folder and cards, then runs the library calls. Failed preparation
// returns 2 at once. From VOK_Initialize on, ok carries the state: the first failure skips the
// later calls through &&, but control still reaches the clean-up at the end.
int Run() {
  const auto entries = testbed::vpcd::EntriesFromEnvironment();
  if (entries.size() != 2) {
    std::fprintf(stderr, "sigmora_demo: run inside the pcscd harness with two vpcd entries\n");
    return 2;
  }
  std::string folderName = "/tmp/sigmora-demo-XXXXXX";
  // mkdtemp replaces the X characters inside folderName itself, so the path may be used only after
  // this call.
  if (mkdtemp(folderName.data()) == nullptr) return 2;
  const std::filesystem::path folder = folderName;
  testbed::TestCa ca(folderName);
  if (!ca.ok()) return 2;
  testbed::Scenario scenario;
  // The servers present a certificate from the demo's own authority; ConfigureClient names that
  // authority's file to the client, and without it the HTTPS connections would not be trusted.
  testbed::EpServers servers(scenario, ca.Issue("server"));
  if (!servers.Start()) return 2;
  const std::string url = servers.BaseUrl();
  // Has to happen before VOK_Initialize so that the settings are in place when the library starts.
  ConfigureClient(folder, servers.IssuerPublicKey(), ca.caFile());

  testbed::LineSlot<testbed::SealCardEngine> carrier(scenario.MakeSealCard());
  testbed::LineSlot<testbed::PsamEngine> psam(scenario.MakePcscPsam());
  // Verification digests the carrier's files as they are on the card.
  servers.SetFileSource(
      [&](const Bytes&, uint16_t fid) { return std::optional<Bytes>(carrier.card().File(fid)); });
  // The carrier sits in the first entry and the security module in the second. The engines are
  // declared before the virtual cards, so on leaving the scope the cards are destroyed first.
  testbed::vpcd::VirtualCard carrierCard(carrier.line(), entries[0].Port(0));
  testbed::vpcd::VirtualCard psamCard(psam.line(), entries[1].Port(0));
  const std::string cardReader = entries[0].ReaderName(0), psamReader = entries[1].ReaderName(0);
  if (!carrierCard.Insert() || !psamCard.Insert() || !testbed::vpcd::WaitForCard(cardReader, true) ||
      !testbed::vpcd::WaitForCard(psamReader, true))
    return 2;

  std::printf("electronic-seal servers at %s\ncarrier in \"%s\", security module in \"%s\"\n", url.c_str(),
              cardReader.c_str(), psamReader.c_str());
  bool ok = Step("VOK_Initialize", VOK_Initialize());

  auto request = std::make_unique<PersonalizeRequest>();
  // Members not set below are handed over as zero or empty text.
  std::memset(request.get(), 0, sizeof *request);
  request->kind = 1;
  Put(request->sealCode, "1101020000001");
  Put(request->sealName, Gbk("示范科技有限公司合同专用章"));
  Put(request->sealTypeCode, "02");
  Put(request->sealStatus, "1");
  Put(request->useUnitCode, "91110102MA0000001X");
  Put(request->useUnitChinese, Gbk("示范科技有限公司"));
  Put(request->approveUnitName, Gbk("示范市公安局"));
  Put(request->carveUnitChinese, Gbk("示范刻章厂"));
  Put(request->sealOperator, Gbk("张三"));
  Put(request->sealOperatorIdentity, "110101199001011234");
  Put(request->approveDate, "20261220");
  Put(request->makeDate, "20261226");
  Put(request->socialCreditCode, "91110102MA0000001X");
  Put(request->sealSpec, "40x40");
  Put(request->markCompress, "1");
  const Bytes bmp = MakeSealBmp(160, 160);
  // The BMP is copied into the request, unlike a pointer to it. 160 x 160 pixels of 3 bytes are
  // 76800 bytes before any header, and request->picture must hold them all, so check its size
  // before enlarging the picture.
  std::memcpy(request->picture, bmp.data(), bmp.size());
  request->pictureLength = static_cast<uint32_t>(bmp.size());

  std::printf("\nVOK_Personalize progress:");
  // The arguments are evaluated before Step runs, so the progress numbers appear ahead of its
  // result line. If ok is already false, the library is not called.
  ok = ok && Step("VOK_Personalize", VOK_Personalize(url.c_str(), psamReader.c_str(), cardReader.c_str(),
                                                     request.get(), &Progress, nullptr));
  // pngLength is filled in by the library; it was zero in the request.
  if (ok)
    std::printf("  the BMP (%u bytes) became a %u-byte PNG\n", request->pictureLength, request->pngLength);

  auto result = std::make_unique<SealVerifyResult>();
  int verified = 0;
  std::printf("\nVOK_SealVerify progress:");
  // Success takes both a zero return code and verified == 1; the return code alone is not accepted
  // as a verdict.
  ok = ok &&
       Step("VOK_SealVerify",
            VOK_SealVerify(url.c_str(), cardReader.c_str(), result.get(), &verified, &Progress, nullptr)) &&
       verified == 1;
  if (ok) {
    // A reference, so sizeof on the members still gives the full slot sizes.
    const SealVerifyResult& s = *result;
    std::printf("  seal code          %s\n", Slot(s.sealCode, sizeof s.sealCode).c_str());
    std::printf("  seal name          %s\n", Utf8(Slot(s.sealName, sizeof s.sealName)).c_str());
    std::printf("  using unit         %s\n", Utf8(Slot(s.useUnitChinese, sizeof s.useUnitChinese)).c_str());
    std::printf("  approving unit     %s\n", Utf8(Slot(s.approveUnitName, sizeof s.approveUnitName)).c_str());
    std::printf("  seal type          %s\n", Slot(s.sealTypeCode, sizeof s.sealTypeCode).c_str());
    std::printf("  made               %s\n", Slot(s.makeDate, sizeof s.makeDate).c_str());
    std::printf("  picture            %u bytes PNG, %d x %d\n", s.pictureLength, s.width, s.height);
  }

  int tries = 0;
  // The PIN is presented before signing, and a refusal skips VOK_Sign.
  ok = ok && Step("VOK_VerifyPIN", VOK_VerifyPIN(cardReader.c_str(), "123456", &tries));
  const std::string text = "demo contract, clause 1";
  auto signature = std::make_unique<SignResInfo>();
  // The text is passed with its length in bytes, without the terminator.
  ok = ok &&
       Step("VOK_Sign (mode 0, stamp-sign server)",
            VOK_Sign(url.c_str(), cardReader.c_str(), reinterpret_cast<const unsigned char*>(text.data()),
                     static_cast<int>(text.size()), "demo", signature.get(), nullptr, nullptr, 0));
  if (ok) {
    std::printf("  signer             %s\n", Utf8(Slot(signature->signer, sizeof signature->signer)).c_str());
    std::printf("  confirmation       %s\n",
                Slot(signature->confirmation, sizeof signature->confirmation).c_str());
  }
  int valid = 0;
  // Takes the signature record alone, with no server address or reader name. As above, the
  // separate verdict must be 1 as well.
  ok = ok && Step("VOK_VerifySignature (confirmed online)", VOK_VerifySignature(signature.get(), &valid)) &&
       valid == 1;
  if (ok) {
    // A changed byte of the signed part is caught.
    signature->text[0] ^= 1;
    // valid still holds 1 from the call before, so finding 0 shows that this call cleared it. Step
    // is not used because a nonzero code is the expected result here and would be printed as a
    // failure.
    ok = VOK_VerifySignature(signature.get(), &valid) != 0 && valid == 0;
    std::printf("%-34s %s\n", "a changed record is refused", ok ? "ok" : "FAILED");
  }
  // Outside the ok chain, so the library is closed after a failed step too.
  Step("VOK_Finalize", VOK_Finalize());

  carrierCard.Remove();
  psamCard.Remove();
  // The file source given to the servers reads the carrier through a reference, so they are
  // stopped while the carrier still exists.
  servers.Stop();
  // Removes the client settings and the authority's files together, since all were made under this
  // folder.
  std::filesystem::remove_all(folder);
  std::printf("\n%s\n", ok ? "electronic-seal demo: every step succeeded" : "electronic-seal demo: FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main() { return Run(); }
