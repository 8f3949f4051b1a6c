// The device services of the simulated device, spoken to directly after a StartService.
#include "sim/support/SimDeviceTest.h"

#include <gtest/gtest.h>

#include <cstring>

using devicesim::Plist;
using simtest::uintAt;

namespace {

using SimServices = simtest::SimDeviceTest;

// The display name is derived from the id, "com.example.two" giving "App com.example.two", so a
// test can tell that a record returned under an id really belongs to it.
Plist app(const std::string& id, const std::string& type) {
    Plist a = Plist::dict();
    a.set("CFBundleIdentifier", Plist::string(id));
    a.set("ApplicationType", Plist::string(type));
    a.set("CFBundleDisplayName", Plist::string("App " + id));
    a.set("CFBundleVersion", Plist::string("1"));
    return a;
}

// A null Plist, the default, leaves ClientOptions out altogether instead of sending an empty
// dictionary; that is how the tests ask for everything.
Plist command(const std::string& name, Plist options = Plist()) {
    Plist c = Plist::dict();
    c.set("Command", Plist::string(name));
    if (options) c.set("ClientOptions", std::move(options));
    return c;
}

Plist strings(std::initializer_list<const char*> items) {
    Plist a = Plist::array();
    for (const char* s : items) a.append(Plist::string(s));
    return a;
}

TEST_F(SimServices, BrowseSendsConsistentChunksThenComplete) {
    Plist apps = Plist::array();
    // Multiples of three are System apps: 8 of the 23, with 15 User apps. A Browse without options
    // must report all 23, so both types are expected back.
    for (int i = 0; i < 23; ++i) apps.append(app("com.example.app" + std::to_string(i), i % 3 ? "User" : "System"));
    device->setApplications(apps);
    auto svc = startService("com.apple.mobile.installation_proxy");
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->send(command("Browse")));
    uint64_t seen = 0;
    // The chunk size is left to the device; only the bookkeeping is checked. If the first chunk
    // holds 10 apps, the next must give CurrentIndex 10, and the amounts must add up to 23 by the
    // time Complete arrives. A null message, from a timeout or a closed connection, fails the
    // assertion and so ends the loop.
    for (;;) {
        Plist m = svc->receive();
        ASSERT_TRUE(m);
        if (m.stringAt("Status") == "Complete") {
            // The closing message carries Status alone: no last chunk may travel with it.
            EXPECT_EQ(m.size(), 1u) << m.toXml();
            break;
        }
        EXPECT_EQ(m.stringAt("Status"), "BrowsingApplications");
        EXPECT_EQ(uintAt(m, "CurrentAmount"), Plist(m.copyAt("CurrentList")).size());
        EXPECT_EQ(uintAt(m, "CurrentIndex"), seen);
        EXPECT_EQ(uintAt(m, "Total"), 23u);
        seen += uintAt(m, "CurrentAmount");
    }
    EXPECT_EQ(seen, 23u);
    EXPECT_EQ(device->countRequests("com.apple.mobile.installation_proxy", "Browse"), 1u);
}

TEST_F(SimServices, BrowseFiltersByTypeAndAttributes) {
    Plist apps = Plist::array();
    apps.append(app("com.apple.mobilesafari", "System"));
    apps.append(app("com.example.one", "User"));
    device->setApplications(apps);
    auto svc = startService("com.apple.mobile.installation_proxy");
    ASSERT_TRUE(svc);
    Plist opts = Plist::dict();
    opts.set("ApplicationType", Plist::string("User"));
    opts.set("ReturnAttributes", strings({"CFBundleIdentifier", "CFBundleVersion"}));
    ASSERT_TRUE(svc->send(command("Browse", opts)));
    Plist chunk = svc->receive();
    Plist list = chunk.copyAt("CurrentList");
    ASSERT_EQ(list.size(), 1u);
    // plist_array_get_item lends a node that still belongs to the array, so it is copied before a
    // Plist wraps it.
    Plist only(plist_copy(plist_array_get_item(list.get(), 0)));
    // Comparing the whole key list also shows that ApplicationType and CFBundleDisplayName, which
    // the record has, were left out because they were not asked for.
    EXPECT_EQ(only.keys(), (std::vector<std::string>{"CFBundleIdentifier", "CFBundleVersion"}));
    EXPECT_EQ(only.stringAt("CFBundleIdentifier"), "com.example.one");
    EXPECT_EQ(svc->receive().stringAt("Status"), "Complete");
}

TEST_F(SimServices, LookupAnswersInOneCompleteDictionary) {
    Plist apps = Plist::array();
    apps.append(app("com.example.one", "User"));
    apps.append(app("com.example.two", "User"));
    device->setApplications(apps);
    auto svc = startService("com.apple.mobile.installation_proxy");
    ASSERT_TRUE(svc);

    Plist opts = Plist::dict();
    // One known and one unknown id: the unknown one is simply absent from the result and does not
    // turn the reply into an error.
    opts.set("BundleIDs", strings({"com.example.two", "com.example.missing"}));
    ASSERT_TRUE(svc->send(command("Lookup", opts)));
    Plist r = svc->receive();
    EXPECT_EQ(r.stringAt("Status"), "Complete");
    Plist result = r.copyAt("LookupResult");
    EXPECT_EQ(result.keys(), std::vector<std::string>{"com.example.two"});
    EXPECT_EQ(Plist(result.copyAt("com.example.two")).stringAt("CFBundleDisplayName"), "App com.example.two");

    // No ids: every app.
    ASSERT_TRUE(svc->send(command("Lookup")));
    EXPECT_EQ(Plist(svc->receive().copyAt("LookupResult")).size(), 2u);
}

