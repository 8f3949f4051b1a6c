// The device object's application lookups against the simulated device: the
// attributes asked for, the user's applications, one application by
// identifier, a refused service and a removed device; and the delegate the
// installation-proxy factory sets.
#include "devmgr/support/ServiceClientTest.h"

#include "Module/DeviceManager/AMInstallationProxy.h"

#include <algorithm>
#include <set>

using namespace devmgrtest;
using devicesim::Plist;

namespace {

// One spelling serves both the refuse and allow switches and the search of recorded requests, so a
// refused service and a counted one are sure to be the same.
const char kProxy[] = "com.apple.mobile.installation_proxy";

// Keeps one entry per element, with "?" where stringOf yields no value, so sizes and positions
// still match the array. A null array and an empty one both give an empty vector.
std::vector<std::string> textsOf(plist_t array) {
    std::vector<std::string> out;
    for (uint32_t i = 0; array && i < plist_array_get_size(array); ++i)
        out.push_back(PlistRef::stringOf(plist_array_get_item(array, i)).value_or("?"));
    return out;
}

// Keeps the order of the simulator's record, which expectClosedUp relies on when it reads the last
// name.
std::vector<std::string> lockdownRequests(const devicesim::Device& sim) {
    std::vector<std::string> out;
    for (const auto& r : sim.requests("lockdown")) out.push_back(r.name);
    return out;
}

class InstalledApplications : public ServiceClientTest {
protected:
    // The connection and session the last request opened were closed again.
    void expectClosedUp() {
        std::vector<std::string> lockdown = lockdownRequests(*sim);
        // Guards back(), which is undefined on an empty vector. A fatal assertion in a helper
        // returns only from the helper, so the calling test carries on after it.
        ASSERT_FALSE(lockdown.empty());
        EXPECT_EQ(lockdown.back(), "StopSession");
        EXPECT_TRUE(waitClosed(sim));
    }
};

TEST_F(InstalledApplications, DefaultReturnAttributesOrTheChosenOnes) {
    PlistRef options = device->defaultReturnAttributes();
    ASSERT_EQ(options.type(), PLIST_DICT);
    EXPECT_EQ(plist_dict_get_size(options.get()), 1u);
    // Comparing vectors checks the order of the attributes as well as their names.
    EXPECT_EQ(textsOf(options["ReturnAttributes"]),
              (std::vector<std::string>{"CFBundleIdentifier", "ApplicationDSID", "ApplicationType", "CFBundleExecutable",
                                        "CFBundleDisplayName", "CFBundleIconFile", "CFBundleName",
                                        "CFBundleShortVersionString", "CFBundleSupportedPlatforms", "CFBundleVersion",
                                        "MinimumOSVersion", "UIDeviceFamily", "UIFileSharingEnabled"}));
    // The chosen list replaces the defaults rather than adding to them.
    device->setApplicationAttributes(std::vector<std::string>{"CFBundleIdentifier", "Path"});
    EXPECT_EQ(textsOf(device->defaultReturnAttributes()["ReturnAttributes"]),
              (std::vector<std::string>{"CFBundleIdentifier", "Path"}));
    // An empty list counts as a choice too: it does not bring the defaults back.
    device->setApplicationAttributes(std::vector<std::string>{});
    EXPECT_TRUE(textsOf(device->defaultReturnAttributes()["ReturnAttributes"]).empty());
}

TEST_F(InstalledApplications, OnlyTheUsersApplications) {
    Plist apps = Plist::array();
    for (const char* type : {"User", "System", "User", "Hidden"}) {
        Plist a = Plist::dict();
        // size() is read before the append, so the identifiers end in User0, System1, User2 and
        // Hidden3.
        a.set("CFBundleIdentifier", Plist::string(std::string("com.example.") + type + std::to_string(apps.size())));
        a.set("CFBundleName", Plist::string(std::string(type) + " app"));
        a.set("ApplicationType", Plist::string(type));
        // Every application has a path here, so a null "Path" in the answer comes from the
        // attributes requested and not from the data.
        a.set("Path", Plist::string("/private/var/containers/Bundle/Application/X/App.app"));
        apps.append(a);
    }
    sim->setApplications(apps);
    sim->clearRequests();
    auto installed = device->installedApplications();
    ASSERT_TRUE(installed);
    // A set leaves the order of the returned applications open.
    std::set<std::string> ids;
    for (const auto& a : *installed) {
        ids.insert(*a->bundleid());
        EXPECT_EQ(a->appname(), "User app");
        EXPECT_TRUE(a->valueForKey("Path").isNull());  // not among the attributes asked for
    }
    EXPECT_EQ(ids, (std::set<std::string>{"com.example.User0", "com.example.User2"}));
    EXPECT_FALSE(device->lasterror());
    auto lookups = sim->requests(kProxy, "Lookup");
    ASSERT_EQ(lookups.size(), 1u);
    // 13 is the length of the default list spelled out in the first test; a change to the defaults
    // has to reach both places.
    EXPECT_EQ(textsOf(plist_dict_get_item(lookups[0].message.at("ClientOptions"), "ReturnAttributes")).size(), 13u);
    expectClosedUp();

    // Without "ApplicationType" among the attributes no application counts as the user's.
    device->setApplicationAttributes(std::vector<std::string>{"CFBundleIdentifier", "CFBundleName"});
    installed = device->installedApplications();
    // The answer is present but empty, unlike the null that a refused lookup gives.
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->empty());
}

