// The simulated usbmuxd: protocol version 1 (property lists) on a Unix socket.
#include "DeviceSim/DeviceSim.h"
#include "DeviceSim/DeviceState.h"
#include "DeviceSim/Lockdown.h"
#include "DeviceSim/Tls.h"
#include "DeviceSim/services/Service.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace devicesim {

namespace {

// Plays the usbmuxd daemon for clients on a Unix socket. start() opens the socket and an accept
// thread, which gives each client a thread that reads framed property lists and passes them to
// handle(). A Listen request turns a client into a subscriber to attach, detach and pairing
// events, while a successful Connect turns its socket into a byte pipe to a simulated device's
// port. Those threads and the public methods share the device, client and listener tables under
// one mutex. Shutdown has to end the accept thread first, then the clients, and only then close
// the descriptors.
constexpr uint32_t kMuxVersion = 1;
constexpr uint32_t kMuxPlistMessage = 8;
// Limits the length field, which counts the header too, before a body of that size is allocated.
constexpr uint32_t kMaxMuxMessage = 1024u * 1024u;

// usbmuxd's result numbers.
constexpr uint64_t kResultOk = 0;
constexpr uint64_t kResultBadCommand = 1;
constexpr uint64_t kResultBadDevice = 2;
constexpr uint64_t kResultConnRefused = 3;

// Values usbmuxd reports for a device on a USB 2 port.
constexpr uint64_t kAppleProductId = 0x12a8;
constexpr uint64_t kUsb2Speed = 480000000;

// Read and written as raw memory, so the field order is the wire format and the numbers are in the
// machine's byte order. Four 32-bit fields make 16 bytes without padding.
struct MuxHeader {
    uint32_t length;
    uint32_t version;
    uint32_t message;
    uint32_t tag;
};

// Replies repeat the request's tag; events use tag 0. A 100-byte body gives a length of 116. The
// frame goes out in a single writeAll(), whose write lock keeps an event from another thread from
// landing inside a reply.
bool sendMux(Connection& c, uint32_t tag, const Plist& msg) {
    std::string body = msg.toXml();
    MuxHeader h{static_cast<uint32_t>(sizeof(MuxHeader) + body.size()), kMuxVersion, kMuxPlistMessage, tag};
    std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
    frame += body;
    return c.writeAll(frame);
}

Plist resultMessage(uint64_t number) {
    Plist r = Plist::dict();
    r.set("MessageType", Plist::string("Result"));
    r.set("Number", Plist::uinteger(number));
    return r;
}

}  // namespace

// Where both locks are needed, `mu` is taken before a device state's own mutex, as attach() and
// detach() do. Taking them the other way round can deadlock.
struct Usbmuxd::Impl {
    Usbmuxd* owner = nullptr;
    std::string dir, path, buid;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread acceptThread;

    // Guards the tables, the id counter, the log and `stopping`. It is not recursive, so code that
    // holds it must not call byUdid(), devices() or notifyPaired().
    mutable std::mutex mu;
    // Keeps attached devices alive; `known` holds weak references, so a detached device lives on
    // only while someone else owns it.
    std::map<uint32_t, std::shared_ptr<Device>> attached;  // by DeviceID
    std::map<std::string, std::weak_ptr<Device>> known;    // every device ever attached, by UDID
    // Starts at 1 because a device id of 0 stands for "not attached".
    uint32_t nextId = 1;
    struct Client {
        std::shared_ptr<Connection> conn;
        std::thread thread;
        bool done = false;
    };
    // A list, because each client thread keeps an iterator to its own entry, which has to survive
    // other entries being added or erased.
    std::list<Client> clients;
    std::set<std::shared_ptr<Connection>> listeners;
    std::vector<ReceivedRequest> log;
    bool stopping = false;

    void acceptLoop();
    void serve(std::list<Client>::iterator self);
    void handle(const std::shared_ptr<Connection>& c, uint32_t tag, const Plist& msg, bool* keep);
    Plist attachedMessage(uint32_t id, Device& d) const;
    void broadcast(const Plist& msg);  // mu held
    std::shared_ptr<Device> byUdid(const std::string& udid);
    // Stops accepting, closes every client connection and waits for their threads; with
    // keepListeners (at process exit) event subscribers keep their connection, so that a
    // subscriber in the same process sees no spurious end while it exits.
    void quiesce(bool keepListeners = false);
};

