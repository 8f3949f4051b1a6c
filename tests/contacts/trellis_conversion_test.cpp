// The host conversions and entry points: contacts to host records, contact
// files to host records, backup conversion codes, and the clean-up of the
// temporary backup settings through the sibling tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Module/Trellis/Trellis.h"
#include "Module/Trellis/tool/DBSave.h"
#include "Platform/Bundle.h"
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"
#include "contacts/support/backup_builder.h"

namespace fs = std::filesystem;
using testing::ElementsAre;

namespace {

// Builds contacts in memory or a whole backup folder on disk, runs the conversions over them and
// compares the host records as flat tuples. Data takes two routes: a contact straight to a record,
// or a backup through TranslateToContactDB to a contact file that TranslateToContactData reads
// back. Bad inputs run as parameterised suites whose parameter carries the function that prepares
// the input. The last tests point the platform at a made-up application bundle and put a shell
// script in the tool's place. That script reports through files, so its results are polled for.
const std::string kFixtures = std::string(TRELLIS_SHARED_DIR) + "/fixtures/ios-backup-addressbook";

// Keys the caller leaves out stay absent from the map. That matters because the conversion inserts
// the keys it looks up, and the tests below tell a given key from an inserted one.
ST_CONTACT_OTHER_ITEM_INFO MakeItem(std::map<std::string, std::string> fields) {
    ST_CONTACT_OTHER_ITEM_INFO item;
    item.fields = std::move(fields);
    return item;
}

// (code, second int, value, label) of every entry, in list order.
typedef std::tuple<int, int, std::string, std::string> Entry;

// Copies the pointed-to entries into value tuples, so one matcher checks both order and content.
// Mail addresses, dates and web addresses are also found in vecPhoneNumber, told apart by nType.
std::vector<Entry> EntriesOf(const CContact& record) {
    std::vector<Entry> entries;
    for (const SPhoneNumber* e : record.vecPhoneNumber) {
        entries.emplace_back(e->nType, e->nReserved, e->strValue, e->strLabel);
    }
    return entries;
}

// ---------------------------------------------------------------------------
// One contact to one host record.

TEST(TranslateContactStruct, ConvertsFieldsAndSubRecordsInTypeAndItemOrder) {
    ST_CONTACT_USER_INFO contact;
    // A negative id passes through unchanged; it is not treated as unset.
    contact.id = -4;
    contact.base["first name"] = "Ann";
    contact.base["last name"] = "Lee";
    contact.base["job title"] = "Engineer";
    contact.base["notes"] = "not carried";
    // Mixed and doubled separators must come out byte for byte, since the conversion does not
    // normalise the path.
    contact.base["image"] = "/b/contactProtocol\\imageData\\\\1_500.png";
    // Item 2 goes in before item 1, yet item 1 comes first in the result: order follows the item
    // number, not the insertion.
    contact.other[3][2] = MakeItem({{"value", "+1 555 0102"}, {"type", "mobile"}});
    // The expected entry carries "other", the type. The custom label "Gym" does not reach the host
    // record.
    contact.other[3][1] = MakeItem({{"value", "+1 555 0101"}, {"type", "other"}, {"label", "Gym"}});
    contact.other[4][0] = MakeItem({{"value", "ann@acme.example"}, {"type", "work"}});
    // With no "value" key, this becomes an entry of code 5 with an empty text. Street and city are
    // not carried and vecAddress stays empty.
    contact.other[5][0] = MakeItem({{"type", "home"}, {"street", "1 Main St"}, {"city", "Oslo"}});
    // Types 12 and 23 both come out under code 253, so the label ("anniversary", "mother") is what
    // tells them apart afterwards.
    contact.other[12][0] = MakeItem({{"value", "plist$$PLIST_DATE$$__100"}, {"type", "anniversary"}});
    // Type 13 gives no entry, and neither does type 46 below.
    contact.other[13][0] = MakeItem({{"value", "ann.im"}, {"type", "home"}});
    contact.other[22][0] = MakeItem({{"value", "http://ann.example"}, {"type", "home page"}});
    contact.other[23][0] = MakeItem({{"value", "Mary"}, {"type", "mother"}});
    contact.other[46][0] = MakeItem({{"value", "social"}, {"type", "home"}});

    HostRecordPtr record(TranslateContactStruct(contact));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->nRecordId, -4);
    EXPECT_EQ(record->strFirstName, "Ann");
    EXPECT_EQ(record->strLastName, "Lee");
    EXPECT_EQ(record->strCompanyName, "");
    EXPECT_EQ(record->strImagePath, "/b/contactProtocol\\imageData\\\\1_500.png");
    // Job title and notes were filled in above, so the empty strings show that they are dropped.
    // The empty company name is different: the contact had none.
    EXPECT_EQ(record->strJobTitle, "");
    EXPECT_EQ(record->strNotes, "");
    EXPECT_TRUE(record->vecAddress.empty());
    // Source types 3, 3, 4, 5, 12, 22, 23 give codes 3, 3, 4, 5, 253, 22, 253. The list follows
    // the source type, so the two 253 entries are not adjacent.
    EXPECT_THAT(EntriesOf(*record),
                ElementsAre(Entry{3, 0, "+1 555 0101", "other"}, Entry{3, 0, "+1 555 0102", "mobile"},
                            Entry{4, 0, "ann@acme.example", "work"}, Entry{5, 0, "", "home"},
                            Entry{253, 0, "plist$$PLIST_DATE$$__100", "anniversary"},
                            Entry{22, 0, "http://ann.example", "home page"},
                            Entry{253, 0, "Mary", "mother"}));

