// lockdown of the simulated device, spoken to directly: values, sessions with and without
// TLS, pairing answers and service start.
#include "sim/support/SimDeviceTest.h"

#include <gtest/gtest.h>

#include <csignal>

using devicesim::PairingState;
using devicesim::Plist;
using simtest::lockdown;

namespace {

// Fixture for tests that speak to the simulated device's lockdown port and check its exact
// answers. The base class supplies the device, the mux, the device id and openLockdown(), whose
// links start outside a session. This class adds a link already in a session and builders for
// common request bodies. A test usually changes the device through its setters, sends a request
// over the link and compares the reply, sometimes also the device's own state. Where TLS is
// wanted, the test calls startTls itself after the reply that announces it.
class SimLockdown : public simtest::SimDeviceTest {
protected:
    // A failed open gives back a null pointer. A refused session only records a failure, because
    // EXPECT does not stop the test, so the caller still gets the link, just not in a session. TLS
    // is not started here even if the reply asks for it.
    std::unique_ptr<simtest::DeviceLink> openInSession() {
        auto link = openLockdown();
        if (link) {
            Plist r = simtest::startSession(*link, *device, mux->systemBuid());
            EXPECT_TRUE(r.hasKey("SessionID")) << r.toXml();
        }
        return link;
    }
    // An empty domain or key is left out of the request, not sent as an empty string. So kv("",
    // "DeviceName") asks for a top-level value and kv("com.example.none", "") for a whole domain.
    static Plist kv(const std::string& domain, const std::string& key) {
        Plist p = Plist::dict();
        if (!domain.empty()) p.set("Domain", Plist::string(domain));
        if (!key.empty()) p.set("Key", Plist::string(key));
        return p;
    }
    static Plist service(const std::string& name) {
        Plist p = Plist::dict();
        p.set("Service", Plist::string(name));
        return p;
    }
};

// An error answer as a device gives it: the verb and the error string, nothing else.
void expectError(const Plist& reply, const std::string& request, const std::string& error) {
    EXPECT_EQ(reply.stringAt("Request"), request) << reply.toXml();
    EXPECT_EQ(reply.stringAt("Error"), error) << reply.toXml();
    // Two keys in all, so an error reply that also echoes the Key or carries a Value fails here.
    EXPECT_EQ(reply.size(), 2u) << reply.toXml();
}

TEST_F(SimLockdown, QueryTypeNamesLockdown) {
    auto link = openLockdown();
    Plist r = lockdown(*link, "QueryType");
    EXPECT_EQ(r.stringAt("Request"), "QueryType");
    EXPECT_EQ(r.stringAt("Type"), "com.apple.mobile.lockdown");
}

TEST_F(SimLockdown, BeforeASessionOnlyIdentityValuesAreReadable) {
    auto link = openLockdown();
    // An empty error means the value must be readable; otherwise it is the exact error string
    // expected.
    struct Case {
        std::string domain, key, error;
    } cases[] = {
        {"", "ProductVersion", ""},
        {"", "DevicePublicKey", ""},
        {"", "UniqueDeviceID", ""},
        {"", "SerialNumber", "GetProhibited"},
        {"com.apple.fmip", "IsAssociated", "GetProhibited"},
        {"com.apple.mobile.backup", "", "GetProhibited"},
    };
    // The cases share one link, so a GetProhibited answer must leave the connection usable for the
    // next request.
    for (const auto& c : cases) {
        Plist r = lockdown(*link, "GetValue", kv(c.domain, c.key));
        if (c.error.empty()) EXPECT_TRUE(r.hasKey("Value")) << c.key;
        else expectError(r, "GetValue", c.error);
    }
    // With neither Domain nor Key the request is for all top-level values. Keys that would be
    // refused on their own are left out of this answer without an error, as SerialNumber is here.
    Plist whole = lockdown(*link, "GetValue").copyAt("Value");
    EXPECT_EQ(whole.stringAt("UniqueDeviceID"), device->udid());
    EXPECT_FALSE(whole.hasKey("SerialNumber"));
    // rfind from position 0 can only match at the very start, so 0 means the data begins with the
    // PEM header; with the header elsewhere or absent it would give npos.
    EXPECT_EQ(Plist(lockdown(*link, "GetValue", kv("", "DevicePublicKey")).copyAt("Value")).asData().rfind(
                  "-----BEGIN RSA PUBLIC KEY-----", 0),
              0u);
}

TEST_F(SimLockdown, InASessionValuesOfEveryTypeComeBackAsSet) {
    Plist dict = Plist::dict();
    dict.set("Sources", [] {
        Plist a = Plist::array();
        a.append(Plist::string("iCloud"));
        return a;
    }());
    // The cases differ in plist type as well as in domain. The blob is built with an explicit
    // length of 3 because its first byte is zero; without the length the string would end there
    // and be empty.
    struct Case {
        std::string domain, key;
        Plist value;
    } cases[] = {
        {"", "DeviceName", Plist::string("Büro iPad")},
        {"com.apple.mobile.backup", "WillEncrypt", Plist::boolean(true)},
        {"com.apple.mobile.backup", "Count", Plist::uinteger(7)},
        {"com.apple.fmip", "IsAssociated", Plist::integer(1)},
        {"com.apple.mobile.battery", "Level", Plist::real(0.5)},
        {"com.example", "Blob", Plist::data(std::string("\x00\x01\xff", 3))},
        {"com.example", "When", Plist::date(700000000)},
        {"com.apple.mobile.data_sync", "Contacts", dict},
    };
    for (auto& c : cases) device->setValue(c.domain, c.key, c.value);
    auto link = openInSession();
    for (const auto& c : cases) {
        Plist r = lockdown(*link, "GetValue", kv(c.domain, c.key));
        EXPECT_EQ(r.stringAt("Request"), "GetValue");
        EXPECT_EQ(r.stringAt("Key"), c.key);
        // A good answer echoes what was asked. For DeviceName no Domain was sent, and the string
        // read back must then be empty.
        EXPECT_EQ(r.stringAt("Domain"), c.domain);
        // Compared as XML so that the type counts as well as the value: integer 1 and boolean true
        // are written differently.
        EXPECT_EQ(Plist(r.copyAt("Value")).toXml(), c.value.toXml()) << c.key;
    }
    // A domain without a key is the whole domain.
    Plist whole = lockdown(*link, "GetValue", kv("com.apple.mobile.data_sync", "")).copyAt("Value");
    EXPECT_EQ(Plist(whole.copyAt("Contacts")).toXml(), dict.toXml());
}

TEST_F(SimLockdown, AbsentValuesAreMissingValue) {
    device->removeValue("com.apple.fmip", "IsAssociated");
    auto link = openInSession();
    // Three ways to be absent: a value that was removed, a top-level key that never existed and a
    // whole unknown domain. In a session each is MissingValue, while outside one the fmip key is
    // answered with GetProhibited.
    expectError(lockdown(*link, "GetValue", kv("com.apple.fmip", "IsAssociated")), "GetValue", "MissingValue");
    expectError(lockdown(*link, "GetValue", kv("", "NoSuchKey")), "GetValue", "MissingValue");
    expectError(lockdown(*link, "GetValue", kv("com.example.none", "")), "GetValue", "MissingValue");
}

TEST_F(SimLockdown, SetValueNeedsASessionAndChangesTheDevice) {
    auto link = openLockdown();
    Plist set = kv("", "DeviceName");
    set.set("Value", Plist::string("Renamed"));
    // The same message is sent again below on the same link, so the session alone makes the
    // difference between refusal and success.
    expectError(lockdown(*link, "SetValue", set), "SetValue", "SetProhibited");
    simtest::startSession(*link, *device, mux->systemBuid());
    Plist r = lockdown(*link, "SetValue", set);
    EXPECT_FALSE(r.hasKey("Error")) << r.toXml();
    // Read from the device object and not over the link, to show that the write reached the
    // device's state and was not merely acknowledged.
    EXPECT_EQ(device->value("", "DeviceName").asString(), "Renamed");
}

TEST_F(SimLockdown, StartSessionNeedsATrustedHostId) {
    auto link = openLockdown();
    // Sending no HostID and sending an unknown one are told apart by their error strings.
    expectError(lockdown(*link, "StartSession"), "StartSession", "MissingHostID");
    Plist stranger = Plist::dict();
    stranger.set("HostID", Plist::string("00000000-0000-4000-8000-000000000000"));
    expectError(lockdown(*link, "StartSession", stranger), "StartSession", "InvalidHostID");

    // With trust revoked, the host's own HostID is treated like a stranger's. Setting the state
    // back to Paired is enough for the same call to succeed on the same link, with no new Pair
    // request.
    device->setPairingState(PairingState::TrustRevoked);
    expectError(simtest::startSession(*link, *device, mux->systemBuid()), "StartSession", "InvalidHostID");

    device->setPairingState(PairingState::Paired);
    Plist ok = simtest::startSession(*link, *device, mux->systemBuid());
    EXPECT_FALSE(ok.stringAt("SessionID").empty());
    // This test never asks for session TLS, so StopSession below can be sent as plain text with no
    // stopTls after it.
    EXPECT_FALSE(Plist(ok.copyAt("EnableSessionSSL")).asBool());
    EXPECT_EQ(lockdown(*link, "StopSession").size(), 1u);  // just {Request}
}

TEST_F(SimLockdown, TlsSessionRunsInsideTlsAndEndsInPlainText) {
    // Must be set before StartSession, since the reply to that request tells the host whether to
    // begin TLS.
    device->setSessionSsl(true);
    auto link = openLockdown();
    Plist r = simtest::startSession(*link, *device, mux->systemBuid());
    ASSERT_TRUE(Plist(r.copyAt("EnableSessionSSL")).asBool()) << r.toXml();
    // The StartSession reply is still read in plain text; the handshake comes after it and uses
    // the host's pair record.
    ASSERT_TRUE(link->startTls(device->hostPairRecord()));
    // SerialNumber is refused outside a session, so reading it shows that the session is in force
    // as well as that TLS works.
    EXPECT_EQ(Plist(lockdown(*link, "GetValue", kv("", "SerialNumber")).copyAt("Value")).asString(), "F17ZK0QXN72J");
    Plist stop = Plist::dict();
    stop.set("SessionID", r.copyAt("SessionID"));
    // The answer to StopSession still arrives inside TLS, so it has to be read before stopTls.
    EXPECT_EQ(lockdown(*link, "StopSession", stop).stringAt("Request"), "StopSession");
    EXPECT_TRUE(link->stopTls());
    // Plain again, and out of the session again.
    expectError(lockdown(*link, "GetValue", kv("", "SerialNumber")), "GetValue", "GetProhibited");
}

TEST_F(SimLockdown, AHostGoneMidReplyLeavesTheProcessAsItWas) {
    // The device is in the host's process but must not change how it treats SIGPIPE.
    struct sigaction now {};
    // With a null new action, sigaction changes nothing and only reports the current one.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    // Under the default action a write to a closed socket ends the process. The loop below
    // therefore kills the test program itself if the device lets SIGPIPE through.
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    device->setSessionSsl(true);
    Plist big = Plist::dict();
    // 2000 values of 200 characters are 400,000 bytes before any markup, so the reply is likely
    // still being written when the host goes away.
    for (int i = 0; i < 2000; ++i) big.set("Key" + std::to_string(i), Plist::string(std::string(200, 'x')));
    device->setDomain("com.example.big", big);
    // Whether a write meets the closed connection depends on timing, so several rounds give it
    // more chances.
    for (int round = 0; round < 3; ++round) {
        auto link = openLockdown();
        ASSERT_TRUE(link);
        Plist r = simtest::startSession(*link, *device, mux->systemBuid());
        ASSERT_TRUE(Plist(r.copyAt("EnableSessionSSL")).asBool()) << r.toXml();
        ASSERT_TRUE(link->startTls(device->hostPairRecord()));
        // Put together by hand because lockdown() would read the reply, and here it must stay
        // unread. Label and Request therefore have to be set as well.
        Plist ask = kv("com.example.big", "");
        ask.set("Label", Plist::string("sim_test"));
        ask.set("Request", Plist::string("GetValue"));
        ASSERT_TRUE(link->send(ask));
        link.reset();  // gone before the device has written its TLS reply
    }
    // Still alive, and the device still answers.
    auto link = openLockdown();
    EXPECT_EQ(lockdown(*link, "QueryType").stringAt("Type"), "com.apple.mobile.lockdown");
}

TEST_F(SimLockdown, PairAnswersFollowLockAndTrust) {
    Plist pair = Plist::dict();
    Plist record = Plist::dict();
    record.set("HostID", Plist::string("9A3F1C2E-4B5D-4E6F-8A7B-0C1D2E3F4A5B"));
    record.set("SystemBUID", Plist::string(mux->systemBuid()));
    pair.set("PairRecord", record);
    pair.set("ProtocolVersion", Plist::string("2"));
    // The successful pairing comes last because it makes the host trusted, while ValidatePair in
    // the earlier rows must still find it unknown. HostUnknown stands twice, so the lock alone
    // decides between PasswordProtected and success.
    struct Case {
        PairingState state;
        bool locked;
        std::string error;
    } cases[] = {
        {PairingState::TrustPending, false, "PairingDialogResponsePending"},
        {PairingState::UserDenied, false, "UserDeniedPairing"},
        {PairingState::HostUnknown, true, "PasswordProtected"},
        {PairingState::HostUnknown, false, ""},
    };
    for (const auto& c : cases) {
        device->setPairingState(c.state);
        if (c.locked) device->lock();
        else device->unlock();
        auto link = openLockdown();
        Plist r = lockdown(*link, "Pair", pair);
        if (!c.error.empty()) {
            expectError(r, "Pair", c.error);
            // A refused Pair must not have stored the host by the way.
            expectError(lockdown(*link, "ValidatePair", pair), "ValidatePair", "InvalidHostID");
        } else {
            EXPECT_EQ(r.stringAt("Request"), "Pair");
            EXPECT_EQ(Plist(r.copyAt("EscrowBag")).type(), PLIST_DATA);
            // A size of 1 means only Request came back, with no Error beside it.
            EXPECT_EQ(lockdown(*link, "ValidatePair", pair).size(), 1u);
            auto trusted = device->trustedHostIds();
            // The whole list is compared, so the new host must be the only one trusted.
            EXPECT_EQ(trusted, std::vector<std::string>{"9A3F1C2E-4B5D-4E6F-8A7B-0C1D2E3F4A5B"});
        }
    }
}

TEST_F(SimLockdown, StartServiceFailsAsTheDeviceDoes) {
    // arrange runs before the link is opened, and session picks which kind of link is used. The
    // last row's error text must come back exactly as it was given to refuseService.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool session;
        std::string service, error;
    } cases[] = {
        {"no session", [] {}, false, "com.apple.afc", "SessionInactive"},
        {"unknown service", [] {}, true, "com.apple.nonexistent", "InvalidService"},
        {"locked", [&] { device->lock(); }, true, "com.apple.afc", "PasswordProtected"},
        {"prohibited", [&] { device->refuseService("com.apple.afc", "ServiceProhibited"); }, true, "com.apple.afc",
         "ServiceProhibited"},
        {"any error text", [&] { device->refuseService("com.apple.mobilebackup2", "DeviceSetupIncomplete"); }, true,
         "com.apple.mobilebackup2", "DeviceSetupIncomplete"},
    };
    for (const auto& c : cases) {
        // Names the row in failures reported from expectError, whose own messages show only the
        // reply.
        SCOPED_TRACE(c.name);
        c.arrange();
        // In the locked row this still starts a session: the passcode lock holds back the service,
        // not StartSession.
        auto link = c.session ? openInSession() : openLockdown();
        expectError(lockdown(*link, "StartService", service(c.service)), "StartService", c.error);
        // Both kinds of change are undone after each row, needed or not, so that a lock or a
        // refusal does not carry over into the next one.
        device->unlock();
        device->allowService(c.service);
    }
}