Plist Usbmuxd::Impl::attachedMessage(uint32_t id, Device& d) const {
    std::string udid = d.udid();
    Plist props = Plist::dict();
    props.set("ConnectionSpeed", Plist::uinteger(kUsb2Speed));
    props.set("ConnectionType", Plist::string("USB"));
    props.set("DeviceID", Plist::uinteger(id));
    // The id is added to a fixed base so that each device gets its own location: id 3 gives
    // 0x01100003.
    props.set("LocationID", Plist::uinteger(0x01100000 + id));
    props.set("ProductID", Plist::uinteger(kAppleProductId));
    props.set("SerialNumber", Plist::string(udid));
    std::string usbSerial = udid;
    // The USB serial is the UDID without dashes: "0000-12AB" becomes "000012AB".
    usbSerial.erase(std::remove(usbSerial.begin(), usbSerial.end(), '-'), usbSerial.end());
    props.set("USBSerialNumber", Plist::string(usbSerial));
    Plist m = Plist::dict();
    m.set("MessageType", Plist::string("Attached"));
    m.set("DeviceID", Plist::uinteger(id));
    m.set("Properties", props);
    return m;
}

// A failed send is ignored here; the subscriber's own thread takes it out of `listeners` when its
// read loop ends.
void Usbmuxd::Impl::broadcast(const Plist& msg) {
    for (auto& l : listeners) sendMux(*l, 0, msg);
}

// Also finds detached devices, so pair records can be read and saved while a device is unplugged.
// Gives null once the last owner has let go.
std::shared_ptr<Device> Usbmuxd::Impl::byUdid(const std::string& udid) {
    std::lock_guard<std::mutex> g(mu);
    auto it = known.find(udid);
    return it == known.end() ? nullptr : it->second.lock();
}

// Waits on the socket and on the wake pipe together, so that quiesce() can end a poll that has no
// timeout.
void Usbmuxd::Impl::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(mu);
        // Shutdown may begin between the poll and this lock. No Connection owns the new descriptor
        // yet, so it is closed by hand.
        if (stopping) { ::close(fd); return; }
        // Reap clients that have finished.
        for (auto it = clients.begin(); it != clients.end();) {
            // The join is short: `done` is set under `mu` as the thread's last step, so a thread
            // seen as done here needs the lock no more.
            if (it->done) { it->thread.join(); it = clients.erase(it); }
            else ++it;
        }
        clients.emplace_back();
        auto self = std::prev(clients.end());
        self->conn = std::make_shared<Connection>(fd);
        // Started with `mu` held and `conn` already set, so serve() can read its connection at
        // once, and nobody sees the entry as done before its thread handle is stored.
        self->thread = std::thread([this, self] { serve(self); });
    }
}

// Runs one client until its stream ends, a header is malformed or a Connect has used up the
// socket. A body that is no dictionary gets an error reply and the loop goes on.
void Usbmuxd::Impl::serve(std::list<Client>::iterator self) {
    std::shared_ptr<Connection> c = self->conn;
    bool keep = true;
    while (keep) {
        MuxHeader h;
        if (!c->readExact(&h, sizeof h)) break;
        // Without the lower limit the subtraction below would wrap: a length of 10 minus 16 gives
        // a huge unsigned size.
        if (h.length < sizeof h || h.length > kMaxMuxMessage) break;
        std::string body(h.length - sizeof h, '\0');
        // The body is read whatever the message type, so that the next read starts at a header.
        if (!body.empty() && !c->readExact(&body[0], body.size())) break;
        Plist msg = h.message == kMuxPlistMessage ? Plist::parse(body) : Plist();
        if (msg.type() != PLIST_DICT) {
            sendMux(*c, h.tag, resultMessage(kResultBadCommand));
            continue;
        }
        handle(c, h.tag, msg, &keep);
    }
    {
        std::lock_guard<std::mutex> g(mu);
        // Taken out before the cut, so that broadcasts no longer pick a connection that is about
        // to be shut down.
        listeners.erase(c);
    }
    c->cut();
    // OpenSSL keeps per-thread state (random generators) that it frees only on request.
    OPENSSL_thread_stop();
    // The local reference goes first, so that it does not keep the socket open after the entry's
    // own reference is dropped below.
    c.reset();
    std::lock_guard<std::mutex> g(mu);
    // The socket closes now, not when the next client's arrival reaps this one.
    self->conn.reset();
    self->done = true;
}

