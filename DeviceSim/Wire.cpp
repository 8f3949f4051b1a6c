#include "DeviceSim/Wire.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace devicesim {

namespace {
// A property list bigger than this is not a message any client sends; refusing it keeps a
// garbled length from allocating gigabytes.
constexpr uint32_t kMaxPlistMessage = 64u * 1024u * 1024u;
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

bool Connection::writeAll(const void* buf, size_t n) {
    std::lock_guard<std::mutex> g(writeMu_);
    if (cut_) return false;
    const char* p = static_cast<const char*>(buf);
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

bool Connection::startTlsServer(SSL_CTX* ctx) {
    if (ssl_ || !ctx || cut_) return false;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return false;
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
    // The host sends its close_notify first; answer it, then both sides are plain again.
    char scratch[256];
    int r;
    while ((r = SSL_read(ssl_, scratch, sizeof scratch)) > 0) {
    }
    bool ok = SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
    if (ok) SSL_shutdown(ssl_);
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
