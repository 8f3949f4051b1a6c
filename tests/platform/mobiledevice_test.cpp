// Connection, pairing, sessions, values and application lookup against the
// simulated device, through libimobiledevice and a real usbmuxd socket.
#include "platform/support/DeviceWatch.h"

#include "Platform/MobileDevice.h"
#include "Platform/PlistRef.h"

#include <libimobiledevice/lockdown.h>

#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

using devicesim::PairingState;
using platformtest::AttachedDevice;

namespace {

// Gives each test its own attached device, since gtest builds a new fixture object per test.
// Pairing state, locks and values set through dev.sim() are therefore set up again in each test
// that needs them.
class MobileDevice : public ::testing::Test {
protected:
    // Runs before the first fixture object exists, so the shared watch is there by the time the
    // dev member is constructed.
    static void SetUpTestSuite() { platformtest::DeviceWatch::shared(); }
    // A failure here skips the test body but still runs TearDown, which then passes null to
    // AMDeviceDisconnect and gets an error status back.
    void SetUp() override { ASSERT_NE(dev.ref(), nullptr); }
    void TearDown() override { AMDeviceDisconnect(dev.ref()); }
    am_device ref() { return dev.ref(); }
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // carries on with its next line.
    void connectAndStartSession() {
        ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
        ASSERT_EQ(AMDeviceStartSession(ref()), kAMDSuccess);
    }
    AttachedDevice dev;
};

// ---- connection -----------------------------------------------------------

TEST_F(MobileDevice, ConnectOpensAPlainLockdownConnectionWithoutPairingOrSession) {
    // Drops whatever was recorded while the device was being attached, so the counts below cover
    // this test's calls alone.
    dev.sim().clearRequests();
    EXPECT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceConnect(ref()), kAMDSuccess);  // again: the same connection
    EXPECT_EQ(AMDeviceDisconnect(ref()), kAMDSuccess);
    EXPECT_EQ(dev.sim().countRequests("lockdown", "Pair"), 0u);
    EXPECT_EQ(dev.sim().countRequests("lockdown", "StartSession"), 0u);
}

TEST_F(MobileDevice, ConnectingAnUnpairedDeviceNeverPairsOnItsOwn) {
    dev.sim().setPairingState(PairingState::HostUnknown);
    dev.sim().clearRequests();
    EXPECT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    // Only the failure matters here. The exact status for a host without a record is pinned by the
    // NoHostRecord row of the Trust cases.
    EXPECT_NE(AMDeviceStartSession(ref()), kAMDSuccess);
    EXPECT_EQ(dev.sim().countRequests("lockdown", "Pair"), 0u);
    EXPECT_EQ(AMDeviceIsPaired(ref()), 0);
}

TEST_F(MobileDevice, DisconnectEndsASessionStillOpen) {
    connectAndStartSession();
    EXPECT_EQ(AMDeviceDisconnect(ref()), kAMDSuccess);
    // The test never stops the session itself, so this one request must have come from the
    // disconnect.
    EXPECT_EQ(dev.sim().countRequests("lockdown", "StopSession"), 1u);
    // With the connection gone the answer is "not connected" rather than "session inactive": the
    // missing connection takes precedence over the missing session.
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDNotConnectedError);
}

// TearDown relies on this, because it disconnects even after tests that never connected or have
// already disconnected.
TEST_F(MobileDevice, DisconnectWithoutConnectionSucceeds) { EXPECT_EQ(AMDeviceDisconnect(ref()), kAMDSuccess); }

TEST_F(MobileDevice, CallsThatNeedAConnectionFailWithoutOne) {
    EXPECT_EQ(AMDevicePair(ref()), kAMDNotConnectedError);
    EXPECT_EQ(AMDeviceValidatePairing(ref()), kAMDNotConnectedError);
    EXPECT_EQ(AMDeviceStartSession(ref()), kAMDNotConnectedError);
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDNotConnectedError);
    int32_t socket = 0;
    EXPECT_EQ(AMDeviceStartService(ref(), "com.apple.afc", &socket, nullptr), kAMDNotConnectedError);
    // The refused start must leave the caller's variable alone, or a caller could take a stray
    // number for an open socket.
    EXPECT_EQ(socket, 0);
    EXPECT_FALSE(AMDeviceCopyValue(ref(), nullptr, "DeviceName"));
    PlistRef apps;
    EXPECT_EQ(AMDeviceLookupApplications(ref(), nullptr, &apps), kAMDNotConnectedError);
}