// Answers one request. The device is looked up by DeviceID among the attached ones, then by
// PairRecordID among all known ones. `keep` is cleared only once a Connect is accepted; after a
// refusal the client may send further requests.
void Usbmuxd::Impl::handle(const std::shared_ptr<Connection>& c, uint32_t tag, const Plist& msg, bool* keep) {
    std::string type = msg.stringAt("MessageType");
    std::shared_ptr<Device> named;
    if (msg.hasKey("DeviceID")) {
        uint64_t v = msg.copyAt("DeviceID").asUInt();
        std::lock_guard<std::mutex> g(mu);
        auto it = attached.find(static_cast<uint32_t>(v));
        if (it != attached.end()) named = it->second;
    }
    std::string recordId = msg.stringAt("PairRecordID");
    // Outside the block above because byUdid() locks `mu` itself.
    if (!named && !recordId.empty()) named = byUdid(recordId);
    {
        std::lock_guard<std::mutex> g(mu);
        log.push_back(ReceivedRequest{"usbmuxd", type, msg});
    }
    if (named) named->state().record("usbmuxd", type, msg);
    else traceRequest("-", "usbmuxd", type, msg);

    if (type == "ListDevices") {
        Plist list = Plist::array();
        {
            std::lock_guard<std::mutex> g(mu);
            for (auto& [id, d] : attached) list.append(attachedMessage(id, *d));
        }
        Plist reply = Plist::dict();
        reply.set("DeviceList", list);
        sendMux(*c, tag, reply);
    } else if (type == "Listen") {
        // The lock is held from the reply to the insertion. Otherwise a device attached in between
        // could be announced twice or missed.
        std::lock_guard<std::mutex> g(mu);
        sendMux(*c, tag, resultMessage(kResultOk));
        // Like usbmuxd: the devices already there are announced first.
        for (auto& [id, d] : attached) sendMux(*c, 0, attachedMessage(id, *d));
        listeners.insert(c);
    } else if (type == "Connect") {
        // The port arrives in network byte order inside an integer. On a little-endian machine
        // port 1234 (0x04D2) is sent as 53764 (0xD204), and ntohs() swaps it back.
        uint64_t port = ntohs(static_cast<uint16_t>(msg.copyAt("PortNumber").asUInt()));
        if (!named) { sendMux(*c, tag, resultMessage(kResultBadDevice)); return; }
        DeviceState& s = named->state();
        PendingService svc;
        bool isLockdown = port == kLockdownPort;
        if (isLockdown && s.takeRefusedConnection()) {
            sendMux(*c, tag, resultMessage(kResultConnRefused));
            return;
        }
        // The service is claimed here, before the host is told that it is connected; a port
        // without one counts as refused.
        if (!isLockdown && !s.takeService(static_cast<uint16_t>(port), &svc)) {
            sendMux(*c, tag, resultMessage(kResultConnRefused));
            return;
        }
        // Counted before the host hears of it, so that a cut right after the host's connect
        // takes this connection too.
        s.addConnection(c);
        *keep = false;
        if (!sendMux(*c, tag, resultMessage(kResultOk))) {
            s.removeConnection(c);
            return;
        }
        // From here the socket is a byte pipe to the device port.
        if (isLockdown) serveLockdown(named, *c);
        else serveService(named, *c, svc);
        // Ends the sending side and gives the host up to two seconds to close its own, so that the
        // last bytes are read before serve() cuts the socket.
        c->finish();
        s.removeConnection(c);
    } else if (type == "ReadPairRecord") {
        Plist rec = named ? named->hostPairRecord() : Plist();
        if (!rec) { sendMux(*c, tag, resultMessage(kResultBadDevice)); return; }
        Plist reply = Plist::dict();
        reply.set("PairRecordData", Plist::data(rec.toXml()));
        sendMux(*c, tag, reply);
    } else if (type == "SavePairRecord") {
        Plist rec = Plist::parse(msg.copyAt("PairRecordData").asData());
        if (rec.type() != PLIST_DICT) { sendMux(*c, tag, resultMessage(kResultBadCommand)); return; }
        // Stays 0 for a device that is not attached, so no Paired event follows for it.
        uint32_t id = 0;
        if (named) {
            std::lock_guard<std::mutex> g(named->state().mu);
            named->state().hostRecord = rec;
            id = named->state().deviceId;
        }
        sendMux(*c, tag, resultMessage(kResultOk));
        // Called after the state's mutex is released, because notifyPaired() takes `mu`, which
        // comes first in the lock order.
        if (id) owner->notifyPaired(id);
    } else if (type == "DeletePairRecord") {
        if (named) {
            std::lock_guard<std::mutex> g(named->state().mu);
            named->state().hostRecord = Plist();
        }
        sendMux(*c, tag, resultMessage(named ? kResultOk : kResultBadDevice));
    } else if (type == "ReadBUID") {
        Plist reply = Plist::dict();
        reply.set("BUID", Plist::string(buid));
        sendMux(*c, tag, reply);
    } else {
        sendMux(*c, tag, resultMessage(kResultBadCommand));
    }
}

