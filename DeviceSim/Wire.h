// Socket connections of the simulated device: exact reads, single-write replies, optional TLS
// (the device is always the TLS server) and the 4-byte big-endian property-list framing that
// lockdown and most services use.
#pragma once

#include "DeviceSim/Plist.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace devicesim {

class Connection {
public:
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool readExact(void* buf, size_t n);
    // Reads whatever is available (at least one byte); 0 on end of stream or error.
    size_t readSome(void* buf, size_t n);
    // The whole buffer in as few writes as the socket allows: the host's reader takes a length
    // or a header with one recv(), so a reply must never be split by us.
    bool writeAll(const void* buf, size_t n);
    bool writeAll(const std::string& bytes) { return writeAll(bytes.data(), bytes.size()); }

    // `lowest`/`highest`: OpenSSL protocol versions (0 = no bound).
    bool startTlsServer(SSL_CTX* ctx, int lowest = 0, int highest = 0);
    const char* tlsVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

    // How replies go out from now on (fault injection): all of each reply (the default),
    // nothing, one byte per `interval`, or half of the next reply and then nothing.
    enum class Replies { Whole, None, Trickled, Half };
    void setReplies(Replies mode, std::chrono::milliseconds interval = std::chrono::milliseconds(0));
    // Reads and drops whatever the host sends until it closes (a device that went silent).
    void drain();
    // Ends TLS after StopSession the way libimobiledevice expects (see Wire.cpp) and goes on in
    // plain text on the same socket.
    bool stopTls();
    bool tls() const { return ssl_ != nullptr; }

    // 4-byte big-endian length + property list (XML or binary). False on end or a bad frame.
    bool readPlist(Plist* out);
    bool writePlist(const Plist& msg, bool binary);

    // Ends the device's side: the host reads end of stream at once, and its own last writes
    // (a TLS close_notify, a goodbye) still land, for up to a short linger, instead of
    // raising SIGPIPE in the host process as a closed Unix socket would.
    void finish();

    // Wakes and fails every read and write on the connection from any thread.
    void cut();
    bool isCut() const { return cut_; }

private:
    std::mutex mu_;  // guards fd_ against cut() racing close
    int fd_;
    SSL* ssl_ = nullptr;
    std::atomic<bool> cut_{false};
    std::mutex writeMu_;
    Replies replies_ = Replies::Whole;
    std::chrono::milliseconds interval_{0};
    bool writeRaw(const char* p, size_t n);
    bool pause();
};

}  // namespace devicesim
