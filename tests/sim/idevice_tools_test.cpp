// libimobiledevice's own command-line tools against the simulated device: what they print is
// what they would print for a real device in the same state.
#include "sim/support/HostClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using devicesim::Device;
using devicesim::PairingState;
using devicesim::Plist;
using simtest::runTool;

namespace {

// Fixture for tests that run one of the command-line tools as a separate step and compare its exit
// status and text with the state of a simulated device. A test keeps the pointer `attach` returns,
// changes the device between runs, and the next run sees the change.
class SimTools : public ::testing::Test {
protected:
    // The instance is shared by the whole process, so a device attached in one test stays there
    // for the next unless TearDown takes it off.
    devicesim::Usbmuxd& mux = devicesim::Usbmuxd::shared();

    // The device is attached before it is returned, so a tool run straight afterwards finds it.
    // The caller shares ownership and can go on setting values and states on it.
    std::shared_ptr<Device> attach(const std::string& udid) {
        auto d = Device::create(udid);
        mux.attach(d);
        return d;
    }
    // Runs even when an ASSERT ended the test early. A device left behind would turn up in the
    // exact listing that the idevice_id test compares.
    void TearDown() override { mux.detachAll(); }
};

// Splits at '\n' and drops it. "a\nb\n" gives {"a", "b"} with no empty last element, an empty text
// gives an empty vector, and a blank line in the middle stays as "".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(SimTools, IdeviceIdListsExactlyTheAttachedDevices) {
    auto a = attach("00008110-000A11110000001E");
    auto b = attach("00008110-000B22220000002E");
    auto r = runTool({"idevice_id", "-l"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = lines(r.out);
    // The order in which the tool prints devices is not part of the check. The expected list needs
    // no sorting because a's UDID sorts before b's.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{a->udid(), b->udid()}));

    mux.detach(b);
    r = runTool({"idevice_id", "-l"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With one device left there is no order to allow for, so the whole output is compared, final
    // newline included.
    EXPECT_EQ(r.out, a->udid() + "\n");

    mux.detach(a);
    r = runTool({"idevice_id", "-l"});
    EXPECT_EQ(r.out, "");
}

// One query: `args` follow "ideviceinfo -u <udid>", and `out` is the exact standard output
// expected.
struct InfoCase {
    std::vector<std::string> args;
    std::string out;
};

// The parameter says whether lockdown sessions use TLS. WithParamInterface adds just the
// parameter; TestWithParam would bring in a second ::testing::Test base beside the one SimTools
// has.
class SimIdeviceinfo : public SimTools, public ::testing::WithParamInterface<bool> {};

TEST_P(SimIdeviceinfo, PrintsValuesOfEveryDomainWithAndWithoutSessionTls) {
    auto d = attach("00008110-000C33330000003E");
    d->setSessionSsl(GetParam());
    // The empty domain is the one the tool reads when no -q is given.
    d->setValue("", "DeviceName", "Kitchen iPad");
    d->setValue("com.apple.mobile.backup", "WillEncrypt", true);
    d->setValue("com.apple.fmip", "IsAssociated", true);
    d->setValue("com.apple.mobile.battery", "BatteryCurrentCapacity", int64_t{42});
    // This domain is queried without -k, so the tool prints all of it. Each level is indented by
    // one more space and an array shows its length, which gives "Contacts: ", then " Sources[2]:
    // ", then "  0: iCloud".
    Plist sources = Plist::array();
    sources.append(Plist::string("iCloud"));
    sources.append(Plist::string("Exchange"));
    Plist contacts = Plist::dict();
    contacts.set("Sources", sources);
    d->setValue("com.apple.mobile.data_sync", "Contacts", contacts);

    // ProductVersion is not set above, so that row relies on what a new device reports. An unknown
    // key is no failure: the tool prints nothing and still exits with 0.
    const InfoCase cases[] = {
        {{"-k", "DeviceName"}, "Kitchen iPad\n"},
        {{"-k", "ProductVersion"}, "16.4.1\n"},
        {{"-k", "UniqueDeviceID"}, d->udid() + "\n"},
        {{"-q", "com.apple.mobile.backup", "-k", "WillEncrypt"}, "true\n"},
        {{"-q", "com.apple.fmip", "-k", "IsAssociated"}, "true\n"},
        {{"-q", "com.apple.mobile.battery", "-k", "BatteryCurrentCapacity"}, "42\n"},
        {{"-q", "com.apple.mobile.data_sync"}, "Contacts: \n Sources[2]: \n  0: iCloud\n  1: Exchange\n"},
        {{"-k", "NoSuchKey"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"ideviceinfo", "-u", d->udid()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = runTool(argv);
        // The last argument labels a failure: it is the key, or the domain when the row has no -k.
        EXPECT_EQ(r.status, 0) << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
    // Every run started its session and stopped it again (with TLS: and ended TLS cleanly).
    EXPECT_EQ(d->countRequests("lockdown", "StartSession"), std::size(cases));
    // Eight rows make eight sessions. The totals hold because the device is new in this test and
    // nothing else talks to it.
    EXPECT_EQ(d->countRequests("lockdown", "StopSession"), std::size(cases));
}

TEST_P(SimIdeviceinfo, WholeNullDomainListsTheDeviceIdentity) {
    auto d = attach("00008110-000D44440000004E");
    d->setSessionSsl(GetParam());
    auto r = runTool({"ideviceinfo", "-u", d->udid()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = lines(r.out);
    // Apart from the UDID these are values a new device has by itself; a change to its defaults
    // has to be repeated here.
    const std::string wanted[] = {"DeviceName: iPhone", "ProductType: iPhone14,5", "UniqueDeviceID: " + d->udid(),
                                  "ActivationState: Activated"};
    // Looks for whole lines and not for the whole output, so further keys and another order are
    // allowed.
    for (const std::string& want : wanted)
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << "\n" << r.out;
}

// Bool() yields false and true, so each TEST_P above runs as "Plain" and as "Tls".
INSTANTIATE_TEST_SUITE_P(SessionTls, SimIdeviceinfo, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(SimTools, IdeviceinfoCannotConnectWhileTheTrustDialogIsShowing) {
    auto d = attach("00008110-000E55550000005E");
    d->setPairingState(PairingState::TrustPending);
    auto r = runTool({"ideviceinfo", "-u", d->udid(), "-k", "DeviceName"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The reason and the code -19 must reach the user, so the text is compared in full.
    EXPECT_EQ(r.err, "ERROR: Could not connect to lockdownd: Pairing dialog response pending (-19)\n");
    // The tool gives up before a session starts, and the attempt does not answer the dialog for
    // the user.
    EXPECT_EQ(d->countRequests("lockdown", "StartSession"), 0u);
    EXPECT_EQ(d->pairingState(), PairingState::TrustPending);
}

TEST_F(SimTools, IdeviceinfoFailsWhileLockdownRefusesConnectionsAndWorksAfterwards) {
    auto d = attach("00008110-000E55550000006E");
    d->setValue("", "DeviceName", "Refusing iPhone");
    // Allows for one refused connection. The first run uses it up, which the counter shows by
    // reaching 0, and the second run gets through without any further change to the device.
    d->refuseConnections(1);
    auto r = runTool({"ideviceinfo", "-u", d->udid(), "-k", "DeviceName"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Could not connect to lockdownd"), std::string::npos) << r.err;
    EXPECT_EQ(d->refusedConnectionsLeft(), 0u);
    // Counts lockdown requests of any name: a refused connection must end before one is received.
    EXPECT_EQ(d->countRequests("lockdown"), 0u);
    r = runTool({"ideviceinfo", "-u", d->udid(), "-k", "DeviceName"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Refusing iPhone\n");
}

// One row of the pairing table: the state and lock the device starts with, then the exit status,
// text and state expected after one "pair".
struct PairCase {
    const char* name;
    PairingState state;
    bool locked;
    int status;
    std::string out;  // %s = the UDID
    PairingState after;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in PairCase's namespace.
// Failures then show the row's name and not its raw bytes.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// Replaces the first "%s" and no later one; a text without it comes back unchanged.
std::string withUdid(std::string text, const std::string& udid) {
    auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, udid);
    return text;
}

class SimIdevicepair : public SimTools, public ::testing::WithParamInterface<PairCase> {};

TEST_P(SimIdevicepair, PairAnswersAsTheDeviceStateDemands) {
    const PairCase& c = GetParam();
    auto d = attach("00008110-000F66660000006E");
    // A new device is already paired, as ValidateTellsTrustedFromRevoked shows, so the row's state
    // has to be set before the tool runs. The refused rows also rely on this leaving the host
    // without a pair record.
    d->setPairingState(c.state);
    // The lock is separate from the pairing state: the "Locked" row is HostUnknown plus a lock,
    // and gets the passcode error where "HostUnknown" alone succeeds.
    if (c.locked) d->lock();
    auto r = runTool({"idevicepair", "-u", d->udid(), "pair"});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Joining both streams lets one expected text serve success and failure, and also catches
    // stray text on the other stream.
    EXPECT_EQ(r.out + r.err, withUdid(c.out, d->udid()));
    EXPECT_EQ(d->pairingState(), c.after);
    // Refused or not, the tool asks once and does not retry by itself.
    EXPECT_EQ(d->countRequests("lockdown", "Pair"), 1u);
    if (c.after == PairingState::Paired) {
        // The host saved the record it paired with, and the device trusts that record's host.
        Plist rec = d->hostPairRecord();
        auto trusted = d->trustedHostIds();
        EXPECT_NE(std::find(trusted.begin(), trusted.end(), rec.stringAt("HostID")), trusted.end());
        EXPECT_EQ(d->countRequests("usbmuxd", "SavePairRecord"), 1u);
        EXPECT_TRUE(rec.hasKey("RootCertificate"));
    } else {
        // An empty Plist tests as false: a refused attempt must leave no record on the host.
        EXPECT_FALSE(d->hostPairRecord());
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, SimIdevicepair,
    ::testing::Values(
        PairCase{"HostUnknown", PairingState::HostUnknown, false, 0, "SUCCESS: Paired with device %s\n",
                 PairingState::Paired},
        PairCase{"TrustPending", PairingState::TrustPending, false, 1,
                 "ERROR: Please accept the trust dialog on the screen of device %s, then attempt to pair again.\n",
                 PairingState::TrustPending},
        PairCase{"UserDenied", PairingState::UserDenied, false, 1,
                 "ERROR: Device %s said that the user denied the trust dialog.\n", PairingState::UserDenied},
        PairCase{"Locked", PairingState::HostUnknown, true, 1,
                 "ERROR: Could not validate with device %s because a passcode is set. Please enter the passcode "
                 "on the device and retry.\n",
                 PairingState::HostUnknown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTools, PairingSucceedsOnceTheUserTapsTrust) {
    auto d = attach("00008110-001077770000007E");
    d->setPairingState(PairingState::TrustPending);
    EXPECT_EQ(runTool({"idevicepair", "-u", d->udid(), "pair"}).status, 1);
    d->setPairingState(PairingState::HostUnknown);  // the dialog was answered with "Trust"
    auto r = runTool({"idevicepair", "-u", d->udid(), "pair"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(d->pairingState(), PairingState::Paired);
    // Validating in a separate run shows that the record was stored and is accepted, not just that
    // pairing reported success.
    r = runTool({"idevicepair", "-u", d->udid(), "validate"});
    EXPECT_EQ(r.out, "SUCCESS: Validated pairing with device " + d->udid() + "\n");
}

TEST_F(SimTools, TlsSessionWorksWithTheRecordTheToolsMadeWhenPairing) {
    auto d = attach("00008110-0015CCCC000000CE");
    d->setPairingState(PairingState::HostUnknown);
    d->setSessionSsl(true);
    // An ASSERT, because the TLS check below means nothing without the record this run makes.
    ASSERT_EQ(runTool({"idevicepair", "-u", d->udid(), "pair"}).status, 0);
    auto r = runTool({"ideviceinfo", "-u", d->udid(), "-k", "SerialNumber"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "F17ZK0QXN72J\n");
}

TEST_F(SimTools, ValidateTellsTrustedFromRevoked) {
    auto d = attach("00008110-001188880000008E");
    auto r = runTool({"idevicepair", "-u", d->udid(), "validate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SUCCESS: Validated pairing with device " + d->udid() + "\n");

    // The host does nothing here; the same command fails because the device's side has changed.
    d->setPairingState(PairingState::TrustRevoked);
    r = runTool({"idevicepair", "-u", d->udid(), "validate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "ERROR: Device " + d->udid() + " is not paired with this host\n");
}

TEST_F(SimTools, UnpairForgetsTheHostOnBothSides) {
    auto d = attach("00008110-001299990000009E");
    auto r = runTool({"idevicepair", "-u", d->udid(), "unpair"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SUCCESS: Unpaired with device " + d->udid() + "\n");
    // Checks the device's list of trusted hosts first, then the record kept on the host.
    EXPECT_TRUE(d->trustedHostIds().empty());
    EXPECT_FALSE(d->hostPairRecord());
    EXPECT_EQ(d->pairingState(), PairingState::HostUnknown);
}

TEST_F(SimTools, IdevicenameReadsAndSetsTheName) {
    auto d = attach("00008110-0013AAAA000000AE");
    d->setSessionSsl(true);
    auto r = runTool({"idevicename", "-u", d->udid()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "iPhone\n");

    r = runTool({"idevicename", "-u", d->udid(), "Kitchen iPad"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "device name set to 'Kitchen iPad'\n");
    // Reads the device's own value, so the check does not rest on the tool's message; the next run
    // then reads the name back through the tool.
    EXPECT_EQ(d->value("", "DeviceName").asString(), "Kitchen iPad");
    r = runTool({"idevicename", "-u", d->udid()});
    EXPECT_EQ(r.out, "Kitchen iPad\n");
}

TEST_F(SimTools, IdevicedateReadsTheDeviceClock) {
    auto d = attach("00008110-0016DDDD000000DE");
    // 1700000000 seconds are 19675 full days, which end at 14 November 2023, plus 80000 seconds,
    // which is 22:13:20.
    d->setValue("", "TimeIntervalSince1970", Plist::real(1700000000.0));
    // The tool prints local time, so the zone and the locale are fixed to make the text the same
    // on any host.
    auto r = runTool({"idevicedate", "-u", d->udid()}, {"TZ=UTC", "LC_ALL=C"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Tue Nov 14 22:13:20 UTC 2023\n");

    // Without a fixed value the device's clock runs.
    d->removeValue("", "TimeIntervalSince1970");
    r = runTool({"idevicedate", "-u", d->udid()}, {"TZ=UTC", "LC_ALL=C"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The current time cannot be compared exactly. "UTC 20" matches the zone followed by the start
    // of the year, as in "UTC 2023".
    EXPECT_NE(r.out.find("UTC 20"), std::string::npos) << r.out;
}

TEST_F(SimTools, ToolsFailCleanlyForAnUnknownUdid) {
    // Another device is attached, so the failure comes from the UDID asked for and not from an
    // empty device list.
    attach("00008110-0014BBBB000000BE");
    auto r = runTool({"ideviceinfo", "-u", "00008110-0000000000000000", "-k", "DeviceName"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out + r.err, "ERROR: Device 00008110-0000000000000000 not found!\n");
}

}  // namespace