// Needs no device, so it uses plain TEST. Calls that return a status report the invalid argument,
// while the others fall back to a neutral result: 0, an empty value or an empty text.
TEST(MobileDeviceArguments, NullReferenceAndNamesAreRefused) {
    EXPECT_EQ(AMDeviceConnect(nullptr), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDeviceDisconnect(nullptr), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDeviceIsPaired(nullptr), 0);
    EXPECT_EQ(AMDevicePair(nullptr), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDeviceValidatePairing(nullptr), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDeviceStartSession(nullptr), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDeviceStopSession(nullptr), kAMDInvalidArgumentError);
    int32_t socket = 0;
    EXPECT_EQ(AMDeviceStartService(nullptr, "com.apple.afc", &socket, nullptr), kAMDInvalidArgumentError);
    AMDServiceConnectionRef conn = nullptr;
    EXPECT_EQ(AMDeviceSecureStartService(nullptr, "com.apple.afc", nullptr, &conn), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDServiceConnectionGetSocket(nullptr), 0);
    EXPECT_FALSE(AMDeviceCopyValue(nullptr, nullptr, "DeviceName"));
    PlistRef apps;
    EXPECT_EQ(AMDeviceLookupApplications(nullptr, nullptr, &apps), kAMDInvalidArgumentError);
    EXPECT_STREQ(AMDeviceGetIdentifier(nullptr), "");
}

TEST_F(MobileDevice, ServiceNameAndSocketPlaceAreRequired) {
    // The session is open first, so that the missing argument is the only thing left to refuse.
    connectAndStartSession();
    int32_t socket = 0;
    EXPECT_EQ(AMDeviceStartService(ref(), nullptr, &socket, nullptr), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDeviceStartService(ref(), "com.apple.afc", nullptr, nullptr), kAMDInvalidArgumentError);
}

TEST_F(MobileDevice, RemovedDeviceAnswersGone) {
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    // The reference outlives the physical device. Calls on it after the detach report the device
    // as gone, yet disconnecting still succeeds so that the caller can clean up.
    ASSERT_TRUE(dev.detach());
    EXPECT_EQ(AMDeviceStartSession(ref()), kAMDDeviceGoneError);
    EXPECT_EQ(AMDeviceConnect(ref()), kAMDDeviceGoneError);
    EXPECT_EQ(AMDeviceDisconnect(ref()), kAMDSuccess);
    EXPECT_FALSE(AMDeviceCopyValue(ref(), nullptr, "DeviceName"));
}

TEST_F(MobileDevice, CutConnectionFailsTheNextCallAndReconnectingRecovers) {
    connectAndStartSession();
    // The host side still believes it is connected after the cut and finds out with its next call.
    // Disconnecting drops that stale state, which lets the second connectAndStartSession build a
    // new connection and session.
    dev.sim().cutConnections();
    EXPECT_FALSE(AMDeviceCopyValue(ref(), nullptr, "DeviceName"));
    EXPECT_NE(AMDeviceStopSession(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceDisconnect(ref()), kAMDSuccess);
    connectAndStartSession();
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "DeviceName").asString(), "iPhone");
}

// ---- pairing ---------------------------------------------------------------

TEST_F(MobileDevice, IsPairedFollowsTheHostPairRecord) {
    // No connection is made in this test: the pairing check works without one, and any nonzero
    // result means paired.
    EXPECT_NE(AMDeviceIsPaired(ref()), 0);
    dev.sim().setPairingState(PairingState::HostUnknown);
    EXPECT_EQ(AMDeviceIsPaired(ref()), 0);
}

