// Service start: statuses, and a service socket that is a plain descriptor
// outliving the session and the connection, relayed when the device uses TLS.
#include "platform/support/DeviceWatch.h"

#include "Platform/MobileDevice.h"
#include "Platform/PlistRef.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using platformtest::AttachedDevice;

namespace {

constexpr char kInstproxy[] = "com.apple.mobile.installation_proxy";

// A stream socket may take only part of the bytes, so the call repeats from where the last one
// stopped. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would
// end the test process.
bool sendAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes, however the stream splits them. A peer that closes early makes recv
// return 0, which counts as failure because the message is incomplete.
bool recvAll(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = recv(fd, c, n, 0);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One request and reply of the installation proxy's framing: a 4-byte
// big-endian length and a property list.
PlistRef exchange(int fd, const PlistRef& request) {
    std::string xml = request.toXml();
    uint32_t len = htonl(static_cast<uint32_t>(xml.size()));
    // The prefix counts only the property list, not its own four bytes. A failure at any step
    // gives an empty PlistRef, which callers test for.
    if (!sendAll(fd, &len, 4) || !sendAll(fd, xml.data(), xml.size())) return PlistRef();
    if (!recvAll(fd, &len, 4)) return PlistRef();
    std::string body(ntohl(len), '\0');
    if (!recvAll(fd, &body[0], body.size())) return PlistRef();
    return PlistRef::fromMemory(body.data(), body.size());
}

PlistRef lookupRequest() {
    PlistRef r = PlistRef::dict();
    r.set("Command", PlistRef::string("Lookup"));
    r.set("ClientOptions", PlistRef::dict());
    return r;
}

// Proves that the service really answers and not merely that the descriptor is open: the reply
// must parse and contain a lookup result.
bool answersLookup(int fd) {
    PlistRef reply = exchange(fd, lookupRequest());
    return reply && reply["LookupResult"] != nullptr;
}

// Gives each test an attached device with a running session. Tests derive from it and start
// services through start(), which leaves the closing of sockets to TearDown.
class Services : public ::testing::Test {
protected:
    // Runs before the first fixture is constructed, so the shared watch exists before any
    // AttachedDevice member does.
    static void SetUpTestSuite() { platformtest::DeviceWatch::shared(); }
    void SetUp() override {
        ASSERT_NE(dev.ref(), nullptr);
        ASSERT_EQ(AMDeviceConnect(dev.ref()), kAMDSuccess);
        ASSERT_EQ(AMDeviceStartSession(dev.ref()), kAMDSuccess);
    }
    void TearDown() override {
        for (int fd : sockets) close(fd);
        // Several tests have already disconnected by now, so the status is not checked.
        AMDeviceDisconnect(dev.ref());
    }
    am_status start(const char* name, int32_t* fd) {
        *fd = 0;
        am_status s = AMDeviceStartService(dev.ref(), name, fd, nullptr);
        // Only a successful start yields a socket to close; after a refusal the descriptor is
        // still the 0 set above, and closing that would close standard input.
        if (s == kAMDSuccess) sockets.push_back(*fd);
        return s;
    }
    // Stops the session and disconnects, as the device object does right after a start.
    void closeSessionAndConnection() {
        // The session ends before the connection that carries it.
        EXPECT_EQ(AMDeviceStopSession(dev.ref()), kAMDSuccess);
        EXPECT_EQ(AMDeviceDisconnect(dev.ref()), kAMDSuccess);
    }
    AttachedDevice dev;
    std::vector<int> sockets;
};

struct RefusalCase {
    const char* label;
    const char* service;
    const char* deviceError;  // lockdown's error string; null: lock the device instead
    am_status expected;
};

class ServiceRefusal : public Services, public ::testing::WithParamInterface<RefusalCase> {};

// Runs each refusal through both ways of starting a service, because they must give the same
// status and leave their outputs untouched.
TEST_P(ServiceRefusal, StatusNamesTheReason) {
    const RefusalCase& c = GetParam();
    if (c.deviceError) {
        dev.sim().refuseService(c.service, c.deviceError);
    } else {
        dev.sim().lock();
    }
    int32_t fd = 0;
    // The odd starting value makes a write visible: the check after the call fails if the service
    // start stores anything here.
    uint32_t unused = 0x5a5a5a5a;
    EXPECT_EQ(AMDeviceStartService(dev.ref(), c.service, &fd, &unused), c.expected);
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(unused, 0x5a5a5a5au);
    AMDServiceConnectionRef conn = nullptr;
    EXPECT_EQ(AMDeviceSecureStartService(dev.ref(), c.service, nullptr, &conn), c.expected);
    EXPECT_EQ(conn, nullptr);
}

// The label becomes the test's name. The last case uses an error text without a status of its own
// and expects the general unknown-lockdown status.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRefusal,
    ::testing::Values(RefusalCase{"Locked", "com.apple.afc", nullptr, kAMDPasswordProtectedError},
                      RefusalCase{"EscrowLocked", "com.apple.afc", "EscrowLocked", kAMDEscrowLockedError},
                      RefusalCase{"DialogShowing", "com.apple.afc", "PairingDialogResponsePending",
                                  kAMDPairingDialogPendingError},
                      RefusalCase{"BackupBusy", "com.apple.mobilebackup2", "ServiceLimit", kAMDServiceLimitError},
                      RefusalCase{"Prohibited", "com.apple.mobilebackup2", "ServiceProhibited",
                                  kAMDServiceProhibitedError},
                      RefusalCase{"Unknown", "com.apple.afc", "InvalidService", kAMDInvalidServiceError},
                      RefusalCase{"OtherText", "com.apple.afc", "SomethingNew", kAMDUnknownLockdownError}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.label); });

