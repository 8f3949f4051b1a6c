// The host contact operations end to end against the simulated device: clear, add, back up,
// load, both file restores with their progress, codes and logs, and the single-record restore.
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"
#include "sync/support/SyncTestSupport.h"

#include "Module/Trellis/ContactBackupRestore.h"
#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/tool/DBSave.h"
#include "UtilityLib/std_lib/std_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace synctest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The phone numbers the device holds for the contact with that first name.
std::set<std::string> devicePhones(devicesim::Device& sim, const std::string& first) {
    // Records sit in one flat dictionary. A contact's key is its id, such as "1", and a
    // sub-record's key is type, owner and item, such as "3/1/0" for the first phone number of
    // contact 1.
    Plist records = sim.contactRecords();
    std::string id;
    for (const auto& key : records.keys())
        if (key.find('/') == std::string::npos && Plist(records.copyAt(key)).stringAt("first name") == first) id = key;
    // The slash after the id keeps contact 1 from also matching the numbers of contact 12. Without
    // a matching contact the prefix is "3//" and the set stays empty. Equal numbers collapse into
    // one, so the result shows values and not how often they occur.
    std::set<std::string> phones;
    for (const auto& key : records.keys())
        if (key.rfind("3/" + id + "/", 0) == 0) phones.insert(Plist(records.copyAt(key)).stringAt("value"));
    return phones;
}

// Supplies a simulated device with a host handle and a temporary folder for contact files. The
// tests set up the device through dev.sim(), run a host operation on dev.handle() and then inspect
// the device's records.
class ContactOperations : public ::testing::Test {
protected:
    // A contact file of the contacts given, in the test's folder.
    std::string contactFile(MAP_CONTACT_USER_INFO contacts, const std::string& name = "restore.db") {
        const std::string path = dir.File(name);
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns a string. A failed save thus still hands back the path, and the restore
        // that follows fails too.
        EXPECT_TRUE(CDBSave::SaveContactToFile(path, &contacts));
        return path;
    }

    SyncDevice dev;
    TempDir dir;
};

// The null handle is the proof: the empty map has to be answered with success before the device is
// checked. NullDevice shows that one contact is enough to turn the same call into a failure.
TEST_F(ContactOperations, EmptyAddSucceedsWithoutLookingAtTheDevice) {
    MAP_CONTACT_USER_INFO none;
    LogCapture log;
    EXPECT_TRUE(AddContact(nullptr, none, "", false));
    EXPECT_TRUE(log.Has(1, "AddContact", "Module/Trellis/ContactBackupRestore", "[Trelis] Contact size is 0"));
}

TEST_F(ContactOperations, NullDevice) {
    LogCapture log;
    EXPECT_FALSE(DeleteAllContact(nullptr));
    EXPECT_TRUE(log.Has(2, "DeleteAllContact", "Module/Trellis/ContactBackupRestore", "[Trelis] CheckDevice fail"));
    MAP_CONTACT_USER_INFO one;
    one[-1] = modelContact(-1, "A");
    EXPECT_FALSE(AddContact(nullptr, one, "", false));
    EXPECT_TRUE(log.Has(2, "AddContact", "Module/Trellis/ContactBackupRestore", "[Trelis] CheckDevice fail"));
    EXPECT_EQ(BackupContact(nullptr, dir.path(), "", nullptr, nullptr), 3002);
    // The map starts filled, to show that a failed load empties it instead of leaving the caller's
    // old contacts.
    MAP_CONTACT_USER_INFO loaded = one;
    EXPECT_EQ(LoadContactFromDevice(nullptr, loaded, nullptr), 3002);
    EXPECT_TRUE(loaded.empty());

    const std::string file = contactFile(one);
    RecordingCallBack merging;
    // A merge needs the device's contacts before it can write, so it stops with 3002 and reports
    // no write progress, just the final 100 for reading.
    EXPECT_EQ(RestoreContact(nullptr, file, true, &merging), 3002);
    EXPECT_THAT(merging.values(eCallBackReadProgress), ElementsAre(100));
    EXPECT_THAT(merging.values(eCallBackWriteProgress), IsEmpty());

    RecordingCallBack replacing;
    const auto start = std::chrono::steady_clock::now();
    // A replacing restore gets through reading the file, hence 10, 60 and 100, and fails at the
    // device with its own code 2028, not the 3002 of the merge.
    EXPECT_EQ(RestoreContact(nullptr, file, false, &replacing), 2028);
    // The failure must take at least 1900 ms. A steady clock is used so that a change of the
    // system time cannot disturb the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_THAT(replacing.values(eCallBackReadProgress), ElementsAre(10, 60, 100));
    EXPECT_THAT(replacing.values(eCallBackWriteProgress), ElementsAre(85));
}

