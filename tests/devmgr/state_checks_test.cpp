// The device state checks against the simulated device in the states that
// decide them. Every check runs on a freshly attached device, so that one
// check's pairing cannot change another's answer.
#include "devmgr/support/DevmgrSupport.h"

using namespace devmgrtest;
using devicesim::Device;
using devicesim::PairingState;

namespace {

using Check = int8_t (AMDevice::*)();

struct NamedCheck {
    const char* name;
    Check check;
};

// The order is binding: answers[i] of each scenario belongs to kChecks[i], and kNeedInputPassword
// is an index into this table. Adding a check means adding a value to each answers list, since a
// list left short is filled up with 0 without any complaint from the compiler.
const NamedCheck kChecks[] = {
    {"checkDeviceInvalid", &AMDevice::checkDeviceInvalid},
    {"checkDeviceFinishSetting", &AMDevice::checkDeviceFinishSetting},
    {"openDeviceAfc", &AMDevice::openDeviceAfc},
    {"needInputPassword", &AMDevice::needInputPassword},
    {"checkDeviceBackupEncry", &AMDevice::checkDeviceBackupEncry},
    {"findMyiPhoneIsOpen", &AMDevice::findMyiPhoneIsOpen},
    {"checkDeviceTrust", &AMDevice::checkDeviceTrust},
};
constexpr size_t kCheckCount = sizeof kChecks / sizeof kChecks[0];
constexpr size_t kNeedInputPassword = 3;

// The status is printed as a signed decimal, so one with its top bit set comes out negative. For
// passwordLine(0) the text is "[AMDeviceStartService] ret = 0" and a newline.
std::string passwordLine(am_status status) {
    return "[AMDeviceStartService] ret = " + std::to_string(static_cast<int32_t>(status)) + "\n";
}

// One device state with the answers it should produce: 1 for yes, 0 for no, and -1, which occurs
// only for needInputPassword, when the question could not be put to the device.
struct Scenario {
    const char* name;
    std::function<void(Device&)> setUp;
    // In the order of kChecks.
    int answers[kCheckCount];
    // What needInputPassword prints; empty when it prints nothing.
    std::string printed;
};

// Rows are best read against "Paired", {1, 1, 1, 0, 0, 0, 1}. SetupNotFinished differs only in the
// second value, checkDeviceFinishSetting, while the same service refused with ServiceLimit changes
// nothing, so that check depends on the reason for the refusal. The file service shows the same
// for needInputPassword: ServiceProhibited gives 0 and a printed status, EscrowLocked gives 1 and
// prints nothing.
const Scenario kScenarios[] = {
    {"Paired", [](Device&) {}, {1, 1, 1, 0, 0, 0, 1}, passwordLine(0)},
    // As a real device does it: TLS on the session and on every service.
    {"PairedOverTls",
     [](Device& d) {
         d.setSessionSsl(true);
         d.setServiceSsl(true);
         // Makes 1 the expected answer of the backup check. A value that could not be read gives
         // 0, so a failed read over TLS would show up.
         d.setValue("com.apple.mobile.backup", "WillEncrypt", true);
     },
     {1, 1, 1, 0, 1, 0, 1}, passwordLine(0)},
    {"Locked", [](Device& d) { d.lock(); }, {1, 0, 0, 1, 0, 0, 1}, ""},
    {"TrustDialogPending", [](Device& d) { d.setPairingState(PairingState::TrustPending); },
     {0, 0, 0, 1, 0, 0, 0}, ""},
    // needInputPassword and checkDeviceTrust pair it; the user taps "Trust".
    {"HostUnknown", [](Device& d) { d.setPairingState(PairingState::HostUnknown); },
     {0, 0, 0, 0, 0, 0, 1}, passwordLine(0)},
    {"HostUnknownLocked",
     [](Device& d) {
         d.setPairingState(PairingState::HostUnknown);
         // The lock is what separates this row from HostUnknown: no pairing comes about, so
         // needInputPassword goes from 0 to 1 and checkDeviceTrust from 1 to 0.
         d.lock();
     },
     {0, 0, 0, 1, 0, 0, 0}, ""},
    {"PairingRefused", [](Device& d) { d.setPairingState(PairingState::UserDenied); },
     {0, 0, 0, 1, 0, 0, 0}, ""},
    {"TrustRevoked", [](Device& d) { d.setPairingState(PairingState::TrustRevoked); },
     {0, 0, 0, 1, 0, 0, 0}, ""},
    {"BackupsEncrypted", [](Device& d) { d.setValue("com.apple.mobile.backup", "WillEncrypt", true); },
     {1, 1, 1, 0, 1, 0, 1}, passwordLine(0)},
    {"FindMyOn", [](Device& d) { d.setValue("com.apple.fmip", "IsAssociated", true); },
     {1, 1, 1, 0, 0, 1, 1}, passwordLine(0)},
    {"FindMyValueMissing", [](Device& d) { d.removeDomain("com.apple.fmip"); },
     {1, 1, 1, 0, 0, 0, 1}, passwordLine(0)},
    {"SetupNotFinished", [](Device& d) { d.refuseService("com.apple.mobilebackup2", "ServiceProhibited"); },
     {1, 0, 1, 0, 0, 0, 1}, passwordLine(0)},
    {"BackupServiceAtLimit", [](Device& d) { d.refuseService("com.apple.mobilebackup2", "ServiceLimit"); },
     {1, 1, 1, 0, 0, 0, 1}, passwordLine(0)},
    {"FileServiceProhibited", [](Device& d) { d.refuseService("com.apple.afc", "ServiceProhibited"); },
     {0, 1, 0, 0, 0, 0, 1}, passwordLine(kAMDServiceProhibitedError)},
    {"EscrowLocked", [](Device& d) { d.refuseService("com.apple.afc", "EscrowLocked"); },
     {0, 1, 0, 1, 0, 0, 1}, ""},
    // A validation failure that is not about trust: the trust check still says yes and the
    // passcode check goes on to the file service.
    {"ValidationFailsOtherwise", [](Device& d) { d.failRequest("ValidatePair", "InternalError"); },
     {1, 1, 1, 0, 0, 0, 1}, passwordLine(0)},
    // Validated, but no session starts even on a fresh connection: the passcode check cannot ask.
    {"SessionRefused", [](Device& d) { d.failRequest("StartSession", "InternalError"); },
     {0, 0, 0, -1, 0, 0, 1}, ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Scenario. Without it a failing case would be shown as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// WatcherTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class StateCheckTest : public WatcherTest, public ::testing::WithParamInterface<Scenario> {
protected:
    std::shared_ptr<AMDevice> attachScenario(std::shared_ptr<Device>* simOut) {
        auto sim = Device::create();
        // The state is set before the device is attached, so the watcher already meets it in that
        // state when it handles the arrival.
        GetParam().setUp(*sim);
        *simOut = sim;
        return attach(sim);
    }
};

TEST_P(StateCheckTest, AnswersAndLeavesNothingOpen) {
    const Scenario& scenario = GetParam();
    for (size_t i = 0; i < kCheckCount; ++i) {
        SCOPED_TRACE(kChecks[i].name);
        std::shared_ptr<Device> sim;
        std::shared_ptr<AMDevice> device = attachScenario(&sim);
        ASSERT_TRUE(device);
        // Connections opened while the arrival was handled must be gone first, so that the same
        // wait after the check speaks for the check alone.
        ASSERT_TRUE(waitClosed(sim));

        // Capturing starts only now, which keeps anything printed during the arrival out of the
        // comparison.
        testing::internal::CaptureStdout();
        // Widened from int8_t to int, because GoogleTest would print an int8_t as a character in a
        // failure message.
        int answer = ((*device).*kChecks[i].check)();
        std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(answer, scenario.answers[i]);
        EXPECT_EQ(printed, i == kNeedInputPassword ? scenario.printed : "");
        EXPECT_TRUE(waitClosed(sim));
        detach(sim, device);
    }
}

// The scenario name becomes part of the test name, so it has to be unique within the table and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(DeviceStates, StateCheckTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// The value checks read numbers as signed integers and Booleans as 0 or 1;
// Find My iPhone also takes a Boolean directly.
struct ValueCase {
    const char* name;
    std::function<devicesim::Plist()> value;  // null Plist: the value is missing
    int backupEncrypted;
    int findMyOn;
};

// Only true and the number 1 count as on. The number 2 gives 0 for both checks, so the test is for
// equality with 1 and not for a nonzero value.
const ValueCase kValues[] = {
    {"BooleanTrue", [] { return devicesim::Plist::boolean(true); }, 1, 1},
    {"BooleanFalse", [] { return devicesim::Plist::boolean(false); }, 0, 0},
    {"NumberOne", [] { return devicesim::Plist::integer(1); }, 1, 1},
    {"NumberZero", [] { return devicesim::Plist::integer(0); }, 0, 0},
    {"NumberTwo", [] { return devicesim::Plist::integer(2); }, 0, 0},
    {"Text", [] { return devicesim::Plist::string("yes"); }, 0, 0},
    {"Missing", [] { return devicesim::Plist(); }, 0, 0},
};

void PrintTo(const ValueCase& value, std::ostream* os) { *os << value.name; }

class ValueCheckTest : public WatcherTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueCheckTest, BackupEncryptionAndFindMyiPhone) {
    auto sim = Device::create();
    devicesim::Plist value = GetParam().value();
    // A null Plist removes both values instead of leaving them alone, so the "Missing" case does
    // not rest on what a new simulated device holds.
    if (value) {
        sim->setValue("com.apple.mobile.backup", "WillEncrypt", value);
        sim->setValue("com.apple.fmip", "IsAssociated", value);
    } else {
        sim->removeValue("com.apple.mobile.backup", "WillEncrypt");
        sim->removeValue("com.apple.fmip", "IsAssociated");
    }
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->checkDeviceBackupEncry(), GetParam().backupEncrypted);
    EXPECT_EQ(device->findMyiPhoneIsOpen(), GetParam().findMyOn);
    EXPECT_TRUE(waitClosed(sim));
}

