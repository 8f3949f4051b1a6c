// The device-setting queries end to end: the host's device object, the
// platform layer, usbmuxd and lockdown of the simulated device, and its
// installation proxy, through real sockets.
#include "Module/DeviceManager/AMDevice.h"
#include "Module/Trellis/device/GetDeviceinfoAndSeting.h"
#include "platform/support/DeviceWatch.h"

#include <gtest/gtest.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using devicesim::Device;
using devicesim::Plist;

// Built from the source directory set at compile time, so the test does not depend on the working
// directory.
const std::string kSettingsScenario = std::string(TRELLIS_SOURCE_DIR) + "/DeviceSim/scenarios/settings.plist";
constexpr char kDataSync[] = "com.apple.mobile.data_sync";
constexpr char kFindMy[] = "com.apple.fmip";
constexpr char kInstallationProxy[] = "com.apple.mobile.installation_proxy";

Plist app(const std::string& id, const std::string& type, const std::string& version) {
    Plist a = Plist::dict();
    a.set("CFBundleIdentifier", Plist::string(id));
    // Takes the part behind the last dot as the display name: "com.tencent.xin" gives "xin".
    // Without a dot, rfind returns npos, adding 1 wraps to 0, and the whole identifier is used.
    a.set("CFBundleDisplayName", Plist::string(id.substr(id.rfind('.') + 1)));
    a.set("CFBundleVersion", Plist::string(version));
    a.set("ApplicationType", Plist::string(type));
    return a;
}

Plist apps(const std::vector<Plist>& list) {
    Plist a = Plist::array();
    for (const Plist& p : list) a.append(p);
    return a;
}

// The same array builder under another name for the contact sources. Some cases also pass items
// that are not texts.
Plist texts(const std::vector<Plist>& items) { return apps(items); }

// The three messaging applications, a user application and a system one.
Plist allThree() {
    // The one entry of type System is there to be filtered out; the other four are what a user
    // application list should hold.
    return apps({app("com.tencent.xin", "User", "8.0.44"), app("net.whatsapp.WhatsApp", "User", "2.23.24.76"),
                 app("com.tencent.mqq", "User", "9.0.1"), app("com.example.notebook", "User", "231"),
                 app("com.apple.MobileAddressBook", "System", "1.0")});
}

// The version buffer after GetAppVersion on a buffer of 'x's.
std::string versionAfter(void* device, int selector) {
    char version[kAppVersionBufferSize];
    // The buffer is the only evidence these tests use for the version query, so every byte starts
    // as 'x' and the whole buffer is handed back for comparison.
    std::memset(version, 'x', sizeof version);
    GetAppVersion(device, selector, version);
    return std::string(version, sizeof version);
}

std::string untouched() { return std::string(kAppVersionBufferSize, 'x'); }

std::string copied(const std::string& version) {
    // Only the leading bytes change: for "9.0.1" the sixth byte is still 'x', so a written
    // terminator would show up as a difference.
    std::string expected = untouched();
    return expected.replace(0, version.size(), version);
}

// The list GetApplicationContent hands over, checked for its shape; null when none came.
PlistRef applicationList(void* device, int* answer = nullptr) {
    // The pointer starts as its own address, which is not null and no allocation, so a null
    // afterwards shows that the call cleared it. The length starts at 77 for the same reason.
    unsigned char* buffer = reinterpret_cast<unsigned char*>(&buffer);
    unsigned long long length = 77;
    const int status = GetApplicationContent(&buffer, length, device);
    if (answer) *answer = status;
    if (!buffer) {
        EXPECT_EQ(length, 0u);
        return PlistRef();
    }
    // A list must come with status 0, but status 0 does not promise a list: a broken lookup gives
    // 0 and no buffer. Callers that care about the difference pass answer and check both.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::memchr(buffer, '\0', length), nullptr) << "no zero byte before the terminator";
    // The terminator stands at index length, so the buffer is one byte larger than the length
    // reported.
    EXPECT_EQ(buffer[length], '\0');
    PlistRef list = PlistRef::fromMemory(reinterpret_cast<const char*>(buffer), length);
    // The caller owns the buffer and releases it with free. The parsed list has its own nodes and
    // outlives it.
    std::free(buffer);
    EXPECT_EQ(list.type(), PLIST_DICT);
    return list;
}

