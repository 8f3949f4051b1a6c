// ideviceinstaller against the simulated device: it lists, installs, upgrades, uninstalls,
// archives, restores and removes archives exactly as it would with a real one.
#include "sim/support/HostClient.h"
#include "sim/support/Packages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using devicesim::Device;
using devicesim::Plist;
using simtest::appInfo;
using simtest::ToolResult;

namespace {

// The service whose requests the tests read back from the device's log.
constexpr char kProxy[] = "com.apple.mobile.installation_proxy";

// Gives each test a new device and a temporary host folder. `package` writes an application
// package there, `tool` runs ideviceinstaller on the device, and `listed` returns what its listing
// prints.
class SimIdeviceinstaller : public ::testing::Test {
protected:
    void SetUp() override {
        device = Device::create();
        mux.attach(device);
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ideviceinstaller-test.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        mux.detachAll();
        // Removes the packages the test wrote and any archive the tool copied into the folder.
        simtest::runTool({"rm", "-rf", dir});
    }

    // Puts the device's UDID before the arguments: {"-L"} runs "ideviceinstaller -u <udid> -L".
    ToolResult tool(std::vector<std::string> args) {
        std::vector<std::string> argv = {"ideviceinstaller", "-u", device->udid()};
        argv.insert(argv.end(), args.begin(), args.end());
        return simtest::runTool(argv);
    }

    // Writes a package of the application into the test's folder; its path.
    std::string package(const std::string& file, const std::string& version) {
        std::string path = dir + "/" + file;
        FILE* f = fopen(path.c_str(), "wb");
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // method that returns a string.
        EXPECT_TRUE(f);
        if (!f) return path;
        // The version goes into the Info.plist and into the executable's text, so a listing and an
        // unpacked archive can both be traced to the package they came from.
        std::string bytes = simtest::ipa("Hello.app", appInfo("com.example.hello", version),
                                         {{"Payload/Hello.app/Hello", "executable " + version}});
        // Zip data contains null bytes, so the length comes from the string's size and not from a
        // terminator.
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }

    // The bundle identifiers `-l` prints with its options.
    std::string listed(std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"-l"};
        // Each option gets its own -o: {"list_all"} becomes "-l -o list_all".
        for (const auto& o : options) {
            args.push_back("-o");
            args.push_back(o);
        }
        ToolResult r = tool(args);
        // Checked here so that a failed listing is reported as such, and a test that expects an
        // application to be absent cannot pass on empty output unnoticed.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    devicesim::Usbmuxd& mux = devicesim::Usbmuxd::shared();
    std::shared_ptr<Device> device;
    std::string dir;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(SimIdeviceinstaller, ListsUserAndSystemApplications) {
    // Without options the tool lists user applications; list_system below shows the opposite
    // choice and list_all both.
    std::string user = listed();
    EXPECT_TRUE(has(user, "CFBundleIdentifier, CFBundleVersion, CFBundleDisplayName")) << user;
    EXPECT_TRUE(has(user, "com.example.notebook, \"2.3.1\", \"Notebook\"")) << user;
    EXPECT_FALSE(has(user, "com.apple.mobilesafari")) << user;

    std::string system = listed({"list_system"});
    EXPECT_TRUE(has(system, "com.apple.mobilesafari, \"8615.1.26.10.23\", \"MobileSafari\"")) << system;
    EXPECT_TRUE(has(system, "com.apple.MobileAddressBook")) << system;
    EXPECT_FALSE(has(system, "com.example.notebook")) << system;

    std::string all = listed({"list_all"});
    for (const char* id : {"com.apple.mobilesafari", "com.apple.MobileAddressBook", "com.example.notebook"})
        EXPECT_TRUE(has(all, id)) << all;

    // More applications than one reply holds: every chunk reaches the listing.
    Plist apps = Plist::array();
    for (int i = 0; i < 25; ++i) {
        Plist a = appInfo("com.example.app" + std::to_string(i), "1", "App" + std::to_string(i));
        // The plain listing asks for type "User", as the last check shows, so the applications
        // need this key to appear in it.
        a.set("ApplicationType", Plist::string("User"));
        apps.append(a);
    }
    device->setApplications(apps);
    std::string many = listed();
    // The comma ends the identifier. Without it "com.example.app1" would also be found in the row
    // of "com.example.app10", and a lost row could go unseen.
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(has(many, "com.example.app" + std::to_string(i) + ",")) << i;
    auto browses = device->requests(kProxy, "Browse");
    ASSERT_FALSE(browses.empty());
    // The last Browse belongs to the plain listing, and shows that the choice of type is sent to
    // the device.
    EXPECT_EQ(Plist(browses.back().message.copyAt("ClientOptions")).stringAt("ApplicationType"), "User");
}

TEST_F(SimIdeviceinstaller, InstallsUpgradesAndUninstallsAPackage) {
    ToolResult r = tool({"-i", package("Hello.ipa", "7")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Installing 'com.example.hello'")) << r.out;
    EXPECT_TRUE(has(r.out, "Install: InstallingApplication (60%)")) << r.out;
    EXPECT_TRUE(has(r.out, "Install: Complete")) << r.out;
    auto installs = device->requests(kProxy, "Install");
    // An ASSERT, because the next checks index the first element.
    ASSERT_EQ(installs.size(), 1u);
    // Uploaded over AFC under the bundle identifier, and read from there by the device.
    EXPECT_EQ(installs[0].message.stringAt("PackagePath"), "PublicStaging/com.example.hello");
    // Compares the uploaded file with the package on the host byte for byte.
    EXPECT_EQ(simtest::readHostFile(device->afcFolder("com.apple.afc") + "/PublicStaging/com.example.hello"),
              simtest::readHostFile(dir + "/Hello.ipa"));
    EXPECT_TRUE(has(listed(), "com.example.hello, \"7\", \"Hello\""));

    // A new file name keeps the first package as it was. The listing must then show version 8 and
    // no row with "7", so the application was replaced and not added twice.
    r = tool({"-g", package("Hello8.ipa", "8")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Upgrade: Complete")) << r.out;
    std::string now = listed();
    EXPECT_TRUE(has(now, "com.example.hello, \"8\", \"Hello\"")) << now;
    EXPECT_FALSE(has(now, "\"7\"")) << now;

    r = tool({"-U", "com.example.hello"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Uninstall: Complete")) << r.out;
    EXPECT_FALSE(has(listed(), "com.example.hello"));

    // The device's refusal reaches the user with its name, code and text.
    r = tool({"-U", "com.apple.mobilesafari"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "ERROR: Uninstall failed. Got error \"UninstallProhibited\" with code 0xe8000001")) << r.err;
    EXPECT_TRUE(has(listed({"list_system"}), "com.apple.mobilesafari"));
}

TEST_F(SimIdeviceinstaller, ArchivesListsRestoresAndRemovesTheArchive) {
    ASSERT_EQ(tool({"-i", package("Hello.ipa", "7")}).status, 0);

    // "uninstall" takes the application off the device after archiving, and "copy=" also puts the
    // archive into the test's folder, where it gets the ending .ipa.
    ToolResult r = tool({"-a", "com.example.hello", "-o", "uninstall", "-o", "copy=" + dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Archive: Complete")) << r.out;
    std::vector<devicesim::ZipEntry> entries;
    std::string why;
    ASSERT_TRUE(devicesim::readZip(simtest::readHostFile(dir + "/com.example.hello.ipa"), &entries, &why)) << why;
    bool executable = false;
    // Name and contents must match in the same entry; once found, the flag stays true through the
    // remaining entries.
    for (const auto& e : entries) executable = executable || (e.name == "Payload/Hello.app/Hello" && e.contents == "executable 7");
    EXPECT_TRUE(executable);
    EXPECT_FALSE(has(listed(), "com.example.hello"));

    r = tool({"-L"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Total: 1 archived apps")) << r.out;
    EXPECT_TRUE(has(r.out, "com.example.hello - Hello 7")) << r.out;

    // The application was uninstalled by the archive step, so its return with version 7 has to
    // come from the archive.
    r = tool({"-r", "com.example.hello"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Restore: Complete")) << r.out;
    EXPECT_TRUE(has(listed(), "com.example.hello, \"7\", \"Hello\""));

    r = tool({"-R", "com.example.hello"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "RemoveArchive: Complete")) << r.out;
    EXPECT_TRUE(has(tool({"-L"}).out, "Total: 0 archived apps"));

    // The application is still installed, but its archive is gone, and Restore needs the archive.
    r = tool({"-r", "com.example.hello"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "ERROR: Restore failed. Got error \"LookupFailed\"")) << r.err;
}

TEST_F(SimIdeviceinstaller, ADeviceThatRefusesArchivesSaysSo) {
    // From here the device answers Archive with this error. The tool must pass it on, and the
    // device must have neither a new archive nor one application less.
    device->failInstallationCommand("Archive", "APIInternalError");
    ToolResult r = tool({"-a", "com.example.notebook"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "ERROR: Archive failed. Got error \"APIInternalError\"")) << r.err;
    EXPECT_TRUE(has(tool({"-L"}).out, "Total: 0 archived apps"));
    EXPECT_TRUE(has(listed(), "com.example.notebook"));
}

}  // namespace
