// Reading every contact of the simulated device through the sync session: the exchange, the
// contact file and images it saves, the progress, and records spread over batches.
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"
#include "sync/support/SyncTestSupport.h"

#include "Module/Trellis/SyncSocket.h"
#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/protocol/ContactProtocol.h"
#include "Module/Trellis/tool/DBSave.h"
#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace synctest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// 2010-01-01 and 1980-06-15 in seconds since 2001-01-01.
constexpr int kBirthday = 283996800;
// A negative value counts back from 2001-01-01, so dates before that day are covered as well.
constexpr int kAnniversary = -646790400;

// Three contacts with every kind of sub-record, photos on two.
Plist sampleContacts() {
    // Ada has five sub-records, Grace three and Alan one. With the three contacts that makes
    // twelve records, the number on which the batch sizes in the tests below are based.
    Plist ada = person("Ada", "Lovelace");
    ada.set("company name", Plist::string("Analytical Engines"));
    ada.set("birthday", Plist::date(kBirthday));
    ada.set("image", Plist::data(photoBytes(5000, 1)));
    addItem(ada, "Phone Numbers", item("+44 20 7946 0001", "mobile"));
    addItem(ada, "Phone Numbers", item("+44 20 7946 0002", "other", "Lab"));
    addItem(ada, "Email Addresses", item("ada@example.org", "work"));
    Plist street = Plist::dict();
    street.set("street", Plist::string("12 St James's Square"));
    street.set("city", Plist::string("London"));
    street.set("postal code", Plist::string("SW1Y 4JH"));
    street.set("country", Plist::string("United Kingdom"));
    street.set("country code", Plist::string("gb"));
    street.set("type", Plist::string("home"));
    addItem(ada, "Street Addresses", street);
    Plist anniversary = Plist::dict();
    anniversary.set("value", Plist::date(kAnniversary));
    anniversary.set("type", Plist::string("anniversary"));
    addItem(ada, "Dates", anniversary);

    Plist grace = person("Grace", "Hopper");
    grace.set("notes", Plist::string("COBOL"));
    addItem(grace, "URLs", item("https://example.org/grace", "home page"));
    addItem(grace, "Related Names", item("Vincent", "spouse"));
    // A no-break space in a value reaches the model as a plain space.
    addItem(grace, "Phone Numbers", item("+1\xC2\xA0" "555 0100", "work"));

    Plist alan = person("Alan", "Turing");
    alan.set("image", Plist::data(photoBytes(20000, 3)));
    Plist im = Plist::dict();
    im.set("user", Plist::string("alan@example.org"));
    im.set("service", Plist::string("Jabber"));
    im.set("type", Plist::string("home"));
    addItem(alan, "IMs", im);
    // The list order fixes the ids: Ada is 1, Grace 2 and Alan 3.
    return list({ada, grace, alan});
}

// Runs a backup straight on the sync protocol, without the host functions above it, and reads the
// saved file back for comparison with the device's records.
class ContactRead : public ::testing::Test {
protected:
    // Backup into the test's folder; the result code.
    int backup(CCallBack* callback = nullptr, const std::string& name = std::string()) {
        CSyncSocket socket(dev.handle());
        // A zero socket means that the service could not be reached; the socket's error then
        // stands in for a protocol result. The socket object stays alive until the backup has
        // returned.
        if (!socket.m_nSocket) return socket.GetSocketError();
        CContactProtocol protocol;
        protocol.Init(socket.m_nSocket);
        protocol.SetBackupDir(dir.path());
        // An empty name keeps the protocol's default, which is the "contact.db" that loadBack
        // expects.
        if (!name.empty()) protocol.SetBackupDBName(name);
        return protocol.Backup(callback);
    }
    MAP_CONTACT_USER_INFO loadBack(const std::string& name = "contact.db") {
        MAP_CONTACT_USER_INFO loaded;
        EXPECT_TRUE(CDBSave::LoadContactFromFile(dir.File(name), &loaded));
        return loaded;
    }

    SyncDevice dev;
    TempDir dir;
};