std::set<std::string> keysOf(const PlistRef& dict) {
    std::set<std::string> keys;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict.get(), &it);
    // At the end of the dictionary no key is handed out, so key has to be null before each call
    // for the break to work. Each key is a copy that must be freed, while the value still belongs
    // to the dictionary.
    for (char* key = nullptr;; key = nullptr) {
        plist_t value = nullptr;
        plist_dict_next_item(dict.get(), it, &key, &value);
        if (!key) break;
        keys.insert(key);
        std::free(key);
    }
    std::free(it);
    return keys;
}

// A freshly attached, paired simulated device and the host's object for it.
class DeviceSettings : public ::testing::Test {
protected:
    void SetUp() override { open(Device::create()); }

    // Tests may call this again with a device of their own. A failed assertion here leaves only
    // this function, not the test that called it.
    void open(std::shared_ptr<Device> device) {
        attached = std::make_unique<platformtest::AttachedDevice>(std::move(device));
        ASSERT_NE(attached->ref(), nullptr);
        object = AMDevice::deviceFrom(attached->ref());
        ASSERT_TRUE(object);
        // Creating the host object talks to the device too. Waiting for those connections to close
        // and then dropping the recorded requests means that a test sees only the traffic of its
        // own questions.
        ASSERT_TRUE(closed());
        sim().clearRequests();
    }

    Device& sim() { return attached->sim(); }
    // A borrowed pointer in the untyped form that the queries take. It is valid as long as the
    // fixture holds object.
    void* handle() { return object.get(); }
    // Every question ends with the device's connections closed.
    bool closed() { return devicesim::waitUntil([&] { return sim().openConnections() == 0; }); }

    // Declared before object and therefore destroyed after it: the fixture lets go of the host's
    // object first, and the device is detached after that.
    std::unique_ptr<platformtest::AttachedDevice> attached;
    std::shared_ptr<AMDevice> object;
};

// ---------------------------------------------------------------------------
// iCloud among the contact sources

struct SourcesCase {
    const char* name;
    std::function<void(Device&)> setUp;
    // 1 when iCloud is among the sources, 0 when it is not, -1 when the question could not be
    // answered.
    int answer;
};

// Stores {"Sources": list} under Contacts in the data sync domain. The list is passed on
// unchecked, so cases can also store something that is not an array.
void sources(Device& d, Plist list) {
    Plist contacts = Plist::dict();
    contacts.set("Sources", std::move(list));
    d.setValue(kDataSync, "Contacts", contacts);
}