Usbmuxd::Usbmuxd() : impl_(new Impl) { impl_->owner = this; }

// Returns null on failure and puts the reason in `error`. The partly built object is then
// destroyed, and the destructor skips what was not opened yet.
std::unique_ptr<Usbmuxd> Usbmuxd::start(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why + ": " + strerror(errno);
        return std::unique_ptr<Usbmuxd>();
    };
    std::unique_ptr<Usbmuxd> m(new Usbmuxd);
    Impl& i = *m->impl_;
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/devicesim.XXXXXX";
    // mkdtemp() replaces the X's in place, so `tmpl` holds the real folder name afterwards. The
    // folder is accessible to the current user only.
    if (!mkdtemp(&tmpl[0])) return fail("mkdtemp " + tmpl);
    i.dir = tmpl;
    i.path = i.dir + "/usbmuxd";
    sockaddr_un addr{};
    // The terminating null needs room too, so a path as long as the field is refused. errno is set
    // by hand because fail() builds its text from it.
    if (i.path.size() >= sizeof addr.sun_path) { errno = ENAMETOOLONG; return fail("socket path " + i.path); }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, i.path.c_str(), i.path.size() + 1);
    i.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (i.listenFd < 0) return fail("socket");
    if (::bind(i.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail("bind " + i.path);
    if (::listen(i.listenFd, 64) < 0) return fail("listen");
    if (::pipe2(i.wake, O_CLOEXEC) < 0) return fail("pipe");
    i.buid = newUuid();
    // Started last, when the socket and the wake pipe exist. It refers to the Impl on the heap, so
    // handing `m` to the caller does not disturb it.
    i.acceptThread = std::thread([&i] {
        // The device's TLS writes go through write(), which raises SIGPIPE when the host has
        // gone. A real device just sees the connection drop and leaves the host process's
        // signal handling as it is, so the signal is blocked on the device's own threads only
        // (connection threads inherit the mask from this one).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        i.acceptLoop();
    });
    return m;
}

Usbmuxd& Usbmuxd::shared() {
    // Never destroyed: libimobiledevice's event thread may still talk to it while the
    // process exits.
    static Usbmuxd* mux = [] {
        // At exit, the connections still open are closed and their threads joined before
        // OpenSSL cleans up: handlers registered later run earlier, so OpenSSL goes first.
        OPENSSL_init_ssl(0, nullptr);
        std::string error;
        std::unique_ptr<Usbmuxd> m = start(&error);
        if (!m) {
            fprintf(stderr, "devicesim: cannot start the simulated usbmuxd: %s\n", error.c_str());
            abort();
        }
        // Done before shared() returns, so that clients which look up the socket address
        // afterwards find this one.
        m->setenv();
        atexit([] {
            mux->impl_->quiesce(true);
            // Subscribers keep their connection; the socket and its folder go with the process.
            ::unlink(mux->impl_->path.c_str());
            ::rmdir(mux->impl_->dir.c_str());
        });
        return m.release();
    }();
    return *mux;
}

// Only the first call does the work. The accept thread has to end before the client list is
// walked, or a client accepted late would be neither cut nor joined.
void Usbmuxd::Impl::quiesce(bool keepListeners) {
    {
        std::lock_guard<std::mutex> g(mu);
        if (stopping) return;
        stopping = true;
    }
    if (wake[1] >= 0) { char b = 1; ssize_t w = ::write(wake[1], &b, 1); (void)w; }
    if (acceptThread.joinable()) acceptThread.join();
    std::vector<std::list<Client>::iterator> toJoin;
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (keepListeners && listeners.count(it->conn)) {
                // The entry stays in the list, because the detached thread still uses its
                // iterator.
                it->thread.detach();
                continue;
            }
            // Shuts the socket down in both directions, which wakes a thread blocked in a read so
            // that the join below can return.
            if (it->conn) it->conn->cut();  // a finished client has let its connection go
            toJoin.push_back(it);
        }
    }
    // Client threads take `mu` to mark themselves done, so join without holding it. No new
    // client appears: the accept thread has ended.
    for (auto it : toJoin) if (it->thread.joinable()) it->thread.join();
    // Detached subscriber threads may still use both tables, so they are left as they are.
    if (keepListeners) return;
    std::lock_guard<std::mutex> g(mu);
    clients.clear();
    listeners.clear();
}

