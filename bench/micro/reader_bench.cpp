// Reading one webhook request (1 KiB body) off a loopback connection, and parsing its head alone.

#include "fixtures.hpp"

#include "inspector/reader.hpp"
#include "talvane/text.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace talvane::quayhook::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One request per iteration on one connected pair: the client writes the whole request while the
// reader runs to its outcome on the server side. The write and the read are both counted: that
// is the per-connection work short of accept and close.
void BM_ReadRequest_Loopback(benchmark::State& state) {
    const std::string body = json_body(static_cast<std::size_t>(state.range(0)));
    const std::string text = webhook_request_text(body);

    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket server = acceptor.accept();

    for (auto _ : state) {
        std::optional<ReadOutcome> outcome;
        ioc.restart();
        // The write runs beside the read: a 1 MiB request does not fit in the socket buffers.
        asio::async_write(client, asio::buffer(text), [](boost::system::error_code, std::size_t) {});
        asio::co_spawn(ioc, read_request(server), [&](std::exception_ptr error, ReadOutcome result) {
            if (!error) outcome.emplace(std::move(result));
        });
        ioc.run();
        const auto* request = outcome ? std::get_if<HttpRequest>(&*outcome) : nullptr;
        if (request == nullptr || request->body != body) {
            state.SkipWithError("the reader did not return the request that was sent");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRequest_Loopback)->Arg(KIB)->Arg(MIB)->Unit(benchmark::kMicrosecond);

// What the reader does with the head once the blank line is there: decode, find the declared
// length, split the request line and the header lines.
void BM_ParseHead(benchmark::State& state) {
    const std::string text = webhook_request_text(json_body(KIB));
    const std::string head = text.substr(0, find_header_terminator(text));
    for (auto _ : state) {
        const std::string decoded = text::decode_utf8_lossy(head);
        const auto length = declared_content_length(decoded);
        HttpRequest request;
        const bool ok = parse_head(decoded, request);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(request);
        if (!ok || length.value != KIB) {
            state.SkipWithError("the head did not parse");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseHead);

}  // namespace
}  // namespace talvane::quayhook::bench