TEST_F(MobileDevice, PairSavesARecordThatStartsSessions) {
    dev.sim().setPairingState(PairingState::HostUnknown);
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    // Pairing needs an open connection but no session. It has to come before the session, which
    // cannot start until the record it saves exists.
    EXPECT_EQ(AMDevicePair(ref()), kAMDSuccess);
    EXPECT_NE(AMDeviceIsPaired(ref()), 0);
    EXPECT_EQ(AMDeviceValidatePairing(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceStartSession(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDSuccess);
}

// One way for pairing to fail. The lock is a separate flag because it is applied to the simulated
// device on top of the pairing state, and the label becomes part of the test name, so it must be
// unique and made of letters, digits or underscores.
struct PairCase {
    const char* label;
    PairingState state;
    bool locked;
    am_status expected;
};

// Joining the fixture with WithParamInterface keeps the attached device and its setup while adding
// a parameter to each test.
class PairFailure : public MobileDevice, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairFailure, StatusNamesTheReason) {
    const PairCase& c = GetParam();
    dev.sim().setPairingState(c.state);
    if (c.locked) dev.sim().lock();
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    EXPECT_EQ(AMDevicePair(ref()), c.expected);
    // A failed attempt must not leave a record behind, or the host would count as paired without
    // the device's consent.
    EXPECT_EQ(AMDeviceIsPaired(ref()), 0);
}

// HostUnknown pairs successfully on an unlocked device, as PairSavesARecordThatStartsSessions
// shows, so in the first row the lock alone accounts for the failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairFailure,
    ::testing::Values(PairCase{"Locked", PairingState::HostUnknown, true, kAMDPasswordProtectedError},
                      PairCase{"DialogShowing", PairingState::TrustPending, false, kAMDPairingDialogPendingError},
                      PairCase{"UserDenied", PairingState::UserDenied, false, kAMDUserDeniedPairingError}),
    [](const ::testing::TestParamInfo<PairCase>& i) { return std::string(i.param.label); });

// Validation and session start have their own expected status because they are separate calls,
// although the two agree in each row below.
struct TrustCase {
    const char* label;
    PairingState state;
    am_status validate;
    am_status session;
};

class Trust : public MobileDevice, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(Trust, ValidationAndSessionStatuses) {
    const TrustCase& c = GetParam();
    dev.sim().setPairingState(c.state);
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceValidatePairing(ref()), c.validate);
    // Runs even when validation has failed. Getting the row's own status instead of
    // kAMDNotConnectedError shows that the failed validation left the connection open.
    EXPECT_EQ(AMDeviceStartSession(ref()), c.session);
}

// A revoked trust and an absent record give different statuses, so a caller can tell them apart.
// An open trust dialog counts as an absent record here, whereas AMDevicePair reports the same
// state as a pending dialog.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trust,
    ::testing::Values(TrustCase{"Paired", PairingState::Paired, kAMDSuccess, kAMDSuccess},
                      TrustCase{"Revoked", PairingState::TrustRevoked, kAMDInvalidHostIDError, kAMDInvalidHostIDError},
                      TrustCase{"NoHostRecord", PairingState::HostUnknown, kAMDMissingPairRecordError,
                                kAMDMissingPairRecordError},
                      TrustCase{"DialogShowing", PairingState::TrustPending, kAMDMissingPairRecordError,
                                kAMDMissingPairRecordError}),
    [](const ::testing::TestParamInfo<TrustCase>& i) { return std::string(i.param.label); });

// ---- sessions --------------------------------------------------------------

TEST_F(MobileDevice, SessionStartsWithTheRecordsHostId) {
    dev.sim().clearRequests();
    connectAndStartSession();
    auto starts = dev.sim().requests("lockdown", "StartSession");
    ASSERT_EQ(starts.size(), 1u);
    std::string hostId = dev.sim().hostPairRecord().stringAt("HostID");
    // Checked first because two missing IDs would also compare equal on the next line and let the
    // test pass for nothing.
    EXPECT_FALSE(hostId.empty());
    EXPECT_EQ(starts[0].message.stringAt("HostID"), hostId);
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDSuccess);
    EXPECT_EQ(dev.sim().countRequests("lockdown", "StopSession"), 1u);
}

// Stopping is not idempotent: each successful start allows one successful stop, and a further stop
// reports the session as inactive while the connection stays usable.
TEST_F(MobileDevice, StopWithoutSessionFails) {
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDSessionInactiveError);
    ASSERT_EQ(AMDeviceStartSession(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDSessionInactiveError);
}

