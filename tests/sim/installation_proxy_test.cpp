// The simulated installation proxy spoken to directly: what it answers to each command and
// what each one changes on the device (its application list, its files, its archives).
#include "sim/support/Packages.h"
#include "sim/support/SimDeviceTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using devicesim::Fault;
using devicesim::Plist;
using devicesim::plistString;
using devicesim::ZipEntry;
using simtest::appInfo;
using simtest::hostExists;
using simtest::ipa;
using simtest::readHostFile;

namespace {

// Used both to open the connection and to name the service when a fault is injected.
constexpr char kProxy[] = "com.apple.mobile.installation_proxy";

// Builds a command with string keys at the top level. ClientOptions is added just when `options`
// holds something, so a default Plist() leaves the key out and does not send an empty one.
Plist request(const std::string& command, std::vector<std::pair<std::string, std::string>> keys = {},
              Plist options = Plist()) {
    Plist r = Plist::dict();
    r.set("Command", Plist::string(command));
    for (const auto& [k, v] : keys) r.set(k, Plist::string(v));
    if (options) r.set("ClientOptions", std::move(options));
    return r;
}

// For the commands that name an application by its bundle identifier, such as Uninstall, Archive
// and Restore.
Plist idRequest(const std::string& command, const std::string& bundleId, Plist options = Plist()) {
    return request(command, {{"ApplicationIdentifier", bundleId}}, std::move(options));
}

// Turns replies into short texts for comparison with an expected list: a progress reply gives its
// Status, an error reply gives for example "Error:LookupFailed".
std::vector<std::string> statuses(const std::vector<Plist>& replies) {
    std::vector<std::string> out;
    for (const Plist& r : replies) out.push_back(r.hasKey("Error") ? "Error:" + r.stringAt("Error") : r.stringAt("Status"));
    return out;
}

// Each test talks over one connection that SetUp opens and that stays open across commands. `run`
// sends a command and collects its replies, `install` builds on it, and the other helpers look at
// the device's files and application list to see what a command really changed.
class SimInstallationProxy : public simtest::SimDeviceTest {
protected:
    void SetUp() override {
        // The base class has to go first, because startService needs the device it prepares.
        SimDeviceTest::SetUp();
        proxy = startService(kProxy);
        ASSERT_TRUE(proxy);
    }

    // Sends a request and reads its replies up to the last one (Complete or an error).
    std::vector<Plist> run(const Plist& req) {
        std::vector<Plist> replies;
        EXPECT_TRUE(proxy->send(req));
        // Progress replies keep the loop going. It has to read up to the last reply, because one
        // left unread would be taken as the answer to the next command on this connection.
        for (;;) {
            Plist r = proxy->receive();
            // Ends with a recorded failure and the replies so far, so the test does not wait
            // forever for a Complete that never comes.
            if (!r) {
                ADD_FAILURE() << "no reply after " << replies.size() << " to " << req.toXml();
                return replies;
            }
            replies.push_back(r);
            if (r.hasKey("Error") || r.stringAt("Status") == "Complete") return replies;
        }
    }

    // Looks an application up in the device's present list; an empty Plist, which tests as false,
    // means it is not installed.
    Plist app(const std::string& bundleId) const {
        Plist apps = device->applications();
        for (uint32_t i = 0; i < apps.size(); ++i) {
            // plist_array_get_item returns a node that the array still owns. The copy lets the
            // result outlive `apps`.
            Plist a(plist_copy(plist_array_get_item(apps.get(), i)));
            if (a.stringAt("CFBundleIdentifier") == bundleId) return a;
        }
        return Plist();
    }

    // Puts a package into the staging folder and installs it.
    std::vector<Plist> install(const std::string& name, const std::string& bytes, const std::string& command = "Install") {
        // The file is put straight into the AFC folder, and the same relative path is then sent as
        // PackagePath.
        EXPECT_TRUE(device->putFile("com.apple.afc", "PublicStaging/" + name, bytes));
        Plist options = Plist::dict();
        options.set("PackageType", Plist::string("Developer"));
        // `command` lets Upgrade use the same staging and options as Install.
        return run(request(command, {{"PackagePath", "PublicStaging/" + name}}, options));
    }

