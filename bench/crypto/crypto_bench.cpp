// SM3, SM4-ECB/CBC and SM2 sign/verify: our code against OpenSSL's EVP
// implementation of the same operation, measured in pairs. Each iteration
// times a short block of calls of ours and one of OpenSSL's back to back
// (alternating which goes first), so both see the same machine state; on a
// shared machine timings seconds apart differ by more than the gap measured.
// Each pair gives a speed ratio, and the program prints their median and
// spread at the end (above 1: ours is faster). SM4 runs on the core CPUID
// picks, and at 16 KiB (a size that keeps the portable core's smoke run in a
// sanitizer build short) on every other core this processor has as well.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sm4_core.h"
#include "trialg/sm2.h"
#include "trialg/tri_alg.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Call = std::function<void()>;
using Clock = std::chrono::steady_clock;

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// One operation as ours and as OpenSSL's, each a call that does it once.
struct Pair {
  Call ours, openssl;
  size_t bytes = 0;  // bytes per call, 0 for the SM2 operations
};

struct Spread {
  double median, q1, q3, min, max;
  size_t pairs;
};

Spread Summarise(std::vector<double> r) {
  std::sort(r.begin(), r.end());
  const auto at = [&](double q) {
    return r[static_cast<size_t>(q * static_cast<double>(r.size() - 1) + 0.5)];
  };
  return {at(0.5), at(0.25), at(0.75), r.front(), r.back(), r.size()};
}

double Seconds(const Call& call, int reps) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls per block so that the block lasts about 200 us (one call at least):
// long enough for the clock, short enough that both blocks of a pair see the
// same load. Each side gets its own count, so that both blocks last about as
// long and are as likely to be interrupted.
int CallsPerBlock(const Call& call) {
  const double once = Seconds(call, 1);
  return std::clamp(static_cast<int>(200e-6 / std::max(once, 1e-9)), 1, 10000);
}

std::map<std::string, Spread>& Results() {
  static std::map<std::string, Spread> r;
  return r;
}

void RunPaired(benchmark::State& state, const std::string& name, const std::function<Pair()>& make) {
  const Pair p = make();
  const int oursReps = CallsPerBlock(p.ours), theirReps = CallsPerBlock(p.openssl);
  Seconds(p.ours, oursReps);  // caches, pages and lazy set-up settle before the first pair
  Seconds(p.openssl, theirReps);
  std::vector<double> ratios;
  double oursTotal = 0;
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    if (ratios.size() % 2 == 0) {
      ours = Seconds(p.ours, oursReps);
      theirs = Seconds(p.openssl, theirReps);
    } else {
      theirs = Seconds(p.openssl, theirReps);
      ours = Seconds(p.ours, oursReps);
    }
    ratios.push_back((theirs / theirReps) / (ours / oursReps));
    oursTotal += ours;
    state.SetIterationTime(ours + theirs);
  }
  const Spread s = Summarise(ratios);
  state.counters["ratio"] = s.median;
  state.counters["q1"] = s.q1;
  state.counters["q3"] = s.q3;
  if (p.bytes > 0 && oursTotal > 0)
    state.counters["ours_MB/s"] =
        static_cast<double>(p.bytes) * oursReps * static_cast<double>(ratios.size()) / oursTotal / 1e6;
  Results()[name] = s;  // the last, longest run of the benchmark stands
}

Pair Sm3(size_t size) {
  auto data = std::make_shared<Bytes>(Random(size));
  auto md = std::shared_ptr<EVP_MD>(EVP_MD_fetch(nullptr, "SM3", nullptr), EVP_MD_free);
  auto out = std::make_shared<std::array<unsigned char, 32>>();
  return {[=] {
            CTriAlg::Sm3Hash(data->data(), static_cast<unsigned>(data->size()), out->data());
            benchmark::DoNotOptimize(out->data());
          },
          [=] {
            unsigned n = 0;
            EVP_Digest(data->data(), data->size(), out->data(), &n, md.get(), nullptr);
            benchmark::DoNotOptimize(out->data());
          },
          size};
}

enum class Sm4Op { kEcb, kCbcEncrypt, kCbcDecrypt };