// A path as the file functions take it: the model keeps the separators it was made with.
std::string slashed(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// Whether the model contact holds what the device's records hold: every string, date and
// photo of the contact and of each sub-record.
void expectSameAsDevice(const Plist& records, long id, ST_CONTACT_USER_INFO& contact) {
    // Takes the device as the reference and compares field by field, then counts sub-records to
    // catch surplus ones. An ASSERT in here leaves this helper but not the calling test, which
    // goes on with the next contact.
    Plist rec = records.copyAt(std::to_string(id));
    ASSERT_TRUE(rec) << id;
    for (const auto& key : rec.keys()) {
        // The node belongs to rec and is valid as long as rec is.
        plist_t v = rec.at(key);
        if (plist_get_node_type(v) == PLIST_STRING) {
            // Indexing with [] adds an empty string for a missing key, so a lost field shows up as
            // a mismatch. This is also why the contact is not const.
            EXPECT_EQ(contact.base[key], rec.stringAt(key)) << key;
        } else if (plist_get_node_type(v) == PLIST_DATE) {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(v, &sec, &usec);
            EXPECT_EQ(contact.base[key], dateValue(sec)) << key;
        } else if (plist_get_node_type(v) == PLIST_DATA) {
            // The model keeps a photo as the path of a saved image, so the file's bytes are
            // compared with the data on the device.
            Bytes file = ReadFileBytes(slashed(contact.base[key]));
            std::string want = Plist(plist_copy(v)).asData();
            EXPECT_EQ(std::string(file.begin(), file.end()), want) << "photo of " << id;
        }
    }
    size_t subs = 0;
    for (const auto& key : records.keys()) {
        int type;
        long owner, itemId;
        // "3/1/0" yields type 3, owner 1 and item 0. A contact's own key such as "1" fills one
        // value instead of three and is skipped, as are the sub-records of other contacts.
        if (sscanf(key.c_str(), "%d/%ld/%ld", &type, &owner, &itemId) != 3 || owner != id) continue;
        ++subs;
        Plist sub = records.copyAt(key);
        // The presence checks come before the lookup, because [] would create the missing group or
        // item and let the later count pass.
        ASSERT_TRUE(contact.other.count(type)) << key;
        ASSERT_TRUE(contact.other[type].count(static_cast<int>(itemId))) << key;
        ST_CONTACT_OTHER_ITEM_INFO& got = contact.other[type][static_cast<int>(itemId)];
        EXPECT_FALSE(got.modified);
        for (const auto& field : sub.keys()) {
            plist_t v = sub.at(field);
            if (plist_get_node_type(v) == PLIST_STRING) {
                std::string want = sub.stringAt(field);
                // The expected text goes through the same space filter as the model's values, so a
                // no-break space on the device must match a plain space here.
                FilterUtf8Space(want);
                EXPECT_EQ(got.fields[field], want) << key << " " << field;
            } else if (plist_get_node_type(v) == PLIST_DATE) {
                int32_t sec = 0, usec = 0;
                plist_get_date_val(v, &sec, &usec);
                EXPECT_EQ(got.fields[field], dateValue(sec)) << key << " " << field;
            } else {
                EXPECT_FALSE(got.fields.count(field)) << key << " " << field;  // the contact link
            }
        }
    }
    // The loop above proves that nothing is missing. Equal totals prove that nothing was added,
    // for instance a sub-record attached to the wrong contact.
    size_t held = 0;
    for (const auto& [type, group] : contact.other) held += group.size();
    EXPECT_EQ(held, subs) << id;
}

// One way of cutting the records into batches: how many go into a batch, and in which order
// contacts and sub-records are sent.
struct BatchCase {
    size_t batchSize;
    devicesim::SyncRecordOrder order;
};

class ContactReadBatches : public ContactRead, public ::testing::WithParamInterface<BatchCase> {};

// The saved result must not depend on the cut. Twelve records fit into one batch of 100 but need
// twelve batches of 1. With batches of 4 and sub-records first, the first two batches hold
// sub-records whose contacts have not arrived yet, so the reader has to keep them until their
// owners come.
TEST_P(ContactReadBatches, SavesWhatTheDeviceHoldsWhateverTheBatching) {
    dev.sim().setContacts(sampleContacts());
    dev.sim().setSyncBatchSize(GetParam().batchSize);
    dev.sim().setSyncRecordOrder(GetParam().order);
    ASSERT_EQ(backup(), 0);
    MAP_CONTACT_USER_INFO loaded = loadBack();
    ASSERT_EQ(loaded.size(), 3u);
    Plist records = dev.sim().contactRecords();
    // The file holds the contacts in the device's id order, as -1, -2, -3.
    expectSameAsDevice(records, 1, loaded[-1]);
    expectSameAsDevice(records, 2, loaded[-2]);
    expectSameAsDevice(records, 3, loaded[-3]);
    // Checks the no-break space against a literal, because the comparison above runs both sides
    // through the filter's rules.
    EXPECT_EQ(loaded[-2].other[CONTACT_TYPE_PHONE][0].fields["value"], "+1 555 0100");
}

INSTANTIATE_TEST_SUITE_P(Batching, ContactReadBatches,
                         ::testing::Values(BatchCase{100, devicesim::SyncRecordOrder::ContactsFirst},
                                           BatchCase{2, devicesim::SyncRecordOrder::ContactsFirst},
                                           BatchCase{1, devicesim::SyncRecordOrder::ContactsFirst},
                                           BatchCase{3, devicesim::SyncRecordOrder::Interleaved},
                                           BatchCase{4, devicesim::SyncRecordOrder::SubRecordsFirst},
                                           BatchCase{100, devicesim::SyncRecordOrder::SubRecordsFirst}));

TEST_F(ContactRead, RunsTheReadExchangeAndLogsItsSteps) {
    dev.sim().setContacts(sampleContacts());
    dev.sim().setSyncBatchSize(5);  // 3 contacts and 9 sub-records: three batches
    LogCapture log;
    ASSERT_EQ(backup(), 0);
    // Twelve records in batches of 5, 5 and 2 give three acknowledgements, one per batch, between
    // the request for the records and the end of the session.
    EXPECT_THAT(dev.hostMessages(),
                ElementsAre("DLMessageVersionExchange", "SDMessageSyncDataClassWithDevice",
                            "SDMessageGetAllRecordsFromDevice", "SDMessageAcknowledgeChangesFromDevice",
                            "SDMessageAcknowledgeChangesFromDevice", "SDMessageAcknowledgeChangesFromDevice",
                            "SDMessageFinishSessionOnDevice"));
    const char* session = "Module/Trellis/protocol/AppProtocol";
    EXPECT_TRUE(log.Has(1, "RunProtocol", session, "正在执行协议...\n"));
    EXPECT_TRUE(log.Has(1, "ParseRecvData", session, "通信准备就绪...\n"));
    // The 5 counts the records of a batch, contacts and sub-records together; the device holds
    // just three contacts.
    EXPECT_TRUE(log.Has(1, "OnRecvBaseInfo", "Module/Trellis/protocol/ContactDataParse", "Ready add 5 contact..."));
    EXPECT_TRUE(log.Has(1, "ParseImplementProtocol", session, "over!!!!"));
    EXPECT_TRUE(log.Has(1, "SendConfirmModify", session, "正在发送完成信号!!!"));
    EXPECT_TRUE(log.Has(1, "ParseRecvData", session, "成功收到向服务器发送的完成信号的回应,修改记录完成!"));
    EXPECT_TRUE(log.Has(1, "OnRecv", session, "收到手机发出的完成信号!\n"));
    EXPECT_TRUE(log.Has(1, "RunProtocol", session, "执行协议完成! ERR=0\n"));
    EXPECT_TRUE(log.Has(1, "Backup", "Module/Trellis/protocol/ContactProtocol", "Save Contact...\n"));
    EXPECT_TRUE(log.Has(1, "Backup", "Module/Trellis/protocol/ContactProtocol", "成功备份3条联系人!\n"));
    // The last batch's more-to-come flag is false.
    EXPECT_TRUE(log.Has(1, "WARN:这里为false,可能才是数据传输的结束标志!")) << log.Dump();
}

// One and two thirds are cut to 33 and 66. The last contact is reported as 98 so that 99 is left
// for the save, and values repeat because progress is reported more often than a contact is
// completed.
TEST_F(ContactRead, ReportsProgressPerContactThen98And99) {
    std::vector<Plist> contacts;
    for (const char* name : {"Ann", "Bob", "Cy"}) {
        Plist c = person(name, "");
        addItem(c, "Phone Numbers", item("1", "home"));
        addItem(c, "Phone Numbers", item("2", "work"));
        contacts.push_back(c);
    }
    dev.sim().setContacts(list(contacts));
    RecordingCallBack progress;
    ASSERT_EQ(backup(&progress), 0);
    EXPECT_THAT(progress.values(eCallBackReadProgress), ElementsAre(33, 33, 66, 66, 98, 98, 98, 99));
}

// A single contact has no intermediate share, so the progress starts at 98. The test also passes a
// file name of its own, which loadBack must then find in place of the default.
TEST_F(ContactRead, OneContactReportsOnly98ThenThe99OfTheSave) {
    Plist c = person("Solo", "");
    addItem(c, "Email Addresses", item("solo@example.org", "home"));
    addItem(c, "URLs", item("https://example.org", "home page"));
    dev.sim().setContacts(list({c}));
    RecordingCallBack progress;
    ASSERT_EQ(backup(&progress, "solo.db"), 0);
    EXPECT_THAT(progress.values(eCallBackReadProgress), ElementsAre(98, 98, 98, 99));
    EXPECT_EQ(loadBack("solo.db").size(), 1u);
}

TEST_F(ContactRead, ImagesAreNamedByLengthTimeAndACounter) {
    Plist a = person("A", "");
    a.set("image", Plist::data(photoBytes(1234, 7)));
    Plist b = person("B", "");
    b.set("image", Plist::data(photoBytes(99, 8)));
    dev.sim().setContacts(list({a, b}));
    ASSERT_EQ(backup(), 0);
    // The paths come from the saved file, which ties each image to its contact; the directory
    // listing alone would not show which belongs to whom.
    MAP_CONTACT_USER_INFO loaded = loadBack();
    std::vector<std::string> files;
    ASSERT_TRUE(STD_FILE_GetDirFileListA(dir.File("imageData"), files));
    ASSERT_EQ(files.size(), 2u);
    // Byte count, seconds and the process's image counter; the next image takes the next
    // number (0 and 1 in a fresh process).
    const std::string first = slashed(loaded[-1].base["image"]);
    const std::string second = slashed(loaded[-2].base["image"]);
    int length1 = 0, length2 = 0, n1 = -1, n2 = -1;
    long t1 = 0, t2 = 0;
    // rfind + 1 strips the folder, leaving a name such as "1234_<seconds>_0.png". Without a slash,
    // npos + 1 wraps to 0 and the whole string is parsed.
    ASSERT_EQ(sscanf(first.substr(first.rfind('/') + 1).c_str(), "%d_%ld_%d.png", &length1, &t1, &n1), 3) << first;
    ASSERT_EQ(sscanf(second.substr(second.rfind('/') + 1).c_str(), "%d_%ld_%d.png", &length2, &t2, &n2), 3) << second;
    EXPECT_EQ(length1, 1234);
    EXPECT_EQ(length2, 99);
    EXPECT_NEAR(t1, static_cast<long>(time(nullptr)), 60);
    // The counter lives as long as the process, and earlier tests may have advanced it, so the
    // step between two images is compared and not their absolute numbers.
    EXPECT_EQ(n2, n1 + 1);
}

TEST_F(ContactRead, ADeviceWithoutContactsGives3016AndNoFile) {
    LogCapture log;
    EXPECT_EQ(backup(), 3016);
    EXPECT_TRUE(log.Has(1, "err:机里面没有联系人!\n"));
    // The backup has to stop before saving, so that an empty device does not leave a file that
    // looks like a backup.
    EXPECT_FALSE(STD_PATH_ExistA(dir.File("contact.db")));
}

TEST_F(ContactRead, AFileThatCannotBeWrittenGives3004) {
    dev.sim().setContacts(list({person("A", "")}));
    // The backup folder lies under a plain file, so it cannot be made.
    WriteFileBytes(dir.File("plain"), Bytes{'x'});
    // The steps of backup() are repeated here because that helper always saves into the test's
    // folder, while this case needs one that cannot be created.
    CSyncSocket socket(dev.handle());
    ASSERT_NE(socket.m_nSocket, 0);
    CContactProtocol protocol;
    protocol.Init(socket.m_nSocket);
    protocol.SetBackupDir(dir.File("plain/sub"));
    LogCapture log;
    // Reading succeeds, as a contact is present, and the failure comes from the save alone: 3004,
    // not the 3016 of an empty device.
    EXPECT_EQ(protocol.Backup(nullptr), 3004);
    EXPECT_TRUE(log.Has(1, "ERR:保存联系人失败!\n"));
}

}  // namespace
