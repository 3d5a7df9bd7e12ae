// The seal-key flows through libKwApi.so (libPellDll.so, the Decard driver,
// libdcreader, pcscd, vpcd) against the card engines and the simulated
// servers, with a per-command latency of the cards. Beside the wall time of
// each flow it reports its APDUs and requests and wall / floor, the floor
// being what the flow's I/O costs at least: its PSAM and chip APDUs times
// the time of one APDU on that card, plus its requests times the time of
// one request, both measured after every run of the flow. Run it inside the
// pcscd harness with two vpcd entries (personalisation and verification
// station):
//   pcscd_harness --vpcd flowP:36150 --vpcd flowV:36152 -- flows_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kwapi/kwapi.h"
#include "test_png.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times of one APDU and one request, as the floor counts them.
constexpr int kFloorApdus = 8;
constexpr int kFloorRequests = 5;
constexpr const char* kFloorPath = "/floor";

// A seal picture of `total` bytes whose chunks are whole, as the offline
// check wants it.
Bytes Png(size_t total) { return testpng::WholePng(400, 300, total); }

template <size_t N>
void Put(char (&slot)[N], const std::string& text) {
  std::memset(slot, 0, N);
  std::memcpy(slot, text.data(), text.size() < N ? text.size() : N - 1);
}

// One dedicated reader with its PSAM and a carrier on it.
struct Station {
  Station(const testbed::Scenario& s, const testbed::vpcd::Entry& e, uint8_t role)
      : psam(s.MakePsam(role)),
        line(psam),
        chip(s.MakeChip()),
        psamCard(line, e.Port(0)),
        chipCard(chip, e.Port(1)),
        contact(e.ReaderName(0)),
        contactless(e.ReaderName(1)) {}

  bool Insert() {
    return psamCard.Insert() && testbed::vpcd::WaitForCard(contact, true) && chipCard.Insert() &&
           testbed::vpcd::WaitForCard(contactless, true);
  }
  // The only reader the station's application sees.
  void Attach() const { setenv("DCREADER_PAIRS", (contact + "|" + contactless).c_str(), 1); }
  void SetLatency(std::chrono::microseconds latency) {
    psam.SetLatency(latency);
    chip.SetLatency(latency);
  }
  void ClearJournals() {
    line.journal().Clear();
    chip.journal().Clear();
  }
  // The line's view of the PSAM: GET RESPONSE included.
  size_t PsamApdus() { return line.journal().CommandCount(); }
  size_t ChipApdus() { return chip.journal().CommandCount(); }
  template <class F>
  auto WithChip(F&& f) {
    return chipCard.WithEngine([&](testbed::CardEngine&) { return f(chip); });
  }

  testbed::PsamEngine psam;
  testbed::T0Layer line;
  testbed::SealChipEngine chip;
  testbed::vpcd::VirtualCard psamCard, chipCard;
  std::string contact, contactless;
};

// The test bed of the whole run: servers, both stations, a PC/SC context and
// an HTTP handle for the floor.
struct Bed {
  testbed::Scenario scenario;
  testbed::SealServers servers{scenario};
  std::unique_ptr<Station> perso, verify;
  std::string url;
  SCARDCONTEXT pcsc = 0;
  CURL* curl = nullptr;
  Bytes source = testbed::sm4::Random(4000);
  size_t issuedPicture = 0;  // the seal now on the verification carrier
  bool failed = false;

