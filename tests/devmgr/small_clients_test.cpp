// The springboard, restart and mobilesync clients against the simulated
// device (mobilesync against a peer of the test's own that speaks the
// device-link version exchange).
#include "devmgr/support/ServiceClientTest.h"

#include "DeviceSim/services/DeviceLink.h"
#include "Module/DeviceManager/AMMobileRestartDevice.h"
#include "Module/DeviceManager/AMMobileSync.h"
#include "Module/DeviceManager/AMSpringboardServices.h"

using namespace devmgrtest;
using devicesim::Plist;
using devicesim::plistString;

namespace {

// Passed to the simulator to pick out the requests it recorded for one service, so each has to
// match the name under which the client opens that service.
constexpr const char* kSpringboard = "com.apple.springboardservices";
constexpr const char* kDiagnostics = "com.apple.mobile.diagnostics_relay";
constexpr const char* kSync = "com.apple.mobilesync";

class SpringboardTest : public ServiceClientTest {
protected:
    std::unique_ptr<AMSpringboardServices> makeClient() {
        return make([](AMDevice& d) { return AMSpringboardServices::initWithAMDevice(d); });
    }
};

TEST_F(SpringboardTest, IconStateIsTheDevicesPages) {
    auto client = makeClient();
    ASSERT_TRUE(client);
    PlistRef pages = client->getIconState();
    ASSERT_EQ(pages.type(), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(pages.get()), 2u);
    // The outer array has two entries, and the one examined is the second, at index 1.
    // plist_array_get_item only lends its node: it stays part of pages, must not be freed, and is
    // usable only while pages lives.
    plist_t firstPage = plist_array_get_item(pages.get(), 1);
    ASSERT_EQ(plist_array_get_size(firstPage), 1u);
    EXPECT_EQ(PlistRef::stringOf(PlistRef::member(plist_array_get_item(firstPage, 0), "bundleIdentifier")),
              "com.example.notebook");
    auto sent = sim->requests(kSpringboard, "getIconState");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.size(), 1u);  // {command} and nothing else
}

TEST_F(SpringboardTest, IconsAreThePngBytesOrNothing) {
    // The length is given by hand: 8 signature bytes plus the 8 letters of "notebook" make 16. A
    // changed text needs a changed count, or bytes are cut off or read past the literal.
    const std::string png("\x89PNG\r\n\x1a\nnotebook", 16);
    sim->setIcon("com.example.notebook", png);
    auto client = makeClient();
    ASSERT_TRUE(client);
    auto icon = client->getIcon("com.example.notebook");
    ASSERT_TRUE(icon);
    EXPECT_EQ(std::string(icon->begin(), icon->end()), png);
    // Read before the next getIcon, because each further request would add to the recorded list
    // and the count of one would no longer hold.
    auto sent = sim->requests(kSpringboard, "getIconPNGData");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.stringAt("bundleId"), "com.example.notebook");

    auto placeholder = client->getIcon("com.apple.mobilesafari");  // installed, no icon set
    ASSERT_TRUE(placeholder);
    // Only the 8-byte PNG signature is compared, so the test does not depend on which picture
    // stands in for an icon that was not set.
    EXPECT_EQ(std::string(placeholder->begin(), placeholder->begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // For the same unknown bundle the raw call still yields a dictionary, so "no icon" is an
    // answer from the device and not a failed exchange.
    EXPECT_FALSE(client->getIcon("com.example.absent"));
    EXPECT_EQ(client->getIconPNGData("com.example.absent").type(), PLIST_DICT);
}

TEST_F(SpringboardTest, RequestThatCannotBeSentAnswersNull) {
    auto client = makeClient();
    ASSERT_TRUE(client);
    sim->cutConnections();
    // The cut has to be complete before the client sends, otherwise a request could still slip
    // through on a connection that is about to close.
    ASSERT_TRUE(devicesim::waitUntil([&] { return sim->openConnections() == 0; }));
    EXPECT_FALSE(client->getIconState());
    EXPECT_FALSE(client->getIcon("com.example.notebook"));
    EXPECT_TRUE(client->lasterror());
}

class RestartTest : public ServiceClientTest {};

TEST_F(RestartTest, RestartAsksTheDeviceWhichThenDropsEveryConnection) {
    auto client = make([](AMDevice& d) { return AMMobileRestartDevice::initWithAMDevice(d); });
    ASSERT_TRUE(client);
    client->restartMobileDevice();
    EXPECT_FALSE(client->lasterror());  // the Success reply was read
    auto sent = sim->requests(kDiagnostics, "Restart");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.size(), 1u);
    // Polled, not checked at once: the reply has already been read when restartMobileDevice
    // returns, and the connections may go down a moment later.
    EXPECT_TRUE(devicesim::waitUntil([&] { return sim->openConnections() == 0; }));
}

