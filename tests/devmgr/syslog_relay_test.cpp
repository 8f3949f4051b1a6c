// The system-log relay against the simulated device: records cut from each
// read and delivered on the main run loop, the setup, and the release.
#include "devmgr/support/ServiceClientTest.h"

#include "Module/DeviceManager/AMSyslogRelay.h"

#include <thread>

using namespace devmgrtest;

namespace {

class SyslogRelayTest : public ServiceClientTest {
protected:
    std::unique_ptr<AMSyslogRelay> makeRelay() {
        auto relay = make([this](AMDevice& d) {
            return AMSyslogRelay::initWithAMDeviceListenerMessage(
                d, this, Selector::make("logRecord:", [this](const std::string& record) {
                    records.push_back(record);
                    onMain = onMain && std::this_thread::get_id() == mainThread;
                }));
        });
        if (relay) {
            EXPECT_TRUE(devicesim::waitUntil([&] { return sim->syslogClients() == 1; }));
        }
        return relay;
    }

    std::vector<std::string> records;
    const std::thread::id mainThread = std::this_thread::get_id();
    bool onMain = true;
};

struct CutCase {
    std::string fed;
    std::vector<std::string> delivered;
};

TEST_F(SyslogRelayTest, EachReadIsCutIntoRecords) {
    // One write of the device arrives as one read; each case waits for its
    // records before the next is fed, so that reads do not run together.
    const CutCase cases[] = {
        {std::string("\n\nabc\0def", 8), {"abc"}},                  // an unterminated tail is dropped
        {std::string("one\0\0two\0", 9), {"one", "two"}},            // nothing between two NULs
        {std::string("a line\n\0\nnext\n\0", 15), {"a line\n", "next\n"}},
        {std::string("caf\xC3\xA9\0", 6), {"caf\xC3\xA9"}},
    };
    auto relay = makeRelay();
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->listener(), this);
    EXPECT_EQ(relay->message().name(), "logRecord:");
    for (const CutCase& c : cases) {
        records.clear();
        sim->feedSyslog(c.fed);
        EXPECT_TRUE(pumpUntil([&] { return records.size() >= c.delivered.size(); }, 10s));
        pumpUntil([] { return false; }, 50ms);
        EXPECT_EQ(records, c.delivered) << testing::PrintToString(c.fed);
    }
    // A read of one line feed delivers nothing.
    records.clear();
    sim->feedSyslog("\n");
    pumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(onMain);
}

TEST_F(SyslogRelayTest, DeviceRecordsArriveWithTheirLineFeed) {
    sim->setValue("", "DeviceName", "Desk iPhone");
    auto relay = makeRelay();
    ASSERT_TRUE(relay);
    sim->syslog("backboardd", 62, "Notice", "display on");
    ASSERT_TRUE(pumpUntil([&] { return !records.empty(); }, 10s));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(15), " Desk-iPhone backboardd[62] <Notice>: display on\n");
}

TEST_F(SyslogRelayTest, ReleaseStopsDeliveryAndClosesTheService) {
    auto relay = makeRelay();
    ASSERT_TRUE(relay);
    relay.reset();
    EXPECT_TRUE(devicesim::waitUntil([&] { return sim->syslogClients() == 0; }));
    sim->feedSyslog(std::string("late\0", 5));
    pumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(records.empty());
}

TEST_F(SyslogRelayTest, DeviceClosingTheRelayEndsDelivery) {
    auto relay = makeRelay();
    ASSERT_TRUE(relay);
    sim->cutConnections();
    EXPECT_TRUE(devicesim::waitUntil([&] { return sim->syslogClients() == 0; }));
    pumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(records.empty());
}

TEST_F(SyslogRelayTest, ServiceThatDoesNotStartGivesNoRelay) {
    sim->refuseService("com.apple.syslog_relay", "ServiceProhibited");
    EXPECT_FALSE(make([](AMDevice& d) { return AMSyslogRelay::initWithAMDeviceListenerMessage(d, nullptr, Selector()); }));
}

}  // namespace