TEST_F(Services, UnknownServiceName) {
    int32_t fd = 0;
    EXPECT_EQ(start("com.example.nothing", &fd), kAMDInvalidServiceError);
}

TEST_F(Services, NoSessionNoService) {
    // The connection stays open here, so the refusal can only come from the missing session.
    EXPECT_EQ(AMDeviceStopSession(dev.ref()), kAMDSuccess);
    int32_t fd = 0;
    EXPECT_EQ(start("com.apple.afc", &fd), kAMDSessionInactiveError);
}

TEST_F(Services, SocketIsBlockingAsCallersExpect) {
    int32_t fd = 0;
    ASSERT_EQ(start(kInstproxy, &fd), kAMDSuccess);
    // F_GETFL returns the descriptor's flags; a zero after the mask means that reads wait for data
    // instead of failing with EAGAIN.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(Services, StartsTheServicesTheStateChecksProbe) {
    for (const char* name : {"com.apple.afc", "com.apple.mobilebackup2", kInstproxy}) {
        int32_t fd = 0;
        EXPECT_EQ(start(name, &fd), kAMDSuccess) << name;
        EXPECT_GT(fd, 0) << name;
    }
}

class ServiceSocket : public Services, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // The TLS setting is in place before the base fixture connects and starts the session, so
        // it holds for any service the test starts later.
        dev.sim().setServiceSsl(kInstproxy, GetParam());
        Services::SetUp();
    }
};

TEST_P(ServiceSocket, PlainSocketOutlivesSessionAndConnection) {
    int32_t fd = 0;
    ASSERT_EQ(start(kInstproxy, &fd), kAMDSuccess);
    closeSessionAndConnection();
    EXPECT_TRUE(answersLookup(fd));
    EXPECT_TRUE(answersLookup(fd));  // and stays usable
    // The device's own count shows that both lookups reached it over the one socket.
    EXPECT_EQ(dev.sim().countRequests(kInstproxy, "Lookup"), 2u);
}

TEST_P(ServiceSocket, SecureStartGivesTheSocketThroughTheConnection) {
    AMDServiceConnectionRef conn = nullptr;
    ASSERT_EQ(AMDeviceSecureStartService(dev.ref(), kInstproxy, nullptr, &conn), kAMDSuccess);
    ASSERT_NE(conn, nullptr);
    int32_t fd = AMDServiceConnectionGetSocket(conn);
    ASSERT_GT(fd, 0);
    // Registered by hand because this path bypasses start(), which would otherwise have noted the
    // socket for closing.
    sockets.push_back(fd);
    closeSessionAndConnection();
    EXPECT_EQ(AMDServiceConnectionGetSocket(conn), fd);
    EXPECT_TRUE(answersLookup(fd));
}

TEST_P(ServiceSocket, DeviceClosingTheServiceEndsTheSocket) {
    int32_t fd = 0;
    ASSERT_EQ(start(kInstproxy, &fd), kAMDSuccess);
    closeSessionAndConnection();
    // A working lookup first shows that the end seen below comes from the cut and not from a
    // socket that never worked.
    ASSERT_TRUE(answersLookup(fd));
    dev.sim().cutConnections();
    char byte;
    // Either an orderly end, 0, or an error, -1, is accepted, because a cut connection can show up
    // as both.
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
}

TEST_P(ServiceSocket, ClosingTheSocketEndsTheDevicesConnection) {
    // Taken while the fixture's own connection is open. With 1 here, the service raises the count
    // to 2 and the disconnect lowers it to 1, so only closing the service socket as well brings it
    // below the starting value.
    size_t before = dev.sim().openConnections();
    int32_t fd = 0;
    ASSERT_EQ(start(kInstproxy, &fd), kAMDSuccess);
    ASSERT_TRUE(answersLookup(fd));
    closeSessionAndConnection();
    close(fd);
    // The descriptor is closed already and its number may be reused, so TearDown must not close it
    // again.
    sockets.clear();
    // The device notices the closed socket on its own time, so the count is polled instead of read
    // once.
    EXPECT_TRUE(devicesim::waitUntil([&] { return dev.sim().openConnections() < before; }))
        << dev.sim().openConnections() << " connections still open";
}

INSTANTIATE_TEST_SUITE_P(Tls, ServiceSocket, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Relayed" : "Plain"; });

TEST_F(Services, TlsServiceCarriesLargeRepliesThroughTheRelay) {
    dev.sim().setServiceSsl(kInstproxy, true);
    // Each entry carries 200 bytes of padding, so 400 entries make more than 80,000 bytes of
    // reply. The distinct identifiers keep the entries from sharing one key in the result.
    devicesim::Plist apps = devicesim::Plist::array();
    for (int i = 0; i < 400; ++i) {
        devicesim::Plist a = devicesim::Plist::dict();
        a.set("CFBundleIdentifier", devicesim::Plist::string("com.example.app" + std::to_string(i)));
        a.set("ApplicationType", devicesim::Plist::string("User"));
        a.set("Padding", devicesim::Plist::string(std::string(200, 'x')));
        apps.append(a);
    }
    dev.sim().setApplications(apps);
    int32_t fd = 0;
    ASSERT_EQ(start(kInstproxy, &fd), kAMDSuccess);
    closeSessionAndConnection();
    // The whole reply is read after the session and connection are gone, so the relay has to carry
    // it without them.
    PlistRef reply = exchange(fd, lookupRequest());
    ASSERT_TRUE(reply);
    EXPECT_EQ(plist_dict_get_size(reply["LookupResult"]), 400u);
}

}  // namespace
