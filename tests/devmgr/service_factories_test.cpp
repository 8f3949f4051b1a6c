// The device object's service factories against the simulated device: each
// gives a working client and closes its session and connection; a refused
// service, a refused session and a forgotten device give null; clients made
// and released over and over leave no descriptor behind.
#include "devmgr/support/ServiceClientTest.h"

#include "DeviceSim/services/DeviceLink.h"
#include "Module/DeviceManager/AFCDirectoryAccess.h"
#include "Module/DeviceManager/AMFileRelay.h"
#include "Module/DeviceManager/AMInstallationProxy.h"
#include "Module/DeviceManager/AMMobileRestartDevice.h"
#include "Module/DeviceManager/AMMobileSync.h"
#include "Module/DeviceManager/AMNotificationProxy.h"
#include "Module/DeviceManager/AMSpringboardServices.h"
#include "Module/DeviceManager/AMSyslogRelay.h"

#include <algorithm>
#include <fstream>

using namespace devmgrtest;

namespace {

// The simulated device holds this application from the start: the browse case expects it to be the
// one user application.
constexpr const char* kApp = "com.example.notebook";

// A listing that failed is null and counts as not containing the name, so the expectation fails
// without reading through an empty optional.
bool contains(const std::optional<std::vector<std::string>>& names, const std::string& name) {
    return names && std::find(names->begin(), names->end(), name) != names->end();
}

// What the cases' clients report to.
struct Heard {
    // Filled by the clients' handlers while a case pumps the run loop.
    std::vector<std::string> items;
};

// One factory: how to call it and one real operation through its client.
struct FactoryCase {
    std::string name;
    std::string service;
    // Clients of different types share one table by being returned as shared_ptr<void>, which
    // still remembers how to destroy the real type.
    std::function<std::shared_ptr<void>(AMDevice&, Heard&)> make;
    // Takes the pointer that make gave. The two must come from the same call to factory, or the
    // cast inside would be to the wrong type.
    std::function<void(void* client, devicesim::Device& sim, Heard& heard)> use;
};

// GoogleTest looks this up to print a parameter. Without it, a failure would show the raw bytes of
// the struct.
void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

// Wraps typed functions into the untyped pair of a FactoryCase. A null unique_ptr turns into a
// null shared_ptr, so a factory's failure is still visible to the tests, and the cast back to
// Client is sound because both functions are built from the same template argument.
template <class Client>
FactoryCase factory(std::string name, std::string service,
                    std::function<std::unique_ptr<Client>(AMDevice&, Heard&)> make,
                    std::function<void(Client&, devicesim::Device&, Heard&)> use) {
    return {std::move(name), std::move(service),
            [make](AMDevice& d, Heard& h) -> std::shared_ptr<void> { return make(d, h); },
            [use](void* c, devicesim::Device& s, Heard& h) { use(*static_cast<Client*>(c), s, h); }};
}

// A directory client lists a file the device holds in its service's folder.
template <class Directory>
FactoryCase directory(std::string name, std::string service, std::unique_ptr<Directory> (AMDevice::*make)()) {
    // The type is spelled out because a lambda does not let the compiler deduce the std::function
    // parameters. Three directories fit this helper, since their factories take no argument; the
    // application directory needs an identifier and has its own entry.
    return factory<Directory>(
        name, service, [make](AMDevice& d, Heard&) { return (d.*make)(); },
        [service](Directory& dir, devicesim::Device& sim, Heard&) {
            ASSERT_TRUE(sim.putFile(service, "made-by-factory.txt", "hello"));
            EXPECT_TRUE(contains(dir.directoryContents(std::string("/")), "made-by-factory.txt"));
        });
}

// Each entry's name also becomes the suffix of its tests, so names have to be unique and made of
// letters and digits.
std::vector<FactoryCase> factoryCases() {
    return {
        directory<AFCMediaDirectory>("MediaDirectory", "com.apple.afc", &AMDevice::newAFCMediaDirectory),
        directory<AFCCrashLogDirectory>("CrashLogDirectory", "com.apple.crashreportcopymobile",
                                        &AMDevice::newAFCCrashLogDirectory),
        directory<AFCRootDirectory>("RootDirectory", "com.apple.afc2", &AMDevice::newAFCRootDirectory),
        factory<AFCApplicationDirectory>(
            "ApplicationDirectory", "com.apple.mobile.house_arrest",
            [](AMDevice& d, Heard&) { return d.newAFCApplicationDirectory(kApp); },
            [](AFCApplicationDirectory& dir, devicesim::Device& sim, Heard&) {
                // The stream is a temporary that closes at the end of this statement, so the file
                // is complete before the directory is listed.
                std::ofstream(sim.containerFolder(kApp) + "/Documents/note.txt") << "hello";
                EXPECT_TRUE(contains(dir.directoryContents(std::string("/Documents")), "note.txt"));
            }),
        factory<AMInstallationProxy>(
            "InstallationProxy", "com.apple.mobile.installation_proxy",
            [](AMDevice& d, Heard&) { return d.newAMInstallationProxyWithDelegate(nullptr); },
            [](AMInstallationProxy& proxy, devicesim::Device&, Heard&) {
                auto apps = proxy.browse(std::string("User"));
                ASSERT_TRUE(apps);
                ASSERT_EQ(apps->size(), 1u);
                EXPECT_EQ((*apps)[0]->bundleid(), kApp);
            }),
        factory<AMNotificationProxy>(
            "NotificationProxy", "com.apple.mobile.notification_proxy",
            [](AMDevice& d, Heard&) { return d.newAMNotificationProxy(); },
            [](AMNotificationProxy& proxy, devicesim::Device& sim, Heard& heard) {
                // Any shared object can be an observer. This one only fills the place, since the
                // handler writes to heard, which belongs to the fixture and outlives the client.
                auto observer = std::make_shared<int>(0);
                proxy.addObserverSelectorName(
                    observer, Selector::make("heard:", [&heard](const std::string& n) { heard.items.push_back(n); }),
                    "com.apple.language.changed");
                // Raised before the device has the observation, the notification would go to
                // nobody and the pump would run out.
                ASSERT_TRUE(devicesim::waitUntil([&] { return sim.observedNotifications().size() == 1; }));
                sim.raiseNotification("com.apple.language.changed");
                EXPECT_TRUE(pumpUntil([&] { return !heard.items.empty(); }, 10s));
                EXPECT_EQ(heard.items, std::vector<std::string>{"com.apple.language.changed"});
            }),
        factory<AMMobileRestartDevice>(
            "MobileRestart", "com.apple.mobile.diagnostics_relay",
            [](AMDevice& d, Heard&) { return d.newAMMobileRestart(); },
            [](AMMobileRestartDevice& client, devicesim::Device& sim, Heard&) {
                client.restartMobileDevice();
                EXPECT_FALSE(client.lasterror());
                EXPECT_EQ(sim.countRequests("com.apple.mobile.diagnostics_relay", "Restart"), 1u);
            }),
        factory<AMSpringboardServices>(
            "SpringboardServices", "com.apple.springboardservices",
            [](AMDevice& d, Heard&) { return d.newAMSpringboardServices(); },
            [](AMSpringboardServices& client, devicesim::Device&, Heard&) {
                EXPECT_EQ(client.getIconState().type(), PLIST_ARRAY);
            }),
        factory<AMSyslogRelay>(
            "SyslogRelay", "com.apple.syslog_relay",
            [](AMDevice& d, Heard& heard) {
                return d.newAMSyslogRelayMessage(
                    &heard, Selector::make("logRecord:", [&heard](const std::string& r) { heard.items.push_back(r); }));
            },
            [](AMSyslogRelay& relay, devicesim::Device& sim, Heard& heard) {
                EXPECT_EQ(relay.message().name(), "logRecord:");
                // A record fed before the relay is connected would have no client to go to.
                ASSERT_TRUE(devicesim::waitUntil([&] { return sim.syslogClients() == 1; }));
                // The text has 17 characters and the zero byte that ends a record makes 18. The
                // length is given because a string built from the literal alone would stop before
                // that byte. The handler receives the 17 characters without it.
                sim.feedSyslog(std::string("made by a factory\0", 18));
                EXPECT_TRUE(pumpUntil([&] { return !heard.items.empty(); }, 10s));
                EXPECT_EQ(heard.items, std::vector<std::string>{"made by a factory"});
            }),
        factory<AMFileRelay>(
            "FileRelay", "com.apple.mobile.file_relay", [](AMDevice& d, Heard&) { return d.newAMFileRelay(); },
            [](AMFileRelay& relay, devicesim::Device& sim, Heard&) {
                sim.setFileRelaySource("Network", {{"./var/log/wifi.log", "joined\n"}});
                auto output = OutputStream::toMemory();
                EXPECT_TRUE(relay.getFileSetInto("Network", *output)) << relay.lasterror().value_or("");
                std::vector<uint8_t> data = output->data();
                // Guards the two reads that follow when the archive is shorter than its two-byte
                // signature.
                ASSERT_GE(data.size(), 2u);
                EXPECT_EQ(data[0], 0x1f);  // the device's gzip archive
                EXPECT_EQ(data[1], 0x8b);
            }),
        factory<AMMobileSync>(
            "MobileSync", "com.apple.mobilesync", [](AMDevice& d, Heard&) { return d.newAMMobileSync(); },
            [](AMMobileSync& client, devicesim::Device& sim, Heard&) {
                // The exchange took place while the factory made the client: the requests were
                // cleared in SetUp, before that.
                EXPECT_EQ(sim.countRequests("com.apple.mobilesync", "DLMessageVersionExchange"), 1u);
                // The peer answers with a ready message and no contacts, so the result is null,
                // yet it does not count as an error.
                EXPECT_FALSE(client.getContactData());
                EXPECT_EQ(sim.countRequests("com.apple.mobilesync", "DLMessageProcessMessage"), 1u);
                EXPECT_FALSE(client.lasterror());
            }),
    };
}

// A sync peer of the test's own: the device-link version exchange, then one
// reply per ProcessMessage until the host says goodbye.
void serveSyncPeer(devicesim::ServiceContext& ctx) {
    // Nothing can be exchanged before the handshake, so a failed one ends the service.
    if (!devicesim::deviceLinkHandshake(ctx, 300, 100)) return;
    devicesim::Plist message;
    std::string name;
    // The loop ends when receiving fails or the host leaves, and returning from this function ends
    // the peer's part.
    while (devicesim::deviceLinkReceive(ctx, &message, &name)) {
        // Other messages get no answer, which keeps requests and replies paired one to one.
        if (name != "DLMessageProcessMessage") continue;
        devicesim::Plist reply = devicesim::Plist::array();
        reply.append(devicesim::Plist::string("SDMessageDeviceReadyToReceiveChanges"));
        if (!devicesim::deviceLinkSend(ctx, reply)) return;
    }
}

class ServiceFactoryTest : public ServiceClientTest, public ::testing::WithParamInterface<FactoryCase> {
protected:
    void SetUp() override {
        ServiceClientTest::SetUp();
        // Installed before a test makes its client, because the sync client does its version
        // exchange while being made.
        sim->serveServiceWith("com.apple.mobilesync", serveSyncPeer);
        // Counts in the tests start from zero here. The forgotten device's test even expects the
        // whole list to be empty.
        sim->clearRequests();
    }

