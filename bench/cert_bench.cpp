// Leaf signing on a miss and the cached lookup every later handshake pays.
#include <benchmark/benchmark.h>

#include <string>

#include "cert/dynamic.h"

namespace vantrel::cert {
namespace {

// Generates the CA once, on the first call, and hands every benchmark that same CA, so generating
// it stays out of the signing timings.
CAPtr Root() {
  static CAPtr ca = *GenerateCA();
  return ca;
}

void BM_SignHostCold(benchmark::State& state) {
  auto signer = NewDynamicSigner(std::make_shared<SharedCA>(Root()));
  int i = 0;
  // Each iteration names a host not seen before, so every call is a miss and signs a new leaf.
  for (auto _ : state) benchmark::DoNotOptimize(signer->SignHost("h" + std::to_string(i++) + ".example.com"));
}
BENCHMARK(BM_SignHostCold)->Unit(benchmark::kMicrosecond);

void BM_SignHostCached(benchmark::State& state) {
  auto signer = NewDynamicSigner(std::make_shared<SharedCA>(Root()));
  (void)signer->SignHost("example.com");
  // The call above signs outside the timed loop, so the loop measures only the later lookups.
  for (auto _ : state) benchmark::DoNotOptimize(signer->SignHost("example.com:443"));
}
BENCHMARK(BM_SignHostCached)->ThreadRange(1, 2);

void BM_GenerateCA(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateCA());
}
BENCHMARK(BM_GenerateCA)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::cert
