// Writing contacts to the simulated device and clearing it: the two phases of a write, the
// device's id remap, images and dates as the device takes them, and clear-all.
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"
#include "sync/support/SyncTestSupport.h"

#include "Module/Trellis/SyncSocket.h"
#include "Module/Trellis/protocol/ContactProtocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace synctest;
using devicesim::plistString;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Each test gets its own simulated device and temporary directory. A test fills a contact
// collection, runs write() or clear() against the device, and then checks both sides: the messages
// the host sent and the records the device holds afterwards.
class ContactWrite : public ::testing::Test {
protected:
    // Returns the socket's own error when no connection was made, otherwise AddContact's code, so
    // a test that expects 0 covers both steps. The protocol is declared after the socket and so is
    // destroyed before it; both are gone by the time a test inspects the device.
    int write(MAP_CONTACT_USER_INFO& contacts, bool incremental) {
        CSyncSocket socket(dev.handle());
        if (!socket.m_nSocket) return socket.GetSocketError();
        CContactProtocol protocol;
        protocol.Init(socket.m_nSocket);
        protocol.SetBackupDir(dir.path());
        return protocol.AddContact(contacts, incremental);
    }
    // Connects the same way as write(), but needs no backup directory because no image file is
    // read for a clear.
    int clear() {
        CSyncSocket socket(dev.handle());
        if (!socket.m_nSocket) return socket.GetSocketError();
        CContactProtocol protocol;
        protocol.Init(socket.m_nSocket);
        return protocol.DeleteAll();
    }
    // The record keys of each ProcessChanges the host sent.
    std::vector<std::vector<std::string>> sentKeys() {
        std::vector<std::vector<std::string>> out;
        // Item 2 of a ProcessChanges message is its record dictionary. libplist only lends that
        // node and the message goes on owning it, so it is copied before a Plist takes it over.
        for (const auto& r : dev.sim().requests("com.apple.mobilesync", "SDMessageProcessChanges"))
            out.push_back(Plist(plist_copy(plist_array_get_item(r.message.get(), 2))).keys());
        return out;
    }

    SyncDevice dev;
    TempDir dir;
};

// The host sends a new contact under a negative placeholder, and the device answers with the real
// id. Sub-record keys read type/contact/index, so they can be built only after that answer: here
// -1 becomes 2, the phones go out as 3/2/-1 and 3/2/-2, and the device stores them as 3/2/0 and
// 3/2/1.
TEST_F(ContactWrite, NewContactTakesTheDevicesIdForItsSubRecords) {
    dev.sim().setContacts(list({person("Existing", "One")}));  // the device's next id is 2
    MAP_CONTACT_USER_INFO contacts;
    contacts[-1] = modelContact(-1, "Neu", {{CONTACT_TYPE_PHONE, "111"}, {CONTACT_TYPE_PHONE, "222"},
                                            {CONTACT_TYPE_URL, "https://example.org"}});
    LogCapture log;
    ASSERT_EQ(write(contacts, false), 0);
    // The four ProcessChanges are the base record, the phones, the URL and a closing message
    // without records.
    EXPECT_THAT(dev.hostMessages(),
                ElementsAre("DLMessageVersionExchange", "SDMessageSyncDataClassWithDevice", "DLMessagePing",
                            "SDMessageProcessChanges", "SDMessageProcessChanges", "SDMessageProcessChanges",
                            "SDMessageProcessChanges", "SDMessageFinishSessionOnDevice"));
    // The two phone keys share one dictionary, and their order within it does not matter.
    EXPECT_THAT(sentKeys(), ElementsAre(ElementsAre("-1"), UnorderedElementsAre("3/2/-1", "3/2/-2"),
                                        ElementsAre("22/2/-1"), ElementsAre()));
    Plist records = dev.sim().contactRecords();
    EXPECT_EQ(Plist(records.copyAt("2")).stringAt("first name"), "Neu");
    EXPECT_EQ(Plist(records.copyAt("3/2/0")).stringAt("value"), "111");
    EXPECT_EQ(Plist(records.copyAt("3/2/1")).stringAt("value"), "222");
    EXPECT_EQ(Plist(records.copyAt("22/2/0")).stringAt("value"), "https://example.org");
    // The caller's collection keeps its id; a full write marked every item in it.
    ASSERT_EQ(contacts.count(-1), 1u);
    EXPECT_TRUE(contacts[-1].other[CONTACT_TYPE_PHONE][0].modified);
    const char* session = "Module/Trellis/protocol/AppProtocol";
    EXPECT_TRUE(log.Has(1, "ParseImplementProtocol", session, "联系人基础信息已添加完毕,准备添加联系人其他附加信息..."));
    EXPECT_TRUE(log.Has(1, "ParseImplementProtocol", session, "正在添加联系人其他附加信息..."));
    EXPECT_TRUE(log.Has(1, "ParseImplementProtocol", session, "正在发送完成信号!!!"));
}

