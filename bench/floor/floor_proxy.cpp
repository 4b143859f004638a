// The least that any forwarder of one request per connection must do, and nothing more: one
// thread, one epoll set, non-blocking sockets from the start. For each connection it reads the
// request (whole, in one read), opens a new connection to the target, writes the request as it came,
// reads the answer to the end and writes it back. No parsing, no checks, no record, no time limits.
// The benchmark runs it beside nginx to show what this machine allows for the traffic.
//
// Usage: floor_proxy PORT TARGET_PORT  (both on 127.0.0.1)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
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
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor_proxy PORT TARGET_PORT\n");
        return 2;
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
