#include "Platform/MobileDevice.h"

#include "Platform/RunLoop.h"

#include <fcntl.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbmuxd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Label our lockdown requests carry.
static const char kLockdownLabel[] = "Trellis";
// AFCGetClientVersionString's answer.
static const char kAFCClientVersion[] = "Trellis-AFC-1.0";

struct am_device_service_connection {
    int32_t socket = 0;
};

struct am_device_private {
    am_device_private(uint32_t h, std::string u) : handle(h), udid(std::move(u)) {}
    const uint32_t handle;   // usbmuxd DeviceID of this attachment
    const std::string udid;
    std::atomic<bool> attached{true};

    std::mutex mutex;  // one platform call on a device at a time; guards what follows
    idevice_t idevice = nullptr;
    lockdownd_client_t lockdown = nullptr;
    std::string sessionId;  // empty: no session
    bool sessionTls = false;
    std::vector<std::unique_ptr<am_device_service_connection>> connections;
};

struct am_device_notification_private {
    am_device_notification_callback callback;
    void* context;
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<std::atomic<bool>> active;
};

namespace {

// OpenSSL (ours and libimobiledevice's) writes to sockets without
// MSG_NOSIGNAL; a device unplugged mid-call must give EPIPE, not end the host
// process. SIGPIPE from a write goes to the writing thread, so blocking it
// there for the call and dropping a pending one keeps it from everybody else.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pipe, pending;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigpending(&pending);
        if (!sigismember(&old_, SIGPIPE) && sigismember(&pending, SIGPIPE)) {
            timespec now{0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
};

// One platform call on a device: the reference checked, SIGPIPE blocked and
// the device locked for the whole call.
template <typename Call>
am_status deviceCall(am_device device, Call call) {
    if (!device) return kAMDInvalidArgumentError;
    SigpipeBlock noSigpipe;
    std::lock_guard<std::mutex> lock(device->mutex);
    return call();
}

// The same for a call that talks to lockdown: it goes on only while the
// device is attached and connected.
template <typename Call>
am_status lockdownCall(am_device device, Call call) {
    return deviceCall(device, [&] {
        if (!device->attached) return kAMDDeviceGoneError;
        if (!device->lockdown) return kAMDNotConnectedError;
        return call();
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Status mapping (documented in the header).

am_status AMDStatusFromLockdownError(int error) {
    switch (error) {
    case LOCKDOWN_E_SUCCESS: return kAMDSuccess;
    case LOCKDOWN_E_PASSWORD_PROTECTED: return kAMDPasswordProtectedError;
    case LOCKDOWN_E_ESCROW_LOCKED: return kAMDEscrowLockedError;
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return kAMDPairingDialogPendingError;
    case LOCKDOWN_E_INVALID_HOST_ID: return kAMDInvalidHostIDError;
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_CONF: return kAMDMissingPairRecordError;
    case LOCKDOWN_E_SERVICE_LIMIT: return kAMDServiceLimitError;
    case LOCKDOWN_E_NO_RUNNING_SESSION: return kAMDSessionInactiveError;
    default:
        if (error < 0 && error >= LOCKDOWN_E_UNKNOWN_ERROR) return kAMDLockdownErrorBase + static_cast<am_status>(-error);
        return kAMDUnknownLockdownError;
    }
}

static am_status statusFromDeviceError(int error) {
    return error == 0 ? kAMDSuccess : kAMDDeviceErrorBase + static_cast<am_status>(error < 0 ? -error : error);
}

static am_status statusFromInstproxyError(int error) {
    return error == 0 ? kAMDSuccess : kAMDInstproxyErrorBase + static_cast<am_status>(error < 0 ? -error : error);
}

// ---------------------------------------------------------------------------
// Device registry and notifications.

namespace {

struct Hub {
    std::mutex subscribeMutex;  // the one usbmuxd subscription is made under it
    bool listening = false;
    usbmuxd_subscription_context_t context = nullptr;

    std::mutex mutex;
    std::vector<std::unique_ptr<am_device_private>> everyDevice;  // never freed: references stay valid
    std::vector<am_device> live;                                 // attached, in arrival order
    std::vector<am_device_notification> subscriptions;
};

Hub& hub() {
    static Hub* h = new Hub;  // outlives static destruction: the usbmuxd thread may still call in
    return *h;
}

void deliver(am_device_notification sub, am_device device, DeviceNotificationMessage msg) {
    am_device_notification_callback callback = sub->callback;
    void* context = sub->context;
    std::shared_ptr<std::atomic<bool>> active = sub->active;
    sub->loop->perform([callback, context, active, device, msg, sub] {
        if (!active->load()) return;
        am_device_notification_callback_info info{device, msg, sub};
        callback(&info, context);
    });
}

void closeConnection(am_device device);

// Called on libusbmuxd's event thread.
void onUsbmuxEvent(const usbmuxd_event_t* event, void*) {
    if (!event) return;
    Hub& h = hub();
    am_device removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        const uint32_t handle = event->device.handle;
        auto found = std::find_if(h.live.begin(), h.live.end(), [&](am_device d) { return d->handle == handle; });
        switch (event->event) {
        case UE_DEVICE_ADD: {
            if (found != h.live.end()) return;
            h.everyDevice.push_back(std::make_unique<am_device_private>(handle, std::string(event->device.udid)));
            am_device device = h.everyDevice.back().get();
            h.live.push_back(device);
            for (am_device_notification sub : h.subscriptions) deliver(sub, device, kAMDeviceArrived);
            break;
        }
        case UE_DEVICE_REMOVE: {
            if (found == h.live.end()) return;
            am_device device = *found;
            device->attached = false;
            h.live.erase(found);
            for (am_device_notification sub : h.subscriptions) deliver(sub, device, kAMDeviceRemoved);
            removed = device;
            break;
        }
        case UE_DEVICE_PAIRED: {
            // usbmuxd says so once a host pair record has been saved: the identity
            // values that needed trust can be read now.
            if (found == h.live.end()) return;
            for (am_device_notification sub : h.subscriptions) deliver(sub, *found, kAMDeviceIdentityRefresh);
            break;
        }
        default: break;
        }
    }
    if (removed) {
        // Its connections are dead; free them now, since a holder that learns
        // of the removal forgets the reference without disconnecting.
        SigpipeBlock noSigpipe;
        std::lock_guard<std::mutex> lock(removed->mutex);
        closeConnection(removed);
    }
}

}  // namespace

am_status AMDeviceNotificationSubscribe(am_device_notification_callback callback, uint32_t, uint32_t, void* context,
                                        am_device_notification* subscription) {
    if (!callback || !subscription) return kAMDInvalidArgumentError;
    Hub& h = hub();
    {
        std::lock_guard<std::mutex> once(h.subscribeMutex);
        if (!h.listening) {
            if (usbmuxd_events_subscribe(&h.context, onUsbmuxEvent, nullptr) != 0) return kAMDSubscribeError;
            h.listening = true;
        }
    }
    auto sub = new am_device_notification_private{callback, context, RunLoop::current(),
                                                   std::make_shared<std::atomic<bool>>(true)};
    std::lock_guard<std::mutex> lock(h.mutex);
    h.subscriptions.push_back(sub);
    for (am_device device : h.live) deliver(sub, device, kAMDeviceArrived);
    *subscription = sub;
    return kAMDSuccess;
}

am_status AMDeviceNotificationUnsubscribe(am_device_notification subscription) {
    if (!subscription) return kAMDInvalidArgumentError;
    Hub& h = hub();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = std::find(h.subscriptions.begin(), h.subscriptions.end(), subscription);
    if (it == h.subscriptions.end()) return kAMDInvalidArgumentError;
    h.subscriptions.erase(it);
    subscription->active->store(false);
    delete subscription;  // queued deliveries hold only the flag and the pointer value
    return kAMDSuccess;
}

const char* AMDeviceGetIdentifier(am_device device) { return device ? device->udid.c_str() : ""; }

// ---------------------------------------------------------------------------
// Host pair record.

namespace {

PlistRef readPairRecord(const std::string& udid) {
    char* data = nullptr;
    uint32_t size = 0;
    if (usbmuxd_read_pair_record(udid.c_str(), &data, &size) < 0 || !data) {
        free(data);
        return PlistRef();
    }
    PlistRef record = PlistRef::fromMemory(data, size);
    free(data);
    if (record.type() != PLIST_DICT) return PlistRef();
    return record;
}

void closeConnection(am_device device) {
    // A session still open is ended politely while the device is there.
    if (device->lockdown && !device->sessionId.empty() && device->attached)
        lockdownd_stop_session(device->lockdown, device->sessionId.c_str());
    if (device->lockdown) lockdownd_client_free(device->lockdown);
    if (device->idevice) idevice_free(device->idevice);
    device->lockdown = nullptr;
    device->idevice = nullptr;
    device->sessionId.clear();
    device->sessionTls = false;
}

// Opens idevice and the plain lockdown client. Device mutex held.
am_status openConnection(am_device device) {
    idevice_error_t derr = idevice_new_with_options(&device->idevice, device->udid.c_str(), IDEVICE_LOOKUP_USBMUX);
    if (derr != IDEVICE_E_SUCCESS) {
        device->idevice = nullptr;
        return statusFromDeviceError(derr);
    }
    // The plain client: the handshake variant would pair by itself when the
    // host has no record, raising the trust dialog behind the caller's back.
    lockdownd_error_t lerr = lockdownd_client_new(device->idevice, &device->lockdown, kLockdownLabel);
    if (lerr != LOCKDOWN_E_SUCCESS) {
        device->lockdown = nullptr;
        closeConnection(device);
        return AMDStatusFromLockdownError(lerr);
    }
    return kAMDSuccess;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection, pairing and session.

am_status AMDeviceConnect(am_device device) {
    return deviceCall(device, [&] {
        if (!device->attached) {
            closeConnection(device);
            return kAMDDeviceGoneError;
        }
        if (device->lockdown) return kAMDSuccess;
        return openConnection(device);
    });
}

am_status AMDeviceDisconnect(am_device device) {
    return deviceCall(device, [&] {
        closeConnection(device);
        return kAMDSuccess;
    });
}

int AMDeviceIsPaired(am_device device) {
    if (!device) return 0;
    return readPairRecord(device->udid) ? 1 : 0;
}

am_status AMDevicePair(am_device device) {
    return lockdownCall(device, [&] { return AMDStatusFromLockdownError(lockdownd_pair(device->lockdown, nullptr)); });
}

am_status AMDeviceValidatePairing(am_device device) {
    return lockdownCall(device, [&] {
        if (!readPairRecord(device->udid)) return kAMDMissingPairRecordError;
        return AMDStatusFromLockdownError(lockdownd_validate_pair(device->lockdown, nullptr));
    });
}

// Ends the open session. Device mutex held, session open.
static am_status stopSession(am_device device) {
    std::string id;
    id.swap(device->sessionId);
    const bool wasTls = device->sessionTls;
    device->sessionTls = false;
    am_status status = AMDStatusFromLockdownError(lockdownd_stop_session(device->lockdown, id.c_str()));
    if (wasTls) {
        // libimobiledevice ends session TLS with a one-way close_notify; a
        // device that answers with its own leaves that record in the stream,
        // where it would be read as the next reply. A fresh plain connection
        // is clean whichever way the device behaves.
        closeConnection(device);
        am_status reopened = openConnection(device);
        if (status == kAMDSuccess) status = reopened;
    }
    return status;
}

// Device mutex held, device connected.
static am_status startSession(am_device device) {
    PlistRef record = readPairRecord(device->udid);
    std::optional<std::string> hostId = PlistRef::stringOf(record["HostID"]);
    if (!hostId || hostId->empty()) return kAMDMissingPairRecordError;
    // A session still open is ended first: the new one replaces it.
    if (!device->sessionId.empty()) {
        am_status stopped = stopSession(device);
        if (stopped != kAMDSuccess) return stopped;
    }
    char* sessionId = nullptr;
    int ssl = 0;
    lockdownd_error_t err = lockdownd_start_session(device->lockdown, hostId->c_str(), &sessionId, &ssl);
    device->sessionId.clear();
    device->sessionTls = false;
    if (err == LOCKDOWN_E_SUCCESS) {
        device->sessionId = sessionId ? sessionId : "";
        device->sessionTls = ssl != 0;
    }
    free(sessionId);
    if (err == LOCKDOWN_E_SUCCESS && device->sessionId.empty()) return kAMDLockdownErrorBase + 24;  // no SessionID
    return AMDStatusFromLockdownError(err);
}

am_status AMDeviceStartSession(am_device device) {
    return lockdownCall(device, [&] { return startSession(device); });
}

am_status AMDeviceStopSession(am_device device) {
    return lockdownCall(device, [&] {
        if (device->sessionId.empty()) return kAMDSessionInactiveError;
        return stopSession(device);
    });
}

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

// ---------------------------------------------------------------------------
// Values and applications.

PlistRef AMDeviceCopyValue(am_device device, const char* domain, const char* key) {
    PlistRef value;
    lockdownCall(device, [&] {
        plist_t node = nullptr;
        lockdownd_error_t err = lockdownd_get_value(device->lockdown, domain, key, &node);
        if (err == LOCKDOWN_E_SUCCESS)
            value.reset(node);
        else if (node)
            plist_free(node);
        return AMDStatusFromLockdownError(err);
    });
    return value;
}

// Device mutex held, device connected.
static am_status lookupApplications(am_device device, plist_t options, PlistRef* result) {
    lockdownd_service_descriptor_t service = nullptr;
    lockdownd_error_t err = lockdownd_start_service(device->lockdown, "com.apple.mobile.installation_proxy", &service);
    if (err != LOCKDOWN_E_SUCCESS) {
        if (service) lockdownd_service_descriptor_free(service);
        return AMDStatusFromLockdownError(err);
    }
    instproxy_client_t client = nullptr;
    instproxy_error_t ierr = instproxy_client_new(device->idevice, service, &client);
    lockdownd_service_descriptor_free(service);
    if (ierr != INSTPROXY_E_SUCCESS) return statusFromInstproxyError(ierr);
    PlistRef opts = options ? PlistRef::copyOf(options) : PlistRef::dict();
    plist_t apps = nullptr;
    ierr = instproxy_lookup(client, nullptr, opts.get(), &apps);
    instproxy_client_free(client);
    if (ierr != INSTPROXY_E_SUCCESS) {
        if (apps) plist_free(apps);
        return statusFromInstproxyError(ierr);
    }
    if (!apps || plist_get_node_type(apps) != PLIST_DICT) {
        if (apps) plist_free(apps);
        return statusFromInstproxyError(INSTPROXY_E_UNKNOWN_ERROR);
    }
    result->reset(apps);
    return kAMDSuccess;
}

am_status AMDeviceLookupApplications(am_device device, plist_t options, PlistRef* result) {
    if (!device || !result) return kAMDInvalidArgumentError;
    result->reset();
    return lockdownCall(device, [&] { return lookupApplications(device, options, result); });
}

const char* AFCGetClientVersionString(void) { return kAFCClientVersion; }