INSTANTIATE_TEST_SUITE_P(DeviceValues, ValueCheckTest, ::testing::ValuesIn(kValues),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

class StateCheckOnDeviceTest : public WatcherTest {
protected:
    void SetUp() override {
        WatcherTest::SetUp();
        sim = Device::create();
        device = attach(sim);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use
        // device without testing it again.
        ASSERT_TRUE(device);
        ASSERT_TRUE(waitClosed(sim));
    }
    std::shared_ptr<Device> sim;
    std::shared_ptr<AMDevice> device;
};

TEST_F(StateCheckOnDeviceTest, ChecksCloseTheConnectionAndSessionTheHostOpened) {
    for (const NamedCheck& c : kChecks) {
        if (c.check == &AMDevice::findMyiPhoneIsOpen) continue;  // leaves the object's own state alone
        SCOPED_TRACE(c.name);
        // The host opens both itself here, to show that a check also closes what it found open and
        // not just what it opened.
        ASSERT_TRUE(device->deviceConnect());
        ASSERT_TRUE(device->startSession());
        // The captured text is thrown away; this only keeps the line of needInputPassword out of
        // the test's output.
        testing::internal::CaptureStdout();
        ((*device).*c.check)();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(waitClosed(sim));
        // Neither a session nor a connection is left to close.
        EXPECT_FALSE(device->stopSession());
        sim->clearRequests();
        // A value that needs a session: the next read opens its own.
        EXPECT_EQ(device->serialNumber(), "F17ZK0QXN72J");
        EXPECT_TRUE(waitClosed(sim)) << "the value read found the object still marked connected";
    }
}

TEST_F(StateCheckOnDeviceTest, FindMyiPhoneClosesThePlatformConnectionItOpened) {
    // Handling the arrival may have left requests of its own. After clearing, the one StartSession
    // and one StopSession belong to this call.
    sim->clearRequests();
    EXPECT_EQ(device->findMyiPhoneIsOpen(), 0);
    EXPECT_EQ(sim->countRequests("lockdown", "StartSession"), 1u);
    EXPECT_EQ(sim->countRequests("lockdown", "StopSession"), 1u);
    EXPECT_TRUE(waitClosed(sim));
    EXPECT_FALSE(device->lasterror());
}

TEST_F(StateCheckOnDeviceTest, ClearedReferenceAsksNothing) {
    device->forgetDevice();
    sim->clearRequests();
    testing::internal::CaptureStdout();
    for (const NamedCheck& c : kChecks) {
        SCOPED_TRACE(c.name);
        // needInputPassword answers -1 because 0 would claim that no passcode is needed; the other
        // checks simply say no.
        EXPECT_EQ(((*device).*c.check)(), c.check == &AMDevice::needInputPassword ? -1 : 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(StateCheckOnDeviceTest, UnreachableDeviceCannotBeAskedForItsPasscode) {
    // Taken before the detach, which clears the reference in the object. The second object is then
    // built on a reference whose device is gone.
    am_device reference = device->deviceHandle();
    detach(sim, device);
    std::shared_ptr<AMDevice> stale = AMDevice::initWithDeviceOrBust(reference, nullptr);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->needInputPassword(), -1);
    EXPECT_EQ(stale->checkDeviceTrust(), 0);
    EXPECT_EQ(stale->checkDeviceInvalid(), 0);
    EXPECT_EQ(stale->checkDeviceBackupEncry(), 0);
}

TEST_F(StateCheckOnDeviceTest, PairingMadeByTheTrustCheckLasts) {
    auto fresh = Device::create();
    fresh->setPairingState(PairingState::HostUnknown);
    std::shared_ptr<AMDevice> unpaired = attach(fresh);
    ASSERT_TRUE(unpaired);
    EXPECT_EQ(unpaired->checkDeviceInvalid(), 0);
    // This call does the pairing, which is why checkDeviceInvalid gives 0 before it and 1 after
    // it.
    EXPECT_EQ(unpaired->checkDeviceTrust(), 1);
    EXPECT_EQ(fresh->pairingState(), PairingState::Paired);
    EXPECT_EQ(unpaired->checkDeviceInvalid(), 1);
    EXPECT_EQ(unpaired->checkDeviceTrust(), 1);
    // Two trust checks but one Pair request: the second found the pairing of the first and did not
    // ask again.
    EXPECT_EQ(fresh->countRequests("lockdown", "Pair"), 1u);
}

}  // namespace
