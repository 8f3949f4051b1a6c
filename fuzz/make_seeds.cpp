// Writes the seed corpora of the fuzz targets: for the contact file, backup
// conversion and sync frame targets from the real address books of the shared
// fixtures and from backups the contact tests' builder makes (one per schema
// era), the sync frames being the device's messages of a read, a write and a
// clear, their record batches made of the first contacts each backup converts
// to; for the service framing and property-list check targets, the replies
// the simulated device's services send, about the device of the demo
// scenario (DeviceSim/scenarios/demo.plist).
//
//   make_seeds FIXTURES_DIR SEEDS_DIR
//
// FIXTURES_DIR is the shared folder's "fixtures/ios-backup-addressbook",
// SEEDS_DIR the repository's "fuzz/seeds"; seeds are replaced, not added to.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/protocol/ContactParseDB.h"
#include "Module/Trellis/tool/DBSave.h"
#include "Module/Trellis/tool/PlistTool.h"
#include "Platform/PlistRef.h"
#include "contacts/support/backup_builder.h"

namespace fs = std::filesystem;
using backup::Layout;

namespace {

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// The backup target's framing: the address book's length, it, the images.
std::string Frame(const std::string& addressBook, const std::string& images) {
    const uint32_t n = static_cast<uint32_t>(addressBook.size());
    std::string framed = {static_cast<char>(n), static_cast<char>(n >> 8),
                          static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    return framed + addressBook + images;
}

// A backup as the contact tests build one, with every kind of value.
bool Build(const std::string& fixtures, const std::string& version, const std::string& dir) {
    backup::BackupBuilder b(dir, Layout::kHashed, backup::SchemaFile(fixtures, version),
                            backup::ImagesSchemaFile(fixtures));
    backup::Person ann;
    ann.first = "Ann";
    ann.last = "Lee";
    ann.organization = "Acme";
    ann.note = "Met at the fair";
    ann.birthday = "-1234567.000000";
    const int p = b.AddPerson(ann);
    b.AddValue(p, 3, 0, "_$!<Mobile>!$_", "+1 555 0100");
    b.AddValue(p, 3, 1, "Gym", "+1 555\xC2\xA0" "0101");
    b.AddValue(p, 4, 0, "_$!<Work>!$_", "ann@acme.example");
    b.AddAddress(p, 0, "_$!<Home>!$_",
                 {{"Street", "1 Main St"}, {"ZIP", "12345"}, {"City", "Springfield"},
                  {"Country", "United States"}, {"CountryCode", "us"}});
    b.AddValue(p, 12, 0, "_$!<Anniversary>!$_", "100.5");
    b.AddValue(p, 22, 0, "_$!<HomePage>!$_", "http://ann.example");
    b.AddValue(p, 23, 0, "_$!<Mother>!$_", "Mary");
    b.AddThumbnail(p, 0, backup::MakeThumbnail(64, 1));
    backup::Person company;
    company.organization = "Widgets Ltd";
    const int q = b.AddPerson(company);
    b.AddValue(q, 4, 0, "_$!<Other>!$_", "info@widgets.example");
    return b.Finish();
}

// ---- sync frames ----

// Contacts per record batch, and bytes kept of a photo: seeds stay small.
constexpr size_t kSeedContacts = 3;
constexpr size_t kSeedPhotoBytes = 256;

// A property list's bytes in the form the service sends it.
std::string Bytes(const PlistRef& message, bool binary) {
    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary)
        plist_to_bin(message.get(), &bytes, &length);
    else
        plist_to_xml(message.get(), &bytes, &length);
    std::string out = bytes ? std::string(bytes, length) : std::string();
    free(bytes);
    return out;
}

// One frame of a service (the service base's and the sync service's alike): the
// body's 4-byte big-endian length, the body.
std::string ServiceFrame(const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           body;
}

// One frame of the sync service, a binary list; the message is taken over.
std::string SyncFrame(plist_t message) {
    const PlistRef owned(message);
    return ServiceFrame(Bytes(owned, true));
}

plist_t Message(std::initializer_list<const char*> names) {
    plist_t m = plist_new_array();
    for (const char* name : names) plist_array_append_item(m, plist_new_string(name));
    return m;
}

// A record field as a device holds it: a date for the date special value,
// the photo's first bytes for the image path, otherwise the text.
plist_t DeviceValue(const std::string& name, const std::string& text) {
    std::string tag;
    const std::string value = my_plist_parse_special_value(text, tag);
    if (tag == PLIST_SPECIAL_TAG_DATE) return static_cast<plist_t>(my_plist_create_date_item(value));
    if (name == "image") {
        std::string path = text;
        for (char& c : path)
            if (c == '\\') c = '/';
        const std::string photo = Read(path).substr(0, kSeedPhotoBytes);
        if (!photo.empty()) return plist_new_data(photo.data(), photo.size());
    }
    return plist_new_string(text.c_str());
}

// ["SDMessageProcessChanges", class, records, more, "___EmptyParameterString___"]
// with the device's records of the first contacts: their own records under
// ids 1, 2, ... and/or their sub-records under "type/id/item".
plist_t Batch(const MAP_CONTACT_USER_INFO& contacts, bool own, bool subRecords, bool more) {
    plist_t records = plist_new_dict();
    int id = 0;
    for (const auto& entry : contacts) {
        if (++id > static_cast<int>(kSeedContacts)) break;
        const ST_CONTACT_USER_INFO& contact = entry.second;
        if (own) {
            plist_t record = plist_new_dict();
            for (const auto& [name, text] : contact.base) plist_dict_set_item(record, name.c_str(), DeviceValue(name, text));
            plist_dict_set_item(records, std::to_string(id).c_str(), record);
        }
        if (!subRecords) continue;
        for (const auto& [type, group] : contact.other)
            for (const auto& [item, info] : group) {
                plist_t record = plist_new_dict();
                for (const auto& [name, text] : info.fields)
                    plist_dict_set_item(record, name.c_str(), DeviceValue(name, text));
                plist_t owner = plist_new_array();
                plist_array_append_item(owner, plist_new_string(std::to_string(id).c_str()));
                plist_dict_set_item(record, "contact", owner);
                const std::string key = std::to_string(type) + "/" + std::to_string(id) + "/" + std::to_string(item);
                plist_dict_set_item(records, key.c_str(), record);
            }
    }
    plist_t m = Message({"SDMessageProcessChanges", "com.apple.Contacts"});
    plist_array_append_item(m, records);
    plist_array_append_item(m, plist_new_bool(more));
    plist_array_append_item(m, plist_new_string("___EmptyParameterString___"));
    return m;
}

// The record batches of a read of the converted contacts: their own records
// first, then the sub-records, and both in one batch.
bool AddBatchSeeds(const MAP_CONTACT_USER_INFO& contacts, const std::string& name, const fs::path& seeds) {
    if (contacts.empty()) return true;  // the empty batch is a protocol seed of its own
    const fs::path dir = seeds / "sync_frame";
    return Write(dir / (name + "-contacts"), SyncFrame(Batch(contacts, true, false, true))) &&
           Write(dir / (name + "-subrecords"), SyncFrame(Batch(contacts, false, true, false))) &&
           Write(dir / (name + "-together"), SyncFrame(Batch(contacts, true, true, true)));
}

// The device's other messages of a read, a write and a clear.
bool AddProtocolSeeds(const fs::path& seeds) {
    const fs::path dir = seeds / "sync_frame";
    plist_t version = Message({"DLMessageVersionExchange"});
    plist_array_append_item(version, plist_new_uint(300));
    plist_array_append_item(version, plist_new_uint(100));
    plist_t accepted = Message({"SDMessageSyncDataClassWithComputer", "com.apple.Contacts",
                                "___EmptyParameterString___", "Sep 21 2020 10:06:30 +0700", "SDSyncTypeReset"});
    plist_array_append_item(accepted, plist_new_uint(106));
    plist_array_append_item(accepted, plist_new_string("___EmptyParameterString___"));
    plist_t remap = Message({"SDMessageRemapRecordIdentifiers", "com.apple.Contacts"});
    plist_t pairs = plist_new_dict();
    plist_dict_set_item(pairs, "-1", plist_new_string("40"));
    plist_dict_set_item(pairs, "3/40/-1", plist_new_string("3/40/0"));
    plist_array_append_item(remap, pairs);
    plist_t empty = Message({"SDMessageProcessChanges", "com.apple.Contacts", "___EmptyParameterString___"});
    plist_array_append_item(empty, plist_new_bool(0));
    plist_array_append_item(empty, plist_new_string("___EmptyParameterString___"));
    const std::pair<const char*, plist_t> frames[] = {
        {"version_exchange", version},
        {"device_ready", Message({"DLMessageDeviceReady"})},
        {"sync_accepted", accepted},
        {"sync_refused", Message({"SDMessageRefuseToSyncDataClassWithComputer", "com.apple.Contacts",
                                  "No Data Store available for data class"})},
        {"empty_batch", empty},
        {"ready_to_receive", Message({"SDMessageDeviceReadyToReceiveChanges", "com.apple.Contacts"})},
        {"remap", remap},
        {"will_clear", Message({"SDMessageDeviceWillClearAllRecords", "com.apple.Contacts"})},
        {"finished", Message({"SDMessageDeviceFinishedSession", "com.apple.Contacts"})},
        {"disconnect", Message({"DLMessageDisconnect", "___EmptyParameterString___"})},
    };
    bool ok = true;
    for (const auto& [name, message] : frames) ok = Write(dir / name, SyncFrame(message)) && ok;
    return ok;
}

// Converts the backup folder and keeps its seeds: its databases, the contact
// file made of them and the device's record batches of those contacts.
bool AddSeeds(const std::string& dir, const std::string& name, const fs::path& seeds) {
    const std::string images = Read(backup::ImagesPath(dir, Layout::kHashed));
    if (!Write(seeds / "backup_convert" / name,
               Frame(Read(backup::AddressBookPath(dir, Layout::kHashed)), images)))
        return false;
    CContactParseDB parser;
    if (parser.Init(dir) != CONTACT_PARSE_DB_OK) return false;
    MAP_CONTACT_USER_INFO contacts;
    return Write(seeds / "contact_file" / name, Read(parser.GetConvertFile())) &&
           CDBSave::LoadContactFromFile(parser.GetConvertFile(), &contacts) && AddBatchSeeds(contacts, name, seeds);
}

// ---------------------------------------------------------------------------
// Service replies.

PlistRef Reply(std::initializer_list<std::pair<const char*, PlistRef>> entries) {
    PlistRef reply = PlistRef::dict();
    for (const auto& entry : entries) reply.set(entry.first, entry.second.clone());
    return reply;
}

// The replies of one service conversation, each as it goes over the wire.
struct Conversation {
    const char* name;
    std::vector<std::string> bodies;
};

std::string Xml(const PlistRef& message) { return Bytes(message, false); }
std::string Binary(const PlistRef& message) { return Bytes(message, true); }

std::vector<Conversation> Conversations(const PlistRef& device) {
    const plist_t apps = device["Applications"];
    PlistRef lookup = PlistRef::dict();
    PlistRef icons = PlistRef::array();
    for (uint32_t i = 0; apps && i < plist_array_get_size(apps); ++i) {
        const plist_t app = plist_array_get_item(apps, i);
        const std::string id = PlistRef::stringOf(PlistRef::member(app, "CFBundleIdentifier")).value_or("");
        lookup.set(id.c_str(), PlistRef::copyOf(app));
        icons.append(Reply({{"displayIdentifier", PlistRef::string(id)},
                            {"bundleIdentifier", PlistRef::string(id)},
                            {"displayName", PlistRef::copyOf(PlistRef::member(app, "CFBundleDisplayName"))}}));
    }
    PlistRef pages = PlistRef::array();
    pages.append(icons.clone());
    PlistRef versions = PlistRef::array();
    versions.append(PlistRef::string("DLMessageVersionExchange"));
    versions.append(PlistRef::uint(300));
    versions.append(PlistRef::uint(100));
    PlistRef ready = PlistRef::array();
    ready.append(PlistRef::string("DLMessageDeviceReady"));
    PlistRef values = Reply({{"Status", PlistRef::string("Success")}});
    values.set("MobileGestalt", PlistRef::copyOf(device["Values"]));
    std::vector<Conversation> out;
    out.push_back({"installation-proxy-browse",
                   {Xml(Reply({{"CurrentAmount", PlistRef::uint(2)},
                                {"CurrentIndex", PlistRef::uint(0)},
                                {"CurrentList", PlistRef::copyOf(apps)},
                                {"Status", PlistRef::string("BrowsingApplications")},
                                {"Total", PlistRef::uint(2)}})),
                    Xml(Reply({{"Status", PlistRef::string("Complete")}}))}});
    out.push_back({"installation-proxy-lookup",
                   {Xml(Reply({{"LookupResult", lookup.clone()}, {"Status", PlistRef::string("Complete")}}))}});
    out.push_back({"springboard-icon-state", {Binary(pages)}});
    out.push_back({"mobilesync-version-exchange", {Binary(versions), Binary(ready)}});
    out.push_back({"file-relay",
                   {Xml(Reply({{"Status", PlistRef::string("Acknowledged")}})),
                    Xml(Reply({{"Error", PlistRef::string("InvalidSource")}}))}});
    out.push_back({"diagnostics-relay", {Xml(Reply({{"Status", PlistRef::string("Success")}, {"Diagnostics", values.clone()}}))}});
    out.push_back({"house-arrest",
                   {Xml(Reply({{"Status", PlistRef::string("Complete")}})),
                    Xml(Reply({{"Error", PlistRef::string("ApplicationLookupFailed")}}))}});
    out.push_back({"notification-proxy",
                   {Xml(Reply({{"Command", PlistRef::string("RelayNotification")},
                                {"Name", PlistRef::string("com.apple.mobile.application_installed")}})),
                    Xml(Reply({{"Command", PlistRef::string("ProxyDeath")}}))}});
    return out;
}

// Service framing seeds (whole conversations, and the framing's own cases:
// an empty frame and an unparsable one before a reply, a truncated reply)
// and property-list seeds (each reply's body).
bool AddServiceSeeds(const fs::path& scenario, const fs::path& seeds) {
    const std::string text = Read(scenario);
    PlistRef parsed = PlistRef::fromMemory(text.data(), text.size());
    const plist_t devices = parsed["Devices"];
    if (!devices || plist_array_get_size(devices) == 0) return false;
    const PlistRef device = PlistRef::copyOf(plist_array_get_item(devices, 0));
    bool ok = true;
    for (const Conversation& c : Conversations(device)) {
        std::string stream;
        int n = 0;
        for (const std::string& body : c.bodies) {
            stream += ServiceFrame(body);
            ok = Write(seeds / "plist_limits" / (std::string(c.name) + "-" + std::to_string(++n)), body) && ok;
        }
        ok = Write(seeds / "service_framing" / c.name, stream) && ok;
    }
    const std::string complete = ServiceFrame(Xml(Reply({{"Status", PlistRef::string("Complete")}})));
    ok = Write(seeds / "service_framing" / "empty-and-unparsable-frames",
               ServiceFrame("") + ServiceFrame("not a plist!") + complete) && ok;
    ok = Write(seeds / "service_framing" / "truncated-reply", complete.substr(0, complete.size() / 2)) && ok;
    ok = Write(seeds / "plist_limits" / "scenario", text) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIXTURES_DIR SEEDS_DIR\n", argv[0]);
        return 2;
    }
    const std::string fixtures = argv[1];
    const fs::path seeds = argv[2];
    const fs::path work = fs::temp_directory_path() / "trellis-make-seeds";
    fs::remove_all(work);
    for (const char* target : {"backup_convert", "contact_file", "sync_frame", "service_framing", "plist_limits"}) {
        fs::remove_all(seeds / target);
        fs::create_directories(seeds / target);
    }
    bool ok = true;
    for (const auto& sample : fs::directory_iterator(fixtures)) {
        const fs::path databases = sample.path() / "checkpointed";
        if (!fs::is_directory(databases)) continue;
        const std::string dir = (work / sample.path().filename()).string();
        ok = backup::PlaceDatabases((databases / "AddressBook.sqlitedb").string(),
                                    (databases / "AddressBookImages.sqlitedb").string(), dir,
                                    Layout::kHashed) &&
             AddSeeds(dir, sample.path().filename().string(), seeds) && ok;
    }
    for (const char* version : {"ios7-era", "ios8-era", "ios15.3.1", "ios16"}) {
        const std::string dir = (work / (std::string("built-") + version)).string();
        ok = Build(fixtures, version, dir) && AddSeeds(dir, std::string("built-") + version, seeds) && ok;
    }
    // Contact files the reader must take apart: nothing, one empty contact.
    MAP_CONTACT_USER_INFO contacts;
    ok = CDBSave::SaveContactToFile((seeds / "contact_file" / "empty").string(), &contacts) && ok;
    contacts[7].id = 7;
    ok = CDBSave::SaveContactToFile((seeds / "contact_file" / "bare-contact").string(), &contacts) && ok;
    ok = AddProtocolSeeds(seeds) && ok;
    ok = AddServiceSeeds(fs::path(TRELLIS_SOURCE_DIR) / "DeviceSim/scenarios/demo.plist", seeds) && ok;
    fs::remove_all(work);
    if (!ok) std::fprintf(stderr, "some seeds could not be made\n");
    return ok ? 0 : 1;
}