// The answer is 1 only for an element that is exactly the text "iCloud", with the same letter case
// and no blank. Values of an unexpected type count as no match and give 0, while -1 is kept for a
// domain, session or connection that could not be had.
const SourcesCase kSources[] = {
    {"OnlyICloud", [](Device& d) { sources(d, texts({Plist::string("iCloud")})); }, 1},
    {"ICloudAfterOthers",
     [](Device& d) { sources(d, texts({Plist::string("Exchange"), Plist::string("Gmail"), Plist::string("iCloud")})); },
     1},
    {"OtherSourcesOnly", [](Device& d) { sources(d, texts({Plist::string("Exchange"), Plist::string("Gmail")})); }, 0},
    {"CapitalLetters", [](Device& d) { sources(d, texts({Plist::string("ICLOUD")})); }, 0},
    {"SmallLetters", [](Device& d) { sources(d, texts({Plist::string("icloud")})); }, 0},
    {"TrailingBlank", [](Device& d) { sources(d, texts({Plist::string("iCloud ")})); }, 0},
    {"NoSources", [](Device& d) { sources(d, Plist::array()); }, 0},
    {"NonTextsMatchNothing",
     [](Device& d) { sources(d, texts({Plist::uinteger(1), Plist::dict(), Plist::string("iCloud")})); }, 1},
    {"OnlyNonTexts", [](Device& d) { sources(d, texts({Plist::boolean(true), Plist::array()})); }, 0},
    {"SourcesNotAnArray", [](Device& d) { sources(d, Plist::string("iCloud")); }, 0},
    {"ContactsNotADictionary", [](Device& d) { d.setValue(kDataSync, "Contacts", "iCloud"); }, 0},
    {"DomainWithoutContacts",
     [](Device& d) {
         // iCloud stands only under Calendars here, so a search that ignored the Contacts key
         // would answer 1 where 0 is expected.
         Plist calendars = Plist::dict();
         calendars.set("Sources", texts({Plist::string("iCloud")}));
         Plist domain = Plist::dict();
         domain.set("Calendars", calendars);
         d.setDomain(kDataSync, domain);
     },
     0},
    {"DomainUnreadable", [](Device& d) { d.removeDomain(kDataSync); }, -1},
    {"DeviceLocked", [](Device& d) { d.lock(); sources(d, texts({Plist::string("iCloud")})); }, 1},
    {"SessionRefused", [](Device& d) { d.failRequest("StartSession", "InvalidHostID"); }, -1},
    {"NoConnection", [](Device& d) { d.refuseConnections(100); }, -1},
};

class ContactSources : public DeviceSettings, public ::testing::WithParamInterface<SourcesCase> {};

TEST_P(ContactSources, AnswerAsTheDataSyncDomainSays) {
    // Applied after the fixture has attached the device and built its object, so refused
    // connections and sessions hit the question alone and not the preparation.
    GetParam().setUp(sim());
    EXPECT_EQ(CheckContactsiCloudisOpen(handle()), GetParam().answer);
    EXPECT_TRUE(closed());
}