    // Writes a file into the application's Documents as the application would; its host path,
    // or "" when that failed.
    std::string putDocument(const std::string& bundleId, const std::string& name, const std::string& text) {
        std::string folder = device->containerFolder(bundleId);
        if (folder.empty()) return folder;
        // The stream closes when the method returns, so the text is in the file before the caller
        // goes on.
        std::ofstream out(folder + "/Documents/" + name, std::ios::binary);
        out << text;
        return out.good() ? folder + "/Documents/" + name : std::string();
    }

    // Maps a path as the device reports it to the host. The two are simply joined, so `devicePath`
    // must begin with "/".
    std::string onDevice(const std::string& devicePath) const { return device->rootFolder() + devicePath; }

    // The house arrest answer to a VendContainer for the application.
    std::string vend(const std::string& bundleId) {
        // Uses a connection of its own, so `proxy` is not disturbed. "no service" matches none of
        // the expected answers and therefore shows up as a failed comparison.
        auto ha = startService("com.apple.mobile.house_arrest");
        if (!ha) return "no service";
        Plist req = Plist::dict();
        req.set("Command", Plist::string("VendContainer"));
        req.set("Identifier", Plist::string(bundleId));
        ha->send(req);
        Plist r = ha->receive();
        return r.hasKey("Error") ? r.stringAt("Error") : r.stringAt("Status");
    }

    std::unique_ptr<simtest::DeviceLink> proxy;
};

// Twelve progress steps and the final Complete, in order. Install and Upgrade, from a package or
// from a developer folder, are all compared with this list, so a changed step affects each of
// those tests.
const std::vector<std::string> kInstallSteps = {
    "CreatingStagingDirectory", "ExtractingPackage", "InspectingPackage", "TakingInstallLock",
    "PreflightingApplication", "InstallingEmbeddedProfile", "VerifyingApplication", "CreatingContainer",
    "InstallingApplication", "PostflightingApplication", "SandboxingApplication", "GeneratingApplicationMap",
    "Complete"};

TEST_F(SimInstallationProxy, InstallReportsEveryStepAndAddsTheApplication) {
    auto replies = install("Hello.ipa", ipa("Hello.app", appInfo("com.example.hello", "7"),
                                            {{"Payload/Hello.app/Hello", "executable"}}));
    EXPECT_EQ(statuses(replies), kInstallSteps);
    uint64_t last = 0;
    // Leaves out the last reply, which carries no percentage. Adding to `i` rather than
    // subtracting from size() avoids wrapping round when there are no replies.
    for (size_t i = 0; i + 1 < replies.size(); ++i) {
        ASSERT_TRUE(replies[i].hasKey("PercentComplete")) << replies[i].toXml();
        uint64_t pc = simtest::uintAt(replies[i], "PercentComplete");
        // Two steps may report the same percentage, but it must not go back, and 100 is not
        // reached before Complete.
        EXPECT_GE(pc, last);
        EXPECT_LT(pc, 100u);
        last = pc;
    }
    // Complete holds its Status and nothing else.
    EXPECT_EQ(replies.back().size(), 1u) << replies.back().toXml();

    Plist a = app("com.example.hello");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.stringAt("ApplicationType"), "User");
    EXPECT_EQ(a.stringAt("CFBundleVersion"), "7");
    EXPECT_EQ(a.stringAt("MinimumOSVersion"), "12.0");  // the Info.plist's own keys
    const std::string path = a.stringAt("Path");
    // rfind with position 0 looks just at the start of the text, so this is a prefix test.
    EXPECT_EQ(path.rfind("/private/var/containers/Bundle/Application/", 0), 0u) << path;
    // "/Hello.app" has 10 characters: the bundle keeps its folder name from the package.
    EXPECT_EQ(path.substr(path.size() - 10), "/Hello.app");
    EXPECT_EQ(a.stringAt("Container").rfind("/private/var/mobile/Containers/Data/Application/", 0), 0u);
    EXPECT_EQ(readHostFile(onDevice(path + "/Hello")), "executable");