TEST_F(ContactOperations, FilesThatDoNotLoad) {
    LogCapture log;
    // A missing file gives 2031 in both modes and logs nothing at level 1, whereas a file that
    // exists but breaks off gives 2026 and a message with its name.
    EXPECT_EQ(RestoreContact(dev.handle(), dir.File("missing.db"), false, nullptr), 2031);
    EXPECT_EQ(RestoreContact(dev.handle(), dir.File("missing.db"), true, nullptr), 2031);
    EXPECT_THAT(log.Messages(1), IsEmpty());

    MAP_CONTACT_USER_INFO two;
    two[-1] = modelContact(-1, "A", {{CONTACT_TYPE_PHONE, "1"}});
    two[-2] = modelContact(-2, "B", {{CONTACT_TYPE_PHONE, "2"}});
    const std::string file = contactFile(two, "broken.db");
    // The damage is done to the plain bytes, which are then written back with the matching helper,
    // so the reader gets as far as the contacts before it fails.
    Bytes plain = ReadPlainContactFile(file);
    plain.resize(plain.size() - 30);  // the second contact breaks off
    WritePlainContactFile(file, plain);
    EXPECT_EQ(RestoreContact(dev.handle(), file, false, nullptr), 2026);
    EXPECT_TRUE(log.Has(1, "RestoreContact", "Module/Trellis/ContactBackupRestore", "ERR:加载联系人文件[broken.db]失败!"));
    // The file has to be loaded before the first message to the device. Otherwise a broken file
    // could cost the user the contacts that a replacing restore clears.
    EXPECT_TRUE(dev.hostMessages().empty());
}

TEST_F(ContactOperations, BackupAndLoad) {
    Plist ann = person("Ann", "Lee");
    addItem(ann, "Phone Numbers", item("1", "home"));
    // The device numbers contacts in list order, so Ann becomes 1 and Bob 2; the lookups in
    // loaded[1] below rely on this.
    dev.sim().setContacts(list({ann, person("Bob", "Ray")}));
    LogCapture log;
    ASSERT_EQ(BackupContact(dev.handle(), dir.path(), "mine.db", nullptr, nullptr), 0);
    EXPECT_TRUE(log.Has(1, "BackupContact", "Module/Trellis/ContactBackupRestore", "备份联系人...\n"));
    MAP_CONTACT_USER_INFO saved;
    ASSERT_TRUE(CDBSave::LoadContactFromFile(dir.File("mine.db"), &saved));
    EXPECT_EQ(saved.size(), 2u);

    // A load keeps the device's positive ids as keys, unlike the contact files in these tests,
    // which use -1, -2 and so on.
    MAP_CONTACT_USER_INFO loaded;
    RecordingCallBack progress;
    ASSERT_EQ(LoadContactFromDevice(dev.handle(), loaded, &progress), 0);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].base["first name"], "Ann");  // the device's ids
    EXPECT_EQ(loaded[1].other[CONTACT_TYPE_PHONE][0].fields["value"], "1");
    // With two contacts the first stands for 50 percent. The second is reported as 98 instead of
    // 100, which leaves 99 for the saving of the file.
    EXPECT_THAT(progress.values(eCallBackReadProgress), ElementsAre(50, 98, 99));
    // The load also leaves its contact file in the cache folder.
    EXPECT_TRUE(STD_PATH_ExistA(*GetCacheDir() + "/contact_backup/contact.db"));
}