TEST_F(MobileDevice, SessionOverTlsReadsValues) {
    // Set before the session starts, since the switch to TLS belongs to starting a session.
    dev.sim().setSessionSsl(true);
    connectAndStartSession();
    // SerialNumber is withheld until a session is open, so reading it proves the session works.
    // ProductVersion, read further down, is also given without one.
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "SerialNumber").asString(), "F17ZK0QXN72J");
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDSuccess);
    // Back on the plain connection after the session.
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "ProductVersion").asString(), "16.4.1");
}

// The parameter says whether sessions run over TLS, so both session tests below check the switch
// to and from encryption as well as the plain path.
class SessionTls : public MobileDevice, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionTls, SecondStartReplacesTheOpenSession) {
    dev.sim().setSessionSsl(GetParam());
    connectAndStartSession();
    EXPECT_EQ(AMDeviceStartSession(ref()), kAMDSuccess);
    // Two starts and one StopSession: the second start closed the first session before opening its
    // own.
    EXPECT_EQ(dev.sim().countRequests("lockdown", "StopSession"), 1u);
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "SerialNumber").asString(), "F17ZK0QXN72J");
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDSuccess);
    // Sessions do not nest. After two starts a single stop ends everything, and the next one finds
    // nothing to stop.
    EXPECT_EQ(AMDeviceStopSession(ref()), kAMDSessionInactiveError);
}

TEST_P(SessionTls, RepeatedSessionsOnOneConnection) {
    // The device object's pattern: one connection, a session around each request.
    dev.sim().setSessionSsl(GetParam());
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    // Several rounds are needed because state left over from one session, such as a TLS layer not
    // taken down, would only show when the next one starts.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(AMDeviceStartSession(ref()), kAMDSuccess) << i;
        EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "SerialNumber").asString(), "F17ZK0QXN72J") << i;
        int32_t fd = 0;
        EXPECT_EQ(AMDeviceStartService(ref(), "com.apple.afc", &fd, nullptr), kAMDSuccess) << i;
        // The service socket belongs to the caller, who has to close it. After a failed start fd
        // is still 0 and there is nothing to close.
        if (fd > 0) close(fd);
        ASSERT_EQ(AMDeviceStopSession(ref()), kAMDSuccess) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Tls, SessionTls, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

// ---- values ----------------------------------------------------------------

TEST_F(MobileDevice, ValuesOfEveryPropertyListType) {
    const std::string domain = "com.example.types";
    PlistRef dict = PlistRef::dict();
    dict.set("inner", PlistRef::uint(7));
    PlistRef arr = PlistRef::array();
    arr.append(PlistRef::string("a"));
    arr.append(PlistRef::boolean(true));
    // The non-ASCII letters check that UTF-8 text comes through unchanged in both directions.
    dev.sim().setValue(domain, "String", "text ünïcode");
    dev.sim().setValue(domain, "True", true);
    dev.sim().setValue(domain, "False", false);
    dev.sim().setValue(domain, "Integer", int64_t{1});
    // 1 << 40 is 1,099,511,627,776, too large for 32 bits, so a value cut short on the way would
    // be noticed.
    dev.sim().setValue(domain, "Big", int64_t{1} << 40);
    dev.sim().setValue(domain, "Real", devicesim::Plist::real(2.5));
    // The length is given explicitly because the first byte is zero. Without it the string would
    // end there and hold no data at all.
    dev.sim().setValue(domain, "Data", devicesim::Plist::data(std::string("\x00\x01\xff", 3)));
    dev.sim().setValue(domain, "Date", devicesim::Plist::date(700000000));
    // release() hands the node over to the simulator's value, so that it is not freed twice. arr,
    // like dict below, must not be used afterwards.
    dev.sim().setValue(domain, "Array", devicesim::Plist(arr.release()));
    dev.sim().setValue(domain, "Dict", devicesim::Plist(dict.release()));
    connectAndStartSession();

    EXPECT_EQ(AMDeviceCopyValue(ref(), domain.c_str(), "String").asString(), "text ünïcode");
    EXPECT_EQ(AMDeviceCopyValue(ref(), domain.c_str(), "True").asBool(), true);
    EXPECT_EQ(AMDeviceCopyValue(ref(), domain.c_str(), "False").asBool(), false);
    EXPECT_EQ(AMDeviceCopyValue(ref(), domain.c_str(), "Integer").asInt64(), 1);
    EXPECT_EQ(AMDeviceCopyValue(ref(), domain.c_str(), "Big").asInt64(), int64_t{1} << 40);
    EXPECT_EQ(AMDeviceCopyValue(ref(), domain.c_str(), "Real").asReal(), 2.5);
    EXPECT_EQ(AMDeviceCopyValue(ref(), domain.c_str(), "Data").asData(), (std::vector<uint8_t>{0x00, 0x01, 0xff}));
    PlistRef date = AMDeviceCopyValue(ref(), domain.c_str(), "Date");
    ASSERT_EQ(date.type(), PLIST_DATE);
    int32_t sec = 0, usec = 0;
    plist_get_date_val(date.get(), &sec, &usec);
    // The seconds come back exactly as they were stored, with no shift between epochs.
    EXPECT_EQ(sec, 700000000);
    PlistRef array = AMDeviceCopyValue(ref(), domain.c_str(), "Array");
    ASSERT_EQ(array.type(), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(array.get()), 2u);
    // libplist returns a borrowed item that still belongs to the array, so it is read through a
    // static helper rather than wrapped in a PlistRef that would free it.
    EXPECT_EQ(PlistRef::stringOf(plist_array_get_item(array.get(), 0)), "a");
    EXPECT_EQ(PlistRef::boolOf(plist_array_get_item(array.get(), 1)), true);
    PlistRef nested = AMDeviceCopyValue(ref(), domain.c_str(), "Dict");
    EXPECT_EQ(PlistRef::int64Of(nested["inner"]), 7);
}

