// Shared inside the mobile-device layer (Platform/MobileDevice*.cpp): the
// device and connection objects, the call guards and the helpers more than
// one unit uses. Not for callers of the layer.
//
// Everything that waits on a device runs against the one deadline of the
// platform call it belongs to (platform::kDeviceCallDeadline, Platform/DeviceIo.h),
// taken when the call starts and handed down to every read, write and handshake.
#pragma once

#include "Platform/DeviceIo.h"
#include "Platform/MobileDevice.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::mobiledevice {

// The deadline and outcome of the TLS call now running, read by the socket BIO.
struct SocketIo;

// Our own TLS client over a device socket, with the host certificate of the
// pair record, as a device expects; the device's certificate is not checked
// (it is self-issued from the pairing). It negotiates the highest version the
// device offers, from TLS 1.0 (devices before iOS 10) up to TLS 1.3. Every
// read and write waits only until the deadline it is given, the handshake
// included, through the DeviceIo helpers.
class DeviceTls {
public:
    // The handshake as the client; null when it fails or the deadline passes.
    static std::unique_ptr<DeviceTls> connect(int fd, plist_t pairRecord, Deadline deadline);
    ~DeviceTls();
    DeviceTls(const DeviceTls&) = delete;
    DeviceTls& operator=(const DeviceTls&) = delete;

    IoStatus sendAll(const void* data, size_t size, Deadline deadline);
    IoStatus recvAll(void* data, size_t size, Deadline deadline);
    // At least one byte of application data, up to `size`; `*got` is how many.
    // A record without application data (a ticket, a key update) answers Ok
    // with nothing got.
    IoStatus recvSome(void* data, size_t size, size_t* got, Deadline deadline);
    // Bytes already decrypted and waiting to be read.
    bool hasPending() const;
    // Sends close_notify (bounded by the deadline) without waiting for the device's.
    void close(Deadline deadline);
    // The negotiated protocol ("TLSv1.3", ...).
    const char* version() const;

private:
    DeviceTls() = default;
    IoStatus lastStatus(int result);
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO_METHOD* method_ = nullptr;
    std::unique_ptr<SocketIo> io_;
};

// A lockdown connection of our own over usbmuxd: 4-byte big-endian framing of
// XML property lists, every reply checked to answer the request that was sent
// and parsed only after the nesting and node-count check. After a time-out, a
// transport failure or a damaged reply the stream can no longer be trusted:
// the connection is then marked broken and closed by the call that saw it.
class LockdownConnection {
public:
    static am_status open(uint32_t handle, Deadline deadline, std::unique_ptr<LockdownConnection>* out);
    ~LockdownConnection();
    LockdownConnection(const LockdownConnection&) = delete;
    LockdownConnection& operator=(const LockdownConnection&) = delete;

    // Sends the request (with our Label) and reads its reply into *reply.
    // The reply must echo the Request; a device Error is mapped to its status.
    am_status exchange(PlistRef request, PlistRef* reply, Deadline deadline);
    // TLS on this stream (after a StartSession that asked for it).
    am_status startTls(plist_t pairRecord, Deadline deadline);
    // Ends TLS politely; the stream is then not used again (see stopSession).
    void endTls(Deadline deadline);
    bool tls() const { return tls_ != nullptr; }
    const char* tlsVersion() const { return tls_ ? tls_->version() : ""; }
    bool broken() const { return broken_; }
    void markBroken() { broken_ = true; }

private:
    explicit LockdownConnection(int fd) : fd_(fd) {}
    IoStatus send(const void* data, size_t size, Deadline deadline);
    IoStatus recv(void* data, size_t size, Deadline deadline);
    am_status fail(IoStatus status);
    int fd_;
    std::unique_ptr<DeviceTls> tls_;
    bool broken_ = false;
};

}  // namespace platform::mobiledevice

struct am_device_service_connection {
    int32_t socket = 0;
};

struct am_device_private {
    am_device_private(uint32_t h, std::string u) : handle(h), udid(std::move(u)) {}
    const uint32_t handle;   // usbmuxd DeviceID of this attachment
    const std::string udid;
    std::atomic<bool> attached{true};

