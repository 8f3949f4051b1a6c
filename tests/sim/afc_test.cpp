// The simulated AFC services spoken to by libimobiledevice's own AFC and house-arrest clients
// and by idevicecrashreport: what they see is what a real device shows them.
#include "sim/support/HostClient.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using devicesim::Device;
using devicesim::Plist;
using simtest::hostExists;
using simtest::readHostFile;

namespace {

// Both free lid's list and clear the caller's pointer (lid refuses a list that is not null).
std::vector<std::string> strings(char**& list) {
    std::vector<std::string> out;
    // A null list gives an empty vector. Otherwise the walk stops at the null entry that ends the
    // list, and each string is copied before the list is freed.
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    afc_dictionary_free(list);
    list = nullptr;
    return out;
}

std::map<std::string, std::string> pairs(char**& list) {
    std::map<std::string, std::string> out;
    // Keys and values alternate, so the walk takes two entries at a time: "st_size", "300000",
    // "st_ifmt", "S_IFREG", null becomes two map entries. A last key without a value is dropped,
    // and a repeated key keeps its later value.
    for (char** p = list; p && p[0] && p[1]; p += 2) out[p[0]] = p[1];
    afc_dictionary_free(list);
    list = nullptr;
    return out;
}

// Gives each test its own attached device with a lockdown session. It holds at most one AFC client
// and one house-arrest client: a test that wants a second one must free the first and null its
// pointer, since openAfc and vend overwrite the pointer and TearDown frees whatever is still set.
class LidAfc : public ::testing::Test {
protected:
    void SetUp() override {
        devicesim::Usbmuxd::shared();
        device = Device::create();
        devicesim::Usbmuxd::shared().attach(device);
        // The lookup goes through usbmux by udid, so the device has to be attached first. A failed
        // ASSERT here skips the test body but still runs TearDown, which is why that checks every
        // handle for null.
        ASSERT_EQ(idevice_new_with_options(&idev, device->udid().c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        ASSERT_EQ(lockdownd_client_new_with_handshake(idev, &lockdown, "afc_test"), LOCKDOWN_E_SUCCESS);
    }
    void TearDown() override {
        // Clients go before what they were built on: an AFC client made from the house-arrest
        // client uses that client's connection, and all of them use idev. The device is detached
        // last, once nothing talks to it.
        if (afc) afc_client_free(afc);
        if (ha) house_arrest_client_free(ha);
        if (lockdown) lockdownd_client_free(lockdown);
        if (idev) idevice_free(idev);
        devicesim::Usbmuxd::shared().detach(device);
    }
    lockdownd_service_descriptor_t start(const char* name) {
        lockdownd_service_descriptor_t svc = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns
        // void. On failure the descriptor stays null, which both callers check; on success the
        // caller must free it.
        EXPECT_EQ(lockdownd_start_service(lockdown, name, &svc), LOCKDOWN_E_SUCCESS) << name;
        return svc;
    }
    void openAfc(const char* name) {
        lockdownd_service_descriptor_t svc = start(name);
        ASSERT_TRUE(svc);
        ASSERT_EQ(afc_client_new(idev, svc, &afc), AFC_E_SUCCESS);
        lockdownd_service_descriptor_free(svc);
    }
    // Vends the container; the house-arrest reply.
    Plist vend(const char* command, const char* bundleId) {
        lockdownd_service_descriptor_t svc = start("com.apple.mobile.house_arrest");
        EXPECT_TRUE(svc);
        if (!svc) return Plist();
        // The client stays open in ha after the reply, because a test may go on to build its AFC
        // client on the same connection.
        EXPECT_EQ(house_arrest_client_new(idev, svc, &ha), HOUSE_ARREST_E_SUCCESS);
        lockdownd_service_descriptor_free(svc);
        EXPECT_EQ(house_arrest_send_command(ha, command, bundleId), HOUSE_ARREST_E_SUCCESS);
        plist_t reply = nullptr;
        EXPECT_EQ(house_arrest_get_result(ha, &reply), HOUSE_ARREST_E_SUCCESS);
        return Plist(reply);
    }
    // Writes a whole file through lid; its status.
    afc_error_t put(const char* path, const std::string& bytes) {
        uint64_t h = 0;
        // Write-only mode creates a missing file and empties an existing one, so the file ends up
        // holding just these bytes. A failed open returns before there is a handle to close; a
        // failed write still closes it.
        afc_error_t e = afc_file_open(afc, path, AFC_FOPEN_WRONLY, &h);
        if (e != AFC_E_SUCCESS) return e;
        uint32_t written = 0;
        e = afc_file_write(afc, h, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
        afc_file_close(afc, h);
        return e;
    }
    // Reads a whole file through lid; empty when it cannot be opened.
    std::string get(const char* path) {
        uint64_t h = 0;
        // An empty file gives the same result as a failed open, so a test that must tell them
        // apart also checks the status of afc_file_open.
        if (afc_file_open(afc, path, AFC_FOPEN_RDONLY, &h) != AFC_E_SUCCESS) return std::string();
        std::string out;
        // Files larger than the buffer take several reads: 300000 bytes need at least 74 that
        // return data. The loop ends on a successful read of zero bytes, or on an error, which
        // leaves what was read so far.
        char buf[4096];
        uint32_t n = 0;
        while (afc_file_read(afc, h, buf, sizeof buf, &n) == AFC_E_SUCCESS && n > 0) out.append(buf, n);
        afc_file_close(afc, h);
        return out;
    }

    std::shared_ptr<Device> device;
    // Null means not open for each of these handles, and TearDown relies on it.
    idevice_t idev = nullptr;
    lockdownd_client_t lockdown = nullptr;
    afc_client_t afc = nullptr;
    house_arrest_client_t ha = nullptr;
};

TEST_F(LidAfc, MediaServiceListsReadsWritesRenamesAndRemoves) {
    // The file is put in place from the host side, so the listing and read below test AFC without
    // depending on its own writes.
    ASSERT_TRUE(device->putFile("com.apple.afc", "Books/a.txt", "alpha"));
    openAfc("com.apple.afc");

    char** list = nullptr;
    ASSERT_EQ(afc_read_directory(afc, "/Books", &list), AFC_E_SUCCESS);
    EXPECT_EQ(strings(list), (std::vector<std::string>{".", "..", "a.txt"}));
    EXPECT_EQ(get("/Books/a.txt"), "alpha");

    ASSERT_EQ(afc_make_directory(afc, "/Downloads/new/deep"), AFC_E_SUCCESS);  // parents made
    EXPECT_EQ(afc_make_directory(afc, "/Downloads/new"), AFC_E_SUCCESS);       // existing is fine
    std::string big(300000, 'x');
    // The alphabet repeats every 26 bytes, which does not divide the usual block sizes, so
    // misplaced blocks show up: the block at offset 0 starts with 'a', the one at 4096 with 'o'
    // (4096 % 26 is 14).
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(put("/Downloads/new/deep/b.bin", big), AFC_E_SUCCESS);
    EXPECT_EQ(readHostFile(device->afcFolder("com.apple.afc") + "/Downloads/new/deep/b.bin"), big);
    // The dot parts cancel out to the path written above. The trailing slash after a regular file
    // is accepted too, though a POSIX open would refuse it.
    EXPECT_EQ(get("/Downloads/./new/../new/deep/b.bin/"), big);

    char** info = nullptr;
    ASSERT_EQ(afc_get_file_info(afc, "/Downloads/new/deep/b.bin", &info), AFC_E_SUCCESS);
    auto fi = pairs(info);
    EXPECT_EQ(fi["st_size"], "300000");
    EXPECT_EQ(fi["st_ifmt"], "S_IFREG");
    EXPECT_EQ(fi["st_nlink"], "1");
    // These values depend on the host and the moment, so only their presence is checked. A missing
    // key also fails, because operator[] then yields an empty string.
    for (const char* key : {"st_blocks", "st_mtime", "st_birthtime"}) EXPECT_FALSE(fi[key].empty()) << key;

    // The time is in nanoseconds since the epoch: 1500000000 seconds and 123456789 nanoseconds.
    // All 19 digits must come back, so rounding to seconds or microseconds anywhere on the way
    // would fail.
    ASSERT_EQ(afc_set_file_time(afc, "/Books/a.txt", 1500000000123456789ull), AFC_E_SUCCESS);
    ASSERT_EQ(afc_get_file_info(afc, "/Books/a.txt", &info), AFC_E_SUCCESS);
    EXPECT_EQ(pairs(info)["st_mtime"], "1500000000123456789");

    ASSERT_EQ(afc_rename_path(afc, "/Books/a.txt", "/Downloads/new/a2.txt"), AFC_E_SUCCESS);
    EXPECT_EQ(get("/Downloads/new/a2.txt"), "alpha");
    EXPECT_EQ(afc_get_file_info(afc, "/Books/a.txt", &info), AFC_E_OBJECT_NOT_FOUND);

    // The folder still holds deep and a2.txt. The refusal must leave both alone, and the next
    // removal needs a2.txt to be there.
    EXPECT_EQ(afc_remove_path(afc, "/Downloads/new"), AFC_E_DIR_NOT_EMPTY);  // device says 1, lid 33
    ASSERT_EQ(afc_remove_path(afc, "/Downloads/new/a2.txt"), AFC_E_SUCCESS);
    EXPECT_FALSE(hostExists(device->afcFolder("com.apple.afc") + "/Downloads/new/a2.txt"));
    EXPECT_EQ(afc_remove_path(afc, "/Downloads/new/a2.txt"), AFC_E_OBJECT_NOT_FOUND);

    char** di = nullptr;
    ASSERT_EQ(afc_get_device_info(afc, &di), AFC_E_SUCCESS);
    auto dinfo = pairs(di);
    EXPECT_EQ(dinfo["Model"], "iPhone14,5");
    EXPECT_EQ(dinfo["FSBlockSize"], "4096");
    EXPECT_FALSE(dinfo["FSFreeBytes"].empty());
}

TEST_F(LidAfc, FileHandlesSeekTellTruncateAndRefuseUnknownHandles) {
    openAfc("com.apple.afc");
    ASSERT_EQ(put("/f.txt", "0123456789"), AFC_E_SUCCESS);
    uint64_t h = 0;
    ASSERT_EQ(afc_file_open(afc, "/f.txt", AFC_FOPEN_RW, &h), AFC_E_SUCCESS);  // r+: no truncation
    EXPECT_NE(h, 0u);
    // Three back from the end of 10 bytes is offset 7, so the read below gets "789" although it
    // asks for 16 bytes.
    ASSERT_EQ(afc_file_seek(afc, h, -3, SEEK_END), AFC_E_SUCCESS);
    uint64_t pos = 0;
    ASSERT_EQ(afc_file_tell(afc, h, &pos), AFC_E_SUCCESS);
    EXPECT_EQ(pos, 7u);
    char buf[16];
    uint32_t n = 0;
    ASSERT_EQ(afc_file_read(afc, h, buf, sizeof buf, &n), AFC_E_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "789");
    ASSERT_EQ(afc_file_read(afc, h, buf, sizeof buf, &n), AFC_E_SUCCESS);
    EXPECT_EQ(n, 0u);  // end of file: an empty Data packet
    // The position is at 10 by now, but truncation goes by the given length and keeps the first
    // four bytes.
    ASSERT_EQ(afc_file_truncate(afc, h, 4), AFC_E_SUCCESS);
    ASSERT_EQ(afc_file_close(afc, h), AFC_E_SUCCESS);
    EXPECT_EQ(get("/f.txt"), "0123");
    // A closed handle is refused just like 999, a number the test was never given.
    EXPECT_EQ(afc_file_close(afc, h), AFC_E_INVALID_ARG);
    EXPECT_EQ(afc_file_read(afc, 999, buf, sizeof buf, &n), AFC_E_INVALID_ARG);

    struct OpenCase {
        const char* path;
        afc_file_mode_t mode;
        afc_error_t status;
    };
    ASSERT_EQ(afc_make_directory(afc, "/dir"), AFC_E_SUCCESS);
    // The second and third cases need /dir and /f.txt from above. A path that runs through a
    // regular file gives a read error, not a missing object.
    for (const OpenCase& c : {OpenCase{"/missing.txt", AFC_FOPEN_RDONLY, AFC_E_OBJECT_NOT_FOUND},
                              OpenCase{"/dir", AFC_FOPEN_RDONLY, AFC_E_OBJECT_IS_DIR},
                              OpenCase{"/f.txt/x", AFC_FOPEN_WRONLY, AFC_E_READ_ERROR},
                              OpenCase{"/made.txt", AFC_FOPEN_RW, AFC_E_SUCCESS}}) {
        // Cleared each round, so that a failed open cannot leave the previous round's handle to be
        // closed again.
        h = 0;
        EXPECT_EQ(afc_file_open(afc, c.path, c.mode, &h), c.status) << c.path;
        if (h) afc_file_close(afc, h);
    }
    EXPECT_TRUE(hostExists(device->afcFolder("com.apple.afc") + "/made.txt"));  // r+ creates
}

TEST_F(LidAfc, StatusCodesOfARealDeviceForMissingPathsFilesInTheWayAndExistingTargets) {
    openAfc("com.apple.afc");
    ASSERT_EQ(put("/file", "x"), AFC_E_SUCCESS);
    // Each call that takes this pointer is expected to fail, so there is no list to free between
    // them.
    char** out = nullptr;
    EXPECT_EQ(afc_read_directory(afc, "/nowhere", &out), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(afc_read_directory(afc, "/file", &out), AFC_E_READ_ERROR);  // not a directory
    EXPECT_EQ(afc_get_file_info(afc, "/file/x", &out), AFC_E_READ_ERROR);
    // The same file in the way gives a different status here: reading through it is a read error,
    // while making a folder beneath it reports an existing object.
    EXPECT_EQ(afc_make_directory(afc, "/file/sub"), AFC_E_OBJECT_EXISTS);
    // The target comes first and the new link's name second, so it is the name "/file" that is
    // already taken.
    EXPECT_EQ(afc_make_link(afc, AFC_SYMLINK, "file", "/file"), AFC_E_OBJECT_EXISTS);
    EXPECT_EQ(afc_remove_path(afc, "/nowhere"), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(afc_rename_path(afc, "/nowhere", "/else"), AFC_E_OBJECT_NOT_FOUND);
}

// Every way out of the media folder lands inside it: ".." stops at its root, and links are
// followed as if the folder were the whole file system.
TEST_F(LidAfc, NoPathLeavesTheServiceFolder) {
    // A file beside the media folder (reachable through afc2 only) and one outside the device.
    const std::string root = device->rootFolder();
    // The media folder is var/mobile/Media under the root, so this is the file that
    // "../secret.txt" would reach if ".." could climb out of it.
    ASSERT_TRUE(device->putFile("com.apple.afc2", "var/mobile/secret.txt", "device secret"));
    // This lies on the host, next to the device's root folder. The process id keeps test runs at
    // the same time from sharing it.
    const std::string outside = root + "/../outside-" + std::to_string(getpid()) + ".txt";
    { std::ofstream(outside) << "host secret"; }
    ASSERT_TRUE(device->putFile("com.apple.afc", "inside.txt", "inside"));
    openAfc("com.apple.afc");

    ASSERT_EQ(afc_make_link(afc, AFC_SYMLINK, "/", "/rootlink"), AFC_E_SUCCESS);
    ASSERT_EQ(afc_make_link(afc, AFC_SYMLINK, "../../../../../../..", "/uplink"), AFC_E_SUCCESS);
    ASSERT_EQ(afc_make_link(afc, AFC_SYMLINK, "../secret.txt", "/secretlink"), AFC_E_SUCCESS);
    char** info = nullptr;
    // File info describes the link itself: following it would find nothing, since there is no
    // secret.txt in the media folder.
    ASSERT_EQ(afc_get_file_info(afc, "/secretlink", &info), AFC_E_SUCCESS);
    EXPECT_EQ(pairs(info)["LinkTarget"], "../secret.txt");  // kept as sent

    for (const char* path : {"/../secret.txt", "../../secret.txt", "/../../../../outside.txt", "/secretlink",
                             "/uplink/secret.txt", "/rootlink/../secret.txt", "/uplink/var/mobile/secret.txt"}) {
        EXPECT_EQ(get(path), "") << path;
        uint64_t h = 0;
        EXPECT_NE(afc_file_open(afc, path, AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS) << path;
    }
    // What those paths do reach is the media folder itself.
    EXPECT_EQ(get("/../../inside.txt"), "inside");
    EXPECT_EQ(get("/uplink/inside.txt"), "inside");
    // Each rootlink leads back to the media folder's root, so the path comes down to /inside.txt.
    EXPECT_EQ(get("/rootlink/rootlink/inside.txt"), "inside");

    // Writes through the same routes stay inside too.
    ASSERT_EQ(put("/uplink/../../written.txt", "w"), AFC_E_SUCCESS);
    // uplink resolves to the media root and both ".." stop there, which leaves /written.txt.
    EXPECT_TRUE(hostExists(device->afcFolder("com.apple.afc") + "/written.txt"));
    // The target is confined as well: it becomes /secret.txt in the media folder, which does not
    // exist.
    EXPECT_EQ(afc_make_link(afc, AFC_HARDLINK, "../secret.txt", "/hard"), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(afc_rename_path(afc, "/inside.txt", "/../../moved.txt"), AFC_E_SUCCESS);
    EXPECT_TRUE(hostExists(device->afcFolder("com.apple.afc") + "/moved.txt"));
    EXPECT_EQ(afc_remove_path(afc, "/.."), AFC_E_PERM_DENIED);  // the root stays
    EXPECT_EQ(readHostFile(root + "/var/mobile/secret.txt"), "device secret");
    EXPECT_EQ(readHostFile(outside), "host secret");
    unlink(outside.c_str());

    // afc2 sees the whole device, and the media folder within it.
    afc_client_free(afc);
    afc = nullptr;
    openAfc("com.apple.afc2");
    // Reading it here shows that the empty results above came from the confinement, not from a
    // missing file.
    EXPECT_EQ(get("/var/mobile/secret.txt"), "device secret");
    EXPECT_EQ(get("/var/mobile/Media/written.txt"), "w");
    EXPECT_EQ(get("/../outside.txt"), "");
}

TEST_F(LidAfc, HouseArrestVendsAnApplicationsContainerAsAfc) {
    Plist reply = vend("VendContainer", "com.example.notebook");
    EXPECT_EQ(reply.stringAt("Status"), "Complete");
    // Only possible after a "Complete" reply. From here the connection speaks AFC, and ha must
    // outlive the AFC client.
    ASSERT_EQ(afc_client_new_from_house_arrest_client(ha, &afc), AFC_E_SUCCESS);
    char** list = nullptr;
    ASSERT_EQ(afc_read_directory(afc, "/", &list), AFC_E_SUCCESS);
    std::vector<std::string> names = strings(list);
    // The order of the folders in a listing is not relied on, so the names are sorted before they
    // are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Documents", "Library", "tmp"}));
    ASSERT_EQ(put("/Documents/note.txt", "hello"), AFC_E_SUCCESS);
    EXPECT_EQ(get("/Documents/note.txt"), "hello");
    ASSERT_EQ(afc_rename_path(afc, "/Documents/note.txt", "/Documents/renamed.txt"), AFC_E_SUCCESS);
    EXPECT_EQ(readHostFile(device->containerFolder("com.example.notebook") + "/Documents/renamed.txt"), "hello");
    ASSERT_EQ(afc_remove_path(afc, "/Documents/renamed.txt"), AFC_E_SUCCESS);
    EXPECT_EQ(afc_read_directory(afc, "/Documents", &list), AFC_E_SUCCESS);
    // Just "." and ".." are left once the renamed file is gone.
    EXPECT_EQ(strings(list).size(), 2u);
    EXPECT_EQ(get("/../../../../../../var/mobile/Media/inside.txt"), "");
}

// A link planted over afc2 where an application's container lies, even one naming a host folder,
// leads house arrest no further than the device's own folders.
TEST_F(LidAfc, HouseArrestContainerBehindALinkStaysInsideTheDevice) {
    std::string container;
    Plist apps = device->applications();
    for (uint32_t i = 0; i < apps.size(); ++i) {
        // The array owns its items, so each is copied before a Plist is made from it.
        Plist a(plist_copy(plist_array_get_item(apps.get(), i)));
        if (a.stringAt("CFBundleIdentifier") == "com.example.notebook") container = a.stringAt("Container");
    }
    ASSERT_FALSE(container.empty());
    // One absolute path serves in two places: as a real folder on the host, and later as the same
    // path beneath the device's root. The test turns on which of the two is reached.
    const std::string outside = std::filesystem::temp_directory_path() / ("outside-" + std::to_string(getpid()));
    std::filesystem::create_directories(outside);
    { std::ofstream(outside + "/host.txt") << "host secret"; }

    openAfc("com.apple.afc2");
    // The parent is everything before the last slash, so "/a/b/c" gives "/a/b". Only the parent is
    // made, because a link cannot be created under a name that exists.
    const std::string parent = container.substr(0, container.rfind('/'));
    ASSERT_EQ(afc_make_directory(afc, parent.c_str()), AFC_E_SUCCESS);
    ASSERT_EQ(afc_make_link(afc, AFC_SYMLINK, outside.c_str(), container.c_str()), AFC_E_SUCCESS);
    afc_client_free(afc);
    afc = nullptr;

    // On the device the link leads nowhere, so there is no container to vend.
    EXPECT_EQ(vend("VendContainer", "com.example.notebook").stringAt("Error"), "InstallationLookupFailed");
    EXPECT_FALSE(hostExists(outside + "/Documents"));
    house_arrest_client_free(ha);
    ha = nullptr;

    // Once the link's target exists inside the device, that is where the container lies.
    ASSERT_TRUE(device->putFile("com.apple.afc2", outside + "/device.txt", "device"));
    EXPECT_EQ(vend("VendContainer", "com.example.notebook").stringAt("Status"), "Complete");
    ASSERT_EQ(afc_client_new_from_house_arrest_client(ha, &afc), AFC_E_SUCCESS);
    // host.txt exists only in the host's folder and device.txt only in the device's, so these two
    // reads show which one was vended.
    EXPECT_EQ(get("/host.txt"), "");
    EXPECT_EQ(get("/device.txt"), "device");
    ASSERT_EQ(put("/Documents/note.txt", "inside"), AFC_E_SUCCESS);
    EXPECT_FALSE(hostExists(outside + "/Documents"));
    EXPECT_EQ(readHostFile(device->rootFolder() + outside + "/Documents/note.txt"), "inside");
    std::filesystem::remove_all(outside);
}

TEST_F(LidAfc, HouseArrestRefusesWithTheDevicesErrors) {
    struct Case {
        const char* command;
        const char* bundleId;
        const char* error;
    };
    // The notebook's container can be vended, as the tests above show, so the last refusal comes
    // from the command and not from the application.
    for (const Case& c : {Case{"VendContainer", "com.example.missing", "ApplicationLookupFailed"},
                          Case{"VendContainer", "com.apple.mobilesafari", "InstallationLookupFailed"},
                          Case{"VendDocuments", "com.example.notebook", "InstallationLookupFailed"}}) {
        Plist reply = vend(c.command, c.bundleId);
        EXPECT_EQ(reply.stringAt("Error"), c.error) << c.command << " " << c.bundleId;
        EXPECT_FALSE(reply.hasKey("Status"));
        // Each case gets its own connection, and vend would overwrite the pointer.
        house_arrest_client_free(ha);
        ha = nullptr;
    }
}

// The demo scenario's crash logs, with its session TLS on.
TEST(LidCrashReport, IdevicecrashreportCopiesAndRemovesTheCrashLogsOfAScenario) {
    devicesim::Usbmuxd& mux = devicesim::Usbmuxd::shared();
    std::string error;
    auto devices = devicesim::loadScenario(std::string(TRELLIS_SOURCE_DIR) + "/DeviceSim/scenarios/demo.plist", &error);
    ASSERT_EQ(devices.size(), 1u) << error;
    auto device = devices[0];
    mux.attach(device);
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/crashreport-test.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string out = tmpl;
    simtest::ToolResult r = simtest::runTool({"idevicecrashreport", "-u", device->udid(), out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string logs = device->afcFolder("com.apple.crashreportcopymobile");
    EXPECT_EQ(readHostFile(out + "/Notebook-2026-12-01-101500.ips"),
              "{\"app_name\":\"Notebook\",\"bug_type\":\"309\",\"os_version\":\"iPhone OS 16.4.1 (20E252)\"}\n")
        << r.out;
    // The log from the Retired folder keeps its subfolder in the copy.
    EXPECT_EQ(readHostFile(out + "/Retired/JetsamEvent-2026-11-30-221003.ips"),
              "{\"bug_type\":\"298\",\"os_version\":\"iPhone OS 16.4.1 (20E252)\"}\n")
        << r.out;
    // Copied logs are removed from the device, as idevicecrashreport asks without -k.
    EXPECT_FALSE(hostExists(logs + "/Notebook-2026-12-01-101500.ips"));
    // The tool has the mover gather the logs before it copies them, and must ask only once.
    EXPECT_EQ(device->countRequests("com.apple.crashreportmover"), 1u);
    // No fixture cleans up here, so the test detaches the device from the shared mux itself.
    mux.detach(device);
    std::filesystem::remove_all(out);
}

}  // namespace
