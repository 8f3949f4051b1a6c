#include "DeviceSim/Wire.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devicesim {

namespace {
// A property list bigger than this is not a message any client sends; refusing it keeps a
// garbled length from allocating gigabytes.
constexpr uint32_t kMaxPlistMessage = 64u * 1024u * 1024u;
constexpr unsigned char kTlsFirstRecordType = 0x14;  // change_cipher_spec
constexpr unsigned char kTlsLastRecordType = 0x17;   // application_data
// How long a finished connection waits for the host to close its end.
constexpr int kCloseLingerMs = 2000;
}

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
    std::lock_guard<std::mutex> g(mu_);
    if (ssl_) { SSL_free(ssl_); ssl_ = nullptr; }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Connection::cut() {
    std::lock_guard<std::mutex> g(mu_);
    cut_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::finish() {
    if (cut_) return;
    ::shutdown(fd_, SHUT_WR);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseLingerMs);
    char scratch[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || cut_) return;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
        if (n <= 0) return;
    }
}

bool Connection::readExact(void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        size_t got = readSome(p, n);
        if (got == 0) return false;
        p += got;
        n -= got;
    }
    return true;
}

size_t Connection::readSome(void* buf, size_t n) {
    if (cut_) return 0;
    if (ssl_) {
        int r = SSL_read(ssl_, buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
        return r > 0 ? static_cast<size_t>(r) : 0;
    }
    for (;;) {
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r > 0) return static_cast<size_t>(r);
        if (r < 0 && errno == EINTR) continue;
        return 0;
    }
}

bool Connection::writeRaw(const char* p, size_t n) {
    while (n > 0) {
        if (ssl_) {
            int w = SSL_write(ssl_, p, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        } else {
            ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    return true;
}

// One trickle interval, ended early by cut() or by the host closing its end.
bool Connection::pause() {
    pollfd p{fd_, POLLRDHUP, 0};
    int r;
    do { r = ::poll(&p, 1, static_cast<int>(interval_.count())); } while (r < 0 && errno == EINTR);
    return !cut_ && r == 0;
}

bool Connection::writeAll(const void* buf, size_t n) {
    std::lock_guard<std::mutex> g(writeMu_);
    if (cut_) return false;
    const char* p = static_cast<const char*>(buf);
    switch (replies_) {
    case Replies::Whole: return writeRaw(p, n);
    case Replies::None: return true;
    case Replies::Half:
        replies_ = Replies::None;
        return writeRaw(p, n / 2 > 4 ? n / 2 : (n > 4 ? 4 : n));
    case Replies::Trickled:
        for (size_t i = 0; i < n; ++i) {
            if (i > 0 && !pause()) return false;
            if (!writeRaw(p + i, 1)) return false;
        }
        return true;
    }
    return false;
}

void Connection::setReplies(Replies mode, std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> g(writeMu_);
    replies_ = mode;
    interval_ = interval;
}

void Connection::drain() {
    char scratch[4096];
    while (readSome(scratch, sizeof scratch) > 0) {
    }
}

bool Connection::startTlsServer(SSL_CTX* ctx, int lowest, int highest) {
    if (ssl_ || !ctx || cut_) return false;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return false;
    SSL_set_min_proto_version(ssl, lowest);
    SSL_set_max_proto_version(ssl, highest);
    SSL_set_fd(ssl, fd_);
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return false;
    }
    ssl_ = ssl;
    return true;
}

bool Connection::stopTls() {
    if (!ssl_) return true;
    // libimobiledevice sends its close_notify after StopSession and goes on in plain text
    // without waiting for one from the device, so the device consumes the host's alert and
    // sends none itself (its alert would be read as the next message's length). A host that
    // skips the alert and talks plain text at once is served too.
    bool ok = true;
    unsigned char first = 0;
    ssize_t n;
    do { n = ::recv(fd_, &first, 1, MSG_PEEK); } while (n < 0 && errno == EINTR);
    // A plain message starts with the high byte of its length (0 for any real message); a TLS
    // record with its content type (TLS 1.3 wraps the alert as application data).
    if (n == 1 && first >= kTlsFirstRecordType && first <= kTlsLastRecordType) {
        char scratch[64];
        int r = SSL_read(ssl_, scratch, sizeof scratch);
        ok = r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
    }
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return ok;
}

bool Connection::readPlist(Plist* out) {
    uint32_t beLen = 0;
    if (!readExact(&beLen, 4)) return false;
    uint32_t len = ntohl(beLen);
    if (len == 0 || len > kMaxPlistMessage) return false;
    std::string body(len, '\0');
    if (!readExact(&body[0], len)) return false;
    *out = Plist::parse(body);
    return static_cast<bool>(*out);
}

bool Connection::writePlist(const Plist& msg, bool binary) {
    std::string body = binary ? msg.toBinary() : msg.toXml();
    uint32_t beLen = htonl(static_cast<uint32_t>(body.size()));
    std::string frame(reinterpret_cast<const char*>(&beLen), 4);
    frame += body;
    return writeAll(frame);
}

}  // namespace devicesim
