// Writes the seed corpora of the contact file and backup conversion targets
// from the real address books of the shared fixtures and from backups the
// contact tests' builder makes (one per schema era).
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
    for (const char* target : {"backup_convert", "contact_file"}) {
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
    fs::remove_all(work);
    if (!ok) std::fprintf(stderr, "some seeds could not be made\n");
    return ok ? 0 : 1;
}
