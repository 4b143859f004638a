// The least that any forwarder of one request per connection must do, and nothing more: one
// thread, one epoll set, non-blocking sockets from the start. For each connection it reads the
// request (whole, in one read), opens a new connection to the target, writes the request as it came,
// reads the answer to the end and writes it back. No parsing, no checks, no record, no time limits.
// The benchmark runs it beside nginx to show what this machine allows for the traffic.
//
// Given a secret it also does the least of the program's own work: it finds the Stripe-Signature
// header, checks the HMAC-SHA-256 of "t.body" against v1, and keeps a copy of each of the last 200
// requests. Still no other parsing, no record beyond the bytes, no JSON, no time limits.
//
// Usage: floor_proxy PORT TARGET_PORT [SECRET]  (both on 127.0.0.1)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t MESSAGE_MAX = 16 * 1024;

struct Exchange {
    bool done = false;
    int client = -1;
    int target = -1;
    bool sent = false;
    std::size_t request_size = 0;
    std::size_t answer_size = 0;
    char request[MESSAGE_MAX];
    char answer[MESSAGE_MAX];
};

int epoll_set = -1;
sockaddr_in target_address{};
const int ONE = 1;

// The check and the kept copies, when a secret is given.
struct Work {
    EVP_MAC_CTX* mac = nullptr;  // keyed once; restarted for each request
    std::unique_ptr<char[]> kept[200];
    std::size_t next = 0;
    bool mismatch_told = false;
};
Work* work = nullptr;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((text[i] | 0x20) != prefix[i]) return false;
    return true;
}

// The value of the header `name` (lower case, with its colon), or an empty view.
std::string_view header_value(std::string_view head, std::string_view name) {
    for (std::size_t line = head.find("\r\n"); line != std::string_view::npos; line = head.find("\r\n", line + 2)) {
        const std::string_view rest = head.substr(line + 2);
        if (!starts_with_ignoring_case(rest, name)) continue;
        std::string_view value = rest.substr(name.size(), rest.find("\r\n") - name.size());
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return value;
    }
    return {};
}

// "t=...,v1=..." checked against HMAC-SHA-256(secret, t + "." + body).
bool signature_valid(std::string_view header, std::string_view body) {
    std::string_view timestamp, expected;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::string_view item = header.substr(0, comma);
        if (item.starts_with("t=")) timestamp = item.substr(2);
        if (item.starts_with("v1=")) expected = item.substr(3);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    }
    if (timestamp.empty() || expected.size() != 64) return false;
    unsigned char digest[32];
    std::size_t length = 0;
    if (EVP_MAC_init(work->mac, nullptr, 0, nullptr) != 1) return false;
    EVP_MAC_update(work->mac, reinterpret_cast<const unsigned char*>(timestamp.data()), timestamp.size());
    EVP_MAC_update(work->mac, reinterpret_cast<const unsigned char*>("."), 1);
    EVP_MAC_update(work->mac, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    if (EVP_MAC_final(work->mac, digest, &length, sizeof digest) != 1) return false;
    char hex[64];
    for (std::size_t i = 0; i < 32; ++i) {
        hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 15];
    }
    return CRYPTO_memcmp(hex, expected.data(), 64) == 0;
}

// The program's least work for one request: the check and a kept copy.
void check_and_keep(const char* request, std::size_t size) {
    const std::string_view text(request, size);
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    const std::string_view head = text.substr(0, end), body = text.substr(end + 4);
    // Like the forwarding, the check assumes the whole request came in the one read; a sender that
    // writes the head and the body apart (Python's client does for bodies of 2920 bytes and more) is
    // forwarded unchecked.
    const std::string_view length_text = header_value(head, "content-length:");
    std::size_t length = 0;
    std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (body.size() < length) return;
    if (!signature_valid(header_value(head, "stripe-signature:"), body) && !work->mismatch_told) {
        std::fprintf(stderr, "floor_proxy: a request without a valid signature\n");
        work->mismatch_told = true;
    }
    auto copy = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(copy.get(), request, size);
    work->kept[work->next] = std::move(copy);
    work->next = (work->next + 1) % 200;
}

