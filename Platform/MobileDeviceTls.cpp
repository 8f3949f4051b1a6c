// TLS to a device, for the lockdown session and for the services it runs over
// TLS: OpenSSL over a socket BIO of ours whose every wait goes through the
// DeviceIo helpers with the deadline of the call in progress.
#include "Platform/MobileDevicePrivate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/socket.h>

#include <cerrno>
#include <optional>

namespace platform::mobiledevice {

struct SocketIo {
    int fd;
    Deadline deadline;
    IoStatus status;
};

namespace {

SocketIo* ioOf(BIO* bio) { return static_cast<SocketIo*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
    SocketIo* io = ioOf(bio);
    io->status = platform::sendAll(io->fd, data, static_cast<size_t>(size), io->deadline);
    return io->status == IoStatus::Ok ? size : -1;
}

int bioRead(BIO* bio, char* data, int size) {
    SocketIo* io = ioOf(bio);
    for (;;) {
        io->status = waitReadable(io->fd, io->deadline);
        if (io->status != IoStatus::Ok) return -1;
        ssize_t n = ::recv(io->fd, data, static_cast<size_t>(size), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            io->status = IoStatus::Closed;
            return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        io->status = (errno == ECONNRESET || errno == ENOTCONN) ? IoStatus::Closed : IoStatus::Failed;
        return -1;
    }
}

long bioCtrl(BIO*, int command, long, void*) {
    // OpenSSL flushes after every handshake flight; our writes are unbuffered.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The host certificate and key of the pair record in a client context that
// accepts every version a device may speak.
SSL_CTX* clientContext(plist_t pairRecord) {
    std::optional<std::vector<uint8_t>> certPem = PlistRef::dataOf(PlistRef::member(pairRecord, "HostCertificate"));
    std::optional<std::vector<uint8_t>> keyPem = PlistRef::dataOf(PlistRef::member(pairRecord, "HostPrivateKey"));
    if (!certPem || !keyPem) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    // Devices before iOS 10 speak only TLS 1.0 and pair with SHA-1
    // certificates, which OpenSSL refuses above security level 0; the range
    // still ends at the newest version, so a current device gets TLS 1.3.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    BIO* certBio = BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

std::unique_ptr<DeviceTls> DeviceTls::connect(int fd, plist_t pairRecord, Deadline deadline) {
    std::unique_ptr<DeviceTls> tls(new DeviceTls);
    tls->io_.reset(new SocketIo{fd, deadline, IoStatus::Ok});
    tls->ctx_ = clientContext(pairRecord);
    tls->method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "device socket");
    BIO* bio = nullptr;
    if (tls->ctx_ && tls->method_ && BIO_meth_set_write(tls->method_, bioWrite) == 1 &&
        BIO_meth_set_read(tls->method_, bioRead) == 1 && BIO_meth_set_ctrl(tls->method_, bioCtrl) == 1 &&
        BIO_meth_set_create(tls->method_, bioCreate) == 1)
        bio = BIO_new(tls->method_);
    if (bio) {
        BIO_set_data(bio, tls->io_.get());
        tls->ssl_ = SSL_new(tls->ctx_);
    }
    if (!tls->ssl_) {
        BIO_free(bio);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_bio(tls->ssl_, bio, bio);
    // Without auto-retry a read that meets only a non-data record returns, so
    // the relay never blocks while the caller has something to send.
    SSL_clear_mode(tls->ssl_, SSL_MODE_AUTO_RETRY);
    if (SSL_connect(tls->ssl_) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return tls;
}

DeviceTls::~DeviceTls() {
    SSL_free(ssl_);  // frees the BIO too
    SSL_CTX_free(ctx_);
    BIO_meth_free(method_);
    ERR_clear_error();
}

IoStatus DeviceTls::lastStatus(int result) {
    int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return IoStatus::Closed;
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return io_->status == IoStatus::Ok ? IoStatus::Closed : io_->status;
    return io_->status == IoStatus::Ok ? IoStatus::Failed : io_->status;
}

IoStatus DeviceTls::sendAll(const void* data, size_t size, Deadline deadline) {
    io_->deadline = deadline;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        io_->status = IoStatus::Ok;
        size_t written = 0;
        int r = SSL_write_ex(ssl_, p, size, &written);
        if (r != 1) return lastStatus(r);
        p += written;
        size -= written;
    }
    return IoStatus::Ok;
}

IoStatus DeviceTls::recvSome(void* data, size_t size, size_t* got, Deadline deadline) {
    io_->deadline = deadline;
    io_->status = IoStatus::Ok;
    *got = 0;
    int r = SSL_read_ex(ssl_, data, size, got);
    if (r == 1) return IoStatus::Ok;
    // A record without application data: nothing to hand on yet.
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ && io_->status == IoStatus::Ok) {
        ERR_clear_error();
        return IoStatus::Ok;
    }
    return lastStatus(r);
}

IoStatus DeviceTls::recvAll(void* data, size_t size, Deadline deadline) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        size_t got = 0;
        IoStatus status = recvSome(p, size, &got, deadline);
        if (status != IoStatus::Ok) return status;
        if (got == 0 && std::chrono::steady_clock::now() >= deadline) return IoStatus::TimedOut;
        p += got;
        size -= got;
    }
    return IoStatus::Ok;
}

bool DeviceTls::hasPending() const { return SSL_pending(ssl_) > 0; }

void DeviceTls::close(Deadline deadline) {
    io_->deadline = deadline;
    io_->status = IoStatus::Ok;
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

const char* DeviceTls::version() const { return SSL_get_version(ssl_); }

}  // namespace platform::mobiledevice
