// HMAC-SHA-256 over 1 KiB and 1 MiB, bare and through the Stripe path of the verifier.

#include "fixtures.hpp"

#include "verifier.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace talvane::quayhook::bench {
namespace {

void BM_HmacHex(benchmark::State& state) {
    const std::string body = json_body(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(hmac_hex(BENCH_SECRET, body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_HmacHex)->Arg(KIB)->Arg(MIB);

// What capture runs per webhook when a secret is set: header lookup, the Stripe header split, the
// copy of the body behind the timestamp, the HMAC and the compare.
void BM_VerifyStripe(benchmark::State& state) {
    const std::string body = json_body(static_cast<std::size_t>(state.range(0)));
    const HeaderPairs headers = webhook_headers(body);
    for (auto _ : state) {
        auto result = verify_signature(headers, body, BENCH_SECRET);
        if (!result.is_valid || result.provider != GatewayProvider::Stripe) {
            state.SkipWithError("the fixture's signature did not verify as Stripe");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VerifyStripe)->Arg(KIB)->Arg(MIB);

}  // namespace
}  // namespace talvane::quayhook::bench
