// The sync service as a scenario file describes it: its contact store, batches, record order,
// refused data classes and faults, read through the host's backup.
#include "contacts/support/ContactTestUtil.h"
#include "sync/support/SyncTestSupport.h"

#include "Module/Trellis/ContactBackupRestore.h"
#include "Module/Trellis/tool/DBSave.h"

#include <gtest/gtest.h>

using namespace synctest;

namespace {

// A device of the scenario: the sync keys given, two contacts, one with two phones.
std::shared_ptr<devicesim::Device> scenarioDevice(const std::string& keys) {
    // The given keys are pasted in at the top level of the dictionary, beside Contacts, so a case
    // can set any sync option without repeating the store.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
      <key>Contacts</key><array>
        <dict><key>first name</key><string>Ann</string>
          <key>Phone Numbers</key><array>
            <dict><key>value</key><string>1</string><key>type</key><string>home</string></dict>
            <dict><key>value</key><string>2</string><key>type</key><string>work</string></dict>
          </array></dict>
        <dict><key>first name</key><string>Bob</string></dict>
      </array>)" + keys + "</dict></plist>";
    std::string error;
    auto device = devicesim::Device::fromScenario(Plist::parse(xml), &error);
    // ASSERT cannot be used in a function that returns a value, so a bad scenario is reported here
    // with the parser's error text and the caller still gets the pointer.
    EXPECT_TRUE(device) << error;
    return device;
}

TEST(SyncScenario, StoreBatchesAndOrderComeFromTheScenario) {
    // With one record per batch and sub-records first, Ann's phones arrive before Ann herself, so
    // the backup has to keep them until their contact turns up.
    SyncDevice dev(scenarioDevice(R"(<key>SyncBatchSize</key><integer>1</integer>
        <key>SyncRecordOrder</key><string>SubRecordsFirst</string>)"));
    TempDir dir;
    ASSERT_EQ(BackupContact(dev.handle(), dir.path(), "", nullptr, nullptr), 0);
    MAP_CONTACT_USER_INFO saved;
    ASSERT_TRUE(CDBSave::LoadContactFromFile(dir.File("contact.db"), &saved));
    ASSERT_EQ(saved.size(), 2u);
    // Ann is found under key -1 with both phones attached, although they were sent ahead of her.
    EXPECT_EQ(saved[-1].base["first name"], "Ann");
    EXPECT_EQ(saved[-1].other[CONTACT_TYPE_PHONE].size(), 2u);
    // Four records one by one: each batch but the first answers an acknowledgement, and so
    // does the ready-to-receive message after the last.
    EXPECT_EQ(dev.sim().countRequests("com.apple.mobilesync", "SDMessageAcknowledgeChangesFromDevice"), 4u);
}

struct ScenarioCase {
    const char* name;
    const char* keys;
    int code;
};

class SyncScenarioFaults : public ::testing::TestWithParam<ScenarioCase> {};

// The run goes through BackupContact and not through the protocol class, which shows that the
// session's codes reach the caller unchanged.
TEST_P(SyncScenarioFaults, EndTheBackupWithTheirCode) {
    SyncDevice dev(scenarioDevice(GetParam().keys));
    TempDir dir;
    EXPECT_EQ(BackupContact(dev.handle(), dir.path(), "", nullptr, nullptr), GetParam().code) << GetParam().name;
}

// The rows also pin down the defaults of the fault keys. A fault with AfterMessage but no
// Occurrence strikes at the first such message, and Occurrence 0 strikes before any message. A
// fault bound to Session 2 leaves the backup's single connection alone, so that row expects 0. The
// slow row expects 0 too, because a delay of 1 ms between bytes only stretches the run.
INSTANTIATE_TEST_SUITE_P(
    Keys, SyncScenarioFaults,
    ::testing::Values(
        ScenarioCase{"contacts in iCloud",
                     "<key>RefusedSyncDataClasses</key><dict><key>com.apple.Contacts</key>"
                     "<string>Contacts are kept in iCloud</string></dict>",
                     3009},
        ScenarioCase{"disconnect after the first acknowledgement",
                     "<key>SyncFault</key><dict><key>Kind</key><string>Disconnect</string>"
                     "<key>AfterMessage</key><string>SDMessageAcknowledgeChangesFromDevice</string></dict>",
                     3015},
        ScenarioCase{"negative length at once",
                     "<key>SyncFault</key><dict><key>Kind</key><string>NegativeLength</string>"
                     "<key>Occurrence</key><integer>0</integer></dict>",
                     3006},
        ScenarioCase{"only the second connection is cut",
                     "<key>SyncFault</key><dict><key>Kind</key><string>Cut</string>"
                     "<key>Session</key><integer>2</integer></dict>",
                     0},
        ScenarioCase{"slow from the start",
                     "<key>SyncFault</key><dict><key>Kind</key><string>Slow</string>"
                     "<key>Occurrence</key><integer>0</integer><key>Interval</key><integer>1</integer></dict>",
                     0}));

}  // namespace