    // The lookups insert: the contact now holds the keys it lacked.
    EXPECT_EQ(contact.base.at("company name"), "");
    // at() throws when the key is missing, so this also proves that the lookup created it.
    EXPECT_EQ(contact.other[5][0].fields.at("value"), "");
    EXPECT_EQ(contact.other[13][0].fields.count("type"), 1u);
    EXPECT_EQ(contact.other.count(12), 1u);
}

TEST(TranslateContactStruct, EmptyContactGivesEmptyRecordAndGainsTheNameKeys) {
    ST_CONTACT_USER_INFO contact;
    contact.id = 9;
    contact.other[3];  // an empty group adds nothing, and is not removed
    HostRecordPtr record(TranslateContactStruct(contact));
    EXPECT_EQ(record->nRecordId, 9);
    EXPECT_TRUE(record->vecPhoneNumber.empty());
    EXPECT_EQ(record->strFirstName, "");
    // The base map started empty, so these four keys come from the conversion's own lookups.
    EXPECT_EQ(contact.base.size(), 4u);
    for (const char* key : {"first name", "last name", "company name", "image"}) {
        EXPECT_EQ(contact.base.count(key), 1u) << key;
    }
    EXPECT_EQ(contact.other.size(), 1u);
    // Types the conversion looks at but the contact lacks are not added.
    EXPECT_EQ(contact.other.count(4), 0u);
}

// ---------------------------------------------------------------------------
// A contact file to host records.

ST_CONTACT_USER_INFO Named(int id, const std::string& first) {
    ST_CONTACT_USER_INFO contact;
    contact.id = id;
    contact.base["first name"] = first;
    return contact;
}

TEST(TranslateToContactData, AppendsRecordsLastFileContactFirst) {
    TempDir dir;
    MAP_CONTACT_USER_INFO contacts;
    // The map keys and ids 10, 20 and 30 do not come back from the file. The records are numbered
    // by position instead: first contact -1, second -2, third -3.
    contacts[10] = Named(10, "A");
    contacts[10].other[3][0] = MakeItem({{"value", "1"}, {"type", "mobile"}});
    contacts[10].other[23][0] = MakeItem({{"value", "Mary"}, {"type", "mother"}});
    contacts[20] = Named(20, "B");
    contacts[30] = Named(30, "C");
    ASSERT_TRUE(CDBSave::SaveContactToFile(dir.File("contact.db"), &contacts));

    HostRecordList list;
    // A record that is already in the list must stay in front with its id of 77, which shows that
    // the conversion appends.
    list.records.push_back(new CContact());
    list.records[0]->nRecordId = 77;
    ASSERT_TRUE(TranslateToContactData(dir.File("contact.db"), list.records));

    ASSERT_EQ(list.records.size(), 4u);
    std::vector<std::pair<int, std::string>> order;
    for (const CContact* record : list.records) order.emplace_back(record->nRecordId, record->strFirstName);
    // Contacts A, B, C in file order are appended backwards as C, B, A, while their ids still
    // follow the file order. Hence -3 comes right after 77 and -1 is last.
    EXPECT_THAT(order, ElementsAre(std::make_pair(77, std::string()), std::make_pair(-3, std::string("C")),
                                   std::make_pair(-2, std::string("B")), std::make_pair(-1, std::string("A"))));
    EXPECT_THAT(EntriesOf(*list.records[3]),
                ElementsAre(Entry{3, 0, "1", "mobile"}, Entry{253, 0, "Mary", "mother"}));
}