// Devices are detached first, while subscribers can still receive the Detached events. The
// descriptors are closed after quiesce(), when no accept thread polls them any more.
Usbmuxd::~Usbmuxd() {
    Impl& i = *impl_;
    detachAll();
    i.quiesce();
    if (i.listenFd >= 0) ::close(i.listenFd);
    if (i.wake[0] >= 0) ::close(i.wake[0]);
    if (i.wake[1] >= 0) ::close(i.wake[1]);
    if (!i.path.empty()) ::unlink(i.path.c_str());
    if (!i.dir.empty()) ::rmdir(i.dir.c_str());
}

std::string Usbmuxd::socketPath() const { return impl_->path; }
std::string Usbmuxd::address() const { return "UNIX:" + impl_->path; }
// Replaces a value that is already set. Processes started afterwards inherit it.
void Usbmuxd::setenv() const { ::setenv("USBMUXD_SOCKET_ADDRESS", address().c_str(), 1); }
std::string Usbmuxd::systemBuid() const { return impl_->buid; }

// Gives the existing id if the device is already attached here and 0 for null. A device attached
// to another instance is detached there first, outside its state lock because detach() takes that
// lock itself.
uint32_t Usbmuxd::attach(const std::shared_ptr<Device>& device) {
    if (!device) return 0;
    Usbmuxd* other = nullptr;
    {
        std::lock_guard<std::mutex> g(device->state().mu);
        if (device->state().mux == this) return device->state().deviceId;
        other = device->state().mux;
    }
    if (other) other->detach(device);
    std::lock_guard<std::mutex> g(impl_->mu);
    // Attaching a device again gives it a new number, as replugging does.
    uint32_t id = impl_->nextId++;
    {
        std::lock_guard<std::mutex> dg(device->state().mu);
        device->state().mux = this;
        device->state().deviceId = id;
    }
    impl_->attached[id] = device;
    impl_->known[device->udid()] = device;
    impl_->broadcast(impl_->attachedMessage(id, *device));
    return id;
}

// Does nothing if the device is not attached here, so a second call sends no second event. The id
// is saved before it is cleared, since the event needs it.
void Usbmuxd::detach(const std::shared_ptr<Device>& device) {
    if (!device) return;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        uint32_t id;
        {
            std::lock_guard<std::mutex> dg(device->state().mu);
            if (device->state().mux != this) return;
            id = device->state().deviceId;
            device->state().mux = nullptr;
            device->state().deviceId = 0;
        }
        impl_->attached.erase(id);
        Plist m = Plist::dict();
        m.set("MessageType", Plist::string("Detached"));
        m.set("DeviceID", Plist::uinteger(id));
        impl_->broadcast(m);
    }
    // Runs after `mu` is released, because the client threads that end when their connections are
    // cut need that lock on their way out.
    device->cutConnections();
}

void Usbmuxd::detach(const std::string& udid) {
    std::shared_ptr<Device> d = device(udid);
    if (d) detach(d);
}

void Usbmuxd::detachAll() {
    // Walks a copy of the table, since detach() locks `mu` and erases entries.
    for (auto& d : devices()) detach(d);
}

std::vector<std::shared_ptr<Device>> Usbmuxd::devices() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<std::shared_ptr<Device>> out;
    for (auto& [id, d] : impl_->attached) out.push_back(d);
    return out;
}

// Finds attached devices only, unlike byUdid().
std::shared_ptr<Device> Usbmuxd::device(const std::string& udid) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (auto& [id, d] : impl_->attached)
        if (d->udid() == udid) return d;
    return nullptr;
}

size_t Usbmuxd::listenerCount() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->listeners.size();
}

// A subscriber counts only after its Listen reply and the first announcements were sent, so a
// device attached after a successful wait reaches it as a new event.
bool Usbmuxd::waitForListeners(size_t count, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return listenerCount() >= count; }, limit);
}

std::vector<ReceivedRequest> Usbmuxd::requests() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->log;
}

void Usbmuxd::notifyPaired(uint32_t deviceId) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // The device may have been detached since its record was saved; then there is nothing to
    // announce.
    if (!impl_->attached.count(deviceId)) return;
    Plist m = Plist::dict();
    m.set("MessageType", Plist::string("Paired"));
    m.set("DeviceID", Plist::uinteger(deviceId));
    impl_->broadcast(m);
}

}  // namespace devicesim
