// SM3, SM4-ECB/CBC and SM2 sign/verify: our code beside OpenSSL's EVP
// implementation of the same operation. After the usual table the program
// prints the time ratio ours/OpenSSL for every pair (below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "trialg/sm2.h"
#include "trialg/tri_alg.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

void SetBytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void Sm3Ours(benchmark::State& state) {
  const Bytes data = Random(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  for (auto _ : state) {
    CTriAlg::Sm3Hash(data.data(), static_cast<unsigned>(data.size()), out);
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, data.size());
}

void Sm3OpenSsl(benchmark::State& state) {
  const Bytes data = Random(static_cast<size_t>(state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  unsigned char out[32];
  unsigned n = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  SetBytes(state, data.size());
}

void Sm4Ours(benchmark::State& state, bool cbc) {
  const Bytes key = Random(16), data = Random(static_cast<size_t>(state.range(0)));
  Bytes out(data.size()), iv = Random(16);
  Sm4Context ctx;
  CTriAlg::Sm4SetEncryptKey(&ctx, key.data());
  const auto len = static_cast<unsigned>(data.size());
  for (auto _ : state) {
    if (cbc)
      CTriAlg::Sm4CbcCrypt(&ctx, 1, len, iv.data(), data.data(), out.data());
    else
      CTriAlg::Sm4EcbCrypt(&ctx, 1, len, data.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, data.size());
}

void Sm4OpenSsl(benchmark::State& state, bool cbc) {
  const Bytes key = Random(16), data = Random(static_cast<size_t>(state.range(0))), iv = Random(16);
  Bytes out(data.size() + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cbc ? "SM4-CBC" : "SM4-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), cbc ? iv.data() : nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  SetBytes(state, data.size());
}

struct Sm2Fixture {
  unsigned char pub[64], priv[32];
  EVP_PKEY* native = nullptr;
  Sm2Fixture() {
    Sm2GenKeyPair(pub, priv);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &native);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Sm2Fixture() { EVP_PKEY_free(native); }
};

Sm2Fixture& Keys() {
  static Sm2Fixture f;
  return f;
}

// Through the module's entry points, which load the key and build the curve
// on every call, as callers use them.
void Sm2SignOurs(benchmark::State& state) {
  const Bytes e = Random(32);
  unsigned char sig[64];
  for (auto _ : state) {
    unsigned n = 64;
    CTriAlg::Sign(2, e.data(), 32, Keys().priv, 32, Keys().pub, 64, nullptr, 0, sig, &n);
    benchmark::DoNotOptimize(sig);
  }
}

void Sm2VerifyOurs(benchmark::State& state) {
  const Bytes e = Random(32);
  unsigned char sig[64];
  unsigned n = 64;
  CTriAlg::Sign(2, e.data(), 32, Keys().priv, 32, Keys().pub, 64, nullptr, 0, sig, &n);
  for (auto _ : state)
    benchmark::DoNotOptimize(CTriAlg::Verify(2, e.data(), 32, sig, 64, Keys().pub, 64, nullptr, 0));
}

void Sm2SignOpenSsl(benchmark::State& state) {
  const Bytes e = Random(32);
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Keys().native, nullptr);
    size_t n = sizeof sig;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, sig, &n, e.data(), e.size());
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}

void Sm2VerifyOpenSsl(benchmark::State& state) {
  const Bytes e = Random(32);
  unsigned char sig[80];
  size_t n = sizeof sig;
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Keys().native, nullptr);
  EVP_PKEY_sign_init(sctx);
  EVP_PKEY_sign(sctx, sig, &n, e.data(), e.size());
  EVP_PKEY_CTX_free(sctx);
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Keys().native, nullptr);
    EVP_PKEY_verify_init(ctx);
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, sig, n, e.data(), e.size()));
    EVP_PKEY_CTX_free(ctx);
  }
}

// Collects the time per iteration of each run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the run.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration)
        times_.try_emplace(r.run_name.str(), r.GetAdjustedRealTime());
      else if (r.aggregate_name == "median")
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\n%-28s %10s\n", "operation", "ours/OpenSSL");
    for (const auto& [name, t] : times_) {
      const size_t at = name.find("/ours");
      if (at == std::string::npos) continue;
      std::string other = name;
      other.replace(at, 5, "/openssl");
      const auto it = times_.find(other);
      if (it == times_.end() || it->second <= 0) continue;
      std::string label = name;
      label.erase(at, 5);
      std::printf("%-28s %10.2f\n", label.c_str(), t / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

void Register() {
  for (int64_t size : {int64_t{1024}, int64_t{1} << 20}) {
    benchmark::RegisterBenchmark("SM3/ours", Sm3Ours)->Arg(size);
    benchmark::RegisterBenchmark("SM3/openssl", Sm3OpenSsl)->Arg(size);
    for (bool cbc : {false, true}) {
      benchmark::RegisterBenchmark(cbc ? "SM4-CBC/ours" : "SM4-ECB/ours", Sm4Ours, cbc)->Arg(size);
      benchmark::RegisterBenchmark(cbc ? "SM4-CBC/openssl" : "SM4-ECB/openssl", Sm4OpenSsl, cbc)->Arg(size);
    }
  }
  benchmark::RegisterBenchmark("SM2-sign/ours", Sm2SignOurs);
  benchmark::RegisterBenchmark("SM2-sign/openssl", Sm2SignOpenSsl);
  benchmark::RegisterBenchmark("SM2-verify/ours", Sm2VerifyOurs);
  benchmark::RegisterBenchmark("SM2-verify/openssl", Sm2VerifyOpenSsl);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