TEST_F(MobileDevice, WholeDomainWithoutKeyAndDefaultDomainWithoutDomain) {
    connectAndStartSession();
    // A null key asks for the whole domain as a dictionary. A null domain, as used further down,
    // selects the default one, which holds the device's own properties.
    PlistRef backup = AMDeviceCopyValue(ref(), "com.apple.mobile.backup", nullptr);
    ASSERT_EQ(backup.type(), PLIST_DICT);
    EXPECT_EQ(PlistRef::boolOf(backup["WillEncrypt"]), false);
    PlistRef all = AMDeviceCopyValue(ref(), nullptr, nullptr);
    ASSERT_EQ(all.type(), PLIST_DICT);
    EXPECT_EQ(PlistRef::stringOf(all["UniqueDeviceID"]), dev.sim().udid());
    PlistRef sync = AMDeviceCopyValue(ref(), "com.apple.mobile.data_sync", nullptr);
    EXPECT_EQ(PlistRef::member(sync.get(), "Contacts") != nullptr, true);
    EXPECT_EQ(AMDeviceCopyValue(ref(), "com.apple.fmip", "IsAssociated").asBool(), false);
}

// AMDeviceCopyValue has no status to return, so an unknown key, an unknown domain and a broken
// connection all look the same to the caller: an empty PlistRef.
TEST_F(MobileDevice, MissingValueIsNull) {
    connectAndStartSession();
    EXPECT_FALSE(AMDeviceCopyValue(ref(), nullptr, "NoSuchKey"));
    EXPECT_FALSE(AMDeviceCopyValue(ref(), "com.example.nowhere", "Key"));
}

TEST_F(MobileDevice, EachCopyIsANewValueOwnedByTheCaller) {
    connectAndStartSession();
    PlistRef a = AMDeviceCopyValue(ref(), nullptr, "DeviceName");
    PlistRef b = AMDeviceCopyValue(ref(), nullptr, "DeviceName");
    ASSERT_TRUE(a && b);
    // Different pointers show that the two results share no node, so each PlistRef can free its
    // own.
    EXPECT_NE(a.get(), b.get());
    dev.sim().setValue("", "DeviceName", "Renamed");
    EXPECT_EQ(a.asString(), "iPhone");  // a copy, not a view of the device
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "DeviceName").asString(), "Renamed");
}

TEST_F(MobileDevice, BeforeASessionOnlyPublicValuesAreGiven) {
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    EXPECT_EQ(AMDeviceCopyValue(ref(), nullptr, "ProductVersion").asString(), "16.4.1");
    // Only the session is missing here: the same key is readable in SessionOverTlsReadsValues once
    // one has started.
    EXPECT_FALSE(AMDeviceCopyValue(ref(), nullptr, "SerialNumber"));
}

