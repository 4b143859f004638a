// The record's JSON (one record, the list of 200) and the inspector page of 200 records.

#include "fixtures.hpp"

#include "forwarder/store.hpp"
#include "inspector/page.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace talvane::quayhook::bench {
namespace {

void BM_RecordJson(benchmark::State& state) {
    const auto record = webhook_record(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        append_record_json(out, *record);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RecordJson)->Arg(KIB)->Arg(MIB);

// The body of GET /api/webhooks with a full store: snapshot, then the JSON of every record.
void BM_WebhookListJson(benchmark::State& state) {
    WebhookStore store;
    for (const auto& record : webhook_records(STORE_CAPACITY, static_cast<std::size_t>(state.range(0))))
        store.insert(record);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string json = webhook_list_json(store.snapshot());
        bytes += json.size();
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["records"] = static_cast<double>(STORE_CAPACITY);
}
BENCHMARK(BM_WebhookListJson)->Arg(KIB)->Arg(MIB)->Unit(benchmark::kMillisecond);

// The body of GET / with a full store. Only 80 bytes of each body are shown, so the size of the
// bodies should barely matter.
void BM_Dashboard(benchmark::State& state) {
    WebhookStore store;
    for (const auto& record : webhook_records(STORE_CAPACITY, static_cast<std::size_t>(state.range(0))))
        store.insert(record);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string page = render_dashboard(store.snapshot());
        bytes += page.size();
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Dashboard)->Arg(KIB)->Arg(MIB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvane::quayhook::bench
