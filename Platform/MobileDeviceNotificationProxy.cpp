/*
 * Writes length-prefixed property-list commands to the caller's socket and, once listening starts,
 * runs one reader thread per socket. A relayed name goes from that thread to the run loop captured
 * at listen time, and the callback is run there. Listeners sit in a global map keyed by socket,
 * and each guards its changing state with its own mutex. Shutdown takes the listener out of the
 * map, mutes it, sends the command, waits for the reader to end and joins it.
 */
#include "Platform/MobileDeviceNotificationProxy.h"

#include "Platform/DeviceIo.h"
#include "Platform/PlistLimits.h"
#include "Platform/PlistRef.h"
#include "Platform/RunLoop.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// No message of this protocol comes near it; a longer announcement means the
// stream is not what it should be, and listening ends.
constexpr uint32_t kMaxProxyMessage = 64 * 1024;
// How often the listening thread looks up from a silent socket to notice that it should stop.
constexpr std::chrono::milliseconds kListenSlice{100};

// A null name leaves the Name key out, as Shutdown does.
bool sendCommand(int32_t socket, const char* command, const char* name) {
    PlistRef message = PlistRef::dict();
    message.set("Command", PlistRef::string(command));
    if (name) message.set("Name", PlistRef::string(name));
    std::string xml = message.toXml();
    const uint32_t n = static_cast<uint32_t>(xml.size());
    // Big-endian length by shifts: a 300-byte body (0x12C) gives the bytes 0, 0, 1, 44.
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    frame += xml;
    return platform::sendAll(socket, frame.data(), frame.size(), platform::deadlineAfter()) == platform::IoStatus::Ok;
}

// One framed message whose first byte is ready (or about to be); null at the
// end of the stream, on a failure or for a frame that is too long.
PlistRef readMessage(int32_t socket, bool* streamOver) {
    // One deadline covers both length and body, so a device that trickles bytes cannot extend the
    // wait.
    const platform::Deadline deadline = platform::deadlineAfter();
    unsigned char size[4];
    *streamOver = true;
    if (platform::recvAll(socket, size, sizeof size, deadline) != platform::IoStatus::Ok) return PlistRef();
    const uint32_t n = (uint32_t(size[0]) << 24) | (uint32_t(size[1]) << 16) | (uint32_t(size[2]) << 8) | size[3];
    // Checked before the body is allocated, so a bad length cannot demand up to 4 GB.
    if (n > kMaxProxyMessage) return PlistRef();
    std::string body(n, '\0');
    if (n && platform::recvAll(socket, &body[0], n, deadline) != platform::IoStatus::Ok) return PlistRef();
    *streamOver = false;
    return PlistRef(platform::plistFromDeviceBytes(body.data(), body.size()));
}

struct Listener : std::enable_shared_from_this<Listener> {
    explicit Listener(int32_t socket) : socket(socket) {}

    const int32_t socket;
    std::mutex mu;
    std::condition_variable cv;
    AMDNotificationCallback callback = nullptr;
    void* context = nullptr;
    std::shared_ptr<RunLoop> loop;
    // Read when a queued delivery runs, not when it is queued, so names already waiting on the
    // loop are dropped too.
    bool delivering = true;   // cleared when shutdown begins: nothing more reaches the callback
    bool stop = false;
    bool ended = false;       // the thread saw ProxyDeath or the end of the stream
    bool proxyDied = false;
    // The thread now inside the callback; a default id means none is.
    std::thread::id deliveringOn;
    std::thread thread;

    void run() {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mu);
                if (stop) break;
            }
            // The short slice makes the loop return to the stop check even when the device stays
            // silent.
            platform::IoStatus ready = platform::waitReadable(socket, platform::deadlineAfter(kListenSlice));
            if (ready == platform::IoStatus::TimedOut) continue;
            if (ready != platform::IoStatus::Ok) break;
            bool over = false;
            PlistRef message = readMessage(socket, &over);
            if (over) break;
            const std::optional<std::string> command = PlistRef::stringOf(message["Command"]);
            if (command == "ProxyDeath") {
                std::lock_guard<std::mutex> g(mu);
                proxyDied = true;
                break;
            }
            std::optional<std::string> name = PlistRef::stringOf(message["Name"]);
            if (command == "RelayNotification" && name) post(*name);
        }
        std::lock_guard<std::mutex> g(mu);
        // Set on every way out of the loop, so a waiting shutdown wakes at once instead of sitting
        // out its deadline.
        ended = true;
        cv.notify_all();
    }

    void post(const std::string& name) {
        std::shared_ptr<RunLoop> target;
        {
            std::lock_guard<std::mutex> g(mu);
            target = loop;
        }
        // The queued closure owns the listener and a copy of the name, so both outlive the
        // listener's removal from the map. It is queued with the mutex released.
        if (target) target->perform([self = shared_from_this(), name] { self->deliver(name); });
    }

    void deliver(const std::string& name) {
        std::unique_lock<std::mutex> g(mu);
        if (!delivering || !callback) return;
        AMDNotificationCallback cb = callback;
        void* ctx = context;
        deliveringOn = std::this_thread::get_id();
        // The callback runs unlocked because it may itself listen again or shut down, and both
        // take this mutex.
        g.unlock();
        cb(name.c_str(), ctx);
        g.lock();
        deliveringOn = std::thread::id();
        cv.notify_all();
    }
};

