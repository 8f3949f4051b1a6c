// Plays the host towards the simulated device, both in-process and through real tools. MuxClient
// sends tagged requests to the usbmuxd socket; once a Connect succeeds, openPort moves that same
// socket into a DeviceLink, which frames property lists over it in plain text or TLS. The lockdown
// helpers build on such a link. Separately, runTool runs a program to its end and collects its
// output, while Child keeps one running and reads it line by line. Reads poll first, so a timeout
// limits each wait and not a whole message. The macro must precede the OpenSSL headers, which test
// it.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "sim/support/HostClient.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace simtest {

namespace {

// Sent and read as raw memory: four 32-bit fields without padding make exactly the 16 bytes used
// below, in the host's byte order.
struct MuxHeader {
    uint32_t length, version, message, tag;
};

// The test's own client writes (TLS records, a child's standard input) to a peer that may
// have gone: they fail instead of ending the test process, whose SIGPIPE handling the
// simulated device leaves at its default.
class NoSigpipe {
public:
    // Blocks the signal for the calling thread only. A write to a closed peer then returns an
    // error and leaves SIGPIPE pending for the destructor.
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE still pending here would be delivered as soon as the old mask is restored, so
        // it is taken off first, with a zero timeout so as not to wait. If the caller had it
        // blocked already, it stays pending for the caller.
        if (!sigismember(&old_, SIGPIPE) && sigismember(&pending, SIGPIPE)) {
            timespec now{0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_, old_;
};

// Also true on hang-up or error, since poll counts those as events; the read that follows then
// reports the end. An interrupted poll starts again with the full timeout.
bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do { r = ::poll(&p, 1, timeoutMs); } while (r < 0 && errno == EINTR);
    return r > 0;
}

bool readAll(int fd, char* p, size_t n, int timeoutMs) {
    while (n > 0) {
        if (!waitReadable(fd, timeoutMs)) return false;
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // A socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL does for this
        // call what NoSigpipe does where the flag cannot be passed.
        ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

MuxClient::MuxClient(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed field, so the path stays terminated.
    strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

MuxClient::~MuxClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool MuxClient::send(uint32_t tag, const Plist& msg) {
    std::string body = msg.toXml();
    // The length counts the header too: a body of 200 bytes is announced as 216, and readFrame
    // takes the 16 off again.
    MuxHeader h{static_cast<uint32_t>(16 + body.size()), 1, 8, tag};
    // Header and body in two writes, as libusbmuxd sends them.
    return writeAll(fd_, std::string(reinterpret_cast<char*>(&h), 16)) && writeAll(fd_, body);
}

Plist MuxClient::request(const std::string& type, Plist extra) {
    Plist msg = extra ? extra : Plist::dict();
    // Set after the caller's keys, so these win over entries of the same name in extra.
    msg.set("MessageType", Plist::string(type));
    msg.set("ClientVersionString", Plist::string("libusbmuxd 2.0.2"));
    msg.set("ProgName", Plist::string("sim_test"));
    msg.set("kLibUSBMuxVersion", Plist::uinteger(3));
    uint32_t tag = ++tag_;
    if (!send(tag, msg)) return Plist();
    for (;;) {
        uint32_t got = 0;
        std::string body;
        if (!readFrame(&got, &body, 10000)) return Plist();
        // Frames with another tag, such as events pushed after Listen, are dropped here, and
        // next() will not see them later.
        if (got == tag) return Plist::parse(body);
    }
}

Plist MuxClient::next(int timeoutMs) {
    uint32_t tag = 0;
    std::string body;
    return readFrame(&tag, &body, timeoutMs) ? Plist::parse(body) : Plist();
}

bool MuxClient::readFrame(uint32_t* tag, std::string* body, int timeoutMs) {
    MuxHeader h;
    if (!readAll(fd_, reinterpret_cast<char*>(&h), 16, timeoutMs)) return false;
    body->assign(h.length - 16, '\0');
    if (!readAll(fd_, &(*body)[0], body->size(), timeoutMs)) return false;
    *tag = h.tag;
    return true;
}

uint64_t MuxClient::connect(uint32_t deviceId, uint16_t port) {
    Plist extra = Plist::dict();
    extra.set("DeviceID", Plist::uinteger(deviceId));
    // usbmuxd wants the port in network byte order inside the number: 62078 is 0xF27E, which a
    // little-endian host sends as 0x7EF2, or 32498.
    extra.set("PortNumber", Plist::uinteger(htons(port)));
    Plist r = request("Connect", extra);
    // A lost reply must not look like 0, which means connected, so it gets a value of its own.
    if (!r) return ~0ull;
    return Plist(r.copyAt("Number")).asUInt();
}

// Hands the socket over: the caller must close it, the destructor no longer does, and ok() turns
// false.
int MuxClient::takeFd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// SSL_set_fd does not make the SSL object owner of the socket, so the descriptor is closed
// separately.
DeviceLink::~DeviceLink() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

bool DeviceLink::readExact(char* p, size_t n, int timeoutMs) {
    while (n > 0) {
        int r;
        if (ssl_) {
            // One TLS record can hold more than was asked for, and the rest waits decrypted inside
            // the SSL object. Polling the socket would not see those bytes and could time out with
            // data at hand.
            if (SSL_pending(ssl_) == 0 && !waitReadable(fd_, timeoutMs)) return false;
            r = SSL_read(ssl_, p, static_cast<int>(n));
        } else {
            if (!waitReadable(fd_, timeoutMs)) return false;
            r = static_cast<int>(::recv(fd_, p, n, 0));
        }
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool DeviceLink::sendRaw(const std::string& bytes) {
    if (ssl_) {
        // SSL_write reaches the socket without MSG_NOSIGNAL, so the signal is held back around it.
        NoSigpipe noSigpipe;
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    return writeAll(fd_, bytes);
}

std::string DeviceLink::receiveRaw(size_t n, int timeoutMs) {
    std::string out(n, '\0');
    if (n && !readExact(&out[0], n, timeoutMs)) return std::string();
    return out;
}

bool DeviceLink::send(const Plist& msg, bool binary) {
    std::string body = binary ? msg.toBinary() : msg.toXml();
    // Four bytes, big-endian, counting the body alone, unlike the usbmuxd header: a 300-byte body
    // is preceded by 00 00 01 2C.
    uint32_t len = htonl(static_cast<uint32_t>(body.size()));
    return sendRaw(std::string(reinterpret_cast<char*>(&len), 4) + body);
}

Plist DeviceLink::receive(int timeoutMs) {
    uint32_t len = 0;
    if (!readExact(reinterpret_cast<char*>(&len), 4, timeoutMs)) return Plist();
    std::string body(ntohl(len), '\0');
    if (!readExact(&body[0], body.size(), timeoutMs)) return Plist();
    return Plist::parse(body);
}

// False on a timeout and also when data arrives instead of the end. In that case one byte has been
// consumed, so the link's framing is lost; call it only when no more messages are expected.
bool DeviceLink::closedByPeer(int timeoutMs) {
    char c;
    if (ssl_) {
        if (SSL_pending(ssl_) == 0 && !waitReadable(fd_, timeoutMs)) return false;
        return SSL_read(ssl_, &c, 1) <= 0;
    }
    if (!waitReadable(fd_, timeoutMs)) return false;
    return ::recv(fd_, &c, 1, 0) <= 0;
}

bool DeviceLink::startTls(const Plist& pairRecord) {
    std::string certPem = Plist(pairRecord.copyAt("RootCertificate")).asData();
    std::string keyPem = Plist(pairRecord.copyAt("RootPrivateKey")).asData();
    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Level 0 lifts OpenSSL's minimums for key sizes and digests, which could otherwise refuse the
    // pair record's certificate.
    SSL_CTX_set_security_level(ctx_, 0);
    if (cert) SSL_CTX_use_certificate(ctx_, cert);
    if (key) SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references by now, and both calls accept null when the PEM text
    // could not be read.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    NoSigpipe noSigpipe;
    if (SSL_connect(ssl_) != 1) {
        // OpenSSL's error queue belongs to the thread, so what is left in it could be taken for a
        // later call's failure. Clearing ssl_ sends reads and writes back to the plain path; the
        // context is left for the destructor.
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
        return false;
    }
    return true;
}

bool DeviceLink::stopTls() {
    if (!ssl_) return false;
    // As libimobiledevice does: send close_notify, do not wait for the device's.
    NoSigpipe noSigpipe;
    // 0 means that close_notify was sent and the device's has not been seen, which is success
    // here; only a negative result is a failure.
    int r = SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    return r >= 0;
}

std::unique_ptr<DeviceLink> openPort(const devicesim::Usbmuxd& mux, uint32_t deviceId, uint16_t port) {
    MuxClient c(mux.socketPath());
    // On a refusal c still owns the socket and closes it on return; on success takeFd leaves it
    // nothing to close.
    if (!c.ok() || c.connect(deviceId, port) != 0) return nullptr;
    return std::make_unique<DeviceLink>(c.takeFd());
}

Plist lockdown(DeviceLink& link, const std::string& request, Plist extra) {
    Plist msg = extra ? extra : Plist::dict();
    msg.set("Label", Plist::string("sim_test"));
    msg.set("Request", Plist::string(request));
    if (!link.send(msg)) return Plist();
    return link.receive();
}

// Only exchanges the request and reply. When the session is to use TLS, the caller goes on with
// startTls on the same link.
Plist startSession(DeviceLink& link, const devicesim::Device& device, const std::string& buid) {
    Plist extra = Plist::dict();
    extra.set("HostID", Plist::string(device.hostPairRecord().stringAt("HostID")));
    extra.set("SystemBUID", Plist::string(buid));
    return lockdown(link, "StartSession", extra);
}

std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool hostExists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts.
    return lstat(path.c_str(), &st) == 0;
}

uint64_t uintAt(const Plist& dict, const std::string& key) { return Plist(dict.copyAt(key)).asUInt(); }

namespace {

// Inherited entries that extra redefines are dropped, not just followed by the new ones, because a
// lookup usually takes the first match. The "=" is part of the comparison, so "HOME=/x" replaces
// HOME but not HOMEDIR.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The pointers lead into v's own strings, so v must stay alive and unchanged until the spawn is
// done. The null ends the list as exec requires.
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ToolResult res;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) < 0 || pipe2(errPipe, O_CLOEXEC) < 0) return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors made by dup2 lose close-on-exec, so the child keeps 1 and 2 while the pipe's
    // original ends close at exec. The parent closes its write ends after the spawn, or its reads
    // would never reach the end.
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::vector<std::string> argStore(argv);
    std::vector<std::string> envStore = mergedEnvironment(env);
    std::vector<char*> args = cStrings(argStore);
    std::vector<char*> envp = cStrings(envStore);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        res.err = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
        return res;
    }
    // Both pipes are drained together: reading one to its end first could hang, with the child
    // blocked on the other once that is full.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can come without POLLIN, and the read is still needed to get the 0 that
            // closes the entry. Poll ignores entries whose descriptor is -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

// Standard error is not redirected and stays the test's own. The members are set only once the
// spawn has succeeded, so after any earlier return started() is false and the destructor has
// nothing to end or close.
Child::Child(const std::vector<std::string>& argv) {
    int outPipe[2], inPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) < 0) return;
    if (pipe2(inPipe, O_CLOEXEC) < 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    std::vector<std::string> argStore(argv);
    std::vector<char*> args = cStrings(argStore);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(inPipe[0]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(inPipe[1]);
        return;
    }
    pid_ = pid;
    out_ = outPipe[0];
    in_ = inPipe[1];
}

Child::~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
}

bool Child::writeLine(const std::string& line) {
    std::string l = line + "\n";
    // The child's input is a pipe, where send and its MSG_NOSIGNAL do not work.
    NoSigpipe noSigpipe;
    return in_ >= 0 && ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

// Bytes after the line feed stay in buffer_ for later calls: reading "a\nb\nc" yields "a", then
// "b", while "c" waits for its own line feed. A blank line also comes back empty, just like a
// timeout or the end of output.
std::string Child::readLine(int timeoutMs) {
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0 || !waitReadable(out_, timeoutMs)) return std::string();
        char buf[1024];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::string();
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

int Child::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second stop(), such as the destructor's, return at once instead of signalling a
    // process id that may since have been reused. A child that dies of the SIGTERM itself gives
    // -1; one that handles it and exits gives its status.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace simtest