    std::shared_ptr<void> make() { return GetParam().make(*device, heard); }

    // Names of the lockdown requests the device received, in order.
    std::vector<std::string> lockdownRequests() const {
        std::vector<std::string> names;
        for (const auto& r : sim->requests("lockdown")) names.push_back(r.name);
        return names;
    }

    // A fixture member, so it outlives the client a test holds in a local, and handlers may refer
    // to it.
    Heard heard;
};

TEST_P(ServiceFactoryTest, GivesAWorkingClientAndClosesSessionAndConnection) {
    auto client = make();
    ASSERT_TRUE(client);
    EXPECT_FALSE(device->lasterror());
    std::vector<std::string> lockdown = lockdownRequests();
    ASSERT_FALSE(lockdown.empty());
    // Being the last lockdown request, it shows that the session was closed after the service was
    // started and not reopened.
    EXPECT_EQ(lockdown.back(), "StopSession");
    ASSERT_EQ(sim->countRequests("lockdown", "StartService"), 1u);
    EXPECT_EQ(sim->requests("lockdown", "StartService")[0].message.stringAt("Service"), GetParam().service);
    // Only the service's own connection stays open.
    EXPECT_TRUE(devicesim::waitUntil([&] { return sim->openConnections() == 1; }, 10s)) << sim->openConnections();

    // Run after the device's own connection is closed, which proves that the client does not need
    // the session it was started in.
    GetParam().use(client.get(), *sim, heard);

    // Releasing the client has to close the one connection that was left.
    client.reset();
    EXPECT_TRUE(waitClosed(sim));
}

TEST_P(ServiceFactoryTest, RefusedServiceGivesNullHavingClosedSessionAndConnection) {
    sim->refuseService(GetParam().service, "ServiceProhibited");
    LogCapture log;
    EXPECT_FALSE(make());
    EXPECT_EQ(log.countPrefix("AMDeviceStartService failed: "), 1u);
    EXPECT_EQ(sim->countRequests("lockdown", "StartService"), 1u);
    // The refusal comes in the middle of a session, so the factory has to go on and close it
    // before returning null.
    EXPECT_EQ(lockdownRequests().back(), "StopSession");
    EXPECT_TRUE(waitClosed(sim));
    EXPECT_FALSE(device->lasterror());  // the disconnect succeeded
}

TEST_P(ServiceFactoryTest, RefusedSessionGivesNullWithoutStartingTheService) {
    sim->failRequest("StartSession", "InvalidHostID");
    EXPECT_FALSE(make());
    EXPECT_EQ(sim->countRequests("lockdown", "StartSession"), 2u);  // the first try and the recovery round
    EXPECT_EQ(sim->countRequests("lockdown", "StartService"), 0u);
    EXPECT_TRUE(waitClosed(sim));
    EXPECT_FALSE(device->lasterror());  // cleared by the disconnect that followed
    sim->allowRequest("StartSession");
}

TEST_P(ServiceFactoryTest, ForgottenDeviceGivesNullWithoutAPlatformCall) {
    // Drops the platform's reference, after which the factory has nothing to connect to and must
    // return before it sends a request.
    device->forgetDevice();
    EXPECT_FALSE(make());
    EXPECT_TRUE(sim->requests().empty());
}

TEST_P(ServiceFactoryTest, ClientsMadeAndReleasedManyTimesLeaveNoDescriptorOpen) {
    // A few first, so that whatever a first use sets up for good is open already.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(make());
    // Both conditions are polled, because the simulated ends close a little after the clients.
    // Descriptors may fall below the limit but may not stay above it.
    auto settled = [&](size_t limit) {
        return devicesim::waitUntil([&] { return sim->openConnections() == 0 && openDescriptors() <= limit; }, 10s);
    };
    // With SIZE_MAX the limit is met by any count, so this waits for the connections alone, and
    // the baseline is taken after they have closed.
    ASSERT_TRUE(settled(SIZE_MAX));
    const size_t before = openDescriptors();
    // The client is a temporary, released within its own round. One descriptor lost in each round
    // would leave 150 more than before, far beyond the limit.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(make()) << i;
    // The simulated device lives in this process too: its ends close as its
    // connection threads finish.
    EXPECT_TRUE(settled(before)) << openDescriptors() << " open, " << before << " before";
}

// Runs every TEST_P above once for each entry. The last argument names the runs after the entry,
// such as MediaDirectory, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Factories, ServiceFactoryTest, ::testing::ValuesIn(factoryCases()),
                         [](const ::testing::TestParamInfo<FactoryCase>& info) { return info.param.name; });

class ApplicationDirectoryFactoryTest : public ServiceClientTest {};

TEST_F(ApplicationDirectoryFactoryTest, ApplicationTheDeviceDoesNotHoldGivesNullAndClosesEverything) {
    LogCapture log;
    // The service itself starts and the refusal comes later, at the vend. The single VendContainer
    // request below proves that this stage was reached, so the service's connection has to be
    // closed as well as the device's.
    EXPECT_FALSE(device->newAFCApplicationDirectory("com.example.absent"));
    EXPECT_EQ(log.countPrefix("House Arrest failed, "), 1u);
    EXPECT_EQ(sim->countRequests("com.apple.mobile.house_arrest", "VendContainer"), 1u);
    EXPECT_TRUE(waitClosed(sim));
}

}  // namespace