// ---- applications ----------------------------------------------------------

TEST_F(MobileDevice, LookupApplicationsMapsBundleIdToAttributes) {
    connectAndStartSession();
    PlistRef options = PlistRef::dict();
    PlistRef attrs = PlistRef::array();
    for (const char* k : {"CFBundleIdentifier", "ApplicationType", "CFBundleVersion"}) attrs.append(PlistRef::string(k));
    // Moving the array gives it to the options dictionary, which from then on is responsible for
    // freeing it.
    options.set("ReturnAttributes", std::move(attrs));
    PlistRef apps;
    ASSERT_EQ(AMDeviceLookupApplications(ref(), options.get(), &apps), kAMDSuccess);
    ASSERT_EQ(apps.type(), PLIST_DICT);
    EXPECT_EQ(plist_dict_get_size(apps.get()), 3u);
    // A raw node inside apps that is not freed here, so it may only be used while apps holds this
    // result.
    plist_t notebook = apps["com.example.notebook"];
    EXPECT_EQ(PlistRef::stringOf(PlistRef::member(notebook, "CFBundleVersion")), "2.3.1");
    EXPECT_EQ(PlistRef::stringOf(PlistRef::member(notebook, "ApplicationType")), "User");
    EXPECT_EQ(PlistRef::member(notebook, "Path"), nullptr);  // not asked for
    // The options are the caller's and stay as they were.
    EXPECT_EQ(plist_dict_get_size(options.get()), 1u);
    auto lookups = dev.sim().requests("com.apple.mobile.installation_proxy", "Lookup");
    // One request must be enough for all three applications, rather than one per bundle ID.
    ASSERT_EQ(lookups.size(), 1u);
}

TEST_F(MobileDevice, LookupApplicationsOfOneType) {
    connectAndStartSession();
    PlistRef options = PlistRef::dict();
    options.set("ApplicationType", PlistRef::string("User"));
    PlistRef apps;
    ASSERT_EQ(AMDeviceLookupApplications(ref(), options.get(), &apps), kAMDSuccess);
    ASSERT_EQ(plist_dict_get_size(apps.get()), 1u);
    EXPECT_NE(apps["com.example.notebook"], nullptr);
    // Without options every application.
    ASSERT_EQ(AMDeviceLookupApplications(ref(), nullptr, &apps), kAMDSuccess);
    // apps still held the one-entry result when it was passed in again. A size of 3 shows that the
    // second lookup replaced it instead of adding to it or keeping it.
    EXPECT_EQ(plist_dict_get_size(apps.get()), 3u);
}

TEST_F(MobileDevice, LookupApplicationsFailsWhenTheServiceDoesNotStart) {
    ASSERT_EQ(AMDeviceConnect(ref()), kAMDSuccess);
    // Starts as a real dictionary so that the check after the first failure proves the call clears
    // its output, and does not merely leave it empty.
    PlistRef apps = PlistRef::dict();
    EXPECT_EQ(AMDeviceLookupApplications(ref(), nullptr, &apps), kAMDSessionInactiveError);  // no session
    EXPECT_FALSE(apps);
    ASSERT_EQ(AMDeviceStartSession(ref()), kAMDSuccess);
    // Locking after the session has started keeps the session itself from failing. What is refused
    // is starting the installation service that the lookup depends on.
    dev.sim().lock();
    EXPECT_EQ(AMDeviceLookupApplications(ref(), nullptr, &apps), kAMDPasswordProtectedError);
    EXPECT_FALSE(apps);
}

TEST_F(MobileDevice, LookupApplicationsOverTls) {
    // TLS is switched on for this one service, separately from the session's own setting, so the
    // lookup has to encrypt its own service connection.
    dev.sim().setServiceSsl("com.apple.mobile.installation_proxy", true);
    connectAndStartSession();
    PlistRef apps;
    ASSERT_EQ(AMDeviceLookupApplications(ref(), nullptr, &apps), kAMDSuccess);
    EXPECT_EQ(plist_dict_get_size(apps.get()), 3u);
}