// Pairs a test name with a function that leaves a bad file, or none, at the path. PrintTo makes a
// failure message show the name instead of raw bytes.
struct BadFileCase {
    const char* name;
    void (*make)(const std::string& path);
    friend void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }
};

void NoFile(const std::string&) {}
// The file is well formed but holds no contacts, which loading must report as a failure as well.
void EmptyContactFile(const std::string& path) {
    MAP_CONTACT_USER_INFO none;
    CDBSave::SaveContactToFile(path, &none);
}
void GarbageFile(const std::string& path) { WriteFileBytes(path, Bytes(100, 0x42)); }
// Saves a proper one-contact file and cuts off its last byte, the smallest truncation there is. A
// loader that accepts whatever it managed to read would miss it.
void TruncatedContactFile(const std::string& path) {
    MAP_CONTACT_USER_INFO contacts;
    contacts[1] = Named(1, "Cut");
    CDBSave::SaveContactToFile(path, &contacts);
    Bytes bytes = ReadFileBytes(path);
    bytes.pop_back();
    WriteFileBytes(path, bytes);
}

class TranslateToContactDataFailure : public testing::TestWithParam<BadFileCase> {};

TEST_P(TranslateToContactDataFailure, LogsAndLeavesTheListAlone) {
    TempDir dir;
    const std::string path = dir.File("contact.db");
    GetParam().make(path);
    HostRecordList list;
    // One record beforehand makes "left alone" visible: a cleared list would have size 0, an
    // appended one 2.
    list.records.push_back(new CContact());
    LogCapture log;
    EXPECT_FALSE(TranslateToContactData(path, list.records));
    EXPECT_EQ(list.records.size(), 1u);
    // Four different kinds of bad file share one log text, so the log does not tell which kind it
    // was.
    EXPECT_TRUE(log.Has(2, "TranslateToContactData", "Module/Trellis/Trellis",
                        "[CSyncSocket] LoadContactFromFile fail"))
        << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Files, TranslateToContactDataFailure,
                         testing::Values(BadFileCase{"Missing", NoFile},
                                         BadFileCase{"NoContacts", EmptyContactFile},
                                         BadFileCase{"Garbage", GarbageFile},
                                         BadFileCase{"Truncated", TruncatedContactFile}),
                         [](const testing::TestParamInfo<BadFileCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must differ within the suite.
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Backup conversion codes.

void BuildBackup(const std::string& dir, bool withLabels) {
    backup::BackupBuilder b(dir, backup::Layout::kHashed, backup::SchemaFile(kFixtures, "ios16"),
                            backup::ImagesSchemaFile(kFixtures));
    backup::Person ann;
    ann.first = "Ann";
    // The returned row number ties the values and the thumbnail to the person. Ann gets row 1 and
    // Bob row 2.
    const int a = b.AddPerson(ann);
    // The wrapped label comes out as plain "mobile". Bob's "Club" below has no such wrapping and
    // comes out as "other".
    b.AddValue(a, 3, 0, "_$!<Mobile>!$_", "+1 555 0100");
    // A negative number of seconds is valid. The text "-86400.000000" becomes
    // "plist$$PLIST_DATE$$__-86400", without its fraction.
    b.AddValue(a, 12, 0, "_$!<Anniversary>!$_", "-86400.000000");
    b.AddThumbnail(a, 0, backup::MakeThumbnail(120, 1));
    backup::Person bob;
    bob.first = "Bob";
    b.AddValue(b.AddPerson(bob), 4, 0, "Club", "bob@club.example");
    // The table goes after the labelled values are in and before Finish, so the database is
    // otherwise filled as usual and lacks just this one table.
    if (!withLabels) b.Exec("DROP TABLE ABMultiValueLabel");
    EXPECT_TRUE(b.Finish()) << b.error();
}

TEST(TrellisBackupConversion, ConvertedBackupGivesItsPathAndRecords) {
    TempDir dir;
    BuildBackup(dir.path(), true);
    // The marker text shows whether the path was written: replaced on success, untouched in the
    // failure cases further down.
    std::string path = "kept";
    EXPECT_EQ(TranslateToContactDB(dir.path(), path), 0);
    EXPECT_EQ(path, dir.path() + "/contactProtocol/ConvertBackup.contact");
    // The sense is reversed compared with a usual success flag: false for a backup that converts,
    // true for one that does not. The converted file must still load after this second run on the
    // folder.
    EXPECT_FALSE(ParseContactDb(dir.path()));

    HostRecordList list;
    ASSERT_TRUE(TranslateToContactData(path, list.records));
    ASSERT_EQ(list.records.size(), 2u);
    // Bob (row 2) first, then Ann (row 1).
    EXPECT_EQ(list.records[0]->strFirstName, "Bob");
    EXPECT_THAT(EntriesOf(*list.records[0]), ElementsAre(Entry{4, 0, "bob@club.example", "other"}));
    EXPECT_EQ(list.records[1]->strFirstName, "Ann");
    EXPECT_THAT(EntriesOf(*list.records[1]),
                ElementsAre(Entry{3, 0, "+1 555 0100", "mobile"},
                            Entry{253, 0, "plist$$PLIST_DATE$$__-86400", "anniversary"}));
    // The image path points into the folder beside the converted file.
    std::string image = list.records[1]->strImagePath;
    // The stored path may mix both separators. Backslashes become slashes before the filesystem
    // library sees it, and lexically_normal then folds doubled slashes for the comparison.
    std::replace(image.begin(), image.end(), '\\', '/');
    EXPECT_EQ(fs::path(image).lexically_normal(),
              fs::path(dir.path() + "/contactProtocol/imageData/1_120.png"));
    // Opens the image through the record's own path, so the path must lead to a real file holding
    // the 120 bytes of the thumbnail.
    EXPECT_EQ(fs::file_size(image), 120u);
}

// Couples a way to spoil the backup folder with the code that TranslateToContactDB must return for
// it.
struct CodeCase {
    const char* name;
    void (*make)(const std::string& dir);
    int code;
    friend void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }
};

void EmptyFolder(const std::string&) {}
// Adapts BuildBackup to the one-argument function pointer that CodeCase holds.
void NoLabelTable(const std::string& dir) { BuildBackup(dir, false); }

class TrellisBackupConversionFailure : public testing::TestWithParam<CodeCase> {};

TEST_P(TrellisBackupConversionFailure, KeepsThePathAndReportsFailure) {
    TempDir dir;
    GetParam().make(dir.path());
    std::string path = "kept";
    EXPECT_EQ(TranslateToContactDB(dir.path(), path), GetParam().code);
    EXPECT_EQ(path, "kept");
    EXPECT_TRUE(ParseContactDb(dir.path()));
}

// A folder without a database gives 2032; a database that lacks the label table gives 2030.
// Callers can tell the two apart by code, while ParseContactDb answers true for both.
INSTANTIATE_TEST_SUITE_P(Codes, TrellisBackupConversionFailure,
                         testing::Values(CodeCase{"NoDatabase", EmptyFolder, 2032},
                                         CodeCase{"NoLabelTable", NoLabelTable, 2030}),
                         [](const testing::TestParamInfo<CodeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The temporary backup settings and the sibling tool.

// An application bundle whose executable the platform reports, under a
// folder whose own name holds ".ini".
class TrellisTempBackupFiles : public testing::Test {
protected:
    void SetUp() override {
        // A match against the full path would find ".ini" in this folder name and take readme.txt
        // too. Only a match on the file's own name gives the expected three calls.
        m_base = m_dir.path() + "/Tools.ini.d/Host.app";
        m_settings = m_base + "/Resources/Config/TempBackup";
        m_calls = m_base + "/Frameworks/calls";
        fs::create_directories(m_base + "/Contents/MacOS");
        fs::create_directories(m_settings);
        fs::create_directories(m_calls);
        // The override outlives the fixture object unless it is undone, so TearDown resets it
        // before other tests ask for the bundle.
        platform::testing::overrideMainBundleExecutablePath(m_base + "/Contents/MacOS/Host");
    }
    void TearDown() override { platform::testing::resetMainBundleExecutablePath(); }

    // A stand-in for the tool: records its argument count and arguments in a
    // file of its own, renamed into place once complete.
    void InstallTool() {
        const std::string tool = m_base + "/Frameworks/Deckhand";
        // The shell's process id names the output file, so parallel runs do not mix. The script
        // writes the argument count, then one argument per line, and the final rename keeps
        // half-written files from being read as finished.
        std::ofstream(tool) << "#!/bin/sh\n"
                               "out=\"$(dirname \"$0\")/calls/$$\"\n"
                               "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } "
                               "> \"$out.part\" && mv \"$out.part\" \"$out\"\n";
        // A file made by ofstream has no execute permission, so the script could not be started
        // without this.
        chmod(tool.c_str(), 0755);
    }

    void Touch(const std::string& name) { WriteFileBytes(m_settings + "/" + name, Bytes{'x'}); }

    // The recorded calls, once count of them are complete (generous limit).
    std::multiset<std::string> WaitForCalls(std::size_t count) {
        // Returns as soon as enough calls are in. After the limit it hands back what it has, so a
        // missing call shows up in the caller's comparison, not as a hang. The steady clock is not
        // moved by changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::multiset<std::string> calls;
        while (std::chrono::steady_clock::now() < deadline) {
            // The folder is read afresh in each round; without clearing, earlier finds would be
            // counted twice.
            calls.clear();
            for (const auto& entry : fs::directory_iterator(m_calls)) {
                if (entry.path().extension() == ".part") continue;
                std::ifstream in(entry.path());
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                calls.insert(text);
            }
            if (calls.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return calls;
    }

    // The leading "1" is the argument count, so a path with a space that was split in two would
    // not match.
    static std::string Call(const std::string& argument) { return "1\n" + argument + "\n"; }

    TempDir m_dir;
    std::string m_base, m_settings, m_calls;
};

TEST_F(TrellisTempBackupFiles, HandsEveryIniFileToTheToolAsOneArgument) {
    InstallTool();
    Touch("a.ini");
    // Accepted, because ".ini" may stand anywhere in the name and need not end it. The upper-case
    // "a.INI" on the next line is passed over, so the match is case-sensitive.
    Touch("a.ini.old");
    Touch("a.INI");
    Touch("readme.txt");
    Touch("b c;touch PWNED;.ini");
    // A folder with a matching name must not be handed to the tool.
    fs::create_directories(m_settings + "/b.ini");

    // Run from the test's own folder: a shell would leave PWNED here.
    const fs::path cwd = fs::current_path();
    fs::current_path(m_dir.path());
    deleteTempBackupFiles();
    const std::multiset<std::string> calls = WaitForCalls(3);
    // Restored after the calls have arrived, so that a command run by a shell would still have
    // dropped its file in the test's folder.
    fs::current_path(cwd);

    EXPECT_EQ(calls, (std::multiset<std::string>{Call("-deletefile|" + m_settings + "/a.ini"),
                                                Call("-deletefile|" + m_settings + "/a.ini.old"),
                                                Call("-deletefile|" + m_settings + "/b c;touch PWNED;.ini")}));
    EXPECT_FALSE(fs::exists(m_dir.path() + "/PWNED"));
}

TEST_F(TrellisTempBackupFiles, MissingToolOrSettingsFolderEndsQuietly) {
    Touch("a.ini");
    deleteTempBackupFiles();  // no tool
    // The file is still there because removing it is the tool's job; the function just starts the
    // tool.
    EXPECT_TRUE(fs::exists(m_settings + "/a.ini"));

    fs::remove_all(m_settings);
    InstallTool();
    deleteTempBackupFiles();  // no settings folder
    EXPECT_TRUE(fs::is_empty(m_calls));
}

}  // namespace
