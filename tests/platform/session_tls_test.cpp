// Session and service TLS against devices that accept different TLS versions:
// the platform negotiates the newest version the device offers and still
// reaches a device that speaks only TLS 1.0.
#include "platform/support/DeviceWatch.h"

#include "Platform/MobileDevice.h"
#include "Platform/PlistRef.h"

#include <gtest/gtest.h>

#include <string>

using platformtest::AttachedDevice;

namespace {

struct TlsCase {
    const char* label;
    const char* versions;     // the scenario's TLSVersions, comma-separated
    const char* negotiated;   // what the device sees
};

const TlsCase kTlsCases[] = {
    {"Any", "1.0,1.1,1.2,1.3", "TLSv1.3"},
    {"TwelveAndLater", "1.2,1.3", "TLSv1.3"},
    {"TwelveOnly", "1.2", "TLSv1.2"},
    {"ElevenOnly", "1.1", "TLSv1.1"},
    {"TenOnly", "1.0", "TLSv1"},
};

// A device from a scenario dictionary, as devicesim reads one from a file.
std::shared_ptr<devicesim::Device> deviceAccepting(const std::string& versions, std::string* error) {
    devicesim::Plist scenario = devicesim::Plist::dict();
    scenario.set("SessionSSL", devicesim::Plist::boolean(true));
    scenario.set("ServiceSSL", devicesim::Plist::boolean(true));
    devicesim::Plist list = devicesim::Plist::array();
    size_t start = 0;
    while (start <= versions.size()) {
        size_t comma = versions.find(',', start);
        if (comma == std::string::npos) comma = versions.size();
        list.append(devicesim::Plist::string(versions.substr(start, comma - start)));
        start = comma + 1;
    }
    scenario.set("TLSVersions", list);
    return devicesim::Device::fromScenario(scenario, error);
}

class SessionTlsVersions : public ::testing::TestWithParam<TlsCase> {
protected:
    static void SetUpTestSuite() { platformtest::DeviceWatch::shared(); }
};

TEST_P(SessionTlsVersions, SessionValuesAndTlsServicesWork) {
    std::string error;
    auto sim = deviceAccepting(GetParam().versions, &error);
    ASSERT_TRUE(sim) << error;
    AttachedDevice dev(sim);
    ASSERT_NE(dev.ref(), nullptr);
    ASSERT_EQ(AMDeviceConnect(dev.ref()), kAMDSuccess);
    ASSERT_EQ(AMDeviceStartSession(dev.ref()), kAMDSuccess);
    // The device's side of a TLS 1.3 handshake ends just after ours.
    EXPECT_TRUE(devicesim::waitUntil([&] { return !sim->lastTlsVersion().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(sim->lastTlsVersion(), GetParam().negotiated);
    EXPECT_EQ(AMDeviceCopyValue(dev.ref(), nullptr, "SerialNumber").asString(), "F17ZK0QXN72J");
    EXPECT_EQ(AMDeviceCopyValue(dev.ref(), "com.apple.mobile.backup", "WillEncrypt").asBool(), false);

    // The installation proxy runs over TLS too, through the relay.
    PlistRef apps;
    ASSERT_EQ(AMDeviceLookupApplications(dev.ref(), nullptr, &apps), kAMDSuccess);
    EXPECT_TRUE(apps["com.example.notebook"]);
    EXPECT_EQ(sim->lastTlsVersion(), GetParam().negotiated);

    EXPECT_EQ(AMDeviceStopSession(dev.ref()), kAMDSuccess);
    // A second session on the same connection, after the TLS one ended.
    ASSERT_EQ(AMDeviceStartSession(dev.ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceCopyValue(dev.ref(), nullptr, "DeviceName").asString(), "iPhone");
    EXPECT_EQ(AMDeviceStopSession(dev.ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceDisconnect(dev.ref()), kAMDSuccess);
    EXPECT_TRUE(devicesim::waitUntil([&] { return sim->openConnections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Devices, SessionTlsVersions, ::testing::ValuesIn(kTlsCases),
                         [](const ::testing::TestParamInfo<TlsCase>& info) { return info.param.label; });

TEST(SessionTlsScenario, UnusableVersionListsAreRefused) {
    for (const char* versions : {"1.4", "1.0,1.2", "", "TLSv1.2"}) {
        std::string error;
        EXPECT_FALSE(deviceAccepting(versions, &error)) << versions;
        EXPECT_FALSE(error.empty()) << versions;
    }
}

}  // namespace
