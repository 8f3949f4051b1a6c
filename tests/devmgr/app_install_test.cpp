// An application's life on the simulated device through the installation
// proxy: a package uploaded over AFC into "PublicStaging", installed,
// upgraded, archived, restored, its archive removed and the application
// uninstalled, each with the device's progress replies handed to the
// delegate; and the device's error replies.
#include "devmgr/support/ServiceClientTest.h"

#include "DeviceSim/Zip.h"
#include "Module/DeviceManager/AFCDirectoryAccess.h"
#include "Module/DeviceManager/AMInstallationProxy.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

using namespace devmgrtest;
using devicesim::Plist;

namespace {

// Both tests expect the device to start without this identifier: the first wants exactly one match
// after its install, and in the error test archive and restore must answer LookupFailed for it.
const char kId[] = "com.example.pad";

// A package (.ipa) holding Payload/Pad.app with its Info.plist and executable.
std::string package(const std::string& version) {
    // Only the version differs from one package to the next, so a later "2.0" in a lookup or in
    // the archive proves that the upgrade replaced "1.0". CFBundleExecutable has to match the file
    // name under Payload/Pad.app.
    Plist info = Plist::dict();
    info.set("CFBundleIdentifier", Plist::string(kId));
    info.set("CFBundleDisplayName", Plist::string("Pad"));
    info.set("CFBundleExecutable", Plist::string("Pad"));
    info.set("CFBundleVersion", Plist::string(version));
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // the E of ELF is one.
    return devicesim::applicationPackage("Pad.app", info.toXml(), {{"Payload/Pad.app/Pad", "\x7f" "ELF"}});
}

// The delegate's calls: the requests' commands, and each reply's "Status" (or "Error").
struct Progress {
    // The lambdas hold this, so a Progress must stay where it was built; a copy's delegate would
    // go on filling the original's calls.
    Progress() {
        delegate.operationStarted = [this](plist_t r) { calls.push_back("started " + text(r, "Command")); };
        delegate.operationContinues = [this](plist_t r) {
            // "Error" is looked for first, so a reply {Error: LookupFailed} is noted as "error
            // LookupFailed", while {Status: Complete} is noted as plain "Complete".
            calls.push_back(PlistRef::member(r, "Error") ? "error " + text(r, "Error") : text(r, "Status"));
        };
        delegate.operationCompleted = [this](plist_t r) { calls.push_back("completed " + text(r, "Command")); };
    }
    // Where there is no text to read, the entry becomes "-", which matches none of the expected
    // lists and so shows up in the comparison.
    static std::string text(plist_t dict, const char* key) {
        return PlistRef::stringOf(PlistRef::member(dict, key)).value_or("-");
    }
    // Hands over the calls and leaves the list empty, so each check sees only what came since the
    // previous take. A step that reports to the delegate without a take after it would spoil the
    // next comparison.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    InstallationProxyDelegate delegate;
    std::vector<std::string> calls;
};

// One proxy serves a whole test, so each operation also depends on the previous one having read
// its replies to the end.
class AppInstallTest : public ServiceClientTest {
protected:
    // The base class goes first because it provides the device used here. A failed assertion in
    // SetUp keeps the test body from running, so the tests can use proxy unchecked.
    void SetUp() override {
        ServiceClientTest::SetUp();
        proxy = device->newAMInstallationProxyWithDelegate(&progress.delegate);
        ASSERT_TRUE(proxy);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion, which is why the host files are removed
        // here and not at the end of upload. The result of unlink is ignored, since a listed file
        // may never have been written.
        for (const std::string& f : hostFiles) unlink(f.c_str());
        ServiceClientTest::TearDown();
    }
    // Puts the package into the device's media folder through the library's own AFC client.
    void upload(const std::string& bytes, const std::string& remote) {
        // The process id keeps test programs running side by side apart, and the count of files so
        // far keeps the uploads of one test apart: the first ends in "_0.ipa", the second in
        // "_1.ipa".
        const std::string local = ::testing::TempDir() + "pad_" + std::to_string(getpid()) + "_" +
                                  std::to_string(hostFiles.size()) + ".ipa";
        hostFiles.push_back(local);
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the copy below reads a complete file.
        std::ofstream(local, std::ios::binary) << bytes;
        auto media = make([](AMDevice& d) { return AFCMediaDirectory::initWithAMDevice(d); });
        // A fatal assertion in this helper returns from upload only; the calling test is marked
        // failed but goes on.
        ASSERT_TRUE(media);
        // The folder is created on the first upload alone, as both tests upload twice to the same
        // device.
        if (!media->fileExistsAtPath(std::string("/PublicStaging"))) {
            ASSERT_TRUE(media->mkdir(std::string("/PublicStaging")));
        }
        ASSERT_TRUE(media->copyLocalFileToRemoteFile(local, remote)) << media->lasterror().value_or("");
    }
    // Asks the device object and not the proxy, so the question leaves no entry in progress.
    bool installed() { return static_cast<bool>(device->installedApplicationWithId(kId)); }
    std::vector<std::string> archived() {
        auto ids = proxy->archivedAppBundleIds();
        EXPECT_TRUE(ids);
        // A missing answer has already been recorded as a failure above; without that, the empty
        // list returned here would pass for "no archives".
        return ids.value_or(std::vector<std::string>{});
    }