TEST_F(ContactOperations, DeviceWithoutContacts) {
    LogCapture log;
    // The same empty device is an error for a backup, 3016, but a success for a load, which hands
    // back an empty map.
    EXPECT_EQ(BackupContact(dev.handle(), dir.path(), "", nullptr, nullptr), 3016);
    EXPECT_TRUE(log.Has(1, "ERR:run protocol Fail!\n"));
    MAP_CONTACT_USER_INFO loaded;
    // A leftover entry shows that the load replaces the map's contents even when it has nothing to
    // put in.
    loaded[5] = modelContact(5, "stale");
    EXPECT_EQ(LoadContactFromDevice(dev.handle(), loaded, nullptr), 0);
    EXPECT_TRUE(loaded.empty());
}

TEST_F(ContactOperations, ServiceThatWillNotStart) {
    // The refusal happens before any sync message, so both reading calls return the socket's own
    // error, -35, and not one of the 3000 codes. The clear can report it just as false.
    dev.sim().refuseService("com.apple.mobilesync", "ServiceProhibited");
    LogCapture log;
    EXPECT_EQ(BackupContact(dev.handle(), dir.path(), "", nullptr, nullptr), -35);
    EXPECT_TRUE(log.Has(1, "BackupContact", "Module/Trellis/ContactBackupRestore", "ERR:获得SOCKET失败!\n"));
    MAP_CONTACT_USER_INFO loaded;
    EXPECT_EQ(LoadContactFromDevice(dev.handle(), loaded, nullptr), -35);
    EXPECT_FALSE(DeleteAllContact(dev.handle()));
}

TEST_F(ContactOperations, CancelledBackup) {
    dev.sim().setContacts(list({person("Ann", "")}));
    // The flag is already set when the backup starts, so the result does not depend on timing. A
    // contact is present so that 3016 for an empty device cannot hide the cancellation.
    bool cancel = true;
    EXPECT_EQ(BackupContact(dev.handle(), dir.path(), "", nullptr, &cancel), 3001);
    EXPECT_TRUE(cancel);  // read, never written
}

TEST_F(ContactOperations, ClearAndItsFailure) {
    dev.sim().setContacts(list({person("Ann", ""), person("Bob", "")}));
    EXPECT_TRUE(DeleteAllContact(dev.handle()));
    EXPECT_EQ(dev.sim().contactCount(), 0u);

    dev.sim().setContacts(list({person("Ann", "")}));
    devicesim::SyncFault cut;
    // The fault strikes after the clear message has gone out, so the session is already running.
    // The fault's default kind leads to 3005 here; the Disconnect kind in the next test leads to
    // 3015.
    cut.afterMessage = "SDMessageClearAllRecordsOnDevice";
    dev.sim().setSyncFault(cut);
    LogCapture log;
    EXPECT_FALSE(DeleteAllContact(dev.handle()));
    EXPECT_TRUE(log.Has(2, "DeleteAllContact", "Module/Trellis/ContactBackupRestore", "[Trelis] DeleteAll fail err = 3005 "));
}

TEST_F(ContactOperations, AddLogsTheCountOrTheFailure) {
    MAP_CONTACT_USER_INFO two;
    two[-1] = modelContact(-1, "A");
    two[-2] = modelContact(-2, "B");
    LogCapture log;
    EXPECT_TRUE(AddContact(dev.handle(), two, dir.path(), false));
    // The expected success text itself begins with "ERR:", so that prefix does not mark a failure
    // in this log. The return value and the level do: 1 here, 2 for the failed add below.
    EXPECT_TRUE(log.Has(1, "AddContact", "Module/Trellis/ContactBackupRestore", "ERR:设备中目前有[2]个联系人成功!\n"));
    EXPECT_EQ(dev.sim().contactCount(), 2u);
    devicesim::SyncFault fault;
    // Set after the first add has succeeded, so the second add fails while its changes are being
    // sent. The codes tell the two fault kinds apart: 3015 for a disconnect.
    fault.kind = devicesim::SyncFault::Disconnect;
    fault.afterMessage = "SDMessageProcessChanges";
    dev.sim().setSyncFault(fault);
    EXPECT_FALSE(AddContact(dev.handle(), two, dir.path(), false));
    EXPECT_TRUE(log.Has(2, "AddContact", "Module/Trellis/ContactBackupRestore", "[Trelis] AddContact fail err = 3015 "));
}