// engine: the SM4 core to force, nullptr for the one CPUID picks.
Pair Sm4(Sm4Op op, size_t size, const trialg::sm4::Engine* engine) {
  trialg::sm4::UseEngine(engine);
  const Bytes key = Random(16);
  auto data = std::make_shared<Bytes>(Random(size));
  auto out = std::make_shared<Bytes>(size + 16);
  auto iv = std::make_shared<Bytes>(Random(16));
  const bool encrypt = op != Sm4Op::kCbcDecrypt;
  auto ctx = std::make_shared<Sm4Context>();
  if (encrypt)
    CTriAlg::Sm4SetEncryptKey(ctx.get(), key.data());
  else
    CTriAlg::Sm4SetDecryptKey(ctx.get(), key.data());
  auto evp = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, op == Sm4Op::kEcb ? "SM4-ECB" : "SM4-CBC", nullptr);
  EVP_CipherInit_ex2(evp.get(), cipher, key.data(), op == Sm4Op::kEcb ? nullptr : iv->data(), encrypt ? 1 : 0,
                     nullptr);
  EVP_CIPHER_CTX_set_padding(evp.get(), 0);
  EVP_CIPHER_free(cipher);  // the context holds its own reference
  const auto len = static_cast<unsigned>(size);
  return {[=] {
            trialg::sm4::UseEngine(engine);
            if (op == Sm4Op::kEcb)
              CTriAlg::Sm4EcbCrypt(ctx.get(), 1, len, data->data(), out->data());
            else
              CTriAlg::Sm4CbcCrypt(ctx.get(), encrypt ? 1 : 0, len, iv->data(), data->data(), out->data());
            benchmark::DoNotOptimize(out->data());
          },
          [=] {
            int n = 0;
            EVP_CipherUpdate(evp.get(), out->data(), &n, data->data(), static_cast<int>(len));
            benchmark::DoNotOptimize(out->data());
          },
          size};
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

// Ours through the module's entry points, which load the key and build the
// curve on every call, as callers use them.
Pair Sm2Sign() {
  auto e = std::make_shared<Bytes>(Random(32));
  return {[=] {
            unsigned char sig[64];
            unsigned n = 64;
            CTriAlg::Sign(2, e->data(), 32, Keys().priv, 32, Keys().pub, 64, nullptr, 0, sig, &n);
            benchmark::DoNotOptimize(sig);
          },
          [=] {
            unsigned char sig[80];
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Keys().native, nullptr);
            size_t n = sizeof sig;
            EVP_PKEY_sign_init(ctx);
            EVP_PKEY_sign(ctx, sig, &n, e->data(), e->size());
            EVP_PKEY_CTX_free(ctx);
            benchmark::DoNotOptimize(sig);
          }};
}

Pair Sm2Verify() {
  const Bytes e = Random(32);
  auto ours = std::make_shared<Bytes>(64);
  unsigned n = 64;
  CTriAlg::Sign(2, e.data(), 32, Keys().priv, 32, Keys().pub, 64, nullptr, 0, ours->data(), &n);
  auto theirs = std::make_shared<Bytes>(80);
  size_t len = theirs->size();
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Keys().native, nullptr);
  EVP_PKEY_sign_init(sctx);
  EVP_PKEY_sign(sctx, theirs->data(), &len, e.data(), e.size());
  EVP_PKEY_CTX_free(sctx);
  theirs->resize(len);
  return {
      [=] {
        benchmark::DoNotOptimize(
            CTriAlg::Verify(2, e.data(), 32, ours->data(), 64, Keys().pub, 64, nullptr, 0));
      },
      [=] {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Keys().native, nullptr);
        EVP_PKEY_verify_init(ctx);
        benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, theirs->data(), theirs->size(), e.data(), e.size()));
        EVP_PKEY_CTX_free(ctx);
      }};
}

void Register(const std::string& name, std::function<Pair()> make) {
  benchmark::RegisterBenchmark(name.c_str(), [name, make](benchmark::State& s) {
    RunPaired(s, name, make);
  })->UseManualTime();
}

void RegisterSm4(const std::string& suffix, size_t size, const trialg::sm4::Engine* engine) {
  Register("SM4-ECB" + suffix, [=] { return Sm4(Sm4Op::kEcb, size, engine); });
  Register("SM4-CBC encrypt" + suffix, [=] { return Sm4(Sm4Op::kCbcEncrypt, size, engine); });
  Register("SM4-CBC decrypt" + suffix, [=] { return Sm4(Sm4Op::kCbcDecrypt, size, engine); });
}

void RegisterAll() {
  for (size_t size : {size_t{1024}, size_t{1} << 20}) {
    const std::string suffix = size == 1024 ? " 1 KiB" : " 1 MiB";
    Register("SM3" + suffix, [size] { return Sm3(size); });
    RegisterSm4(suffix, size, nullptr);
  }
  for (const trialg::sm4::Engine* e : trialg::sm4::Engines().subspan(1))
    RegisterSm4(std::string(" 16 KiB [") + e->name + "]", size_t{16} << 10, e);
  Register("SM2 sign", Sm2Sign);
  Register("SM2 verify", Sm2Verify);
}

void PrintRatios() {
  std::printf("\n%-24s %8s %17s %17s %6s\n", "speed ours/OpenSSL", "median", "IQR", "min..max", "pairs");
  for (const auto& [name, s] : Results())
    std::printf("%-24s %8.2f %8.2f..%-7.2f %8.2f..%-7.2f %6zu\n", name.c_str(), s.median, s.q1, s.q3, s.min,
                s.max, s.pairs);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
