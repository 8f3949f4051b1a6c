// A misbehaving device against the platform layer: silent after a request,
// trickling its answer, never finishing it, answering another question, or
// sending a list nested too deep. Every call that waits on the device ends by
// its deadline with a failure, and the next call starts on a clean stream.
// A watchdog cuts the device's connections if a call overstays, so that a
// regression fails the test instead of hanging it.
#include "platform/support/DeviceWatch.h"

#include "Platform/DeviceIo.h"
#include "Platform/MobileDevice.h"
#include "Platform/PlistRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

using devicesim::Fault;
using platformtest::AttachedDevice;

namespace {

using namespace std::chrono_literals;

constexpr char kInstproxy[] = "com.apple.mobile.installation_proxy";
// Far beyond one call's deadline: a call still running then waits without end.
constexpr auto kWatchdogLimit = platform::kDeviceCallDeadline + 15s;

// Cuts the device's connections if still armed after the limit.
class Watchdog {
public:
    explicit Watchdog(devicesim::Device& sim) {
        thread_ = std::thread([this, &sim] {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, kWatchdogLimit, [&] { return done_; })) return;
            fired_ = true;
            sim.cutConnections();
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool fired() const { return fired_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

class DeviceFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platformtest::DeviceWatch::shared(); }
    void SetUp() override {
        ASSERT_NE(ref(), nullptr);
        // A lockdown reply of a few hundred bytes then takes far longer than a deadline.
        sim().setTrickleInterval(200ms);
    }
    void TearDown() override { AMDeviceDisconnect(ref()); }
    am_device ref() { return dev.ref(); }
    devicesim::Device& sim() { return dev.sim(); }

    // Runs the call under the watchdog; false when the watchdog had to end it.
    bool bounded(const std::function<void()>& call) {
        Watchdog watchdog(sim());
        call();
        return !watchdog.fired();
    }
    void connectAndStartSession() {
        ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
        ASSERT_EQ(AMDeviceStartSession(ref()), kAMDSuccess);
    }
    // The next read works on a fresh connection.
    void expectCleanAgain(size_t connectsBefore) {
        EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "DeviceName").asString(), "iPhone");
        EXPECT_GT(sim().countRequests("usbmuxd", "Connect"), connectsBefore);
    }

    AttachedDevice dev;
};

// lockdown requests and the status a call gives when the device misbehaves on them.
struct LockdownFault {
    const char* label;
    const char* request;
    Fault fault;
};

class LockdownFaults : public DeviceFaults, public ::testing::WithParamInterface<LockdownFault> {};

TEST_P(LockdownFaults, TheCallEndsByItsDeadlineAndTheNextStartsClean) {
    const LockdownFault& c = GetParam();
    const std::string request = c.request;
    if (request != "QueryType") {
        ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    }
    if (request == "GetValue" || request == "StopSession" || request == "StartService") {
        ASSERT_EQ(AMDeviceStartSession(ref()), kAMDSuccess);
    }
    sim().injectFault("lockdown", c.request, c.fault);
    const size_t connects = sim().countRequests("usbmuxd", "Connect");

    am_status status = kAMDSuccess;
    ASSERT_TRUE(bounded([&] {
        if (request == "QueryType") {
            status = AMDeviceConnect(ref());
        } else if (request == "StartSession") {
            status = AMDeviceStartSession(ref());
        } else if (request == "StopSession") {
            status = AMDeviceStopSession(ref());
        } else if (request == "StartService") {
            int32_t socket = 0;
            status = AMDeviceStartService(ref(), "com.apple.afc", &socket, nullptr);
            EXPECT_EQ(socket, 0);
        } else {
            status = AMDeviceCopyValue(ref(), nullptr, "DeviceName") ? kAMDSuccess : 1;
        }
    }));
    EXPECT_NE(status, kAMDSuccess);
    EXPECT_TRUE(sim().waitForRequest("lockdown", c.request, 1s));

    sim().clearFault("lockdown", c.request);
    if (request == "QueryType") {
        ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    }
    expectCleanAgain(connects);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LockdownFaults,
    ::testing::Values(LockdownFault{"SilentAtConnect", "QueryType", Fault::Silent},
                      LockdownFault{"TricklingAtConnect", "QueryType", Fault::Trickle},
                      LockdownFault{"SilentSessionStart", "StartSession", Fault::Silent},
                      LockdownFault{"UnfinishedSessionStart", "StartSession", Fault::Unfinished},
                      LockdownFault{"TricklingValue", "GetValue", Fault::Trickle},
                      LockdownFault{"UnfinishedValue", "GetValue", Fault::Unfinished},
                      LockdownFault{"SilentSessionStop", "StopSession", Fault::Silent},
                      LockdownFault{"TricklingServiceStart", "StartService", Fault::Trickle}),
    [](const ::testing::TestParamInfo<LockdownFault>& info) { return info.param.label; });