    // The same connection goes on; the lookup and house arrest see the new application.
    Plist opts = Plist::dict();
    // BundleIDs limits the lookup to one application and ReturnAttributes names the values wanted,
    // among them two sizes that are not kept in the application list.
    Plist ids = Plist::array();
    ids.append(Plist::string("com.example.hello"));
    opts.set("BundleIDs", ids);
    Plist attrs = Plist::array();
    for (const char* k : {"CFBundleIdentifier", "StaticDiskUsage", "DynamicDiskUsage"}) attrs.append(Plist::string(k));
    opts.set("ReturnAttributes", attrs);
    auto lookup = run(request("Lookup", {}, opts));
    ASSERT_EQ(lookup.size(), 1u);
    Plist found = lookup[0].copyAt("LookupResult");
    // A lookup result is keyed by bundle identifier, so exactly the one asked for must be there.
    EXPECT_EQ(found.keys(), std::vector<std::string>{"com.example.hello"});
    // Worked out when asked for: the bundle's bytes (Info.plist and executable), an empty container.
    Plist usage = found.copyAt("com.example.hello");
    // The Info.plist's length as XML plus 10 bytes for the text "executable".
    EXPECT_EQ(simtest::uintAt(usage, "StaticDiskUsage"),
              appInfo("com.example.hello", "7").toXml().size() + std::string("executable").size());
    // Presence is checked apart from the value, so the 0 below is known to be an answer.
    EXPECT_TRUE(usage.hasKey("DynamicDiskUsage"));
    EXPECT_EQ(simtest::uintAt(usage, "DynamicDiskUsage"), 0u);
    EXPECT_FALSE(a.hasKey("StaticDiskUsage"));
    EXPECT_EQ(vend("com.example.hello"), "Complete");
}

TEST_F(SimInstallationProxy, PackageProblemsEndInAnErrorReplyAtTheStepThatFindsThem) {
    ASSERT_TRUE(device->putFile("com.apple.afc2", "Outside.ipa", ipa("Out.app", appInfo("com.example.out", "1"))));
    Plist noId = appInfo("com.example.x", "1");
    // Starts from a complete Info.plist and takes one key away, so the missing identifier is the
    // only thing wrong with that package.
    plist_dict_remove_item(noId.get(), "CFBundleIdentifier");
    // A valid package, from which the "truncated zip" case drops the last 8 bytes. A zip's
    // directory is located through a record at its end, so the loss makes the file unreadable
    // although it starts correctly.
    const std::string good = ipa("Hello.app", appInfo("com.example.hello", "1"));
    // `progress` tells how far the command got. "not a zip" has 2: CreatingStagingDirectory and
    // ExtractingPackage are reported, then the error comes as the third reply. The value 0 means
    // refused before the first step.
    struct Case {
        const char* what;
        const char* path;      // "" = no PackagePath
        std::string contents;  // put at the path unless empty
        const char* error;
        size_t progress;       // replies before the error
    } cases[] = {
        {"no path", "", "", "MissingPackagePath", 0},
        {"missing file", "PublicStaging/none.ipa", "", "PackageExtractionFailed", 1},
        {"outside the media folder", "../../../Outside.ipa", "", "PackageExtractionFailed", 1},
        {"not a zip", "PublicStaging/junk.ipa", "just text", "PackageExtractionFailed", 2},
        {"truncated zip", "PublicStaging/cut.ipa", good.substr(0, good.size() - 8), "PackageExtractionFailed", 2},
        {"unsafe entry name", "PublicStaging/slip.ipa",
         ipa("Hello.app", appInfo("com.example.slip", "1"), {{"Payload/Hello.app/../../../../Escaped", "x"}}),
         "PackageExtractionFailed", 2},
        {"no bundle", "PublicStaging/empty.ipa", devicesim::writeZip({{"readme.txt", "hi"}}), "PackageInspectionFailed", 3},
        {"Info.plist unreadable", "PublicStaging/bad.ipa", devicesim::writeZip({{"Payload/A.app/Info.plist", "<nope"}}),
         "PackageInspectionFailed", 3},
        {"no identifier", "PublicStaging/noid.ipa", ipa("A.app", noId), "MissingBundleIdentifier", 3},
    };
    const uint32_t before = device->applications().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases with empty contents put no file on the device; for "missing file" that is the very
        // point.
        if (!c.contents.empty()) {
            ASSERT_TRUE(device->putFile("com.apple.afc", c.path, c.contents));
        }
        // Tests the first character of the path: for "" the PackagePath key is left out
        // altogether, not sent empty.
        auto replies = run(*c.path ? request("Install", {{"PackagePath", c.path}}) : request("Install"));
        ASSERT_EQ(replies.size(), c.progress + 1);
        const Plist& err = replies.back();
        EXPECT_EQ(err.stringAt("Error"), c.error);
        EXPECT_FALSE(err.stringAt("ErrorDescription").empty());
        // Keeps the low 32 bits, so the code matches whether it was sent as 0xe8000001 or
        // sign-extended to 0xffffffffe8000001.
        EXPECT_EQ(simtest::uintAt(err, "ErrorDetail") & 0xffffffffu, 0xe8000001u);
        EXPECT_FALSE(err.hasKey("Status"));  // any Status would read as "in progress"
        // A failed install must not leave a half-added application in the list.
        EXPECT_EQ(device->applications().size(), before);
    }
    // The entry name in the "unsafe entry name" case climbs upwards with "../"; neither of these
    // places may have received its file.
    EXPECT_FALSE(hostExists(device->rootFolder() + "/Escaped"));
    EXPECT_FALSE(hostExists(device->rootFolder() + "/private/var/containers/Escaped"));
}

