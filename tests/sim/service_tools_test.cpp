// libimobiledevice's own tools against the simulated device's small services: the system-log
// relay, the diagnostics relay and the notification proxy speak as a device does when these
// tools get from them what they would get from a real one.
#include "sim/support/HostClient.h"

#include <gtest/gtest.h>

using devicesim::Device;
using simtest::runTool;

namespace {

// Every test gets a fresh device, attached to the process-wide usbmuxd, and names it to the tools
// by its udid. The usbmuxd is shared and outlives the fixture, so TearDown detaches what was
// attached; otherwise a later test would start with this device still present.
class SimServiceTools : public ::testing::Test {
protected:
    void SetUp() override {
        device = Device::create();
        device->setValue("", "DeviceName", "Test iPhone");
        mux.attach(device);
    }
    void TearDown() override { mux.detachAll(); }

    devicesim::Usbmuxd& mux = devicesim::Usbmuxd::shared();
    std::shared_ptr<Device> device;
};

TEST_F(SimServiceTools, IdevicesyslogPrintsTheRecordsFed) {
    // Child does no PATH search, so the program is given by its full path, unlike the bare names
    // passed to runTool.
    simtest::Child tool({"/usr/bin/idevicesyslog", "--no-colors", "-u", device->udid()});
    ASSERT_TRUE(tool.started());
    // The records are fed only after the tool's relay connection is counted, so the test does not
    // depend on the device keeping records for clients that come later.
    ASSERT_TRUE(devicesim::waitUntil([&] { return device->syslogClients() == 1; }));
    device->syslog("backboardd", 62, "Notice", "brightness changed");
    device->syslog("SpringBoard(FrontBoard)", 57, "Error", "caf\xC3\xA9 closed");
    std::string first, second;
    // Other lines may come first, so up to 20 are looked at. The records are fed in order, so the
    // loop can stop at the second; an empty result ends it early and the expectations then fail on
    // empty strings.
    for (int i = 0; i < 20 && second.empty(); ++i) {
        std::string line = tool.readLine(10000);
        if (line.empty()) break;
        if (line.find("backboardd[62]") != std::string::npos) first = line;
        if (line.find("SpringBoard(FrontBoard)[57]") != std::string::npos) second = line;
    }
    // The tool takes the fixed columns apart: the time stamp stays, the device's host name goes.
    EXPECT_NE(first.find(" backboardd[62] <Notice>: brightness changed"), std::string::npos) << first;
    EXPECT_EQ(first.find("Test-iPhone"), std::string::npos) << first;
    // The tool prints bytes above 0x7F in vis style, as \M- and the byte less 0x80: C3 gives 43,
    // "C", and A9 gives 29, ")".
    EXPECT_NE(second.find("<Error>: caf\\M-C\\M-) closed"), std::string::npos) << second;
    // A syslog time stamp starts with a three-letter month, so index 3 is a space. The size check
    // keeps a short line from being indexed and makes it fail instead.
    EXPECT_EQ(first.size() > 16 ? first[3] : 0, ' ') << first;
    tool.stop();
    // The device notices the closed connection in its own time, so the count is polled even though
    // stop() has already waited for the process.
    EXPECT_TRUE(devicesim::waitUntil([&] { return device->syslogClients() == 0; }));
}

TEST_F(SimServiceTools, IdevicediagnosticsRestartsShutsDownAndSleeps) {
    struct Case {
        const char* command;
        const char* request;
        const char* printed;
    };
    const Case cases[] = {
        {"restart", "Restart", "Restarting device.\n"},
        {"shutdown", "Shutdown", "Shutting down device.\n"},
        {"sleep", "Sleep", "Putting device into deep sleep mode.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Without this the Goodbye count would grow to 2 and 3 over the cases, as each run sends
        // one.
        device->clearRequests();
        auto r = runTool({"idevicediagnostics", "-u", device->udid(), c.command});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(device->countRequests("com.apple.mobile.diagnostics_relay", c.request), 1u);
        EXPECT_EQ(device->countRequests("com.apple.mobile.diagnostics_relay", "Goodbye"), 1u);
        EXPECT_TRUE(devicesim::waitUntil([&] { return device->openConnections() == 0; }));
    }
}

TEST_F(SimServiceTools, IdevicediagnosticsQueriesTheDevice) {
    // The test sets none of the values it looks for below, so they must match what the simulated
    // device carries by itself.
    auto r = runTool({"idevicediagnostics", "-u", device->udid(), "diagnostics", "GasGauge"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CycleCount"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("212"), std::string::npos) << r.out;

    r = runTool({"idevicediagnostics", "-u", device->udid(), "mobilegestalt", "ProductType", "SerialNumber"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("iPhone14,5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("F17ZK0QXN72J"), std::string::npos) << r.out;

    r = runTool({"idevicediagnostics", "-u", device->udid(), "ioregentry", "AppleARMPMUCharger"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CurrentCapacity"), std::string::npos) << r.out;
}

TEST_F(SimServiceTools, IdevicenotificationproxyPostsAndObserves) {
    auto r = runTool({"idevicenotificationproxy", "-u", device->udid(), "post", "com.apple.itunes-mobdev.syncWillStart"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto posted = device->requests("com.apple.mobile.notification_proxy", "PostNotification");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message.stringAt("Name"), "com.apple.itunes-mobdev.syncWillStart");
    EXPECT_EQ(device->countRequests("com.apple.mobile.notification_proxy", "Shutdown"), 1u);

    // Line-buffered, so that what it prints arrives while it runs.
    simtest::Child observer({"/usr/bin/stdbuf", "-oL", "/usr/bin/idevicenotificationproxy", "-u", device->udid(), "observe",
                             "com.apple.mobile.application_installed", "com.apple.language.changed"});
    ASSERT_TRUE(observer.started());
    // Both names must be registered before anything is raised, since raiseNotification's result,
    // compared with 0 and 1 below, depends on who is observing at that moment.
    ASSERT_TRUE(devicesim::waitUntil([&] { return device->observedNotifications().size() == 2; }));
    EXPECT_EQ(device->raiseNotification("com.apple.mobile.backup.domain_changed"), 0u);  // not observed
    EXPECT_EQ(device->raiseNotification("com.apple.language.changed"), 1u);
    std::string line;
    for (int i = 0; i < 10 && line.find("com.apple.language.changed") == std::string::npos; ++i)
        line = observer.readLine(10000);
    EXPECT_NE(line.find("com.apple.language.changed"), std::string::npos) << line;
    observer.stop();
}

}  // namespace