bool start_work(std::string_view secret) {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return false;
    work = new Work;
    work->mac = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    return work->mac != nullptr &&
           EVP_MAC_init(work->mac, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params) == 1;
}

// The low bit of the event's pointer says which of the exchange's two sockets it is for.
void* tag(Exchange* exchange, bool target) {
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(exchange) | (target ? 1u : 0u));
}

void watch(int fd, void* data, unsigned events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = data;
    epoll_ctl(epoll_set, EPOLL_CTL_ADD, fd, &event);
}

// Exchanges ended during the current batch of events; freed after it, since a later event of the
// same batch may still name them.
std::vector<Exchange*> ended;

void finish(Exchange* exchange) {
    close(exchange->client);
    if (exchange->target >= 0) close(exchange->target);
    exchange->done = true;
    ended.push_back(exchange);
}

// The request has arrived: open the connection to the target; the write waits for it.
void read_request(Exchange* exchange) {
    const ssize_t n = recv(exchange->client, exchange->request, MESSAGE_MAX, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return finish(exchange);
    exchange->request_size = static_cast<std::size_t>(n);
    if (work != nullptr) check_and_keep(exchange->request, exchange->request_size);
    exchange->target = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (exchange->target < 0) return finish(exchange);
    setsockopt(exchange->target, IPPROTO_TCP, TCP_NODELAY, &ONE, sizeof ONE);
    watch(exchange->target, tag(exchange, true), EPOLLIN | EPOLLOUT | EPOLLET);
    if (connect(exchange->target, reinterpret_cast<sockaddr*>(&target_address), sizeof target_address) != 0 &&
        errno != EINPROGRESS)
        finish(exchange);
}

void on_target(Exchange* exchange, unsigned events) {
    if (!exchange->sent && (events & EPOLLOUT)) {
        if (send(exchange->target, exchange->request, exchange->request_size, MSG_NOSIGNAL) < 0)
            return finish(exchange);
        exchange->sent = true;
    }
    if (!exchange->sent || !(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    for (;;) {
        const ssize_t n = recv(exchange->target, exchange->answer + exchange->answer_size,
                               MESSAGE_MAX - exchange->answer_size, 0);
        if (n > 0) {
            exchange->answer_size += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The target closed (it answers `Connection: close` requests and closes): pass the answer on.
        send(exchange->client, exchange->answer, exchange->answer_size, MSG_NOSIGNAL);
        return finish(exchange);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: floor_proxy PORT TARGET_PORT [SECRET]\n");
        return 2;
    }
    if (argc == 4 && !start_work(argv[3])) {
        std::fprintf(stderr, "floor_proxy: no HMAC in this OpenSSL\n");
        return 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_address = address;
    target_address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));

    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &ONE, sizeof ONE);
    if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listening, 4096) != 0) {
        std::perror("floor_proxy: bind");
        return 1;
    }
    epoll_set = epoll_create1(EPOLL_CLOEXEC);
    watch(listening, nullptr, EPOLLIN);

    epoll_event events[256];
    for (;;) {
        const int ready = epoll_wait(epoll_set, events, 256, -1);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == nullptr) {
                for (;;) {
                    const int client = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    auto* exchange = new Exchange;
                    exchange->client = client;
                    watch(client, tag(exchange, false), EPOLLIN | EPOLLET);
                    // Usually the request is there already.
                    read_request(exchange);
                }
                continue;
            }
            const auto bits = reinterpret_cast<std::uintptr_t>(events[i].data.ptr);
            auto* exchange = reinterpret_cast<Exchange*>(bits & ~std::uintptr_t{1});
            if (exchange->done) continue;
            if (bits & 1u)
                on_target(exchange, events[i].events);
            else if (exchange->target < 0)
                read_request(exchange);
        }
        for (Exchange* exchange : ended) delete exchange;
        ended.clear();
    }
}