TEST_F(SimLockdown, AFailedRequestIsTurnedDownUntilAllowedAgain) {
    device->failRequest("ValidatePair", "InternalError");
    device->failRequest("StartSession", "SessionCreationFailed");
    auto link = openLockdown();
    Plist pair = Plist::dict();
    // The host's own record, which is accepted at the end of the test. The error below can thus
    // only come from failRequest.
    pair.set("PairRecord", device->hostPairRecord());
    expectError(lockdown(*link, "ValidatePair", pair), "ValidatePair", "InternalError");
    expectError(simtest::startSession(*link, *device, mux->systemBuid()), "StartSession", "SessionCreationFailed");
    // Other requests are handled as before.
    EXPECT_EQ(lockdown(*link, "QueryType").stringAt("Type"), "com.apple.mobile.lockdown");

    device->allowRequest("ValidatePair");
    device->allowRequest("StartSession");
    EXPECT_EQ(lockdown(*link, "ValidatePair", pair).size(), 1u);
    EXPECT_TRUE(simtest::startSession(*link, *device, mux->systemBuid()).hasKey("SessionID"));
}

TEST_F(SimLockdown, ALockedDeviceOpensServicesToTheHostsEscrowBag) {
    device->lock();
    auto link = openInSession();
    Plist withBag = service("com.apple.mobilebackup2");
    withBag.set("EscrowBag", device->hostPairRecord().copyAt("EscrowBag"));
    Plist r = lockdown(*link, "StartService", withBag);
    EXPECT_GT(Plist(r.copyAt("Port")).asUInt(), 0u) << r.toXml();

    Plist wrongBag = service("com.apple.mobilebackup2");
    // A bag that does not match is answered like a request without one: PasswordProtected.
    wrongBag.set("EscrowBag", Plist::data("not the bag"));
    expectError(lockdown(*link, "StartService", wrongBag), "StartService", "PasswordProtected");

    // A bag from a pairing the device has since forgotten opens nothing.
    device->setPairingState(PairingState::TrustRevoked);
    // The same message that got a port above, in the same session and with the same bytes. So the
    // bag is checked against the current pairing at each StartService, not once when the session
    // starts.
    expectError(lockdown(*link, "StartService", withBag), "StartService", "PasswordProtected");
}