TEST_F(InstalledApplications, OneApplicationByIdentifierWhateverItsType) {
    auto safari = device->installedApplicationWithId("com.apple.mobilesafari");
    ASSERT_TRUE(safari);
    EXPECT_EQ(safari->appname(), "MobileSafari");
    // A system application is found here, though installedApplications would leave it out: the
    // lookup by identifier does not filter on type.
    EXPECT_EQ(PlistRef::stringOf(safari->valueForKey("ApplicationType").node()), "System");
    auto notebook = device->installedApplicationWithId("com.example.notebook");
    ASSERT_TRUE(notebook);
    EXPECT_EQ(notebook->description(), "<AMApplication name=Notebook id=com.example.notebook>");
    // An unknown identifier gives null without setting an error, so lasterror is what tells "not
    // installed" from "could not ask".
    EXPECT_FALSE(device->installedApplicationWithId("com.example.absent"));
    EXPECT_FALSE(device->lasterror());
    expectClosedUp();
}

TEST_F(InstalledApplications, RefusedLookupAnswersNullAndSaysWhy) {
    sim->refuseService(kProxy, "ServiceProhibited");
    sim->clearRequests();
    EXPECT_FALSE(device->installedApplications());
    ASSERT_TRUE(device->lasterror());
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // reason after the prefix is left open.
    EXPECT_EQ(device->lasterror()->rfind("AMDeviceLookupApplications failed: ", 0), 0u) << *device->lasterror();
    // The session has to be stopped on the failure path as well.
    expectClosedUp();
    EXPECT_FALSE(device->installedApplicationWithId("com.example.notebook"));
    EXPECT_EQ(device->lasterror()->rfind("AMDeviceLookupApplications failed: ", 0), 0u);
    sim->allowService(kProxy);
    EXPECT_TRUE(device->installedApplicationWithId("com.example.notebook"));
    // A lookup that succeeds clears the error left by the earlier refusal.
    EXPECT_FALSE(device->lasterror());
}

TEST_F(InstalledApplications, RemovedDeviceIsNeverAsked) {
    sim->clearRequests();
    device->forgetDevice();
    EXPECT_FALSE(device->installedApplications());
    EXPECT_FALSE(device->installedApplicationWithId("com.example.notebook"));
    // No service name is given, so even a lockdown request would fail this.
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(InstalledApplications, FactorySetsTheDelegate) {
    std::vector<std::string> calls;
    InstallationProxyDelegate delegate;
    // The callbacks hold calls by reference and the proxy is given the delegate's address, so both
    // are declared before the proxy and outlive it.
    delegate.operationStarted = [&](plist_t) { calls.push_back("started"); };
    delegate.operationCompleted = [&](plist_t) { calls.push_back("completed"); };
    std::unique_ptr<AMInstallationProxy> proxy = device->newAMInstallationProxyWithDelegate(&delegate);
    ASSERT_TRUE(proxy);
    auto found = proxy->lookupTypeWithAttribute(std::string("User"), std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->count("com.example.notebook"), 1u);
    EXPECT_EQ(calls, (std::vector<std::string>{"started", "completed"}));

    auto silent = device->newAMInstallationProxyWithDelegate(nullptr);
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->lookupTypeWithAttribute(std::nullopt, std::nullopt));
    // Still the two entries from the first lookup: the proxy made without a delegate works and
    // reports nothing to the earlier one.
    EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