TEST_F(SimInstallationProxy, UpgradeReplacesTheBundleAndKeepsTheData) {
    // old.txt and new.txt tell the two bundles apart on disk.
    install("Hello.ipa", ipa("Hello.app", appInfo("com.example.hello", "1"), {{"Payload/Hello.app/old.txt", "1"}}));
    Plist v1 = app("com.example.hello");
    ASSERT_TRUE(v1);
    // Keeps the file's host path from before the upgrade. Reading the same path afterwards shows
    // that the data stayed where it was.
    const std::string docs = putDocument("com.example.hello", "notes.txt", "mine");
    ASSERT_FALSE(docs.empty());
    auto replies = install("Hello2.ipa", ipa("Hello.app", appInfo("com.example.hello", "2"), {{"Payload/Hello.app/new.txt", "2"}}),
                           "Upgrade");
    EXPECT_EQ(statuses(replies), kInstallSteps);
    Plist v2 = app("com.example.hello");
    EXPECT_EQ(v2.stringAt("CFBundleVersion"), "2");
    // The container path stays the same while the bundle path changes: the new bundle is read at
    // v2's Path, and v1's Path no longer exists.
    EXPECT_EQ(v2.stringAt("Container"), v1.stringAt("Container"));
    EXPECT_EQ(readHostFile(docs), "mine");
    EXPECT_EQ(readHostFile(onDevice(v2.stringAt("Path") + "/new.txt")), "2");
    EXPECT_FALSE(hostExists(onDevice(v1.stringAt("Path"))));
    Plist apps = device->applications();
    // Counts entries directly, because app() stops at the first match and would not notice an old
    // entry left beside the new one.
    uint32_t copies = 0;
    for (uint32_t i = 0; i < apps.size(); ++i)
        copies += plistString(plist_dict_get_item(plist_array_get_item(apps.get(), i), "CFBundleIdentifier")) ==
                  "com.example.hello";
    EXPECT_EQ(copies, 1u);
}

TEST_F(SimInstallationProxy, DeveloperFolderInstallsTheBundleItself) {
    // Here PackagePath names a bundle folder, with no zip and no Payload level. The steps reported
    // are still the same as for a package.
    ASSERT_TRUE(device->putFile("com.apple.afc", "PublicStaging/Dev.app/Info.plist", appInfo("com.example.dev", "3").toXml()));
    Plist options = Plist::dict();
    options.set("PackageType", Plist::string("Developer"));
    auto replies = run(request("Install", {{"PackagePath", "PublicStaging/Dev.app"}}, options));
    EXPECT_EQ(statuses(replies), kInstallSteps);
    Plist a = app("com.example.dev");
    ASSERT_TRUE(a);
    // "/Dev.app" has 8 characters.
    EXPECT_EQ(a.stringAt("Path").substr(a.stringAt("Path").size() - 8), "/Dev.app");
    EXPECT_TRUE(hostExists(onDevice(a.stringAt("Path") + "/Info.plist")));
}