TEST_F(ContactOperations, ReplacingRestoreLeavesExactlyTheFile) {
    // The old contact carries a phone number and a photo, so the clear also has to cope with
    // sub-records and image data.
    Plist old = person("Old", "Timer");
    addItem(old, "Phone Numbers", item("0", "home"));
    old.set("image", Plist::data(photoBytes(700, 2)));
    dev.sim().setContacts(list({old, person("Older", "")}));
    MAP_CONTACT_USER_INFO file;
    file[-1] = modelContact(-1, "Ann", {{CONTACT_TYPE_PHONE, "1"}, {CONTACT_TYPE_PHONE, "2"}});
    file[-2] = modelContact(-2, "Bob", {{CONTACT_TYPE_EMAIL, "bob@example.org"}});
    file[-3] = modelContact(-3, "Cy");
    RecordingCallBack progress;
    LogCapture log;
    ASSERT_EQ(RestoreContact(dev.handle(), contactFile(file), false, &progress), 0);
    // A multiset keeps duplicates, so a contact added twice would fail the comparison, as would an
    // old one that survived.
    EXPECT_EQ(deviceNames(dev.sim()), (std::multiset<std::string>{"Ann", "Bob", "Cy"}));
    EXPECT_EQ(devicePhones(dev.sim(), "Ann"), (std::set<std::string>{"1", "2"}));
    EXPECT_THAT(progress.values(eCallBackReadProgress), ElementsAre(10, 60, 100));
    // Write progress starts at 85 for the clear, as the null device case shows by failing right
    // after it; 90 and 99 follow when the device accepts the work.
    EXPECT_THAT(progress.values(eCallBackWriteProgress), ElementsAre(85, 90, 99));
    EXPECT_TRUE(log.Has(1, "RestoreContact", "Module/Trellis/ContactBackupRestore", "覆盖还原联系人...\n"));
    EXPECT_TRUE(log.Has(1, "RestoreContact", "Module/Trellis/ContactBackupRestore", "覆盖还原成功\n"));
}

TEST_F(ContactOperations, ReplacingRestoreOfAnEmptyFileClearsTheDevice) {
    dev.sim().setContacts(list({person("Old", "")}));
    // An empty file is a valid request to end up with no contacts. This differs from AddContact,
    // where an empty map succeeds without touching the device.
    ASSERT_EQ(RestoreContact(dev.handle(), contactFile({}), false, nullptr), 0);
    EXPECT_EQ(dev.sim().contactCount(), 0u);
}