// No contacts are set on the device here, so the new contact becomes 1 and its e-mail address
// travels as 4/1/-1. The link to the owner must name that device id too, not the placeholder -1.
TEST_F(ContactWrite, SecondPhaseRecordsCarryTheirOwner) {
    MAP_CONTACT_USER_INFO contacts;
    contacts[-1] = modelContact(-1, "Owner", {{CONTACT_TYPE_EMAIL, "o@example.org"}});
    ASSERT_EQ(write(contacts, false), 0);
    auto sent = dev.sim().requests("com.apple.mobilesync", "SDMessageProcessChanges");
    // Has to stop the test when it fails, because sent[1] is read next.
    ASSERT_GE(sent.size(), 2u);
    const Plist& second = sent[1].message;
    EXPECT_EQ(plistString(plist_array_get_item(second.get(), 1)), "com.apple.Contacts");
    Plist rec = Plist(plist_copy(plist_array_get_item(second.get(), 2))).copyAt("4/1/-1");
    ASSERT_TRUE(rec);
    // This node belongs to rec and is valid only as long as rec lives.
    plist_t owner = rec.at("contact");
    ASSERT_EQ(plist_get_node_type(owner), PLIST_ARRAY);
    EXPECT_EQ(plistString(plist_array_get_item(owner, 0)), "1");
    EXPECT_EQ(rec.stringAt(CONTACT_FIELD_ENTITY_NAME), CONTACT_ENTITY_EMAIL);
    // The changes are followed by the not-last flag and the empty parameter.
    uint8_t more = 1;
    // The variable starts at 1 and libplist leaves it alone when the node is not a boolean, so a
    // wrong node type fails the check below as well.
    plist_get_bool_val(plist_array_get_item(second.get(), 3), &more);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(plistString(plist_array_get_item(second.get(), 4)), "___EmptyParameterString___");
}

// Both ids are already known to the device, so the base records go out in one message under 1 and
// 2. The phone of contact 1 carries no modified mark, so the second phase has nothing to send but
// the closing empty message.
TEST_F(ContactWrite, IncrementalWriteWithoutMarksSendsBaseRecordsThenOneEmptyMessage) {
    dev.sim().setContacts(list({person("A", "Old"), person("B", "Old")}));
    MAP_CONTACT_USER_INFO contacts;
    contacts[1] = modelContact(1, "A", {{CONTACT_TYPE_PHONE, "1"}});
    contacts[1].base["last name"] = "New";
    contacts[2] = modelContact(2, "B");
    ASSERT_EQ(write(contacts, true), 0);
    EXPECT_THAT(sentKeys(), ElementsAre(ElementsAre("1", "2"), ElementsAre()));
    // A known id changes the device's record.
    EXPECT_EQ(Plist(dev.sim().contactRecords().copyAt("1")).stringAt("last name"), "New");
    // Still two: the known ids updated records instead of adding new ones.
    EXPECT_EQ(dev.sim().contactCount(), 2u);
    // Unlike a full write, an incremental one leaves the marks as the caller set them.
    EXPECT_FALSE(contacts[1].other[CONTACT_TYPE_PHONE][0].modified);
}

TEST_F(ContactWrite, ImagesGoAsDataAndDatesAsDates) {
    const std::string photo = photoBytes(3000, 9);
    WriteFileBytes(dir.File("photo.png"), Bytes(photo.begin(), photo.end()));
    MAP_CONTACT_USER_INFO contacts;
    contacts[-2] = modelContact(-2, "Pictured");
    contacts[-2].base["image"] = dir.path() + "\\photo.png";  // backslashes as the module composes them
    // The collection holds base values as text. The write has to turn this one into a real date
    // node, and the same number of seconds is read back from the device below.
    contacts[-2].base["birthday"] = dateValue(283996800);
    contacts[-1] = modelContact(-1, "Missing");
    // No such file exists. The contact must still be written, with the failure logged and the
    // image key left out, and the write as a whole still returns 0.
    contacts[-1].base["image"] = dir.File("nowhere.png");
    LogCapture log;
    ASSERT_EQ(write(contacts, false), 0);
    EXPECT_TRUE(log.Has(1, "MakeBaseInfoPlist", "Module/Trellis/protocol/ContactProtocol",
                        "Upload image :" + dir.path() + "\\photo.png"));
    EXPECT_TRUE(log.Has(1, "MakeBaseInfoPlist", "Module/Trellis/protocol/ContactProtocol",
                        "FAIL：Upload image :" + dir.File("nowhere.png")));
    Plist records = dev.sim().contactRecords();
    // Contacts go in id order: -2 became 1, -1 became 2.
    Plist pictured = records.copyAt("1");
    EXPECT_EQ(pictured.stringAt("first name"), "Pictured");
    EXPECT_EQ(Plist(pictured.copyAt("image")).asData(), photo);
    int32_t sec = 0, usec = 0;
    // The type is checked first because plist_get_date_val yields a value only for a date node.
    ASSERT_EQ(plist_get_node_type(pictured.at("birthday")), PLIST_DATE);
    plist_get_date_val(pictured.at("birthday"), &sec, &usec);
    EXPECT_EQ(sec, 283996800);
    Plist missing = records.copyAt("2");
    EXPECT_EQ(missing.stringAt("first name"), "Missing");
    EXPECT_FALSE(missing.hasKey("image"));
}

// write() still opens the socket, but AddContact returns before sending anything, so not even the
// version exchange appears among the host's messages.
TEST_F(ContactWrite, EmptyCollectionGives3001WithoutAnExchange) {
    MAP_CONTACT_USER_INFO none;
    EXPECT_EQ(write(none, false), 3001);
    EXPECT_TRUE(dev.hostMessages().empty());
}

// A clear is a single request inside the session. Unlike a write, it sends no ping between opening
// the session and the request.
TEST_F(ContactWrite, ClearAllEmptiesTheDevice) {
    dev.sim().setContacts(list({person("A", ""), person("B", "")}));
    LogCapture log;
    ASSERT_EQ(clear(), 0);
    EXPECT_EQ(dev.sim().contactCount(), 0u);
    EXPECT_THAT(dev.hostMessages(), ElementsAre("DLMessageVersionExchange", "SDMessageSyncDataClassWithDevice",
                                                "SDMessageClearAllRecordsOnDevice", "SDMessageFinishSessionOnDevice"));
    EXPECT_TRUE(log.Has(1, "ParseImplementProtocol", "Module/Trellis/protocol/AppProtocol",
                        "-----收到删除所有记录回应!!!-----"));
}

}  // namespace