TEST_F(SimInstallationProxy, UninstallRemovesTheApplicationAndItsFiles) {
    install("Hello.ipa", ipa("Hello.app", appInfo("com.example.hello", "1")));
    Plist a = app("com.example.hello");
    ASSERT_EQ(vend("com.example.hello"), "Complete");  // makes the data container
    // Makes sure the container is there first; otherwise finding it gone after Uninstall would
    // prove nothing.
    ASSERT_TRUE(hostExists(onDevice(a.stringAt("Container"))));

    // Uninstall has its own short list of steps, and two of them come before Complete.
    EXPECT_EQ(statuses(run(idRequest("Uninstall", "com.example.hello"))),
              (std::vector<std::string>{"RemovingApplication", "GeneratingApplicationMap", "Complete"}));
    EXPECT_FALSE(app("com.example.hello"));
    EXPECT_FALSE(hostExists(onDevice(a.stringAt("Path"))));
    EXPECT_FALSE(hostExists(onDevice(a.stringAt("Container"))));
    EXPECT_EQ(vend("com.example.hello"), "ApplicationLookupFailed");

    struct Case {
        Plist req;
        std::string last;
    } cases[] = {
        {request("Uninstall"), "Error:MissingApplicationIdentifier"},
        {idRequest("Uninstall", "com.apple.mobilesafari"), "Error:UninstallProhibited"},
        {idRequest("Uninstall", "com.example.never"), "Complete"},  // nothing left to remove
    };
    // Taken after the uninstall above, because none of these requests may change the number of
    // applications, not even the one that ends in Complete.
    const uint32_t count = device->applications().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.req.toXml());
        // Just the last reply is compared, so progress replies before it are allowed.
        EXPECT_EQ(statuses(run(c.req)).back(), c.last);
        EXPECT_EQ(device->applications().size(), count);
    }
}