// The three people cover the three outcomes. Ann is on both sides and gains an e-mail address, Cy
// is in the file alone and is inserted, and Bob is on the device alone and must be left as he is.
TEST_F(ContactOperations, MergingRestoreSendsOnlyWhatTheMergeAddedOrChanged) {
    Plist ann = person("Ann", "Lee");
    addItem(ann, "Phone Numbers", item("1", "home"));
    Plist bob = person("Bob", "Ray");
    bob.set("favourite", Plist::boolean(true));  // a value the read does not keep
    addItem(bob, "Phone Numbers", item("7", "home"));
    dev.sim().setContacts(list({ann, bob}));
    // Two contacts and two phone numbers make four records, so the read before the merge spans two
    // batches.
    dev.sim().setSyncBatchSize(2);

    MAP_CONTACT_USER_INFO file;
    file[-1] = modelContact(-1, "Ann", {{CONTACT_TYPE_PHONE, "1"}, {CONTACT_TYPE_EMAIL, "ann@example.org"}});
    // modelContact gets a first name here, so the last name is filled in by hand. Without it the
    // file's Ann would not carry the same name as the device's Ann Lee.
    file[-1].base["last name"] = "Lee";
    file[-2] = modelContact(-2, "Cy", {{CONTACT_TYPE_PHONE, "3"}});
    RecordingCallBack progress;
    LogCapture log;
    ASSERT_EQ(RestoreContact(dev.handle(), contactFile(file), true, &progress), 0);

    EXPECT_EQ(deviceNames(dev.sim()), (std::multiset<std::string>{"Ann", "Bob", "Cy"}));
    EXPECT_EQ(devicePhones(dev.sim(), "Cy"), (std::set<std::string>{"3"}));
    Plist records = dev.sim().contactRecords();
    // Ann keeps id 1 through the merge. The key therefore reads as type 4 (e-mail), owner 1, item
    // 0, and her phone number stays under type 3.
    EXPECT_EQ(Plist(records.copyAt("4/1/0")).stringAt("value"), "ann@example.org");
    // Bob was untouched by the merge and is not sent back, so the device keeps all of him.
    EXPECT_TRUE(Plist(records.copyAt("2")).hasKey("favourite"));
    auto writes = dev.sim().requests("com.apple.mobilesync", "SDMessageProcessChanges");
    ASSERT_FALSE(writes.empty());
    // Element 2 of the message holds the records sent. Ann goes out under her device id "1" as a
    // change, Cy under his file id "-2" as a new contact; Bob's "2" must be absent.
    EXPECT_THAT(Plist(plist_copy(plist_array_get_item(writes[0].message.get(), 2))).keys(), ElementsAre("-2", "1"));

    EXPECT_THAT(progress.values(eCallBackReadProgress), ElementsAre(50, 98, 98, 99, 100));
    // The step at 45 appears with two contacts in the file. The single contact in
    // MergingRestoreFailures goes from 0 straight to 80.
    EXPECT_THAT(progress.values(eCallBackWriteProgress), ElementsAre(0, 45, 80, 90, 99));
    EXPECT_TRUE(log.Has(1, "RestoreContact", "Module/Trellis/ContactBackupRestore", "差异性还原联系人...\n"));
    // Two contacts on each side give src = 2 and dst = 2. The closing message counts results
    // instead: Cy as the one insertion and Ann as the one merge.
    EXPECT_TRUE(log.Has(1, "RestoreContact", "Module/Trellis/ContactBackupRestore", "merge:src = 2,dst = 2...\n"));
    EXPECT_TRUE(log.Has(1, "RestoreContact", "Module/Trellis/ContactBackupRestore", "增量还原成功(插入=1,合并=1)"));
}

TEST_F(ContactOperations, MergingRestoreThatChangesNothingWritesNothing) {
    dev.sim().setContacts(list({person("Ann", "Lee")}));
    MAP_CONTACT_USER_INFO file;
    file[-1] = modelContact(-1, "Ann");
    file[-1].base["last name"] = "Lee";
    ASSERT_EQ(RestoreContact(dev.handle(), contactFile(file), true, nullptr), 0);
    // The return value is 0 either way, so the device's request log is what shows that identical
    // contacts cause no write.
    EXPECT_EQ(dev.sim().countRequests("com.apple.mobilesync", "SDMessageProcessChanges"), 0u);
}

