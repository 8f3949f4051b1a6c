// Our notification-proxy client against a peer on a socket pair: the requests
// it writes, relayed names delivered on the listening thread's run loop, and
// the shutdown with and without the device's ProxyDeath.
#include "Platform/MobileDeviceNotificationProxy.h"
#include "Platform/PlistRef.h"
#include "Platform/RunLoop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A socket pair takes the place of the device connection: the client under test gets `host`, and
// the test plays the device on `device`. Each message is a 4-byte big-endian length followed by an
// XML property list.
class NotificationProxyClient : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        host = fds[0];
        device = fds[1];
    }
    void TearDown() override {
        close(host);
        if (device >= 0) close(device);
    }

    // A non-zero `announced` replaces the true length in the header while the body stays as it is,
    // which lets a test announce a frame far larger than what follows.
    void deviceSends(const char* command, const char* name = nullptr, uint32_t announced = 0) {
        PlistRef m = PlistRef::dict();
        m.set("Command", PlistRef::string(command));
        if (name) m.set("Name", PlistRef::string(name));
        std::string xml = m.toXml();
        uint32_t be = htonl(announced ? announced : static_cast<uint32_t>(xml.size()));
        std::string frame(reinterpret_cast<const char*>(&be), 4);
        frame += xml;
        ASSERT_EQ(send(device, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    // The next request the host wrote, or null after 5 s.
    PlistRef deviceReceives() {
        pollfd p{device, POLLIN, 0};
        uint32_t be = 0;
        // The poll limits only the wait for the first bytes. After that MSG_WAITALL blocks until
        // the whole header, and then the whole body, has come or the peer has closed.
        if (poll(&p, 1, 5000) != 1 || recv(device, &be, 4, MSG_WAITALL) != 4) return PlistRef();
        std::string body(ntohl(be), '\0');
        if (recv(device, &body[0], body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return PlistRef();
        return PlistRef::fromMemory(body.data(), body.size());
    }
    // Runs this thread's loop for a while.
    static void runLoopFor(std::chrono::milliseconds span) {
        // The loop is fetched on the calling thread, since RunLoop::current() in the helper thread
        // would not mean this one. The helper then hands the stop to that loop.
        auto loop = RunLoop::current();
        std::thread stopper([loop, span] {
            std::this_thread::sleep_for(span);
            loop->perform([loop] { loop->stop(); });
        });
        loop->run();
        stopper.join();
    }

    int host = -1;
    int device = -1;
    // Static because the callback is a plain function. The contents outlive a test, so each test
    // that listens clears them first.
    static std::vector<std::string> heard;
    static std::thread::id heardOn;
    static void onNotification(const char* name, void* context) {
        heard.push_back(name);
        heardOn = std::this_thread::get_id();
        EXPECT_EQ(context, &heard);
    }
};
std::vector<std::string> NotificationProxyClient::heard;
std::thread::id NotificationProxyClient::heardOn;

TEST_F(NotificationProxyClient, RequestsAreTheDevicesCommands) {
    // Both calls return although nobody has answered or even read yet; the requests wait in the
    // socket and are read back in the order written.
    ASSERT_EQ(AMDObserveNotification(host, "com.apple.language.changed"), 0u);
    ASSERT_EQ(AMDPostNotification(host, "com.apple.itunes-mobdev.syncWillStart", nullptr), 0u);
    PlistRef observe = deviceReceives();
    EXPECT_EQ(PlistRef::stringOf(observe["Command"]), "ObserveNotification");
    EXPECT_EQ(PlistRef::stringOf(observe["Name"]), "com.apple.language.changed");
    PlistRef post = deviceReceives();
    EXPECT_EQ(PlistRef::stringOf(post["Command"]), "PostNotification");
    EXPECT_EQ(PlistRef::stringOf(post["Name"]), "com.apple.itunes-mobdev.syncWillStart");

    EXPECT_EQ(AMDObserveNotification(host, nullptr), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDListenForNotifications(host, nullptr, nullptr), kAMDInvalidArgumentError);
    close(device);
    // Marks the descriptor as closed, so that TearDown does not close the number a second time.
    device = -1;
    EXPECT_EQ(AMDPostNotification(host, "x", nullptr), kAMDNotificationProxySendError);
}

TEST_F(NotificationProxyClient, RelayedNamesReachTheListeningThreadUntilShutdown) {
    heard.clear();
    ASSERT_EQ(AMDListenForNotifications(host, onNotification, &heard), 0u);
    deviceSends("RelayNotification", "com.apple.mobile.application_installed");
    // An unknown command is passed over without ending the listening: the relay sent after it
    // still has to arrive.
    deviceSends("SomethingElse", "ignored");
    deviceSends("RelayNotification", "com.apple.language.changed");
    runLoopFor(300ms);
    EXPECT_EQ(heard, (std::vector<std::string>{"com.apple.mobile.application_installed", "com.apple.language.changed"}));
    EXPECT_EQ(heardOn, std::this_thread::get_id());

    // The device answers Shutdown with ProxyDeath; a relay queued before it is not delivered.
    std::thread peer([this] {
        // The peer needs its own thread because the shutdown call blocks this one until the device
        // has answered.
        PlistRef shutdown = deviceReceives();
        EXPECT_EQ(PlistRef::stringOf(shutdown["Command"]), "Shutdown");
        deviceSends("ProxyDeath");
    });
    deviceSends("RelayNotification", "late");
    // Gives the listener time to take in "late" while this thread's loop is not running. The loop
    // is run again after the shutdown, and the count must stay at 2.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(AMDShutdownNotificationProxy(host), 0u);
    peer.join();
    runLoopFor(100ms);
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(NotificationProxyClient, ShutdownWithoutProxyDeathIsAFailure) {
    std::thread peer([this] {
        // Here the Shutdown request is read and the connection then closes, so the write succeeds
        // and only the answer is missing. That gives the gone error and not the send error.
        deviceReceives();
        close(device);
        device = -1;
    });
    EXPECT_EQ(AMDShutdownNotificationProxy(host), kAMDNotificationProxyGoneError);
    peer.join();
}

TEST_F(NotificationProxyClient, OversizedFrameEndsListening) {
    heard.clear();
    ASSERT_EQ(AMDListenForNotifications(host, onNotification, &heard), 0u);
    // The header announces 1073741824 bytes, though only a short list follows. The listener must
    // give up at the header, so the well-formed "after" is not delivered either.
    deviceSends("RelayNotification", "big", 1u << 30);
    deviceSends("RelayNotification", "after");
    runLoopFor(200ms);
    EXPECT_TRUE(heard.empty());
    close(device);
    device = -1;
    EXPECT_EQ(AMDShutdownNotificationProxy(host), kAMDNotificationProxySendError);
}

}  // namespace