TEST_F(SimInstallationProxy, ArchiveRestoreAndRemoveArchiveGoTogether) {
    install("Hello.ipa", ipa("Hello.app", appInfo("com.example.hello", "4"), {{"Payload/Hello.app/Hello", "exe"}}));
    ASSERT_FALSE(putDocument("com.example.hello", "note.txt", "remember").empty());
    // A copy from before archiving, to compare the container path with after Restore.
    const Plist before = app("com.example.hello");

    Plist opts = Plist::dict();
    opts.set("ArchiveType", Plist::string("All"));
    // With false the application is removed once it is archived, which the check after the command
    // confirms.
    opts.set("SkipUninstall", Plist::boolean(false));
    EXPECT_EQ(statuses(run(idRequest("Archive", "com.example.hello", opts))),
              (std::vector<std::string>{"ArchivingApplication", "Complete"}));
    EXPECT_FALSE(app("com.example.hello"));
    std::vector<ZipEntry> entries;
    std::string why;
    // Opens the archive from the host's side, to see what was really stored and not just what was
    // reported.
    ASSERT_TRUE(devicesim::readZip(
        readHostFile(device->afcFolder("com.apple.afc") + "/ApplicationArchives/com.example.hello.zip"), &entries, &why))
        << why;
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "Payload/Hello.app/Hello"), names.end());
    // The archive has two trees: the bundle under Payload/ and the application's data under
    // Container/.
    EXPECT_NE(std::find(names.begin(), names.end(), "Container/Documents/note.txt"), names.end());

    auto listed = run(request("LookupArchives"));
    // The list comes in a single reply, with no progress before it.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].stringAt("Status"), "Complete");
    Plist result = listed[0].copyAt("LookupResult");
    EXPECT_EQ(Plist(result.copyAt("com.example.hello")).stringAt("CFBundleVersion"), "4");
    EXPECT_EQ(device->archivedApplications().keys(), std::vector<std::string>{"com.example.hello"});
    // The application is no longer installed, so there is nothing to archive. This differs from
    // AlreadyArchived below, where it is installed again but its archive still exists.
    EXPECT_EQ(statuses(run(idRequest("Archive", "com.example.hello"))).back(), "Error:LookupFailed");

    EXPECT_EQ(statuses(run(idRequest("Restore", "com.example.hello"))),
              (std::vector<std::string>{"RestoringApplication", "Complete"}));
    Plist back = app("com.example.hello");
    ASSERT_TRUE(back);
    // Restore brings the application back with the container path it had, and with the document in
    // it.
    EXPECT_EQ(back.stringAt("Container"), before.stringAt("Container"));
    EXPECT_EQ(readHostFile(onDevice(back.stringAt("Path") + "/Hello")), "exe");
    EXPECT_EQ(readHostFile(device->containerFolder("com.example.hello") + "/Documents/note.txt"), "remember");
    // Restoring does not use up the archive, so a second one for the same application is refused
    // until RemoveArchive.
    EXPECT_EQ(statuses(run(idRequest("Archive", "com.example.hello"))).back(), "Error:AlreadyArchived");

    EXPECT_EQ(statuses(run(idRequest("RemoveArchive", "com.example.hello"))),
              (std::vector<std::string>{"RemovingArchive", "Complete"}));
    EXPECT_EQ(Plist(run(request("LookupArchives"))[0].copyAt("LookupResult")).size(), 0u);
    EXPECT_FALSE(hostExists(device->afcFolder("com.apple.afc") + "/ApplicationArchives/com.example.hello.zip"));
    // Nothing is left to remove, and unlike an Uninstall of an unknown application this is an
    // error.
    EXPECT_EQ(statuses(run(idRequest("RemoveArchive", "com.example.hello"))).back(), "Error:ArchiveDestructionFailed");
    // The application itself is installed at this point; Restore fails for lack of an archive.
    EXPECT_EQ(statuses(run(idRequest("Restore", "com.example.hello"))).back(), "Error:LookupFailed");
    // Without an identifier these three commands have nothing to act on, and they end in the same
    // error.
    for (const char* command : {"Archive", "Restore", "RemoveArchive"})
        EXPECT_EQ(statuses(run(request(command))).back(), "Error:MissingApplicationIdentifier") << command;
}

TEST_F(SimInstallationProxy, ArchiveTypeChoosesTheContentsAndSkipUninstallKeepsTheApplication) {
    // `type` is the ArchiveType to send; nullptr leaves the key out, which must archive both
    // parts.
    struct Case {
        const char* type;
        bool payload, container;
    } cases[] = {{"ApplicationOnly", true, false}, {"DocumentsOnly", false, true}, {nullptr, true, true}};
    install("Hello.ipa", ipa("Hello.app", appInfo("com.example.hello", "1")));
    // The document is empty because the test looks just for its name in the archive.
    ASSERT_FALSE(putDocument("com.example.hello", "d.txt", "").empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(none)");
        Plist opts = Plist::dict();
        if (c.type) opts.set("ArchiveType", Plist::string(c.type));
        // Keeps the application installed, so the next case can archive it again.
        opts.set("SkipUninstall", Plist::boolean(true));
        EXPECT_EQ(statuses(run(idRequest("Archive", "com.example.hello", opts))).back(), "Complete");
        EXPECT_TRUE(app("com.example.hello"));
        std::vector<ZipEntry> entries;
        ASSERT_TRUE(devicesim::readZip(
            readHostFile(device->afcFolder("com.apple.afc") + "/ApplicationArchives/com.example.hello.zip"), &entries,
            nullptr));
        bool payload = false, documents = false;
        for (const auto& e : entries) {
            // Entries under the bundle folder count by their prefix, while the document must match
            // by its full name.
            payload = payload || e.name.rfind("Payload/Hello.app/", 0) == 0;
            documents = documents || e.name == "Container/Documents/d.txt";
        }
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(documents, c.container);
        // Needed before the next case: with this archive still there, the next Archive would end
        // in AlreadyArchived.
        EXPECT_EQ(statuses(run(idRequest("RemoveArchive", "com.example.hello"))).back(), "Complete");
    }
    // An archive without the application cannot bring back an uninstalled one.
    Plist opts = Plist::dict();
    opts.set("ArchiveType", Plist::string("DocumentsOnly"));
    // SkipUninstall is left out here, so archiving also uninstalls the application, although the
    // archive holds just its documents.
    EXPECT_EQ(statuses(run(idRequest("Archive", "com.example.hello", opts))).back(), "Complete");
    EXPECT_FALSE(app("com.example.hello"));
    EXPECT_EQ(statuses(run(idRequest("Restore", "com.example.hello"))).back(), "Error:LookupFailed");
}

