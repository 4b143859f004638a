// UTF-8 decoding with replacement, as capture applies it to every request body.

#include "fixtures.hpp"

#include "talvane/text.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace talvane::quayhook::bench {
namespace {

template <class MakeText>
void decode(benchmark::State& state, MakeText make_text) {
    const std::string bytes = make_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const std::string text = text::decode_utf8_lossy(bytes);
        if (text.size() != bytes.size()) {
            state.SkipWithError("valid UTF-8 came back changed");
            break;
        }
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeUtf8Lossy_Json(benchmark::State& state) { decode(state, json_body); }
void BM_DecodeUtf8Lossy_Multibyte(benchmark::State& state) { decode(state, multibyte_text); }
BENCHMARK(BM_DecodeUtf8Lossy_Json)->Arg(KIB)->Arg(MIB);
BENCHMARK(BM_DecodeUtf8Lossy_Multibyte)->Arg(KIB)->Arg(MIB);

// One invalid byte every 64: each becomes U+FFFD, so the output grows by two bytes per fault.
void BM_DecodeUtf8Lossy_Invalid(benchmark::State& state) {
    std::string bytes = json_body(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 63; i < bytes.size(); i += 64) bytes[i] = '\xFF';
    for (auto _ : state) benchmark::DoNotOptimize(text::decode_utf8_lossy(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeUtf8Lossy_Invalid)->Arg(KIB)->Arg(MIB);

}  // namespace
}  // namespace talvane::quayhook::bench