  bool Start(const std::vector<testbed::vpcd::Entry>& entries) {
    servers.loopback().Post(kFloorPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0", "text/plain");
    });
    if (!servers.Start()) return false;
    url = servers.BaseUrl();
    perso = std::make_unique<Station>(scenario, entries[0], testbed::kRolePersonalisation);
    verify = std::make_unique<Station>(scenario, entries[1], testbed::kRoleVerification);
    curl = curl_easy_init();
    return perso->Insert() && verify->Insert() &&
           SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc) == SCARD_S_SUCCESS && curl;
  }
  ~Bed() {
    if (curl) curl_easy_cleanup(curl);
    if (pcsc) SCardReleaseContext(pcsc);
  }

  // Mean time of one APDU to the card in `reader` (a select of file 0005,
  // which both cards answer without data), at the card's latency.
  double ApduSeconds(const std::string& reader) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(pcsc, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS)
      return 0;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    const uint8_t select[] = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x05};
    uint8_t answer[258];
    auto start = Clock::now();
    for (int i = 0; i < kFloorApdus; ++i) {
      DWORD n = sizeof answer;
      SCardTransmit(card, pci, select, sizeof select, nullptr, answer, &n);
    }
    double t = Seconds(Clock::now() - start) / kFloorApdus;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return t;
  }

  // Mean time of one small POST on a kept-open connection, as the client's
  // transport makes its requests.
  double RequestSeconds() {
    const std::string target = url + kFloorPath;
    auto start = Clock::now();
    for (int i = 0; i < kFloorRequests; ++i) {
      curl_easy_reset(curl);
      curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "x");
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(
          curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
      curl_easy_perform(curl);
    }
    return Seconds(Clock::now() - start) / kFloorRequests;
  }

  void FillIssue(PersonalizeInfo* info, const Bytes& png) {
    std::memset(info, 0, sizeof *info);
    Put(info->strSealSerial, "3301060012345");
    Put(info->strSealName,
        "\xBA\xBC\xD6\xDD\xCA\xBE\xC0\xFD\xBF\xC6\xBC\xBC\xD3\xD0\xCF\xDE\xB9\xAB\xCB\xBE");
    Put(info->strStateCode, "1");
    Put(info->strUserCompanyCode, "91330106MA2");
    Put(info->strUserCompanyNameChs, "\xBA\xBC\xD6\xDD\xCA\xBE\xC0\xFD\xBF\xC6\xBC\xBC");
    Put(info->strUserCompanyNameEng, "Hangzhou Example Technology Co., Ltd.");
    Put(info->strApprovalCompanyCode, "330106");
    Put(info->strProductCompanyCode, "330106000001");
    Put(info->strSealTypeCode, "05");
    Put(info->strMaterialCode, "02");
    Put(info->strOperator, "\xD5\xC5\xC8\xFD");
    Put(info->strOperatorID, "330106199001011234");
    Put(info->strApprovalDate, "20261220");
    Put(info->strProductDate, "20261221");
    Put(info->strCompressLabel, "0");
    Put(info->strApproveNo, "HZ-2026-0001");
    Put(info->strSocialCredit, "91330106MA2ABCDE1X");
    Put(info->strSealSpec, "42mm");
    info->sourcePicture = source.data();
    info->sourcePictureCount = static_cast<uint32_t>(source.size());
    std::memcpy(info->picture, png.data(), png.size());
    info->pictureCount = static_cast<uint32_t>(png.size());
  }

  // A blank carrier on the personalisation station, unknown to the server.
  void BlankPersoCarrier() {
    servers.RemoveSeal(testbed::Scenario::DefaultChipSerial());
    perso->WithChip([](testbed::SealChipEngine& c) {
      for (uint16_t fid : {testbed::kFileSealData, testbed::kFileSealPicture})
        c.SetFile(fid, Bytes(c.File(fid).size(), 0));
      return 0;
    });
  }

  // The verification carrier holds a seal issued with a picture of `bytes`.
  bool IssueForVerification(size_t bytes) {
    if (issuedPicture == bytes) return true;
    BlankPersoCarrier();
    auto info = std::make_unique<PersonalizeInfo>();
    FillIssue(info.get(), Png(bytes));
    perso->Attach();
    if (KW_SealPersonalize(url.c_str(), info.get(), nullptr, nullptr, 0) != 0) return false;
    Bytes f7 = perso->WithChip([](testbed::SealChipEngine& c) { return c.File(testbed::kFileSealData); });
    Bytes f9 = perso->WithChip([](testbed::SealChipEngine& c) { return c.File(testbed::kFileSealPicture); });
    verify->WithChip([&](testbed::SealChipEngine& c) {
      c.SetFile(testbed::kFileSealData, f7);
      c.SetFile(testbed::kFileSealPicture, f9);
      return 0;
    });
    issuedPicture = bytes;
    return true;
  }
};

Bed* g_bed = nullptr;

