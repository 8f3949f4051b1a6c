// The service base's framing: replies per second read from a socket for
// property lists of growing size (a dictionary with one data blob), the peer
// writing frames as fast as the socket takes them; and the send side.
#include <benchmark/benchmark.h>

#include "Module/DeviceManager/AMService.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Times AMService's framing over a local socket pair, with the service on one end and a helper
// thread on the other so that neither direction stalls on a full or empty socket buffer. The read
// benchmark builds one frame up front and has the thread send it repeatedly; the send benchmark
// has the thread discard what arrives. Each run ends by shutting down a socket end, which releases
// the thread, and then joining it.
struct PairService : AMService {
    explicit PairService(int socket) : AMService(socket) {}
};

std::string frameOf(size_t blob) {
    PlistRef reply = PlistRef::dict();
    reply.set("Status", PlistRef::string("Complete"));
    reply.set("Blob", PlistRef::data(std::vector<uint8_t>(blob, 0x5A)));
    std::string xml = reply.toXml();
    uint32_t n = static_cast<uint32_t>(xml.size());
    // Big-endian length of the XML alone, without these four bytes: 300 is 0x0000012C, sent as 00
    // 00 01 2C.
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return frame + xml;
}

void BM_ReadXMLReply(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    PairService service(fds[0]);
    const std::string frame = frameOf(static_cast<size_t>(state.range(0)));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            // With MSG_NOSIGNAL, a send after the shutdown returns an error and ends the thread
            // instead of raising SIGPIPE.
            if (send(fds[1], frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return;
        }
    });
    for (auto _ : state) {
        PlistRef reply = service.readXMLReply();
        if (!reply) {
            state.SkipWithError("no reply");
            // Leaves the loop rather than the function, because destroying a joinable std::thread
            // would terminate the process.
            break;
        }
        benchmark::DoNotOptimize(reply.get());
    }
    stop = true;
    // Wakes a writer blocked in send on a full buffer, which would not see the stop flag.
    shutdown(fds[1], SHUT_RDWR);
    writer.join();
    close(fds[1]);
    // Counts whole frames, prefix and base64 text included, so a 64-byte blob contributes 88
    // characters plus the surrounding XML.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ReadXMLReply)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

void BM_SendXMLRequest(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    PairService service(fds[0]);
    std::thread drain([&] {
        char buf[65536];
        while (recv(fds[1], buf, sizeof buf, 0) > 0) {
        }
    });
    PlistRef request = PlistRef::dict();
    request.set("Command", PlistRef::string("Browse"));
    request.set("Blob", PlistRef::data(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A)));
    for (auto _ : state) {
        if (!service.sendXMLRequest(request)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    // Gives the drain thread end of stream: its recv returns 0 once the buffered bytes are
    // consumed, so the join can finish.
    shutdown(fds[0], SHUT_WR);
    drain.join();
    close(fds[1]);
}
BENCHMARK(BM_SendXMLRequest)->Arg(64)->Arg(16 << 10);

}  // namespace

BENCHMARK_MAIN();
