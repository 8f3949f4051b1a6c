// Scenario files and the devicesim program.
#include "sim/support/HostClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

using devicesim::Device;
using devicesim::PairingState;
using devicesim::Plist;

namespace {

// Used both by the test that loads it in this process and by the one that runs the devicesim
// program, so a change to the demo device's UDID or name has to be followed in both. The path
// starts from the source directory and does not depend on where the tests are run.
const std::string kDemo = std::string(TRELLIS_SOURCE_DIR) + "/DeviceSim/scenarios/demo.plist";

// Adds the XML header and the plist element, so that a test writes only the content. loadScenario
// accepts the parsed result as well as a file path.
Plist xml(const std::string& body) {
    return Plist::parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>");
}

TEST(SimScenario, DemoScenarioDescribesAPairedIphone) {
    std::string error;
    auto devices = devicesim::loadScenario(kDemo, &error);
    // ASSERT, since devices[0] below must not be read from an empty list; the loader's reason is
    // printed if it fails.
    ASSERT_EQ(devices.size(), 1u) << error;
    const auto& d = devices[0];
    EXPECT_EQ(d->udid(), "00008110-001C35E21A9B801E");
    EXPECT_EQ(d->value("", "UniqueDeviceID").asString(), d->udid());
    EXPECT_EQ(d->value("", "DeviceName").asString(), "Demo iPhone");
    EXPECT_EQ(d->pairingState(), PairingState::Paired);
    EXPECT_TRUE(d->attachAtStart());
    EXPECT_TRUE(d->value("com.apple.fmip", "IsAssociated").asBool());
    // Only the type is checked, so the demo may turn backup encryption on or off without breaking
    // this test.
    EXPECT_EQ(d->value("com.apple.mobile.backup", "WillEncrypt").type(), PLIST_BOOLEAN);
    EXPECT_TRUE(d->domain("com.apple.mobile.data_sync").hasKey("Contacts"));
    EXPECT_EQ(d->applications().size(), 2u);
    // Its crash logs, for idevicecrashreport.
    const std::string logs = d->afcFolder("com.apple.crashreportcopymobile");
    // afcFolder gives a real directory on disk, so the files can be looked for with access(),
    // including one in a subfolder.
    EXPECT_EQ(access((logs + "/Notebook-2026-12-01-101500.ips").c_str(), R_OK), 0);
    EXPECT_EQ(access((logs + "/Retired/JetsamEvent-2026-11-30-221003.ips").c_str(), R_OK), 0);
}

TEST(SimScenario, FilesGoIntoTheirServicesFolderAndNeverOutside) {
    // Takes only the value of the Files key. A scenario without a Devices list describes a single
    // device, which is why one is expected below.
    auto load = [](const std::string& files, std::string* error) {
        return devicesim::loadScenario(xml("<dict><key>Files</key>" + files + "</dict>"), error);
    };
    std::string error;
    // A path that climbs out is not an error: it is kept within the service's folder, so
    // ../../x.txt ends up as x.txt directly under it.
    auto devices = load(R"(<dict><key>com.apple.afc</key><dict>
        <key>DCIM/100APPLE/IMG_0001.JPG</key><data>/9j/4A==</data>
        <key>../../x.txt</key><string>stays inside</string></dict></dict>)", &error);
    ASSERT_EQ(devices.size(), 1u) << error;
    const std::string media = devices[0]->afcFolder("com.apple.afc");
    EXPECT_EQ(access((media + "/DCIM/100APPLE/IMG_0001.JPG").c_str(), R_OK), 0);
    EXPECT_EQ(access((media + "/x.txt").c_str(), R_OK), 0);
    // In turn: Files that is not a dict, an unknown service, and file content given as an integer
    // where the good example uses data and a string.
    for (const char* bad : {"<array/>", "<dict><key>com.apple.unknown</key><dict><key>a</key><string>b</string></dict></dict>",
                            "<dict><key>com.apple.afc</key><dict><key>a</key><integer>1</integer></dict></dict>"}) {
        EXPECT_TRUE(load(bad, &error).empty()) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(SimScenario, EveryDeviceKeyTakesEffect) {
    // The first device gives its UDID as a key of its own, the second inside Values; both forms
    // must work. The second also shows that one device's settings do not spill over to the other,
    // as its pairing state differs.
    Plist s = xml(R"(<dict><key>Devices</key><array>
      <dict><key>UniqueDeviceID</key><string>SCENARIO-A</string>
        <key>Attached</key><false/>
        <key>PairingState</key><string>UserDenied</string>
        <key>PasscodeLocked</key><true/>
        <key>PreSessionKeys</key><array><string>ProductVersion</string></array>
        <key>RefusedServices</key><dict><key>com.apple.afc</key><string>ServiceProhibited</string></dict>
        <key>Values</key><dict><key>ProductVersion</key><string>12.5.7</string></dict>
        <key>Domains</key><dict><key>com.example</key><dict><key>Flag</key><integer>3</integer></dict></dict>
        <key>Applications</key><array></array>
      </dict>
      <dict><key>Values</key><dict><key>UniqueDeviceID</key><string>SCENARIO-B</string></dict>
        <key>PairingState</key><string>TrustPending</string></dict>
    </array></dict>)");
    std::string error;
    auto devices = devicesim::loadScenario(s, &error);
    ASSERT_EQ(devices.size(), 2u) << error;
    const auto& a = devices[0];
    EXPECT_EQ(a->udid(), "SCENARIO-A");
    EXPECT_FALSE(a->attachAtStart());
    EXPECT_EQ(a->pairingState(), PairingState::UserDenied);
    EXPECT_TRUE(a->locked());
    EXPECT_EQ(a->value("", "ProductVersion").asString(), "12.5.7");
    EXPECT_EQ(a->value("", "DeviceName").asString(), "iPhone");  // defaults stay
    EXPECT_EQ(a->value("com.example", "Flag").asUInt(), 3u);
    EXPECT_EQ(a->applications().size(), 0u);
    EXPECT_EQ(devices[1]->udid(), "SCENARIO-B");
    EXPECT_EQ(devices[1]->pairingState(), PairingState::TrustPending);

    // The refusal and the pre-session keys are the device's answers.
    auto mux = devicesim::Usbmuxd::start();
    ASSERT_TRUE(mux);
    // The scenario left this device locked and its pairing denied. Both are lifted before
    // connecting, so that the errors below come from PreSessionKeys and RefusedServices and not
    // from the lock or the pairing.
    a->unlock();
    a->setPairingState(PairingState::Paired);
    uint32_t id = mux->attach(a);
    // 62078 is the port on which iOS devices serve lockdown.
    auto link = simtest::openPort(*mux, id, 62078);
    ASSERT_TRUE(link);
    Plist dn = Plist::dict();
    dn.set("Key", Plist::string("DeviceName"));
    // PreSessionKeys lists ProductVersion alone, so DeviceName cannot be read until a session is
    // started.
    EXPECT_EQ(simtest::lockdown(*link, "GetValue", dn).stringAt("Error"), "GetProhibited");
    simtest::startSession(*link, *a, mux->systemBuid());
    Plist svc = Plist::dict();
    svc.set("Service", Plist::string("com.apple.afc"));
    EXPECT_EQ(simtest::lockdown(*link, "StartService", svc).stringAt("Error"), "ServiceProhibited");
}

TEST(SimScenario, RemovalsAndRefusedConnectionsTakeEffect) {
    // com.example sets Gone and RemovedValues takes it away again in the same scenario, so
    // removals have to be applied after the values are set. Done the other way round, Gone would
    // survive.
    Plist s = xml(R"(<dict>
        <key>Domains</key><dict><key>com.example</key><dict><key>Kept</key><true/><key>Gone</key><true/></dict></dict>
        <key>RemovedDomains</key><array><string>com.apple.mobile.data_sync</string></array>
        <key>RemovedValues</key><dict><key>com.apple.fmip</key><array><string>IsAssociated</string></array>
          <key>com.example</key><array><string>Gone</string></array></dict>
        <key>RefusedConnections</key><integer>2</integer>
      </dict>)");
    std::string error;
    auto devices = devicesim::loadScenario(s, &error);
    ASSERT_EQ(devices.size(), 1u) << error;
    const auto& d = devices[0];
    // A domain or value that is not there comes back as a Plist that tests false, which is
    // different from an empty dict or a boolean false.
    EXPECT_FALSE(d->domain("com.apple.mobile.data_sync"));
    EXPECT_FALSE(d->value("com.apple.fmip", "IsAssociated"));
    EXPECT_TRUE(d->domain("com.apple.fmip")) << "only the value goes";
    EXPECT_TRUE(d->value("com.example", "Kept"));
    EXPECT_FALSE(d->value("com.example", "Gone"));
    EXPECT_EQ(d->refusedConnectionsLeft(), 2u);

    // usbmuxd refuses the lockdown port twice, then connects; services are not counted.
    auto mux = devicesim::Usbmuxd::start();
    ASSERT_TRUE(mux);
    uint32_t id = mux->attach(d);
    // openPort gives null when the mux refuses. Each try uses up one refusal, so the count goes
    // from 2 to 1 to 0 and the third try gets through.
    EXPECT_FALSE(simtest::openPort(*mux, id, 62078));
    EXPECT_FALSE(simtest::openPort(*mux, id, 62078));
    auto link = simtest::openPort(*mux, id, 62078);
    ASSERT_TRUE(link);
    simtest::startSession(*link, *d, mux->systemBuid());
    Plist domain = Plist::dict();
    domain.set("Domain", Plist::string("com.apple.mobile.data_sync"));
    // The removed domain is also missing for a host that asks over the link, not just in the
    // device object.
    EXPECT_EQ(simtest::lockdown(*link, "GetValue", domain).stringAt("Error"), "MissingValue");
}

TEST(SimScenario, ServiceSslTakesAListOrAFlag) {
    // No error string is passed here; the argument is optional.
    auto devices = devicesim::loadScenario(xml(R"(<dict><key>ServiceSSL</key><array>
        <string>com.apple.mobile.installation_proxy</string></array><key>SessionSSL</key><true/></dict>)"));
    ASSERT_EQ(devices.size(), 1u);
    auto mux = devicesim::Usbmuxd::start();
    ASSERT_TRUE(mux);
    auto& d = devices[0];
    uint32_t id = mux->attach(d);
    auto link = simtest::openPort(*mux, id, 62078);
    ASSERT_TRUE(link);
    Plist r = simtest::startSession(*link, *d, mux->systemBuid());
    EXPECT_TRUE(Plist(r.copyAt("EnableSessionSSL")).asBool());
    // SessionSSL covers the lockdown link itself, so TLS must be running before the StartService
    // requests below are sent.
    ASSERT_TRUE(link->startTls(d->hostPairRecord()));
    // Only the service named in the list announces TLS; for the other the key must be absent
    // altogether. The first entry spells out the pair type so that the second can be written as
    // bare braces.
    for (const auto& [name, ssl] : {std::pair<std::string, bool>{"com.apple.mobile.installation_proxy", true},
                                    {"com.apple.afc", false}}) {
        Plist svc = Plist::dict();
        svc.set("Service", Plist::string(name));
        EXPECT_EQ(simtest::lockdown(*link, "StartService", svc).hasKey("EnableServiceSSL"), ssl) << name;
    }
}

TEST(SimScenario, UnusableScenariosAreRefusedWithAReason) {
    // Mostly values of the wrong plist type, at the top level, under a key or inside a list, along
    // with unknown names such as the pairing state Friendly and a negative count. Note that a
    // boolean is not taken as a number: RefusedConnections given as true is refused, not read as
    // 1. A new scenario key with a fixed type belongs here too.
    const char* cases[] = {
        "<array/>",
        "<dict><key>Devices</key><string>x</string></dict>",
        "<dict><key>Devices</key><array><string>x</string></array></dict>",
        "<dict><key>PairingState</key><string>Friendly</string></dict>",
        "<dict><key>Values</key><array/></dict>",
        "<dict><key>Domains</key><dict><key>com.example</key><string>x</string></dict></dict>",
        "<dict><key>ServiceSSL</key><string>yes</string></dict>",
        "<dict><key>Applications</key><dict/></dict>",
        "<dict><key>RemovedDomains</key><string>com.apple.fmip</string></dict>",
        "<dict><key>RemovedValues</key><array/></dict>",
        "<dict><key>RemovedValues</key><dict><key>com.apple.fmip</key><string>IsAssociated</string></dict></dict>",
        "<dict><key>RefusedConnections</key><true/></dict>",
        "<dict><key>RefusedConnections</key><integer>-1</integer></dict>",
        "<dict><key>SyncBatchSize</key><string>2</string></dict>",
        "<dict><key>SyncRecordOrder</key><string>Random</string></dict>",
        "<dict><key>SyncFault</key><dict><key>Kind</key><string>Gentle</string></dict></dict>",
        "<dict><key>SyncFault</key><dict><key>Kind</key><string>Cut</string>"
        "<key>Occurrence</key><string>1</string></dict></dict>",
    };
    for (const char* c : cases) {
        // A fresh string for each case, so that the reason given for one cannot pass for the next.
        std::string error;
        EXPECT_TRUE(devicesim::loadScenario(xml(c), &error).empty()) << c;
        EXPECT_FALSE(error.empty()) << c;
    }
    std::string error;
    EXPECT_TRUE(devicesim::loadScenario(std::string("/nonexistent/scenario.plist"), &error).empty());
    // For a file that cannot be read the reason must name the path, so the user can see which file
    // was meant.
    EXPECT_NE(error.find("/nonexistent/scenario.plist"), std::string::npos);
}

TEST(SimScenario, SettingsScenarioLoads) {
    std::string error;
    auto devices = devicesim::loadScenario(std::string(TRELLIS_SOURCE_DIR) + "/DeviceSim/scenarios/settings.plist", &error);
    // Just the number of devices is checked, so adding or removing one in settings.plist means
    // changing it here as well.
    ASSERT_EQ(devices.size(), 4u) << error;
}

TEST(SimScenario, DevicesimProgramServesTheDemoToTheTools) {
    simtest::Child sim({std::string(TRELLIS_BINARY_DIR) + "/devicesim", kDemo});
    ASSERT_TRUE(sim.started());
    // The first line the program prints is a ready environment setting. It is handed unchanged to
    // each tool below, which makes the tool talk to this program and not to a usbmuxd running on
    // the machine.
    std::string line = sim.readLine();
    ASSERT_EQ(line.rfind("USBMUXD_SOCKET_ADDRESS=UNIX:/", 0), 0u) << line;

    auto r = simtest::runTool({"idevice_id", "-l"}, {line});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "00008110-001C35E21A9B801E\n");
    r = simtest::runTool({"ideviceinfo", "-k", "DeviceName"}, {line});
    EXPECT_EQ(r.out, "Demo iPhone\n") << r.err;

    // Changes typed while it runs.
    ASSERT_TRUE(sim.writeLine("detach 00008110-001C35E21A9B801E"));
    // writeLine does not wait for the command to take effect, so the tool is run again until its
    // list is empty.
    EXPECT_TRUE(devicesim::waitUntil([&] { return simtest::runTool({"idevice_id", "-l"}, {line}).out.empty(); }));
    ASSERT_TRUE(sim.writeLine("attach 00008110-001C35E21A9B801E"));
    ASSERT_TRUE(sim.writeLine("pairing 00008110-001C35E21A9B801E TrustPending"));
    EXPECT_TRUE(devicesim::waitUntil([&] {
        // attach and pairing are two separate commands. Until both have been carried out the tool
        // may print the name or fail in another way, so it is polled until its error text shows
        // -19.
        return simtest::runTool({"ideviceinfo", "-k", "DeviceName"}, {line}).err.find("(-19)") != std::string::npos;
    }));

    // Cuts off the variable name and the UNIX: prefix and keeps the leading slash, which leaves
    // the plain socket path.
    std::string socket = line.substr(std::string("USBMUXD_SOCKET_ADDRESS=UNIX:").size());
    // The program has to end normally, with status 0, before the next check, because the socket
    // file is expected to be gone only after it has stopped.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(access(socket.c_str(), F_OK), 0) << "socket left behind";
}

}  // namespace