TEST_F(DeviceFaults, SessionTlsHandshakeThatNeverCompletesEndsByTheDeadline) {
    sim().setSessionSsl(true);
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    // The StartSession answer asks for TLS, and the device never begins its handshake.
    sim().injectFault("lockdown", "SessionTLS", Fault::Silent);
    am_status status = kAMDSuccess;
    ASSERT_TRUE(bounded([&] { status = AMDeviceStartSession(ref()); }));
    EXPECT_NE(status, kAMDSuccess);
    sim().clearFault("lockdown", "SessionTLS");
    EXPECT_EQ(AMDeviceStartSession(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "SerialNumber").asString(), "F17ZK0QXN72J");
}

TEST_F(DeviceFaults, ServiceTlsHandshakeWithASilentDeviceEndsByTheDeadline) {
    connectAndStartSession();
    sim().setServiceSsl("com.apple.afc", true);
    sim().injectFault("com.apple.afc", "", Fault::Silent);
    am_status status = kAMDSuccess;
    int32_t socket = 0;
    ASSERT_TRUE(bounded([&] { status = AMDeviceStartService(ref(), "com.apple.afc", &socket, nullptr); }));
    EXPECT_EQ(status, kAMDServiceTLSError);
    EXPECT_EQ(socket, 0);
    // The lockdown connection was not touched: the session goes on.
    sim().clearFault("com.apple.afc", "");
    EXPECT_EQ(AMDeviceStartService(ref(), "com.apple.afc", &socket, nullptr), kAMDSuccess);
    EXPECT_GT(socket, 0);
    close(socket);
}

struct LookupFault {
    const char* label;
    Fault fault;
    bool tls;
};

class LookupFaults : public DeviceFaults, public ::testing::WithParamInterface<LookupFault> {};

TEST_P(LookupFaults, LookupEndsByItsDeadline) {
    connectAndStartSession();
    sim().setServiceSsl(kInstproxy, GetParam().tls);
    sim().injectFault(kInstproxy, "Lookup", GetParam().fault);
    PlistRef apps;
    am_status status = kAMDSuccess;
    ASSERT_TRUE(bounded([&] { status = AMDeviceLookupApplications(ref(), nullptr, &apps); }));
    EXPECT_NE(status, kAMDSuccess);
    EXPECT_FALSE(apps);
    sim().clearFault(kInstproxy, "Lookup");
    EXPECT_EQ(AMDeviceLookupApplications(ref(), nullptr, &apps), kAMDSuccess);
    EXPECT_TRUE(apps["com.apple.mobilesafari"]);
}

INSTANTIATE_TEST_SUITE_P(Faults, LookupFaults,
                         ::testing::Values(LookupFault{"NeverComplete", Fault::EndlessProgress, false},
                                           LookupFault{"NeverCompleteOverTls", Fault::EndlessProgress, true},
                                           LookupFault{"Silent", Fault::Silent, false},
                                           LookupFault{"Trickling", Fault::Trickle, true},
                                           LookupFault{"Unfinished", Fault::Unfinished, false}),
                         [](const ::testing::TestParamInfo<LookupFault>& info) { return info.param.label; });

TEST_F(DeviceFaults, AnAnswerToAnotherKeyIsNeverTakenForTheValue) {
    connectAndStartSession();
    sim().injectFault("lockdown", "GetValue", Fault::StrayReply);
    const size_t connects = sim().countRequests("usbmuxd", "Connect");
    for (const char* key : {"UniqueDeviceID", "DeviceName"}) {
        PlistRef value = AMDeviceCopyValue(ref(), nullptr, key);
        EXPECT_FALSE(value) << key << " read as " << value.asString().value_or("?");
    }
    sim().clearFault("lockdown", "GetValue");
    // The stream was out of step: it was closed, and the next read starts afresh.
    expectCleanAgain(connects);
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "UniqueDeviceID").asString(), sim().udid());
}

// A value nested `depth` levels deep.
devicesim::Plist nested(int depth) {
    devicesim::Plist node = devicesim::Plist::string("bottom");
    for (int i = 0; i < depth; ++i) {
        devicesim::Plist outer = devicesim::Plist::array();
        outer.append(std::move(node));
        node = std::move(outer);
    }
    return node;
}

TEST_F(DeviceFaults, AReplyNestedTooDeepIsADamagedReply) {
    connectAndStartSession();
    sim().setValue("", "Shallow", nested(200));
    sim().setValue("", "Deep", nested(300));
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "Shallow").type(), PLIST_ARRAY);
    EXPECT_FALSE(AMDeviceCopyValue(ref(), nullptr, "Deep"));
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "DeviceName").asString(), "iPhone");
}

TEST_F(DeviceFaults, ADeviceRemovedDuringASilentCallIsReleasedAtOnce) {
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    sim().injectFault("lockdown", "GetValue", Fault::Silent);
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        AMDeviceCopyValue(ref(), nullptr, "DeviceName");
        returned = true;
    });
    ASSERT_TRUE(sim().waitForRequest("lockdown", "GetValue", 5s));
    // The removal is delivered while the call holds the device; it ends the call.
    ASSERT_TRUE(bounded([&] {
        ASSERT_TRUE(dev.detach());
        EXPECT_TRUE(devicesim::waitUntil([&] { return returned.load(); }, kWatchdogLimit));
    }));
    reader.join();
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "DeviceName").type(), PLIST_NONE);
}

}  // namespace