    // Declared before proxy and therefore destroyed after it, so the delegate pointer held by the
    // proxy stays valid for the proxy's whole life.
    Progress progress;
    std::unique_ptr<AMInstallationProxy> proxy;
    std::vector<std::string> hostFiles;
};

// The full order of the device's replies, shared by install and upgrade. The lists are compared
// whole, so an added, missing or swapped step fails the test.
const std::vector<std::string> kInstallReplies = {
    "CreatingStagingDirectory", "ExtractingPackage",        "InspectingPackage",     "TakingInstallLock",
    "PreflightingApplication",  "InstallingEmbeddedProfile", "VerifyingApplication", "CreatingContainer",
    "InstallingApplication",    "PostflightingApplication", "SandboxingApplication", "GeneratingApplicationMap",
    "Complete",
};

// Takes the replies by value, so kInstallReplies itself is not changed. framed("Restore",
// {"RestoringApplication", "Complete"}) gives "started Restore", "RestoringApplication",
// "Complete", "completed Restore".
std::vector<std::string> framed(const char* command, std::vector<std::string> replies) {
    replies.insert(replies.begin(), std::string("started ") + command);
    replies.push_back(std::string("completed ") + command);
    return replies;
}

TEST_F(AppInstallTest, InstallUpgradeArchiveRestoreAndUninstall) {
    upload(package("1.0"), "/PublicStaging/pad.ipa");
    // The proxy names the package without the leading slash that the AFC upload used for the same
    // file.
    ASSERT_TRUE(proxy->install(std::string("PublicStaging/pad.ipa")));
    EXPECT_EQ(progress.take(), framed("Install", kInstallReplies));
    auto app = device->installedApplicationWithId(kId);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->appname(), "Pad");
    EXPECT_EQ(PlistRef::stringOf(app->valueForKey("CFBundleVersion").node()), "1.0");
    auto users = device->installedApplications();
    ASSERT_TRUE(users);
    // Exactly one match rules out a duplicate entry as well as a missing one.
    EXPECT_EQ(std::count_if(users->begin(), users->end(), [](const auto& a) { return a->bundleid() == kId; }), 1);

    upload(package("2.0"), "/PublicStaging/pad2.ipa");
    ASSERT_TRUE(proxy->upgradeFrom(std::string(kId), std::string("PublicStaging/pad2.ipa")));
    EXPECT_EQ(progress.take(), framed("Upgrade", kInstallReplies));
    auto found = proxy->lookupTypeWithAttribute(std::string("User"), std::nullopt);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->count(kId), 1u);
    EXPECT_EQ(PlistRef::stringOf(found->at(kId)->valueForKey("CFBundleVersion").node()), "2.0");
    EXPECT_TRUE(found->at(kId)->appdir());
    // Unlike the archive list further down, a lookup does report to the delegate; its calls are
    // dropped here so that the Archive check starts from an empty list.
    progress.take();

    // Container and payload are both archived and the application is uninstalled, so from here on
    // it exists only as an archive until the restore.
    EXPECT_TRUE(proxy->archiveContainerPayloadUninstall(std::string(kId), true, true, true));
    EXPECT_EQ(progress.take(), framed("Archive", {"ArchivingApplication", "Complete"}));
    EXPECT_FALSE(installed());
    EXPECT_EQ(archived(), std::vector<std::string>{kId});
    PlistRef info = proxy->archivedAppInfo();
    EXPECT_EQ(PlistRef::stringOf(PlistRef::member(info[kId], "CFBundleVersion")), "2.0");
    EXPECT_TRUE(progress.take().empty());  // the archive list tells the delegate nothing

    EXPECT_TRUE(proxy->restore(std::string(kId)));
    EXPECT_EQ(progress.take(), framed("Restore", {"RestoringApplication", "Complete"}));
    EXPECT_TRUE(installed());

    // The archive outlives the restore, so it has to be removed by a request of its own, and only
    // after the restore that reads it.
    EXPECT_TRUE(proxy->removeArchive(std::string(kId)));
    EXPECT_EQ(progress.take(), framed("RemoveArchive", {"RemovingArchive", "Complete"}));
    EXPECT_TRUE(archived().empty());

    EXPECT_TRUE(proxy->uninstall(std::string(kId)));
    EXPECT_EQ(progress.take(), framed("Uninstall", {"RemovingApplication", "GeneratingApplicationMap", "Complete"}));
    EXPECT_FALSE(installed());
    EXPECT_FALSE(proxy->lasterror());
}