TEST_F(SimLockdown, StartServiceGivesAPortThatOutlivesTheSession) {
    auto link = openInSession();
    Plist r = lockdown(*link, "StartService", service("com.apple.mobile.installation_proxy"));
    EXPECT_EQ(r.stringAt("Service"), "com.apple.mobile.installation_proxy");
    // For a plain service the key is absent, not present and false.
    EXPECT_FALSE(r.hasKey("EnableServiceSSL"));
    uint64_t port = Plist(r.copyAt("Port")).asUInt();
    ASSERT_GT(port, 0u);
    lockdown(*link, "StopSession");
    // Session and lockdown link are both gone before the port is first used.
    link.reset();

    auto svc = simtest::openPort(*mux, id, static_cast<uint16_t>(port));
    ASSERT_TRUE(svc);
    Plist browse = Plist::dict();
    browse.set("Command", Plist::string("Lookup"));
    ASSERT_TRUE(svc->send(browse));
    EXPECT_EQ(svc->receive().stringAt("Status"), "Complete");
    // One connection per start.
    simtest::MuxClient second(mux->socketPath());
    EXPECT_EQ(second.connect(id, static_cast<uint16_t>(port)), 3u);
}

TEST_F(SimLockdown, ServiceOverTlsWhenTheDeviceSaysSo) {
    device->setServiceSsl("com.apple.mobile.installation_proxy", true);
    auto link = openInSession();
    Plist r = lockdown(*link, "StartService", service("com.apple.mobile.installation_proxy"));
    ASSERT_TRUE(Plist(r.copyAt("EnableServiceSSL")).asBool()) << r.toXml();
    auto svc = simtest::openPort(*mux, id, static_cast<uint16_t>(Plist(r.copyAt("Port")).asUInt()));
    ASSERT_TRUE(svc);
    // The service makes its own handshake on its own connection, with the same pair record. The
    // lockdown link stays plain, because only the service was set to TLS.
    ASSERT_TRUE(svc->startTls(device->hostPairRecord()));
    Plist lookup = Plist::dict();
    lookup.set("Command", Plist::string("Lookup"));
    ASSERT_TRUE(svc->send(lookup));
    EXPECT_EQ(svc->receive().stringAt("Status"), "Complete");

    // Other services stay plain.
    r = lockdown(*link, "StartService", service("com.apple.afc"));
    EXPECT_FALSE(r.hasKey("EnableServiceSSL"));
}