TEST_F(ContactOperations, MergingRestoreFailures) {
    MAP_CONTACT_USER_INFO file;
    file[-1] = modelContact(-1, "Ann");
    const std::string path = contactFile(file);
    dev.sim().refuseSyncDataClass("com.apple.Contacts", "Contacts are kept in iCloud");
    LogCapture log;
    // A failure to read the phone's contacts passes the session's code 3009 on to the caller,
    // whereas a failed write below is reported as the restore's own 2029.
    EXPECT_EQ(RestoreContact(dev.handle(), path, true, nullptr), 3009);
    EXPECT_TRUE(log.Has(1, "ERR:加载手机联系人失败!"));
    // Without this the second restore would stop at reading again and not reach the write that the
    // fault is meant to break.
    dev.sim().allowSyncDataClass("com.apple.Contacts");

    devicesim::SyncFault fault;
    fault.afterMessage = "SDMessageProcessChanges";
    dev.sim().setSyncFault(fault);
    RecordingCallBack progress;
    EXPECT_EQ(RestoreContact(dev.handle(), path, true, &progress), 2029);
    EXPECT_TRUE(log.Has(1, "ERR:添加手机联系人失败!"));
    // The values end at 90 because 99 belongs to a finished write. The device is empty at this
    // point, which a merge accepts as nothing to merge with.
    EXPECT_THAT(progress.values(eCallBackWriteProgress), ElementsAre(0, 80, 90));
}

TEST_F(ContactOperations, HostRecordRestore) {
    CContact record;
    record.nRecordId = -7;
    record.strFirstName = "Host";
    record.strLastName = "Record";
    // The record stores pointers to these locals, so they must outlive the restore, and the
    // restore must not free them.
    SPhoneNumber phones[3];
    // One vector carries phone numbers and e-mail addresses alike; nType separates them, 3 for the
    // two numbers and 4 for the address.
    const int codes[] = {3, 3, 4};
    const char* values[] = {"1", "2", "h@example.org"};
    for (int i = 0; i < 3; ++i) {
        phones[i].nType = codes[i];
        phones[i].strValue = values[i];
        phones[i].strLabel = "home";
        record.vecPhoneNumber.push_back(&phones[i]);
    }
    SPhoneNumber extraPhone;
    extraPhone.nType = 3;
    extraPhone.strValue = "3";
    SPhoneNumber skipped;  // a code the restore does not send
    skipped.nType = 12;
    skipped.strValue = "x";
    // The unsupported item is placed before the last phone number on purpose: the restore has to
    // step over it and go on, so "3" must still arrive.
    record.vecPhoneNumber.push_back(&skipped);
    record.vecPhoneNumber.push_back(&extraPhone);
    SAddressFields fields;
    fields.strCity = "Bonn";
    fields.strStreet = "Markt 1";
    SContactAddress address;
    address.strLabel = "work";
    address.pFields = &fields;
    record.vecAddress.push_back(&address);

    ASSERT_EQ(RestoreContact(dev.handle(), &record, false, nullptr), 0);
    EXPECT_EQ(devicePhones(dev.sim(), "Host"), (std::set<std::string>{"1", "2", "3"}));
    Plist records = dev.sim().contactRecords();
    // The device assigns its own id, 1 for its first contact; the host's record id of -7 does not
    // survive the transfer.
    Plist contact = records.copyAt("1");
    EXPECT_EQ(contact.stringAt("last name"), "Record");
    EXPECT_EQ(contact.stringAt("display as company"), "person");
    EXPECT_TRUE(contact.hasKey("notes"));  // every base field goes, empty ones too
    // Items are counted per type. The address is the third element of the vector but the first of
    // type 4, so its key ends in 0.
    EXPECT_EQ(Plist(records.copyAt("4/1/0")).stringAt("value"), "h@example.org");
    Plist street = records.copyAt("5/1/0");
    EXPECT_EQ(street.stringAt("city"), "Bonn");
    EXPECT_EQ(street.stringAt("type"), "work");
    // The state was left empty in the record. Address fields without a value are dropped, in
    // contrast to the base fields above.
    EXPECT_FALSE(street.hasKey("state"));
    // The host's record is untouched and still the host's to free.
    EXPECT_EQ(record.vecPhoneNumber.size(), 5u);
    EXPECT_EQ(record.vecAddress[0]->pFields, &fields);

    // This overload reports a null device as 3018, while restoring from a file gives 3002 or 2028
    // depending on the mode.
    EXPECT_EQ(RestoreContact(nullptr, &record, false, nullptr), 3018);
}

}  // namespace