std::mutex gListenersMu;
std::map<int32_t, std::shared_ptr<Listener>> gListeners;

std::shared_ptr<Listener> takeListener(int32_t socket) {
    std::lock_guard<std::mutex> g(gListenersMu);
    auto it = gListeners.find(socket);
    if (it == gListeners.end()) return nullptr;
    std::shared_ptr<Listener> l = it->second;
    gListeners.erase(it);
    return l;
}

}  // namespace

am_status AMDListenForNotifications(int32_t socket, AMDNotificationCallback callback, void* context) {
    if (socket <= 0 || !callback) return kAMDInvalidArgumentError;
    std::lock_guard<std::mutex> g(gListenersMu);
    // Inserts an empty entry for a new socket; an existing listener keeps its thread and only has
    // its callback, context and loop replaced.
    std::shared_ptr<Listener>& l = gListeners[socket];
    const bool fresh = !l;
    if (fresh) l = std::make_shared<Listener>(socket);
    {
        std::lock_guard<std::mutex> lg(l->mu);
        l->callback = callback;
        l->context = context;
        l->loop = RunLoop::current();
    }
    // Started while the map is still locked, so a shutdown cannot take the listener before its
    // thread member is set and ready to join.
    if (fresh) l->thread = std::thread([l = l] { l->run(); });
    return kAMDSuccess;
}

am_status AMDObserveNotification(int32_t socket, const char* notification) {
    if (socket <= 0 || !notification) return kAMDInvalidArgumentError;
    // Success means only that the frame was sent; no reply is awaited.
    return sendCommand(socket, "ObserveNotification", notification) ? kAMDSuccess : kAMDNotificationProxySendError;
}

am_status AMDPostNotification(int32_t socket, const char* notification, plist_t /*userInfo*/) {
    if (socket <= 0 || !notification) return kAMDInvalidArgumentError;
    return sendCommand(socket, "PostNotification", notification) ? kAMDSuccess : kAMDNotificationProxySendError;
}

am_status AMDShutdownNotificationProxy(int32_t socket) {
    if (socket <= 0) return kAMDInvalidArgumentError;
    std::shared_ptr<Listener> l = takeListener(socket);
    if (l) {
        std::lock_guard<std::mutex> g(l->mu);
        // Muted before the command goes out: names relayed while waiting for ProxyDeath are still
        // read, but no longer reach the callback.
        l->delivering = false;
    }
    if (!sendCommand(socket, "Shutdown", nullptr)) {
        if (l) {
            {
                std::lock_guard<std::mutex> g(l->mu);
                l->stop = true;
            }
            l->thread.join();
        }
        return kAMDNotificationProxySendError;
    }
    bool died = false;
    const platform::Deadline deadline = platform::deadlineAfter();
    if (l) {
        std::unique_lock<std::mutex> g(l->mu);
        // Ends when the reader finishes or the deadline passes; in the latter case proxyDied is
        // normally still false and the caller gets the gone status.
        l->cv.wait_until(g, deadline, [&] { return l->ended; });
        // Set only after the wait, since an earlier stop could end the reader before it had read
        // ProxyDeath.
        l->stop = true;
        died = l->proxyDied;
        // A callback under way on another thread finishes before the caller
        // may free what its context points to.
        if (l->deliveringOn != std::this_thread::get_id())
            l->cv.wait(g, [&] { return l->deliveringOn == std::thread::id(); });
        // The reader needs this mutex to see stop and to set ended, so joining with it held would
        // deadlock.
        g.unlock();
        l->thread.join();
    } else {
        // With no reader thread the socket is read here, skipping other messages until ProxyDeath,
        // the end of the stream or the deadline.
        while (!died && platform::waitReadable(socket, deadline) == platform::IoStatus::Ok) {
            bool over = false;
            PlistRef message = readMessage(socket, &over);
            if (over) break;
            died = PlistRef::stringOf(message["Command"]) == "ProxyDeath";
        }
    }
    return died ? kAMDSuccess : kAMDNotificationProxyGoneError;
}