TEST_F(SimServices, UnknownCommandIsAnErrorWithoutStatus) {
    auto svc = startService("com.apple.mobile.installation_proxy");
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->send(command("Frobnicate")));
    Plist r = svc->receive();
    EXPECT_EQ(r.stringAt("Error"), "UnknownCommand");
    EXPECT_FALSE(r.hasKey("Status"));
}

// Builds a DeviceLink message: an array with the message name first and its arguments after it.
Plist dl(std::initializer_list<Plist> items) {
    Plist a = Plist::array();
    for (const auto& i : items) a.append(i);
    return a;
}

TEST_F(SimServices, MobileBackup2DoesTheDeviceLinkAndVersionHandshakes) {
    auto svc = startService("com.apple.mobilebackup2");
    ASSERT_TRUE(svc);
    // The device speaks first, in binary.
    Plist hello = svc->receive();
    // Comparing the XML text checks the whole message at once, with the order, types and values of
    // its elements.
    EXPECT_EQ(hello.toXml(), dl({Plist::string("DLMessageVersionExchange"), Plist::uinteger(400), Plist::uinteger(0)}).toXml());
    ASSERT_TRUE(svc->send(dl({Plist::string("DLMessageVersionExchange"), Plist::string("DLVersionsOk"), Plist::uinteger(400)}), true));
    EXPECT_EQ(svc->receive().toXml(), dl({Plist::string("DLMessageDeviceReady")}).toXml());

    // Both offers go over the same connection. Offering 2.0 and 2.1 must settle on the higher,
    // 2.1, with ErrorCode 0; offering only 1.0 must still get a Response, with ErrorCode 1. That
    // makes the two Hello requests counted at the end.
    struct Case {
        std::vector<double> offered;
        uint64_t errorCode;
    } cases[] = {{{2.0, 2.1}, 0}, {{1.0}, 1}};
    for (const auto& c : cases) {
        Plist versions = Plist::array();
        for (double v : c.offered) versions.append(Plist::real(v));
        Plist msg = Plist::dict();
        msg.set("MessageName", Plist::string("Hello"));
        msg.set("SupportedProtocolVersions", versions);
        ASSERT_TRUE(svc->send(dl({Plist::string("DLMessageProcessMessage"), msg}), true));
        Plist r = svc->receive();
        ASSERT_EQ(r.size(), 2u) << r.toXml();
        Plist body(plist_copy(plist_array_get_item(r.get(), 1)));
        EXPECT_EQ(body.stringAt("MessageName"), "Response");
        EXPECT_EQ(uintAt(body, "ErrorCode"), c.errorCode);
        if (c.errorCode == 0) {
            // Starts at 0 so that a ProtocolVersion that is not a real number, which libplist does
            // not store into v, fails the comparison.
            double v = 0;
            plist_get_real_val(body.at("ProtocolVersion"), &v);
            EXPECT_DOUBLE_EQ(v, 2.1);
        }
    }
    ASSERT_TRUE(svc->send(dl({Plist::string("DLMessageDisconnect"), Plist::string("___EmptyParameterString___")}), true));
    // The device, not the test, has to end the connection once it has the disconnect message.
    EXPECT_TRUE(svc->closedByPeer());
    EXPECT_EQ(device->countRequests("com.apple.mobilebackup2", "Hello"), 2u);
}

TEST_F(SimServices, AfcAnswersEveryPacketInStepWithOneStatusPacket) {
    auto svc = startService("com.apple.afc");
    ASSERT_TRUE(svc);
    // The numbers skip from 2 to 7, so a device that counted packets itself instead of echoing the
    // number would fail.
    for (uint64_t num : {1u, 2u, 7u}) {
        const char path[] = "/Downloads";
        uint64_t header[5];
        memcpy(&header[0], "CFA6LPAA", 8);
        // The path travels with its terminating NUL, 11 bytes for "/Downloads", so both lengths
        // are 40 + 11 = 51. They are equal because the path counts as part of the header data and
        // no payload follows.
        header[1] = header[2] = 40 + sizeof path;
        header[3] = num;
        header[4] = 0x0A;  // GetFileInfo
        std::string packet(reinterpret_cast<char*>(header), 40);
        packet.append(path, sizeof path);
        ASSERT_TRUE(svc->sendRaw(packet));
        // A status reply is the 40-byte header and one 8-byte code, hence 48 bytes and both
        // lengths 48. Reading exactly that much keeps the next round in step.
        std::string reply = svc->receiveRaw(48);
        ASSERT_EQ(reply.size(), 48u);
        uint64_t r[6];
        memcpy(r, reply.data(), 48);
        EXPECT_EQ(memcmp(reply.data(), "CFA6LPAA", 8), 0);
        EXPECT_EQ(r[1], 48u);
        EXPECT_EQ(r[2], 48u);
        EXPECT_EQ(r[3], num);
        EXPECT_EQ(r[4], 1u);   // Status
        EXPECT_EQ(r[5], 8u);   // object not found: the media folder has no Downloads yet
    }
    auto got = device->requests("com.apple.afc", "GetFileInfo");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(Plist(got[2].message.copyAt("PacketNumber")).asUInt(), 7u);
}

}  // namespace