TEST_F(SimInstallationProxy, ChangesAreAnnouncedToNotificationObservers) {
    auto np = startService("com.apple.mobile.notification_proxy");
    ASSERT_TRUE(np);
    for (const char* name : {"com.apple.mobile.application_installed", "com.apple.mobile.application_uninstalled"}) {
        Plist observe = Plist::dict();
        observe.set("Command", Plist::string("ObserveNotification"));
        observe.set("Name", Plist::string(name));
        ASSERT_TRUE(np->send(observe));
    }
    // ObserveNotification is sent without reading a reply, so the test waits until the device
    // knows both names. Otherwise the install could be announced before anyone was listening.
    ASSERT_TRUE(devicesim::waitUntil([&] { return device->observedNotifications().size() == 2; }));
    install("Hello.ipa", ipa("Hello.app", appInfo("com.example.hello", "1")));
    run(idRequest("Uninstall", "com.example.hello"));
    run(idRequest("Uninstall", "com.example.hello"));  // nothing to remove: no news
    // The names are in the order of the changes, install before uninstall, and the relays must
    // arrive in that order.
    for (const char* name : {"com.apple.mobile.application_installed", "com.apple.mobile.application_uninstalled"}) {
        Plist relay = np->receive();
        EXPECT_EQ(relay.stringAt("Command"), "RelayNotification");
        EXPECT_EQ(relay.stringAt("Name"), name);
    }
    // No third relay comes: the second Uninstall ended in Complete but changed nothing.
    EXPECT_FALSE(np->receive(300));
}

TEST_F(SimInstallationProxy, RefusedCommandAnswersWithItsErrorAtOnce) {
    device->failInstallationCommand("Archive", "APIInternalError");
    auto replies = run(idRequest("Archive", "com.example.notebook"));
    // The error is the sole reply, with no progress step before it.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].stringAt("Error"), "APIInternalError");
    EXPECT_FALSE(replies[0].hasKey("Status"));
    EXPECT_TRUE(app("com.example.notebook"));
    // The refusal came before any work: no archive was made and the application is still there.
    EXPECT_EQ(device->archivedApplications().size(), 0u);
    device->allowInstallationCommand("Archive");
    // The same request on the same connection now goes through, so a refusal does not end the
    // session.
    EXPECT_EQ(statuses(run(idRequest("Archive", "com.example.notebook"))).back(), "Complete");
}

TEST_F(SimInstallationProxy, EndlessProgressNeverCompletesAnInstall) {
    device->injectFault(kProxy, "Install", Fault::EndlessProgress);
    // Sent directly and not through run(), which reads until Complete or an error and would never
    // return here. No package is put at this path either; the injected fault answers in place of
    // the usual extraction error.
    ASSERT_TRUE(proxy->send(request("Install", {{"PackagePath", "PublicStaging/x.ipa"}})));
    // Five replies are taken as a sample of the endless progress: each has a percentage, and none
    // is a final one.
    for (int i = 0; i < 5; ++i) {
        Plist r = proxy->receive();
        ASSERT_TRUE(r);
        EXPECT_NE(r.stringAt("Status"), "Complete");
        EXPECT_TRUE(r.hasKey("PercentComplete"));
        EXPECT_FALSE(r.hasKey("Error"));
    }
}

}  // namespace
