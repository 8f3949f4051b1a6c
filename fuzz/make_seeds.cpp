// Writes the seed corpora of the fuzz targets: for the contact file and
// backup conversion targets from the real address books of the shared
// fixtures and from backups the contact tests' builder makes (one per schema
// era); for the service framing and property-list check targets, the replies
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

#include "Module/Trellis/protocol/ContactParseDB.h"
#include "Module/Trellis/tool/DBSave.h"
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

// Converts the backup folder and keeps both seeds: its databases and the
// contact file made of them.
bool AddSeeds(const std::string& dir, const std::string& name, const fs::path& seeds) {
    const std::string images = Read(backup::ImagesPath(dir, Layout::kHashed));
    if (!Write(seeds / "backup_convert" / name,
               Frame(Read(backup::AddressBookPath(dir, Layout::kHashed)), images)))
        return false;
    CContactParseDB parser;
    if (parser.Init(dir) != CONTACT_PARSE_DB_OK) return false;
    return Write(seeds / "contact_file" / name, Read(parser.GetConvertFile()));
}

// ---------------------------------------------------------------------------
// Service replies.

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

// One frame of the service base: the body's 4-byte big-endian length, the body.
std::string ServiceFrame(const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           body;
}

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
    for (const char* target : {"backup_convert", "contact_file", "service_framing", "plist_limits"}) {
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
    ok = AddServiceSeeds(fs::path(TRELLIS_SOURCE_DIR) / "DeviceSim/scenarios/demo.plist", seeds) && ok;
    fs::remove_all(work);
    if (!ok) std::fprintf(stderr, "some seeds could not be made\n");
    return ok ? 0 : 1;
}
