// The simulated device's sync service held against libimobiledevice's own mobilesync client:
// code we did not write reads, writes with the remap and clears its contacts.
#include "DeviceSim/DeviceSim.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/mobilesync.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

using devicesim::Plist;

namespace {

// The values are plain strings, so a relation such as "contact", which is an array of record ids,
// has to be set on the returned dictionary by the caller.
Plist record(const char* entity, std::initializer_list<std::pair<const char*, const char*>> fields) {
    Plist r = Plist::dict();
    r.set("com.apple.syncservices.RecordEntityName", Plist::string(entity));
    for (const auto& [k, v] : fields) r.set(k, Plist::string(v));
    return r;
}

class MobileSyncFidelity : public ::testing::Test {
protected:
    // The simulator is fully set up and attached before libimobiledevice looks it up, since the
    // lookup goes through usbmux by UDID. A failed assertion here skips the test body, but
    // googletest still runs TearDown.
    void SetUp() override {
        devicesim::Usbmuxd& mux = devicesim::Usbmuxd::shared();
        sim = devicesim::Device::create();
        Plist records = Plist::dict();
        records.set("1", record("com.apple.contacts.Contact", {{"first name", "Ann"}}));
        records.set("2", record("com.apple.contacts.Contact", {{"first name", "Bob"}, {"last name", "Ray"}}));
        // A phone number is a record of its own, tied to its contact twice: by the "contact" array
        // holding the id, and by the middle part of its key, the 1 in "3/1/0".
        Plist phone = record("com.apple.contacts.Phone Number", {{"value", "+1 555 0100"}, {"type", "mobile"}});
        Plist owner = Plist::array();
        owner.append(Plist::string("1"));
        phone.set("contact", owner);
        records.set("3/1/0", phone);
        sim->setContactRecords(records);
        // Three records at two to a batch make a read of two batches, 2 and then 1, so the receive
        // loop has to go round again.
        sim->setSyncBatchSize(2);
        mux.attach(sim);
        ASSERT_EQ(idevice_new_with_options(&device, sim->udid().c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    }
    // Both handles may still be null when SetUp or connect() failed. The client goes before the
    // device it was opened on, and the simulator is detached last.
    void TearDown() override {
        if (client) mobilesync_client_free(client);
        if (device) idevice_free(device);
        devicesim::Usbmuxd::shared().detach(sim);
    }
    mobilesync_error_t connect() { return mobilesync_client_start_service(device, &client, "trellis-fidelity"); }
    // Opens a session for contacts. On return `why` holds the device's error text, or an empty
    // string when there was none; freeing a null `error` does nothing.
    mobilesync_error_t start(mobilesync_sync_type_t* type, std::string* why = nullptr) {
        // The null device anchor says that this computer has no earlier sync to continue from,
        // which is why the read test expects a reset sync.
        mobilesync_anchors_t anchors = mobilesync_anchors_new(nullptr, "2026-12-28 10:00:00 +0000");
        uint64_t version = 0;
        char* error = nullptr;
        mobilesync_error_t r = mobilesync_start(client, "com.apple.Contacts", anchors, 106, type, &version, &error);
        mobilesync_anchors_free(anchors);
        if (why) *why = error ? error : "";
        free(error);
        if (r == MOBILESYNC_E_SUCCESS) {
            // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not
            // compile in a function that returns an error code.
            EXPECT_EQ(version, 106u);
        }
        return r;
    }

    std::shared_ptr<devicesim::Device> sim;
    idevice_t device = nullptr;
    mobilesync_client_t client = nullptr;
};

// One session carries both directions: the device's records are read to the end, then the computer
// sends its changes, asks for the new identifiers and finishes. The result is then checked in the
// simulator's own store.
TEST_F(MobileSyncFidelity, ReadsEveryBatchThenWritesWithTheRemap) {
    ASSERT_EQ(connect(), MOBILESYNC_E_SUCCESS);
    mobilesync_sync_type_t type;
    ASSERT_EQ(start(&type), MOBILESYNC_E_SUCCESS);
    EXPECT_EQ(type, MOBILESYNC_SYNC_TYPE_RESET);  // a computer without the device's anchor

    ASSERT_EQ(mobilesync_get_all_records_from_device(client), MOBILESYNC_E_SUCCESS);
    std::set<std::string> keys;
    int batches = 0;
    // `last` is set by each receive and starts at 0, so at least one batch is asked for. The
    // acknowledgement at the end of each turn also covers the final batch, before the direction
    // changes.
    for (uint8_t last = 0; !last;) {
        plist_t entities = nullptr, actions = nullptr;
        ASSERT_EQ(mobilesync_receive_changes(client, &entities, &last, &actions), MOBILESYNC_E_SUCCESS);
        ++batches;
        Plist owned(entities);
        for (const auto& k : owned.keys()) keys.insert(k);
        if (actions) plist_free(actions);
        ASSERT_EQ(mobilesync_acknowledge_changes_from_device(client), MOBILESYNC_E_SUCCESS);
    }
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(keys, (std::set<std::string>{"1", "2", "3/1/0"}));

    ASSERT_EQ(mobilesync_ready_to_send_changes_from_computer(client), MOBILESYNC_E_SUCCESS);
    Plist changes = Plist::dict();
    // HOST-CONTACT and HOST-MAIL are ids made up by the computer. The mail names its contact by
    // the made-up id, so the device has to translate the reference as well as the keys.
    changes.set("HOST-CONTACT", record("com.apple.contacts.Contact", {{"first name", "Cy"}}));
    Plist mail = record("com.apple.contacts.Email Address", {{"value", "cy@example.org"}, {"type", "work"}});
    Plist owner = Plist::array();
    owner.append(Plist::string("HOST-CONTACT"));
    mail.set("contact", owner);
    changes.set("HOST-MAIL", mail);
    changes.set("2", record("com.apple.contacts.Contact", {{"first name", "Bob"}, {"last name", "Roy"}}));
    // The 1 marks this as the last batch of changes; no actions go with it.
    ASSERT_EQ(mobilesync_send_changes(client, changes.get(), 1, nullptr), MOBILESYNC_E_SUCCESS);
    plist_t mapping = nullptr;
    ASSERT_EQ(mobilesync_remap_identifiers(client, &mapping), MOBILESYNC_E_SUCCESS);
    Plist remap(mapping);
    // Contacts 1 and 2 exist already, so the new one becomes 3, and the mail's key "4/3/0" carries
    // that new id in its middle part.
    EXPECT_EQ(remap.stringAt("HOST-CONTACT"), "3");
    EXPECT_EQ(remap.stringAt("HOST-MAIL"), "4/3/0");
    EXPECT_FALSE(remap.hasKey("2"));  // a known id is changed in place
    ASSERT_EQ(mobilesync_finish(client), MOBILESYNC_E_SUCCESS);

    Plist held = sim->contactRecords();
    EXPECT_EQ(Plist(held.copyAt("3")).stringAt("first name"), "Cy");
    EXPECT_EQ(Plist(held.copyAt("4/3/0")).stringAt("value"), "cy@example.org");
    EXPECT_EQ(Plist(held.copyAt("2")).stringAt("last name"), "Roy");
    EXPECT_TRUE(sim->waitForRequest("com.apple.mobilesync", "SDMessageFinishSessionOnDevice"));
}

TEST_F(MobileSyncFidelity, ClearsEveryRecord) {
    ASSERT_EQ(connect(), MOBILESYNC_E_SUCCESS);
    mobilesync_sync_type_t type;
    ASSERT_EQ(start(&type), MOBILESYNC_E_SUCCESS);
    ASSERT_EQ(mobilesync_clear_all_records_on_device(client), MOBILESYNC_E_SUCCESS);
    ASSERT_EQ(mobilesync_finish(client), MOBILESYNC_E_SUCCESS);
    // The record dictionary must be empty too, so the phone number has to go along with the two
    // contacts.
    EXPECT_EQ(sim->contactCount(), 0u);
    EXPECT_EQ(Plist(sim->contactRecords()).size(), 0u);
}

TEST_F(MobileSyncFidelity, RefusedDataClassGivesTheReason) {
    sim->refuseSyncDataClass("com.apple.Contacts", "Contacts are kept in iCloud");
    ASSERT_EQ(connect(), MOBILESYNC_E_SUCCESS);
    mobilesync_sync_type_t type;
    std::string why;
    // The refusal belongs to the data class, so connecting still succeeds and the error comes from
    // starting the session. `type` is not read afterwards.
    EXPECT_EQ(start(&type, &why), MOBILESYNC_E_SYNC_REFUSED);
    EXPECT_EQ(why, "Contacts are kept in iCloud");
    // The client keeps the data class even after a refusal; cancelling releases it.
    mobilesync_cancel(client, "refused");
}

TEST_F(MobileSyncFidelity, VersionOfCurrentDevicesIsRefusedByTheInstalledClient) {
    // iOS 14 and later announce 400, which the installed library does not take.
    sim->setSyncVersion(400, 100);
    // Versions are exchanged while the service is being opened, so the failure already shows in
    // connect() and no session is started.
    EXPECT_EQ(connect(), MOBILESYNC_E_BAD_VERSION);
}

}  // namespace