TEST(AFCClientVersion, IsAStaticText) {
    const char* v = AFCGetClientVersionString();
    ASSERT_NE(v, nullptr);
    EXPECT_GT(strlen(v), 0u);
    // Compares addresses, not text: repeated calls must return the same storage, as a caller may
    // keep the pointer and never frees it.
    EXPECT_EQ(v, AFCGetClientVersionString());
}

// ---- the status table ------------------------------------------------------

struct MapCase {
    // A plain int rather than the library's enum, so that a row can also hold a number the enum
    // does not define, such as -1000.
    int lockdownError;
    am_status status;
};

class StatusMapping : public ::testing::TestWithParam<MapCase> {};

TEST_P(StatusMapping, LockdownErrorGivesItsStatus) {
    EXPECT_EQ(AMDStatusFromLockdownError(GetParam().lockdownError), GetParam().status);
}

// Statuses written as numbers pin the values themselves, which a named constant would not do if
// its definition changed. The three pair record problems share 0xE800002D on purpose, and a code
// the table does not know, like -1000, ends up as the general unknown error.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusMapping,
    ::testing::Values(MapCase{LOCKDOWN_E_SUCCESS, kAMDSuccess},
                      MapCase{LOCKDOWN_E_PASSWORD_PROTECTED, 0xE800001A},
                      MapCase{LOCKDOWN_E_ESCROW_LOCKED, 0xE800000B},
                      MapCase{LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, 0xE8000007},
                      MapCase{LOCKDOWN_E_INVALID_HOST_ID, 0xE800001C},
                      MapCase{LOCKDOWN_E_MISSING_PAIR_RECORD, 0xE800002D},
                      MapCase{LOCKDOWN_E_INVALID_PAIR_RECORD, 0xE800002D},
                      MapCase{LOCKDOWN_E_INVALID_CONF, 0xE800002D},
                      MapCase{LOCKDOWN_E_SERVICE_LIMIT, 0xE800007F},
                      MapCase{LOCKDOWN_E_USER_DENIED_PAIRING, kAMDUserDeniedPairingError},
                      MapCase{LOCKDOWN_E_SESSION_INACTIVE, kAMDSessionInactiveError},
                      MapCase{LOCKDOWN_E_NO_RUNNING_SESSION, kAMDSessionInactiveError},
                      MapCase{LOCKDOWN_E_INVALID_SERVICE, kAMDInvalidServiceError},
                      MapCase{LOCKDOWN_E_SERVICE_PROHIBITED, kAMDServiceProhibitedError},
                      MapCase{LOCKDOWN_E_MISSING_VALUE, kAMDMissingValueError},
                      MapCase{LOCKDOWN_E_GET_PROHIBITED, kAMDGetProhibitedError},
                      MapCase{LOCKDOWN_E_UNKNOWN_ERROR, kAMDUnknownLockdownError},
                      MapCase{-1000, kAMDUnknownLockdownError}));

TEST(StatusMapping, EveryOtherLockdownErrorIsADistinctPlainFailure) {
    // These statuses may be given for more than one error, as 0xE800002D is for three of them, so
    // they are left out of the uniqueness check.
    const std::set<am_status> singledOut = {0xE800001A, 0xE8000007, 0xE800000B, 0xE800002D, 0xE800001C, 0xE800007F};
    std::set<am_status> plain;
    // Collects the statuses seen so far. Codes -1 to -39 are tried in turn, and each one not
    // exempted must add a new entry.
    for (int e = -1; e >= -39; --e) {
        // It shares kAMDSessionInactiveError with LOCKDOWN_E_SESSION_INACTIVE, so without the skip
        // the two would be reported as a clash.
        if (e == LOCKDOWN_E_NO_RUNNING_SESSION) continue;  // the client's own word for SessionInactive
        am_status s = AMDStatusFromLockdownError(e);
        EXPECT_NE(s, kAMDSuccess) << e;
        if (singledOut.count(s)) continue;
        // insert() reports false when the status is already in the set. Two codes that both fell
        // through to the general unknown error would therefore fail here, with the later one named
        // in the message.
        EXPECT_TRUE(plain.insert(s).second) << "lockdown error " << e << " shares status " << std::hex << s;
    }
}

}  // namespace