INSTANTIATE_TEST_SUITE_P(Devices, ContactSources, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Find My iPhone

struct FindMyCase {
    const char* name;
    std::function<Plist()> value;  // null: the value is missing
    int answer;
};

// Only true and numbers equal to 1 answer 1; other numbers give 0 although they are not zero. The
// value (1 << 32) + 1 is 4294967297, whose low 32 bits are 1, so a reader that narrowed it to 32
// bits would answer 1 instead of the expected 0.
const FindMyCase kFindMyValues[] = {
    {"True", [] { return Plist::boolean(true); }, 1},
    {"False", [] { return Plist::boolean(false); }, 0},
    {"NumberOne", [] { return Plist::uinteger(1); }, 1},
    {"NumberTwo", [] { return Plist::uinteger(2); }, 0},
    {"NumberZero", [] { return Plist::uinteger(0); }, 0},
    {"NumberMinusOne", [] { return Plist::uinteger(static_cast<uint64_t>(int64_t{-1})); }, 0},
    {"NumberOneAbove32Bits", [] { return Plist::uinteger((uint64_t{1} << 32) + 1); }, 0},
    {"RealOne", [] { return Plist::real(1.0); }, 1},
    {"RealTwo", [] { return Plist::real(2.0); }, 0},
    {"TextOne", [] { return Plist::string("1"); }, 0},
    {"Missing", nullptr, -1},
};

class FindMyIphone : public DeviceSettings, public ::testing::WithParamInterface<FindMyCase> {};

TEST_P(FindMyIphone, AnswersAsIsAssociatedSays) {
    // A row with nullptr holds an empty function, which tests false. The value is then removed
    // explicitly, so the row does not depend on what a new simulated device contains.
    if (GetParam().value) sim().setValue(kFindMy, "IsAssociated", GetParam().value());
    else sim().removeValue(kFindMy, "IsAssociated");
    EXPECT_EQ(CheckFindMyiPhoneisOpen(handle()), GetParam().answer);
    EXPECT_TRUE(closed());
}

INSTANTIATE_TEST_SUITE_P(Values, FindMyIphone, ::testing::ValuesIn(kFindMyValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceSettings, SettingsQuestionsPairCheckAndCloseTheirSession) {
    for (auto question : {&CheckContactsiCloudisOpen, &CheckFindMyiPhoneisOpen}) {
        // Each question is recorded by itself, because the complete list of request names is
        // compared, including their order and the closing StopSession.
        sim().clearRequests();
        question(handle());
        std::vector<std::string> asked;
        for (const auto& r : sim().requests("lockdown")) asked.push_back(r.name);
        EXPECT_EQ(asked,
                  (std::vector<std::string>{"QueryType", "ValidatePair", "StartSession", "GetValue", "StopSession"}));
        EXPECT_TRUE(closed());
    }
    // A device that cannot be reached still gets every step, and nothing is left open.
    sim().refuseConnections(100);
    sim().clearRequests();
    EXPECT_EQ(CheckFindMyiPhoneisOpen(handle()), -1);
    // No connection came about, so no lockdown request can have reached the device, and the -1
    // above comes from the refusal alone.
    EXPECT_EQ(sim().countRequests("lockdown"), 0u);
    EXPECT_TRUE(closed());
    EXPECT_FALSE(object->lasterror()) << "the questions do not touch the object's own state";
}

// ---------------------------------------------------------------------------
// The application list and the messaging applications

TEST_F(DeviceSettings, ApplicationListHoldsTheUserApplicationsOnly) {
    sim().setApplications(allThree());
    PlistRef list = applicationList(handle());
    ASSERT_TRUE(list);
    EXPECT_EQ(keysOf(list), (std::set<std::string>{"com.tencent.xin", "net.whatsapp.WhatsApp", "com.tencent.mqq",
                                                   "com.example.notebook"}));
    EXPECT_EQ(PlistRef::stringOf(PlistRef::member(list["net.whatsapp.WhatsApp"], "CFBundleVersion")), "2.23.24.76");
    // Checks the request as well as the result: there is one Lookup, and it asks for type User, so
    // the system application is left out by the device's answer and not by a filter applied
    // afterwards.
    auto lookups = sim().requests(kInstallationProxy, "Lookup");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(Plist(lookups[0].message.copyAt("ClientOptions")).stringAt("ApplicationType"), "User");
    EXPECT_TRUE(closed());
}

TEST_F(DeviceSettings, ApplicationListIsWhatLibimobiledevicesOwnClientLooksUp) {
    sim().setApplications(allThree());
    unsigned char* buffer = nullptr;
    unsigned long long length = 0;
    ASSERT_EQ(GetApplicationContent(&buffer, length, handle()), 0);
    ASSERT_NE(buffer, nullptr);
    const std::string ours(reinterpret_cast<char*>(buffer), length);
    std::free(buffer);

    idevice_t dev = nullptr;
    // libimobiledevice finds the same simulated device by its udid, so both clients query
    // identical data.
    ASSERT_EQ(idevice_new(&dev, sim().udid().c_str()), IDEVICE_E_SUCCESS);
    instproxy_client_t client = nullptr;
    ASSERT_EQ(instproxy_client_start_service(dev, &client, "settings-test"), INSTPROXY_E_SUCCESS);
    plist_t options = instproxy_client_options_new();
    instproxy_client_options_add(options, "ApplicationType", "User", nullptr);
    plist_t result = nullptr;
    EXPECT_EQ(instproxy_lookup(client, nullptr, options, &result), INSTPROXY_E_SUCCESS);
    instproxy_client_options_free(options);
    instproxy_client_free(client);
    idevice_free(dev);
    PlistRef theirs(result);
    ASSERT_TRUE(theirs);
    // Comparing texts and not parsed lists means that the order of the entries and the XML
    // formatting have to agree as well.
    EXPECT_EQ(ours, theirs.toXml());
}

TEST_F(DeviceSettings, DeviceWithEveryMessagingApplication) {
    sim().setApplications(allThree());
    // Selectors 4 and 0 name no application. They answer 0 and not -1, because the list itself was
    // read.
    const struct {
        int selector;
        int installed;
        std::string version;  // empty: untouched
    } cases[] = {{1, 1, "8.0.44"}, {2, 1, "2.23.24.76"}, {3, 1, "9.0.1"}, {4, 0, ""}, {0, 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(CheckAppisInstall(handle(), c.selector), c.installed);
        EXPECT_EQ(versionAfter(handle(), c.selector), c.version.empty() ? untouched() : copied(c.version));
    }
    EXPECT_TRUE(closed());
}

TEST_F(DeviceSettings, IdentifiersInOtherLetterCasesAreInstalledButHaveNoVersion) {
    sim().setApplications(apps({app("COM.TENCENT.XIN", "User", "8.0.40"), app("Net.WhatsApp.whatsapp", "User", "2.1"),
                                app("com.tencent.MQQ", "User", "9.0")}));
    for (int selector : {1, 2, 3}) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(CheckAppisInstall(handle(), selector), 1);
        EXPECT_EQ(versionAfter(handle(), selector), untouched());
    }
}

TEST_F(DeviceSettings, DeviceWithoutUserApplications) {
    // With no application of type User, the result is an empty dictionary and not a missing list.
    // That is why the installed check answers 0 here, whereas a missing list makes it answer -1.
    sim().setApplications(apps({app("com.apple.mobilesafari", "System", "8615")}));
    PlistRef list = applicationList(handle());
    ASSERT_TRUE(list);
    EXPECT_TRUE(keysOf(list).empty());
    EXPECT_EQ(CheckAppisInstall(handle(), 1), 0);
    EXPECT_EQ(versionAfter(handle(), 1), untouched());
}

TEST_F(DeviceSettings, FirstConnectionRefusedSecondAccepted) {
    sim().setApplications(allThree());
    // Uses up the first attempt and lets the retry through. The refusal is set again before each
    // later question, since every question opens its own connection.
    sim().refuseConnections(1);
    int answer = -5;
    PlistRef list = applicationList(handle(), &answer);
    EXPECT_EQ(answer, 0);
    ASSERT_TRUE(list);
    EXPECT_EQ(keysOf(list).count("com.tencent.xin"), 1u);
    // None left means that the refusal really happened and the answer came from the second
    // attempt.
    EXPECT_EQ(sim().refusedConnectionsLeft(), 0u);
    EXPECT_TRUE(closed());

    sim().refuseConnections(1);
    EXPECT_EQ(CheckAppisInstall(handle(), 2), 1);
    sim().refuseConnections(1);
    EXPECT_EQ(versionAfter(handle(), 3), copied("9.0.1"));
}

TEST_F(DeviceSettings, NoConnectionOrSessionAfterTheRetryAnswersMinusOne) {
    sim().setApplications(allThree());
    const struct {
        const char* name;
        std::function<void(Device&)> setUp;
        // Number of StartSession requests seen during one question: 0 when both connections are
        // refused before anything can be sent, 2 when the session is refused at the first attempt
        // and again at the retry.
        size_t sessionsAsked;
    } cases[] = {
        {"TwoConnectionsRefused", [](Device& d) { d.refuseConnections(2); }, 0},
        {"SessionRefusedTwice", [](Device& d) { d.failRequest("StartSession", "InvalidHostID"); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp(sim());
        sim().clearRequests();
        int answer = 0;
        EXPECT_FALSE(applicationList(handle(), &answer));
        EXPECT_EQ(answer, -1);
        EXPECT_EQ(sim().countRequests("lockdown", "StartSession"), c.sessionsAsked);
        EXPECT_EQ(sim().countRequests(kInstallationProxy), 0u);
        // Set up again before every question, because one question with its retry uses up both
        // refused connections and the next would otherwise succeed.
        c.setUp(sim());
        EXPECT_EQ(CheckAppisInstall(handle(), 1), -1);
        c.setUp(sim());
        EXPECT_EQ(versionAfter(handle(), 1), untouched());
        EXPECT_TRUE(closed());
        // Takes back both kinds of failure, whichever the row used, so the next row starts with a
        // device that answers.
        sim().refuseConnections(0);
        sim().allowRequest("StartSession");
    }
}

TEST_F(DeviceSettings, SessionThatFailsOnceIsStartedAgain) {
    sim().setApplications(allThree());
    // The cable is pulled at the first StartSession; the retry reconnects and gets its session.
    sim().cutConnectionsAfter("lockdown", "StartSession", 1);
    int answer = -5;
    PlistRef list = applicationList(handle(), &answer);
    EXPECT_EQ(answer, 0);
    ASSERT_TRUE(list);
    EXPECT_EQ(keysOf(list).count("net.whatsapp.WhatsApp"), 1u);
    EXPECT_EQ(sim().countRequests("lockdown", "StartSession"), 2u);
    EXPECT_TRUE(closed());
}

TEST_F(DeviceSettings, BrokenLookupLeavesNoList) {
    sim().setApplications(allThree());
    // The connection breaks after the session and the service start have worked, so this is no
    // case for the -1 of a failed connection. The cut is set again before each of the following
    // questions.
    sim().cutConnectionsAfter(kInstallationProxy, "Lookup", 1);
    int answer = -5;
    EXPECT_FALSE(applicationList(handle(), &answer));
    EXPECT_EQ(answer, 0) << "a lookup that gave nothing is no failure of the question";
    sim().cutConnectionsAfter(kInstallationProxy, "Lookup", 1);
    // Without a list nothing can be said about the application, so the answer is -1, although
    // GetApplicationContent itself reported 0 for the same failure.
    EXPECT_EQ(CheckAppisInstall(handle(), 1), -1);
    sim().cutConnectionsAfter(kInstallationProxy, "Lookup", 1);
    EXPECT_EQ(versionAfter(handle(), 1), untouched());
    EXPECT_TRUE(closed());
}

TEST_F(DeviceSettings, EveryQuestionWorksOverTls) {
    // As a current device does it: TLS on the session and on the installation proxy.
    sim().setSessionSsl(true);
    sim().setServiceSsl(true);
    sim().setApplications(allThree());
    sources(sim(), texts({Plist::string("iCloud")}));
    sim().setValue(kFindMy, "IsAssociated", true);
    EXPECT_EQ(CheckContactsiCloudisOpen(handle()), 1);
    EXPECT_EQ(CheckFindMyiPhoneisOpen(handle()), 1);
    EXPECT_EQ(CheckAppisInstall(handle(), 3), 1);
    EXPECT_EQ(versionAfter(handle(), 2), copied("2.23.24.76"));
    // A recorded version shows that a TLS handshake took place. Without this check the answers
    // above could have come over plain connections unnoticed.
    EXPECT_FALSE(sim().lastTlsVersion().empty());
    EXPECT_TRUE(closed());
}

// ---------------------------------------------------------------------------
// Objects that cannot be asked

TEST_F(DeviceSettings, NullDeviceAndRemovedDeviceAskNothing) {
    sim().setApplications(allThree());
    // A variable of type void* is needed because a bare nullptr next to handle() would keep the
    // braced list in the loop from having a single element type.
    void* nullDevice = nullptr;
    // The object stays alive and handle() is still a valid pointer, but there is no device behind
    // it any more. Both kinds of argument must give the same answers.
    object->forgetDevice();
    for (void* device : {nullDevice, handle()}) {
        sim().clearRequests();
        EXPECT_EQ(CheckContactsiCloudisOpen(device), -1);
        EXPECT_EQ(CheckFindMyiPhoneisOpen(device), -1);
        unsigned char sentinel = 1;
        // Starts non-null, so the null below shows that the output is cleared even when the
        // question is refused.
        unsigned char* buffer = &sentinel;
        unsigned long long length = 9;
        EXPECT_EQ(GetApplicationContent(&buffer, length, device), -1);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(length, 0u);
        // Selector 4 answers 0 on a device that can be asked. Here it answers -1 like the others,
        // because there is no list to look in.
        for (int selector : {1, 2, 3, 4}) {
            EXPECT_EQ(CheckAppisInstall(device, selector), -1);
            EXPECT_EQ(versionAfter(device, selector), untouched());
        }
        // A failed connection would also answer -1. The empty request record shows that the
        // questions gave up before sending anything.
        EXPECT_TRUE(sim().requests().empty()) << "the platform was called";
    }
}

TEST_F(DeviceSettings, NullBufferPlaceIsRefusedWithoutAsking) {
    unsigned long long length = 9;
    EXPECT_EQ(GetApplicationContent(nullptr, length, handle()), -1);
    // The length is reset although there is no place for a buffer, so a caller does not read a
    // stale size.
    EXPECT_EQ(length, 0u);
    GetAppVersion(handle(), 1, nullptr);
    EXPECT_TRUE(sim().requests().empty());
}

// ---------------------------------------------------------------------------
// The scenario file of the settings devices

TEST(SettingsScenario, EveryDeviceAnswersAsItsScenarioSays) {
    std::string error;
    auto devices = devicesim::loadScenario(kSettingsScenario, &error);
    // The loader's error text is printed when the number of devices is wrong, for example when the
    // scenario cannot be read.
    ASSERT_EQ(devices.size(), 4u) << error;
    struct Expected {
        int iCloud, findMy;
        int installed[4];         // selectors 1 to 4
        const char* versions[3];  // selectors 1 to 3; null: untouched
    };
    // Keyed by device name, so the order in the scenario file does not matter; a device with an
    // unknown name fails the lookup below. Device B is the case where two applications count as
    // installed and yet no version is copied.
    const std::map<std::string, Expected> expected = {
        {"Settings iPhone A", {1, 1, {1, 1, 1, 0}, {"8.0.44", "2.23.24.76", "9.0.1"}}},
        {"Settings iPhone B", {0, 1, {1, 1, 0, 0}, {nullptr, nullptr, nullptr}}},
        {"Settings iPhone C", {-1, 0, {0, 0, 0, 0}, {nullptr, nullptr, nullptr}}},
        {"Settings iPhone D", {0, -1, {0, 0, 0, 0}, {nullptr, nullptr, nullptr}}},
    };
    for (const auto& sim : devices) {
        const std::string name = sim->value("", "DeviceName").asString();
        SCOPED_TRACE(name);
        ASSERT_EQ(expected.count(name), 1u);
        const Expected& e = expected.at(name);
        // Has to be read before attaching, because building the host's object uses up the refusal
        // that the scenario sets.
        const bool refusesFirst = sim->refusedConnectionsLeft() > 0;
        // Lives for one round of the loop, so each device is detached before the next one is
        // attached.
        platformtest::AttachedDevice attached(sim);
        ASSERT_NE(attached.ref(), nullptr);
        std::shared_ptr<AMDevice> object = AMDevice::deviceFrom(attached.ref());
        ASSERT_TRUE(object);
        if (refusesFirst) {
            // The object's own first connection met the refusal; its identity reads got through.
            EXPECT_EQ(sim->refusedConnectionsLeft(), 0u);
            EXPECT_EQ(object->deviceName(), name);
            // Set again so that the next question meets a refused connection too and must answer
            // through its retry.
            sim->refuseConnections(1);
        }
        // Asked before the settings questions because this query is known from the tests above to
        // try again after one refused connection. The loop further down therefore starts at
        // selector 2.
        EXPECT_EQ(CheckAppisInstall(object.get(), 1), e.installed[0]);
        EXPECT_EQ(CheckContactsiCloudisOpen(object.get()), e.iCloud);
        EXPECT_EQ(CheckFindMyiPhoneisOpen(object.get()), e.findMy);
        for (int selector = 2; selector <= 4; ++selector)
            EXPECT_EQ(CheckAppisInstall(object.get(), selector), e.installed[selector - 1]) << selector;
        for (int selector = 1; selector <= 3; ++selector)
            EXPECT_EQ(versionAfter(object.get(), selector),
                      e.versions[selector - 1] ? copied(e.versions[selector - 1]) : untouched())
                << selector;
    }
}

}  // namespace
