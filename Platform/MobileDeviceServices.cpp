// Service start: a socket of the caller's own through usbmuxd, and the
// relay that carries a TLS service over a plain socket pair.
#include "Platform/MobileDevicePrivate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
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

using namespace platform::mobiledevice;

// ---------------------------------------------------------------------------
// Services.

namespace {

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool sslWriteAll(SSL* ssl, const char* p, size_t n) {
    while (n > 0) {
        int w = SSL_write(ssl, p, static_cast<int>(n));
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
// until either side closes; owns and frees everything it is given.
void relay(SSL* ssl, SSL_CTX* ctx, int deviceFd, int localFd) {
    SigpipeBlock noSigpipe;
    char buf[16384];
    bool open = true;
    while (open) {
        if (SSL_pending(ssl) == 0) {
            pollfd fds[2] = {{localFd, POLLIN, 0}, {deviceFd, POLLIN, 0}};
            int r = poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(localFd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || !sslWriteAll(ssl, buf, static_cast<size_t>(n))) break;
            }
            if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            open = sendAll(localFd, buf, static_cast<size_t>(n));
        } else {
            int e = SSL_get_error(ssl, n);
            // A record without application data (a ticket, a key update): go back to waiting.
            open = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE);
        }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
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

// TLS client over the service socket with the host certificate of the pair
// record, as the device expects; the device's certificate is not checked
// (it is self-issued from the pairing). Starts the relay and gives the
// caller's end of the socket pair, or -1.
int startTlsRelay(int deviceFd, plist_t pairRecord) {
    std::optional<std::vector<uint8_t>> certPem = PlistRef::dataOf(PlistRef::member(pairRecord, "HostCertificate"));
    std::optional<std::vector<uint8_t>> keyPem = PlistRef::dataOf(PlistRef::member(pairRecord, "HostPrivateKey"));
    if (!certPem || !keyPem) return -1;

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return -1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    bool ok = false;
    BIO* certBio = BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    if (cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1) ok = true;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    SSL* ssl = ok ? SSL_new(ctx) : nullptr;
    auto fail = [&] {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return -1;
    };
    if (!ssl || SSL_set_fd(ssl, deviceFd) != 1) return fail();
    // Without auto-retry a read that meets only a non-data record returns, so
    // the relay never blocks while the caller has something to send.
    SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
    int connected;
    {
        SigpipeBlock noSigpipe;
        connected = SSL_connect(ssl);
    }
    if (connected != 1) return fail();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail();
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] { atexit(endRelaysAtExit); });
    {
        Relays& r = relays();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.live.emplace_back(deviceFd, pair[1]);
        ++r.running;
    }
    std::thread(relay, ssl, ctx, deviceFd, pair[1]).detach();
    return pair[0];
}

// Starts the service on the open lockdown connection and gives a plain socket
// that belongs to the caller. Device mutex held, device connected.
am_status startService(am_device device, const char* name, int32_t* socketOut) {
    lockdownd_service_descriptor_t service = nullptr;
    lockdownd_error_t err = lockdownd_start_service(device->lockdown, name, &service);
    if (err != LOCKDOWN_E_SUCCESS) {
        if (service) lockdownd_service_descriptor_free(service);
        return AMDStatusFromLockdownError(err);
    }
    const uint16_t port = service->port;
    const bool tls = service->ssl_enabled != 0;
    lockdownd_service_descriptor_free(service);

    // A connection of our own through usbmuxd: it does not depend on the
    // lockdown connection or session, so it outlives both.
    int fd = usbmuxd_connect(device->handle, port);
    if (fd < 0) return statusFromDeviceError(IDEVICE_E_UNKNOWN_ERROR);
    // libusbmuxd leaves the socket non-blocking; callers use plain blocking
    // send and recv on it.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        return statusFromDeviceError(IDEVICE_E_UNKNOWN_ERROR);
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (tls) {
        PlistRef record = readPairRecord(device->udid);
        int local = record ? startTlsRelay(fd, record.get()) : -1;
        if (local < 0) {
            close(fd);
            return kAMDServiceTLSError;
        }
        fd = local;
    }
    *socketOut = fd;
    return kAMDSuccess;
}

}  // namespace

am_status AMDeviceStartService(am_device device, const char* serviceName, int32_t* socket, uint32_t*) {
    if (!serviceName || !socket) return kAMDInvalidArgumentError;
    return lockdownCall(device, [&] { return startService(device, serviceName, socket); });
}

am_status AMDeviceSecureStartService(am_device device, const char* serviceName, plist_t,
                                     AMDServiceConnectionRef* connection) {
    if (!serviceName || !connection) return kAMDInvalidArgumentError;
    return lockdownCall(device, [&] {
        int32_t fd = 0;
        am_status status = startService(device, serviceName, &fd);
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