TEST_F(SimLockdown, CutConnectionsDropsLockdownServicesAndOfferedPorts) {
    auto link = openInSession();
    Plist r = lockdown(*link, "StartService", service("com.apple.mobile.installation_proxy"));
    auto svc = simtest::openPort(*mux, id, static_cast<uint16_t>(Plist(r.copyAt("Port")).asUInt()));
    ASSERT_TRUE(svc);
    // Started but not connected to, which leaves one port on offer when the connections are cut.
    Plist offered = lockdown(*link, "StartService", service("com.apple.afc"));
    // Waits because the device may count a connection slightly later than the client sees it open.
    // The two are the lockdown link and svc; the offered port has no connection and does not
    // count.
    EXPECT_TRUE(devicesim::waitUntil([&] { return device->openConnections() == 2; }));

    device->cutConnections();
    EXPECT_TRUE(link->closedByPeer());
    EXPECT_TRUE(svc->closedByPeer());
    simtest::MuxClient late(mux->socketPath());
    // Nobody has connected to this port, so the refusal comes from the cut and not from the rule
    // of one connection per start.
    EXPECT_EQ(late.connect(id, static_cast<uint16_t>(Plist(offered.copyAt("Port")).asUInt())), 3u);
}

TEST_F(SimLockdown, GoodbyeEndsTheConnection) {
    auto link = openLockdown();
    // The answer comes first and the device closes afterwards; the host only has to notice.
    EXPECT_EQ(lockdown(*link, "Goodbye").stringAt("Request"), "Goodbye");
    EXPECT_TRUE(link->closedByPeer());
}

TEST_F(SimLockdown, EveryRequestIsLoggedWithItsMessage) {
    auto link = openInSession();
    lockdown(*link, "GetValue", kv("com.apple.fmip", "IsAssociated"));
    lockdown(*link, "StartService", service("com.apple.afc"));
    auto got = device->requests("lockdown");
    // openInSession() sends StartSession itself, so two requests here make three entries, in the
    // order they were sent.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "StartSession");
    EXPECT_EQ(got[1].name, "GetValue");
    EXPECT_EQ(got[1].message.stringAt("Domain"), "com.apple.fmip");
    EXPECT_EQ(got[2].message.stringAt("Service"), "com.apple.afc");
    // Must also be satisfied by a request that was logged before the call.
    EXPECT_TRUE(device->waitForRequest("lockdown", "StartService"));
    device->clearRequests();
    EXPECT_EQ(device->countRequests("lockdown"), 0u);
}

}  // namespace