TEST_F(AppInstallTest, ArchiveThatKeepsTheApplication) {
    // Container only and no uninstall, on an application the device already has; it must end up
    // both installed and archived.
    EXPECT_TRUE(proxy->archiveContainerPayloadUninstall(std::string("com.example.notebook"), true, false, false));
    EXPECT_EQ(progress.take(), framed("Archive", {"ArchivingApplication", "Complete"}));
    EXPECT_TRUE(device->installedApplicationWithId("com.example.notebook"));
    EXPECT_EQ(archived(), std::vector<std::string>{"com.example.notebook"});
}

TEST_F(AppInstallTest, DeviceErrorsReachTheDelegateAndEndTheOperation) {
    std::string broken = package("1.0");
    // A zip keeps its directory at the end, so half of the file can be uploaded and found but not
    // unpacked.
    broken.resize(broken.size() / 2);
    upload(broken, "/PublicStaging/broken.ipa");
    // A sound zip without an application bundle gets one step further than the broken one: it is
    // extracted and then fails inspection.
    upload(devicesim::writeZip({{"Payload/readme.txt", "no bundle"}}), "/PublicStaging/empty.ipa");
    struct Case {
        const char* what;
        std::function<bool(AMInstallationProxy&)> call;
        std::vector<std::string> calls;
        // What the call returns. It is true for archive and restore even though the device refuses
        // them, because those two answer yes once the request has been sent.
        bool answer;
    };
    const Case cases[] = {
        {"missing package", [](AMInstallationProxy& p) { return p.install(std::string("PublicStaging/absent.ipa")); },
         framed("Install", {"CreatingStagingDirectory", "error PackageExtractionFailed"}), false},
        {"broken package", [](AMInstallationProxy& p) { return p.install(std::string("PublicStaging/broken.ipa")); },
         framed("Install", {"CreatingStagingDirectory", "ExtractingPackage", "error PackageExtractionFailed"}), false},
        {"package without a bundle",
         [](AMInstallationProxy& p) { return p.upgradeFrom(std::string(kId), std::string("PublicStaging/empty.ipa")); },
         framed("Upgrade", {"CreatingStagingDirectory", "ExtractingPackage", "InspectingPackage",
                            "error PackageInspectionFailed"}),
         false},
        {"system application", [](AMInstallationProxy& p) { return p.uninstall(std::string("com.apple.mobilesafari")); },
         framed("Uninstall", {"error UninstallProhibited"}), false},
        {"no identifier", [](AMInstallationProxy& p) { return p.uninstall(std::nullopt); },
         framed("Uninstall", {"error MissingApplicationIdentifier"}), false},
        {"archive of an absent application",
         [](AMInstallationProxy& p) { return p.archiveContainerPayloadUninstall(std::string(kId), true, true, false); },
         framed("Archive", {"error LookupFailed"}), true},
        {"restore without archive", [](AMInstallationProxy& p) { return p.restore(std::string(kId)); },
         framed("Restore", {"error LookupFailed"}), true},
        {"removal of no archive", [](AMInstallationProxy& p) { return p.removeArchive(std::string(kId)); },
         framed("RemoveArchive", {"error ArchiveDestructionFailed"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(*proxy), c.answer);
        EXPECT_EQ(progress.take(), c.calls);
        // Ended by the device's error reply, not by a read that gave up.
        EXPECT_FALSE(proxy->lasterror());
    }
    EXPECT_FALSE(installed());
    // The stream is still in step.
    auto all = proxy->browse(std::nullopt);
    ASSERT_TRUE(all);
    // The three applications the device started with: no failed install added one, and the refused
    // uninstall of com.apple.mobilesafari took none away.
    EXPECT_EQ(all->size(), 3u);
}

}  // namespace