TEST_F(RestartTest, FailedSendStillWaitsForAReply) {
    auto client = make([](AMDevice& d) { return AMMobileRestartDevice::initWithAMDevice(d); });
    ASSERT_TRUE(client);
    sim->cutConnections();
    ASSERT_TRUE(devicesim::waitUntil([&] { return sim->openConnections() == 0; }));
    client->restartMobileDevice();
    // The send failed ("Can't send message size"); the read after it set its own text.
    EXPECT_EQ(client->lasterror(), "Can't receive reply size");
    // Requests are recorded where the device receives them, so one that never left the host is not
    // counted.
    EXPECT_EQ(sim->countRequests(kDiagnostics, "Restart"), 0u);
}

// A sync peer: the device-link version exchange, then one reply per
// ProcessMessage, until the host says goodbye.
void serveSyncPeer(devicesim::ServiceContext& ctx) {
    // The two numbers are the version the peer announces; the test finds them in the log as 300
    // and 100, and finds 100 again at index 2 of the host's answer.
    if (!devicesim::deviceLinkHandshake(ctx, 300, 100)) return;
    Plist msg;
    std::string name;
    while (devicesim::deviceLinkReceive(ctx, &msg, &name)) {
        if (name != "DLMessageProcessMessage") continue;
        // The reply has four elements: the message name, the data class, an empty dictionary and
        // false. The name has to stay first, since the test looks for a logged entry that begins
        // with it.
        Plist changes = Plist::array();
        for (const char* s : {"SDMessageProcessChanges", "com.apple.Contacts"}) changes.append(Plist::string(s));
        changes.append(Plist::dict());
        changes.append(Plist::boolean(false));
        if (!devicesim::deviceLinkSend(ctx, changes)) return;
    }
}

class MobileSyncTest : public ServiceClientTest {
protected:
    void SetUp() override {
        ServiceClientTest::SetUp();
        // Registered before any test builds its client, because the version exchange already takes
        // place while the client is being created.
        sim->serveServiceWith(kSync, serveSyncPeer);
    }
};

TEST_F(MobileSyncTest, VersionExchangeRequestAndFarewell) {
    // The capture starts before the client exists, since the lines about the version exchange are
    // logged during its creation.
    LogCapture log;
    auto client = make([](AMDevice& d) { return AMMobileSync::initWithAMDevice(d); });
    ASSERT_TRUE(client);
    auto ok = sim->requests(kSync, "DLMessageVersionExchange");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].message.size(), 4u);
    EXPECT_EQ(plistString(plist_array_get_item(ok[0].message.get(), 1)), "DLVersionsOk");
    EXPECT_EQ(Plist(plist_copy(plist_array_get_item(ok[0].message.get(), 2))).asUInt(), 100u);

    EXPECT_FALSE(client->getContactData());  // a reply came, and is only logged
    auto process = sim->requests(kSync, "DLMessageProcessMessage");
    ASSERT_EQ(process.size(), 1u);
    plist_t request = plist_array_get_item(process[0].message.get(), 1);
    // Of the six elements, those at 0, 1 and 5 are compared by text and the one at 3 only by its
    // type, a date.
    ASSERT_EQ(plist_array_get_size(request), 6u);
    EXPECT_EQ(plistString(plist_array_get_item(request, 0)), "SDMessageGetAllRecordsFromDevice");
    EXPECT_EQ(plistString(plist_array_get_item(request, 1)), "com.apple.Contacts");
    EXPECT_EQ(plist_get_node_type(plist_array_get_item(request, 3)), PLIST_DATE);
    EXPECT_EQ(plistString(plist_array_get_item(request, 5)), "___EmptyParameterString___");

    // Destroying the client is what sends the farewell. The peer records it on its own time, so
    // the test waits for it before reading bye[0].
    client.reset();
    ASSERT_TRUE(sim->waitForRequest(kSync, "DLMessageDisconnect"));
    auto bye = sim->requests(kSync, "DLMessageDisconnect");
    EXPECT_EQ(plistString(plist_array_get_item(bye[0].message.get(), 1)), "So long and thanks for all the fish");

    std::vector<std::string> lines = log.lines();
    // Gives the index of the first equal entry, or the number of entries when there is none. That
    // number lies beyond every real index, so a missing left-hand line makes EXPECT_LT fail.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("waiting for the version exchange"), at("sending OK"));
    EXPECT_LT(at("sending OK"), at("waiting reply"));
    EXPECT_TRUE(log.contains("(\n    DLMessageVersionExchange,\n    300,\n    100\n)"));
    EXPECT_TRUE(log.contains("(\n    DLMessageDeviceReady\n)"));
    // Matched by its beginning only, because the rest of the entry includes a date. One log entry
    // spans several text lines here, so the newlines and indents are part of the match.
    EXPECT_EQ(log.countPrefix("sending (\n    DLMessageProcessMessage,\n    (\n        SDMessageGetAllRecordsFromDevice,"), 1u);
    EXPECT_EQ(log.countPrefix("(\n    SDMessageProcessChanges,"), 1u);
}

}  // namespace