enum class Flow { kPersonalize, kVerify, kLocalCheck };

// Arguments: the cards' latency in microseconds, the picture's bytes.
void RunFlow(benchmark::State& state, Flow flow) {
  Bed& bed = *g_bed;
  const auto latency = std::chrono::microseconds(state.range(0));
  const auto pictureBytes = static_cast<size_t>(state.range(1));
  Station& station = flow == Flow::kPersonalize ? *bed.perso : *bed.verify;
  bed.perso->SetLatency({});
  if (flow != Flow::kPersonalize && !bed.IssueForVerification(pictureBytes)) {
    bed.failed = true;
    state.SkipWithError("the seal to verify could not be issued");
    return;
  }
  station.SetLatency(latency);
  station.Attach();

  auto issue = std::make_unique<PersonalizeInfo>();
  bed.FillIssue(issue.get(), Png(pictureBytes));
  auto info = std::make_unique<SealInfo>();
  double wall = 0, floor = 0;
  size_t apdus = 0, requests = 0;
  for (auto _ : state) {
    if (flow == Flow::kPersonalize) bed.BlankPersoCarrier();
    station.ClearJournals();
    const size_t requestsBefore = bed.servers.loopback().Requests().size();
    const int withPicture = 1;

    auto start = Clock::now();
    uint32_t rc = 0;
    switch (flow) {
      case Flow::kPersonalize:
        rc = KW_SealPersonalize(bed.url.c_str(), issue.get(), nullptr, nullptr, 0);
        break;
      case Flow::kVerify:
        rc = KW_SealVerify(bed.url.c_str(), nullptr, info.get(), nullptr, nullptr, KW_VERIFY_CLASSIFY);
        break;
      case Flow::kLocalCheck:
        rc = KW_SealLocalCheck(&withPicture, info.get(), nullptr, nullptr);
        break;
    }
    const double seconds = Seconds(Clock::now() - start);
    state.SetIterationTime(seconds);
    if (rc != 0) {
      bed.failed = true;
      char text[64];
      std::snprintf(text, sizeof text, "the flow answered 0x%08X", rc);
      state.SkipWithError(text);
      break;
    }
    const size_t psam = station.PsamApdus(), chip = station.ChipApdus();
    const size_t sent = bed.servers.loopback().Requests().size() - requestsBefore;
    wall += seconds;
    floor += static_cast<double>(psam) * bed.ApduSeconds(station.contact) +
             static_cast<double>(chip) * bed.ApduSeconds(station.contactless) +
             static_cast<double>(sent) * bed.RequestSeconds();
    apdus = psam + chip;
    requests = sent;
  }
  station.SetLatency({});
  state.counters["APDUs"] = static_cast<double>(apdus);
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["floor_ms"] =
      state.iterations() > 0 ? floor * 1e3 / static_cast<double>(state.iterations()) : 0;
  state.counters["wall/floor"] = floor > 0 ? wall / floor : 0;
}

void Register() {
  struct Named {
    const char* name;
    Flow flow;
  } flows[] = {{"KW_SealPersonalize", Flow::kPersonalize},
               {"KW_SealVerify", Flow::kVerify},
               {"KW_SealLocalCheck", Flow::kLocalCheck}};
  for (const Named& f : flows) {
    benchmark::RegisterBenchmark(f.name, RunFlow, f.flow)
        ->ArgNames({"latency_us", "picture"})
        ->ArgsProduct({{0, 5000}, {1000, 50000}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto entries = testbed::vpcd::EntriesFromEnvironment();
  if (entries.size() != 2) {
    std::fprintf(stderr,
                 "flows_bench: run it inside the pcscd harness with two vpcd entries:\n"
                 "  pcscd_harness --vpcd flowP:36150 --vpcd flowV:36152 -- flows_bench\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  {
    Bed bed;
    if (!bed.Start(entries)) {
      std::fprintf(stderr, "flows_bench: the servers or a card did not come up\n");
      status = 1;
    } else {
      g_bed = &bed;
      Register();
      benchmark::RunSpecifiedBenchmarks();
      g_bed = nullptr;
      status = bed.failed ? 1 : 0;
    }
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return status;
}
