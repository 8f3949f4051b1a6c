// Service start: a socket of the caller's own through usbmuxd, and the
// relay that carries a TLS service over a plain socket pair.
#include "Platform/MobileDevicePrivate.h"

#include <fcntl.h>
#include <libimobiledevice/lockdown.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbmuxd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace platform;
using namespace platform::mobiledevice;

// ---------------------------------------------------------------------------
// Services.

namespace {

// The caller's end of the socket pair is not a device: the relay waits on it
// as long as the caller takes to read, as a plain socket would.
bool sendToCaller(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Relays still running. At process exit their sockets are shut down and
// they are waited for, so that none is inside OpenSSL when OpenSSL cleans up
// (exit handlers run in reverse order, and OpenSSL registered its own first).
struct Relays {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::pair<int, int>> live;  // device and local descriptors
    // Relay threads not yet done with OpenSSL. A relay leaves `live` earlier,
    // before it closes its descriptors, so its caller may already have seen
    // the socket end and the process begun to exit.
    int running = 0;
};

Relays& relays() {
    static Relays* r = new Relays;
    return *r;
}

// How long exit waits for relays that do not end on their own.
constexpr auto kRelayExitWait = std::chrono::seconds(5);

void endRelaysAtExit() {
    Relays& r = relays();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (auto& fds : r.live) {
        shutdown(fds.first, SHUT_RDWR);
        shutdown(fds.second, SHUT_RDWR);
    }
    r.ended.wait_for(lock, kRelayExitWait, [&] { return r.running == 0; });
}

// Moves bytes between the caller's plain socket and the device's TLS stream
// until either side closes; owns and frees everything it is given. Waiting
// for either side to have something is unbounded (a service may be idle as
// long as its caller likes); once the device has begun a record, or has to
// take our bytes, the wait is bounded as every device wait is.
void relay(DeviceTls* tlsRaw, int deviceFd, int localFd) {
    std::unique_ptr<DeviceTls> tls(tlsRaw);
    SigpipeBlock noSigpipe;
    char buf[16384];
    bool open = true;
    while (open) {
        if (!tls->hasPending()) {
            pollfd fds[2] = {{localFd, POLLIN, 0}, {deviceFd, POLLIN, 0}};
            int r = poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(localFd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || tls->sendAll(buf, static_cast<size_t>(n), deadlineAfter()) != IoStatus::Ok) break;
            }
            if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        size_t got = 0;
        open = tls->recvSome(buf, sizeof buf, &got, deadlineAfter()) == IoStatus::Ok &&
               (got == 0 || sendToCaller(localFd, buf, got));
    }
    tls->close(deadlineAfter(std::chrono::milliseconds(0)));
    tls.reset();
    Relays& r = relays();
    {
        // Leave the list before closing, so exit never shuts down a reused descriptor.
        std::lock_guard<std::mutex> lock(r.mutex);
        r.live.erase(std::find(r.live.begin(), r.live.end(), std::make_pair(deviceFd, localFd)));
    }
    close(deviceFd);
    shutdown(localFd, SHUT_RDWR);
    close(localFd);
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.running;
    r.ended.notify_all();
}

// The TLS handshake over the service socket, bounded by the call's deadline;
// then the relay runs on a thread of its own and the caller gets its end of
// the socket pair, or -1.
int startTlsRelay(int deviceFd, plist_t pairRecord, Deadline deadline) {
    std::unique_ptr<DeviceTls> tls = DeviceTls::connect(deviceFd, pairRecord, deadline);
    if (!tls) return -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] { atexit(endRelaysAtExit); });
    {
        Relays& r = relays();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.live.emplace_back(deviceFd, pair[1]);
        ++r.running;
    }
    std::thread(relay, tls.release(), deviceFd, pair[1]).detach();
    return pair[0];
}

}  // namespace

namespace platform::mobiledevice {

am_status startService(am_device device, const char* name, int32_t* socketOut, Deadline deadline) {
    PlistRef ask = PlistRef::dict();
    plist_dict_set_item(ask.get(), "Request", plist_new_string("StartService"));
    plist_dict_set_item(ask.get(), "Service", plist_new_string(name));
    PlistRef reply;
    am_status status = device->lockdown->exchange(std::move(ask), &reply, deadline);
    if (status != kAMDSuccess) return status;
    std::optional<int64_t> port = PlistRef::int64Of(reply["Port"]);
    std::optional<std::string> service = PlistRef::stringOf(reply["Service"]);
    if (!port || *port <= 0 || *port > 0xFFFF || (service && *service != name))
        return AMDStatusFromLockdownError(LOCKDOWN_E_INVALID_RESPONSE);
    const bool tls = PlistRef::boolOf(reply["EnableServiceSSL"]).value_or(false);

    // A connection of our own through usbmuxd: it does not depend on the
    // lockdown connection or session, so it outlives both.
    int fd = usbmuxd_connect(device->handle, static_cast<unsigned short>(*port));
    if (fd < 0) return statusFromDeviceError(-2);  // IDEVICE_E_UNKNOWN_ERROR
    // libusbmuxd leaves the socket non-blocking; callers use plain blocking
    // send and recv on it.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        return statusFromDeviceError(-2);
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (tls) {
        PlistRef record = readPairRecord(device->udid);
        int local = record ? startTlsRelay(fd, record.get(), deadline) : -1;
        if (local < 0) {
            close(fd);
            return kAMDServiceTLSError;
        }
        fd = local;
    }
    *socketOut = fd;
    return kAMDSuccess;
}

}  // namespace platform::mobiledevice

am_status AMDeviceStartService(am_device device, const char* serviceName, int32_t* socket, uint32_t*) {
    if (!serviceName || !socket) return kAMDInvalidArgumentError;
    return lockdownCall(device, [&](Deadline deadline) { return startService(device, serviceName, socket, deadline); });
}

am_status AMDeviceSecureStartService(am_device device, const char* serviceName, plist_t,
                                     AMDServiceConnectionRef* connection) {
    if (!serviceName || !connection) return kAMDInvalidArgumentError;
    return lockdownCall(device, [&](Deadline deadline) {
        int32_t fd = 0;
        am_status status = startService(device, serviceName, &fd, deadline);
        if (status != kAMDSuccess) return status;
        auto conn = std::make_unique<am_device_service_connection>();
        conn->socket = fd;
        *connection = conn.get();
        device->connections.push_back(std::move(conn));
        return kAMDSuccess;
    });
}

int32_t AMDServiceConnectionGetSocket(AMDServiceConnectionRef connection) {
    return connection ? connection->socket : 0;
}