    std::mutex mutex;  // one platform call on a device at a time; guards what follows
    // Set by AMDeviceConnect, cleared by AMDeviceDisconnect. The lockdown
    // connection itself may be closed meanwhile (after a TLS session or a
    // failure); the next call that needs it then opens a fresh one.
    bool connected = false;
    std::unique_ptr<platform::mobiledevice::LockdownConnection> lockdown;
    std::string sessionId;  // empty: no session
    std::vector<std::unique_ptr<am_device_service_connection>> connections;
};

namespace platform::mobiledevice {

// OpenSSL writes to sockets without MSG_NOSIGNAL (our DeviceIo helpers do
// not, but a BIO of OpenSSL's own might); a device unplugged mid-call must
// give EPIPE, not end the host process. SIGPIPE from a write goes to the
// writing thread, so blocking it there for the call and dropping a pending one
// keeps it from everybody else.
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

// Opens the plain lockdown connection. Device mutex held.
am_status openConnection(am_device device, Deadline deadline);
// Ends a session still open (while the device is there and the stream sound)
// and closes the lockdown connection; `connected` is left as it is.
// Device mutex held.
void closeConnection(am_device device, Deadline deadline);

// One platform call on a device: the reference checked, SIGPIPE blocked, the
// device locked and one deadline for everything the call waits on. A call
// that leaves the lockdown stream broken, or that ran while the device went,
// closes the connection so that the next call starts clean.
template <typename Call>
am_status deviceCall(am_device device, Call call) {
    if (!device) return kAMDInvalidArgumentError;
    SigpipeBlock noSigpipe;
    const Deadline deadline = deadlineAfter();
    std::lock_guard<std::mutex> lock(device->mutex);
    am_status status = call(deadline);
    if (device->lockdown && (device->lockdown->broken() || !device->attached)) closeConnection(device, deadline);
    return status;
}

// The same for a call that talks to lockdown: it goes on only while the
// device is attached and connected, on a lockdown connection opened afresh
// when the last one was closed.
template <typename Call>
am_status lockdownCall(am_device device, Call call) {
    return deviceCall(device, [&](Deadline deadline) {
        if (!device->attached) return kAMDDeviceGoneError;
        if (!device->connected) return kAMDNotConnectedError;
        if (!device->lockdown) {
            am_status opened = openConnection(device, deadline);
            if (opened != kAMDSuccess) return opened;
        }
        return call(deadline);
    });
}

// A status for a usbmuxd or device connection error (idevice_error_t).
am_status statusFromDeviceError(int error);
// A status for lockdown's error string in a reply (the table in the header).
am_status statusFromLockdownErrorString(const std::string& error);

// The host pair record usbmuxd keeps for the device, null when none.
PlistRef readPairRecord(const std::string& udid);
// The host's system BUID from the pair record, else from usbmuxd.
std::string systemBuid(plist_t pairRecord);

// A fresh host pair record for a device with this public key (PKCS#1 PEM, as
// lockdown's DevicePublicKey holds it): root, host and device certificates
// with their keys, a new HostID and the system BUID. Null when the key is
// unusable.
PlistRef makePairRecord(const std::vector<uint8_t>& devicePublicKeyPem, const std::string& systemBuid);

// Starts the service on the open lockdown connection and gives a plain socket
// that belongs to the caller (relayed when the device runs it over TLS).
// Device mutex held, device connected.
am_status startService(am_device device, const char* name, int32_t* socketOut, Deadline deadline);

// Framed property lists on a plain service socket (4-byte big-endian length),
// bounded by the deadline; replies are parsed after the limits check.
IoStatus sendFramedPlist(int fd, plist_t message, Deadline deadline);
// Null reply with status Ok: the bytes were no property list within the limits.
IoStatus receiveFramedPlist(int fd, PlistRef* reply, Deadline deadline);

// The largest framed reply we take from a device: far above any lockdown or
// installation-proxy answer (a full application list with every attribute is
// a few MB), and small enough that a garbled length cannot take gigabytes.
constexpr uint32_t kMaxFramedReply = 64u * 1024u * 1024u;

}  // namespace platform::mobiledevice
