// The backup address-book reader: label rule, conversion of built and real
// backups in both layouts, thumbnails, the failure table, and that a backup
// folder stays exactly as it was apart from its work folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "Module/Trellis/protocol/ContactParseDB.h"
#include "Module/Trellis/tool/DBSave.h"
#include "UtilityLib/std_lib/std_file.h"
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"
#include "contacts/support/backup_builder.h"

namespace fs = std::filesystem;
using backup::BackupBuilder;
using backup::Blob;
using backup::Layout;
using backup::Person;
using backup::Text;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

const std::string kFixtures = std::string(TRELLIS_SHARED_DIR) + "/fixtures/ios-backup-addressbook";
// The source name the log checks expect beside a message, together with the function that logged
// it; it has no file extension.
const char kSource[] = "Module/Trellis/protocol/ContactParseDB";

// One plain map type for a contact's base and for an item's fields, so expectations can be written
// as brace lists and compared whole: a surplus key fails a test just as a missing one does.
typedef std::map<std::string, std::string> Fields;

std::string SchemaOf(const std::string& version) { return backup::SchemaFile(kFixtures, version); }
std::string ImagesSchema() { return backup::ImagesSchemaFile(kFixtures); }

// Dates are stored as marked texts, so Date("100") is "plist$$PLIST_DATE$$__100", with the seconds
// kept as a decimal text.
std::string Date(const std::string& seconds) { return "plist$$PLIST_DATE$$__" + seconds; }

// Every field of every item of one contact, as type -> id -> fields.
std::map<int, std::map<int, Fields>> Items(const ST_CONTACT_USER_INFO& contact) {
    // The outer entry is created only when an item is copied, so a group without items does not
    // appear in the result. The modified flags are dropped too; a test that cares about them has
    // to look at the contact itself.
    std::map<int, std::map<int, Fields>> items;
    for (const auto& group : contact.other) {
        for (const auto& item : group.second) items[group.first][item.first] = item.second.fields;
    }
    return items;
}

Fields Base(const ST_CONTACT_USER_INFO& contact) {
    return Fields(contact.base.begin(), contact.base.end());
}

// The fields a converted person has in any case. Both name keys are present even when the names
// are missing, as empty texts, while company, notes, birthday and image appear only when there is
// something to store.
Fields PersonBase(const std::string& first, const std::string& last) {
    return {{"com.apple.syncservices.RecordEntityName", "com.apple.contacts.Contact"},
            {"display as company", "person"},
            {"first name", first},
            {"last name", last}};
}

// Takes the fields by value and adds the entity name, so a caller lists only what differs between
// items of one kind.
Fields Item(const char* entity, Fields fields) {
    fields["com.apple.syncservices.RecordEntityName"] = entity;
    return fields;
}

const char kPhone[] = "com.apple.contacts.Phone Number";
const char kEmail[] = "com.apple.contacts.Email Address";
const char kAddress[] = "com.apple.contacts.Street Address";
const char kDate[] = "com.apple.contacts.Date";
const char kUrl[] = "com.apple.contacts.URL";
const char kRelated[] = "com.apple.contacts.Related Name";

std::string WorkFolder(const std::string& backupDir) { return backupDir + "/contactProtocol/"; }

// The path the reader composes for a thumbnail, separators included.
std::string ThumbnailPath(const std::string& backupDir, int id, int size) {
    // The result mixes separators, as in ".../contactProtocol/\imageData\1_500.png", and is what
    // the contact's "image" field holds. The last number is the length of the thumbnail in bytes.
    // To find the file on disk, pass the path through Normalised first.
    return WorkFolder(backupDir) + "\\imageData\\" + std::to_string(id) + "_" +
           std::to_string(size) + ".png";
}

// Turns backslashes into slashes first and then drops repeated slashes; in this order
// "/\imageData" becomes "//imageData" and then "/imageData". The other way round the doubled
// separator would remain.
std::string Normalised(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception, so the comparison in the test reports the failure.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, and the tests compare with ElementsAre, which depends on
    // order. Names sort as text, so "1_10.png" comes before "1_20.png".
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// The label rule.

struct LabelCase {
    const char* stored;
    bool system;
    const char* label;
    // Without this googletest would print the parameter as raw bytes in its messages.
    friend void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.stored; }
};

class ContactParseDBLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(ContactParseDBLabel, ConvertsStoredText) {
    ST_ABMultiValueLable label;
    // Both outputs start with wrong values, the flag inverted and the text stale, so the test
    // fails if the parser leaves either of them unwritten. The return value is true for all the
    // rows, an unclosed label included.
    label.bSystem = !GetParam().system;
    label.strLabel = "stale";
    EXPECT_TRUE(CContactParseDB::ParseABMultiValueLabelString(GetParam().stored, label));
    EXPECT_EQ(label.bSystem, GetParam().system);
    EXPECT_EQ(label.strLabel, GetParam().label);
}

// A system label is recognised by "_$!<" anywhere in the text and runs to ">!$_". Its ends are
// trimmed, a space goes before the first capital after the first letter, and the result is
// lowercased: "HomeFAX" becomes "home fax" and "ABC" becomes "a bc". Without the closing part it
// still counts as a system label, but an empty one. Text without the opening, "_$!" alone
// included, is a custom label and is kept as stored.
INSTANTIATE_TEST_SUITE_P(
    Labels, ContactParseDBLabel,
    testing::Values(LabelCase{"_$!<Mobile>!$_", true, "mobile"},
                    LabelCase{"_$!<HomeFAX>!$_", true, "home fax"},
                    LabelCase{"_$!<WorkFAX>!$_", true, "work fax"},
                    LabelCase{"_$!<HomePage>!$_", true, "home page"},
                    LabelCase{"_$!<Other>!$_", true, "other"},
                    LabelCase{"_$!<ABC>!$_", true, "a bc"},
                    LabelCase{"_$!<X>!$_", true, "x"},
                    LabelCase{"_$!<iPhone>!$_", true, "i phone"},
                    LabelCase{"_$!< Work >!$_", true, "work"},
                    LabelCase{"before_$!<Main>!$_after", true, "main"},
                    LabelCase{"_$!<Mobile", true, ""},
                    LabelCase{"Gym", false, "Gym"},
                    LabelCase{"My HomeFAX", false, "My HomeFAX"},
                    LabelCase{"_$!", false, "_$!"},
                    LabelCase{"", false, ""}),
    [](const testing::TestParamInfo<LabelCase>& info) {
        // The index keeps the names unique, which googletest requires: "_$!<Mobile>!$_" and
        // "_$!<Mobile" both reduce to "Mobile", and the empty label reduces to nothing.
        std::string name = "Case" + std::to_string(info.index) + "_";
        for (const char* c = info.param.stored; *c != '\0'; ++c) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char may hold.
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        }
        return name;
    });

// ---------------------------------------------------------------------------
// A built backup with the cases the rules turn on, over every schema version
// and both layouts.

struct BuiltBackup {
    // What the assertions need after the builder is gone: the row ids given to the persons and the
    // thumbnail bytes for comparison with the files written.
    int ann = 0, nameless = 0, carl = 0;
    int annThumbnail = 0, carlThumbnail = 0, orphanThumbnail = 0;
    Blob annBlob, carlBlob, orphanBlob;
};

// Fills one backup with three persons that between them meet the conversion rules: one with nearly
// everything, one without names and with empty texts, and one simple one. The ids follow the order
// of the AddPerson calls, and file names such as "3_300.png" in the tests rely on that order.
BuiltBackup BuildRichBackup(const std::string& dir, Layout layout, const std::string& version) {
    BuiltBackup built;
    BackupBuilder b(dir, layout, SchemaOf(version), ImagesSchema());
    // Empty and NULL label and entry-key rows still use up a number.
    b.AddLabelRow(std::string());
    // Values refer to their label by row number. If the reader skipped the empty and the NULL row
    // without counting them, the labels added after them would be looked up two places off.
    b.AddLabelRow(Text());
    b.AddEntryKeyRow(std::string());
    b.AddEntryKeyRow(Text());

    Person ann;
    ann.first = "Ann";
    ann.last = "Lee";
    ann.organization = "Acme";
    ann.note = "Met at the fair";
    ann.birthday = "-1234567.000000";
    // Middle name and job title are filled in but expected nowhere in the result, which shows that
    // the conversion leaves these columns out.
    ann.middle = "Q";
    ann.jobTitle = "Engineer";
    built.ann = b.AddPerson(ann);
    // The arguments after the person are the kind of value, the item's id within that kind, the
    // label and the text. Kind and id become the two keys of the contact's item map, so this
    // number is found at other[3][0].
    b.AddValue(built.ann, 3, 0, "_$!<Mobile>!$_", "+1 555 0100");
    b.AddValue(built.ann, 3, 1, "Gym", "+1 555 0101");
    b.AddValue(built.ann, 4, 0, "_$!<Work>!$_", "ann@acme.example");
    // Two parts are there to be left out: the empty State gives no "state" key, and SubLocality
    // has no field in the contact.
    b.AddAddress(built.ann, 0, "_$!<Home>!$_",
                 {{"Street", "1 Main St"},
                  {"ZIP", "12345"},
                  {"City", "Springfield"},
                  {"State", std::string()},
                  {"Country", "United States"},
                  {"CountryCode", "us"},
                  {"SubLocality", "Downtown"}});
    b.AddValue(built.ann, 12, 0, "_$!<Anniversary>!$_", "100.5");
    // A date without text keeps its item, with a type but no "value"; the item above stores
    // "100.5" and comes out as 100.
    b.AddValue(built.ann, 12, 1, "_$!<Other>!$_", std::string());
    b.AddValue(built.ann, 22, 0, "_$!<HomePage>!$_", "http://ann.example");
    b.AddValue(built.ann, 23, 0, "_$!<Mother>!$_", "Mary");
    // Left out: instant messaging and social profiles, rows without a label,
    // and rows naming a label that does not exist.
    b.AddValue(built.ann, 13, 0, "_$!<Home>!$_", Text());
    b.AddValue(built.ann, 46, 0, "_$!<Home>!$_", Text());
    b.AddMultiValue(built.ann, 3, 2, std::nullopt, "+1 555 0102");
    b.AddMultiValue(built.ann, 4, 1, 999, "lost@acme.example");

    Person nameless;
    // Empty texts for company and notes must behave like missing ones and give no key at all. The
    // birthday is the only optional field this person keeps.
    nameless.organization = std::string();
    nameless.note = std::string();
    nameless.birthday = "100.5";
    built.nameless = b.AddPerson(nameless);

    Person carl;
    carl.first = "Carl";
    carl.last = "Ng";
    built.carl = b.AddPerson(carl);
    b.AddValue(built.carl, 3, 0, "_$!<Mobile>!$_", "+44 20 7946 0000");

    // The sizes differ on purpose. Since the byte length is part of the file name, the listing of
    // the image folder alone tells which of the thumbnails was written and for whom.
    built.annBlob = backup::MakeThumbnail(500, 1);
    built.carlBlob = backup::MakeThumbnail(300, 2);
    built.orphanBlob = backup::MakeThumbnail(64, 3);
    b.AddThumbnail(built.ann, 0, built.annBlob);
    b.AddThumbnail(built.ann, 5, backup::MakeThumbnail(900, 4));  // not a thumbnail a reader shows
    b.AddThumbnail(built.nameless, 0, Blob());                    // empty: no file
    b.AddThumbnail(built.carl, 0, built.carlBlob);
    b.AddThumbnail(77, 0, built.orphanBlob);  // no such person: no file
    // An EXPECT because ASSERT macros can only be used in functions that return void. A failed
    // build is still reported, with the builder's own error text.
    EXPECT_TRUE(b.Finish()) << b.error();
    return built;
}

// Each test runs for a pair of schema version and folder layout; the expectations do not depend on
// either, so all the combinations must give the same contacts.
class ContactParseDBBuilt
    : public testing::TestWithParam<std::tuple<std::string, Layout>> {
protected:
    std::string version() const { return std::get<0>(GetParam()); }
    Layout layout() const { return std::get<1>(GetParam()); }
    TempDir m_dir;
};

// Checks one conversion from three sides: the contacts held in memory, the files in the work
// folder, and the contact file read back through CDBSave. The log is captured before Init so that
// progress lines and the absence of errors can be checked as well.
TEST_P(ContactParseDBBuilt, GivesContactsLabelsAddressesDatesAndThumbnails) {
    const BuiltBackup built = BuildRichBackup(m_dir.path(), layout(), version());
    LogCapture log;
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(m_dir.path()), 0) << log.Dump();

    const MAP_CONTACT_USER_INFO& contacts = parser.GetAllContact();
    ASSERT_EQ(contacts.size(), 3u);

    // The map is keyed by the person's row id, and the contact carries the same number in its id
    // field.
    const ST_CONTACT_USER_INFO& ann = contacts.at(built.ann);
    EXPECT_EQ(ann.id, built.ann);
    Fields annBase = PersonBase("Ann", "Lee");
    annBase["company name"] = "Acme";
    annBase["notes"] = "Met at the fair";
    annBase["birthday"] = Date("-1234567");
    annBase["image"] = ThumbnailPath(m_dir.path(), built.ann, 500);
    EXPECT_EQ(Base(ann), annBase);

    std::map<int, std::map<int, Fields>> annItems;
    annItems[3][0] = Item(kPhone, {{"type", "mobile"}, {"value", "+1 555 0100"}});
    // A custom label becomes type "other" with its text in a separate "label" field, whereas a
    // system label goes into "type" alone, as in the item above.
    annItems[3][1] = Item(kPhone, {{"type", "other"}, {"label", "Gym"}, {"value", "+1 555 0101"}});
    annItems[4][0] = Item(kEmail, {{"type", "work"}, {"value", "ann@acme.example"}});
    annItems[5][0] = Item(kAddress, {{"type", "home"},
                                     {"street", "1 Main St"},
                                     {"postal code", "12345"},
                                     {"city", "Springfield"},
                                     {"country", "United States"},
                                     {"country code", "us"}});
    annItems[12][0] = Item(kDate, {{"type", "anniversary"}, {"value", Date("100")}});
    annItems[12][1] = Item(kDate, {{"type", "other"}});
    annItems[22][0] = Item(kUrl, {{"type", "home page"}, {"value", "http://ann.example"}});
    annItems[23][0] = Item(kRelated, {{"type", "mother"}, {"value", "Mary"}});
    // Comparing the complete maps also proves what is missing: kinds 13 and 46, phone item 2 with
    // no label, and e-mail item 1, whose label row 999 does not exist.
    EXPECT_EQ(Items(ann), annItems);
    // Items dropped the flag, so it is checked here: freshly converted items must not look as if
    // they had been edited.
    for (const auto& group : ann.other) {
        for (const auto& item : group.second) EXPECT_FALSE(item.second.modified);
    }

    Fields namelessBase = PersonBase("", "");
    namelessBase["birthday"] = Date("100");
    // A person with NULL names still gets both name keys, and the fraction of "100.5" is cut off.
    EXPECT_EQ(Base(contacts.at(built.nameless)), namelessBase);
    EXPECT_TRUE(contacts.at(built.nameless).other.empty());

    Fields carlBase = PersonBase("Carl", "Ng");
    carlBase["image"] = ThumbnailPath(m_dir.path(), built.carl, 300);
    EXPECT_EQ(Base(contacts.at(built.carl)), carlBase);

    // The work folder: the contact file, the empty log and one file per
    // non-empty format-0 thumbnail of a converted person, whole.
    const std::string work = WorkFolder(m_dir.path());
    EXPECT_EQ(parser.GetConvertFile(), work + "ConvertBackup.contact");
    EXPECT_THAT(Listing(work), ElementsAre("ConvertBackup.contact", "ConvertBackup.log", "imageData"));
    EXPECT_EQ(fs::file_size(work + "ConvertBackup.log"), 0u);
    // Five thumbnails went in and two files come out. The format 5 row, the empty blob and the row
    // for person 77 leave no trace.
    EXPECT_THAT(Listing(work + "imageData"), ElementsAre("1_500.png", "3_300.png"));
    // Reading goes through Normalised because the stored path contains backslashes, which are
    // ordinary file name characters on Linux.
    EXPECT_EQ(ReadFileBytes(Normalised(ThumbnailPath(m_dir.path(), built.ann, 500))), built.annBlob);

    // The contact file holds the same contacts, in id order, the images in
    // the folder beside it.
    MAP_CONTACT_USER_INFO saved;
    ASSERT_TRUE(CDBSave::LoadContactFromFile(parser.GetConvertFile(), &saved));
    ASSERT_EQ(saved.size(), 3u);
    Fields savedAnn = annBase;
    // After loading, the image path is made of the image folder belonging to the contact file and
    // the bare file name, so it differs from the path the parser holds in memory while naming the
    // same picture.
    savedAnn["image"] = CDBSave::GetContactImageDir(parser.GetConvertFile()) + "\\1_500.png";
    // Contacts loaded from a file are keyed -1, -2, -3 in file order and not by row id, so -1 is
    // the first person converted.
    EXPECT_EQ(Base(saved.at(-1)), savedAnn);
    EXPECT_EQ(Items(saved.at(-1)), annItems);
    EXPECT_EQ(Base(saved.at(-2)), namelessBase);
    EXPECT_EQ(Normalised(saved.at(-3).base["image"]), work + "imageData/3_300.png");

    EXPECT_TRUE(log.Has(1, "ParseABPerson", kSource, "[CContactParseDB] ParseABPerson begin"));
    EXPECT_TRUE(log.Has(1, "ParseABPerson", kSource,
                        "[CContactParseDB] ParseABPerson end contacts size : 3"));
    const std::vector<std::string> progress = log.Messages(1);
    ASSERT_FALSE(progress.empty());
    // The elapsed time varies from run to run, so only the text around it is compared. Being the
    // last level 1 message, it also shows that nothing is logged as progress after the conversion
    // is done.
    EXPECT_THAT(progress.back(), StartsWith("[CContactParseDB] Init* all done ! usetime:"));
    EXPECT_THAT(progress.back(), testing::EndsWith("秒!"));
    EXPECT_TRUE(log.Has(1, "Init", kSource, progress.back()));
    // Level 2 carries the errors; a successful conversion must leave it empty, even though rows
    // with unusable labels were skipped on the way.
    EXPECT_TRUE(log.Messages(2).empty()) << log.Dump();
}

// Four schema versions times two layouts give eight runs of the test above.
INSTANTIATE_TEST_SUITE_P(
    SchemasAndLayouts, ContactParseDBBuilt,
    testing::Combine(testing::Values("ios16", "ios15.3.1", "ios8-era", "ios7-era"),
                     testing::Values(Layout::kHashed, Layout::kFlat)),
    [](const testing::TestParamInfo<std::tuple<std::string, Layout>>& info) {
        // googletest accepts only letters, digits and underscores in parameter names, so
        // "ios15.3.1" has to become "ios15_3_1".
        std::string name = std::get<0>(info.param) + "_" + backup::LayoutName(std::get<1>(info.param));
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// ---------------------------------------------------------------------------
// Date texts, in a person's birthday and in a date item alike: the leading
// integer as atoi reads it, clamped to int.

struct DateCase {
    const char* stored;
    const char* seconds;
    friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.stored; }
};

class ContactParseDBDateText : public testing::TestWithParam<DateCase> {};

TEST_P(ContactParseDBDateText, ReadsTheLeadingInteger) {
    TempDir dir;
    // Declared outside the block because the id is needed after the builder is gone; the parser
    // opens the databases only once the builder has finished with them.
    int person = 0;
    {
        BackupBuilder b(dir.path(), Layout::kHashed, SchemaOf("ios16"), ImagesSchema());
        Person p;
        p.first = "Dated";
        p.birthday = std::string(GetParam().stored);
        person = b.AddPerson(p);
        // The same text goes in as a birthday and as a date item, which holds both paths to one
        // reading of dates.
        b.AddValue(person, 12, 0, "_$!<Anniversary>!$_", std::string(GetParam().stored));
        ASSERT_TRUE(b.Finish()) << b.error();
    }
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(dir.path()), 0);
    const ST_CONTACT_USER_INFO& contact = parser.GetAllContact().at(person);
    EXPECT_EQ(contact.base.at("birthday"), Date(GetParam().seconds));
    std::map<int, std::map<int, Fields>> items;
    items[12][0] = Item(kDate, {{"type", "anniversary"}, {"value", Date(GetParam().seconds)}});
    EXPECT_EQ(Items(contact), items);
}

// Values beyond int end at its limits, so "99999999999.000000" gives 2147483647 and not a wrapped
// number. Text without digits still counts as a date, of 0, unlike an empty text, for which the
// date item in the rich backup has no value at all.
INSTANTIATE_TEST_SUITE_P(
    Texts, ContactParseDBDateText,
    testing::Values(DateCase{"-1234567.000000", "-1234567"}, DateCase{"100.5", "100"},
                    DateCase{"694224000.000000", "694224000"}, DateCase{" 42", "42"},
                    DateCase{"abc", "0"}, DateCase{"99999999999.000000", "2147483647"},
                    DateCase{"-99999999999.000000", "-2147483648"}),
    [](const testing::TestParamInfo<DateCase>& info) { return "Case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// The real sample databases.

std::string RealDb(const std::string& sample, const char* file) {
    return kFixtures + "/" + sample + "/checkpointed/" + file;
}

// The format-0 thumbnail of a person in a sample's images database.
Bytes SampleThumbnail(const std::string& sample, int person) {
    Bytes bytes;
    sqlite3* db = nullptr;
    // The expected bytes come straight from the sample through SQLite and not through the reader
    // under test. Opening it immutable keeps SQLite from creating "-wal" and "-shm" files in the
    // fixture folder.
    const std::string uri = "file:" + RealDb(sample, "AddressBookImages.sqlitedb") + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT data FROM ABThumbnailImage WHERE format = 0 AND record_id = " +
                                std::to_string(person);
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
            // The bytes are copied before the statement is finalized, because the blob pointer is
            // valid only until then.
            bytes.assign(data, data + sqlite3_column_bytes(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    // Also reached after a failed open, since SQLite normally hands out a handle in that case too.
    // Any failure leaves the result empty, which the caller has to check.
    sqlite3_close(db);
    return bytes;
}

bool PlaceRealSample(const std::string& sample, const std::string& dir, Layout layout) {
    return backup::PlaceDatabases(RealDb(sample, "AddressBook.sqlitedb"),
                                  RealDb(sample, "AddressBookImages.sqlitedb"), dir, layout);
}

class ContactParseDBRealSample : public testing::TestWithParam<Layout> {
protected:
    TempDir m_dir;
};

TEST_P(ContactParseDBRealSample, Ios15AddressBookConverts) {
    ASSERT_TRUE(PlaceRealSample("ileapp-josh-hickman-ios15.3.1", m_dir.path(), GetParam()));
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(m_dir.path()), 0);
    const MAP_CONTACT_USER_INFO& contacts = parser.GetAllContact();
    ASSERT_EQ(contacts.size(), 9u);

    // Every person: names, and the phone numbers and e-mail addresses kept.
    typedef std::tuple<int, std::string, std::string, std::size_t, std::size_t> Summary;
    std::vector<Summary> summaries;
    for (const auto& contact : contacts) {
        // Uses find because the map is const here and subscripting would add a group; a kind the
        // contact does not have counts as 0.
        const auto count = [&](int type) {
            const auto group = contact.second.other.find(type);
            return group == contact.second.other.end() ? std::size_t(0) : group->second.size();
        };
        // at() throws when a key is missing, so building the summary also proves that each contact
        // has both name fields, even if they are empty.
        summaries.emplace_back(contact.first, contact.second.base.at("first name"),
                               contact.second.base.at("last name"), count(3), count(4));
    }
    // The last two numbers count phone numbers and e-mail addresses that were kept, so contact 7
    // has two of the former and none of the latter.
    EXPECT_THAT(summaries, ElementsAre(Summary{1, "This Is", "DFIR Two", 1, 1}, Summary{2, "", "", 1, 0},
                                       Summary{3, "This Is", "DFIR", 0, 0}, Summary{4, "This", "DFIR", 0, 0},
                                       Summary{5, "Liz", "", 1, 0}, Summary{6, "ThisIs", "DFIRThree", 0, 1},
                                       Summary{7, "Josh", "Hickman", 2, 0}, Summary{8, "Thom", "De'Fer", 1, 0},
                                       Summary{9, "This Is", "DFIR Two", 1, 1}));

    EXPECT_EQ(Base(contacts.at(1)), PersonBase("This Is", "DFIR Two"));
    std::map<int, std::map<int, Fields>> first;
    first[3][0] = Item(kPhone, {{"type", "mobile"}, {"value", "(919) 888-7386"}});
    first[4][0] = Item(kEmail, {{"type", "home"}, {"value", "thisisdfirtwo@gmail.com"}});
    EXPECT_EQ(Items(contacts.at(1)), first);

    // A company without a person's name: both names stay empty, "company name" is filled and
    // "display as company" still says "person".
    Fields apple = PersonBase("", "");
    apple["company name"] = "Apple Inc.";
    EXPECT_EQ(Base(contacts.at(2)), apple);
    std::map<int, std::map<int, Fields>> appleItems;
    appleItems[3][0] = Item(kPhone, {{"type", "main"}, {"value", "1-800-MY-APPLE"}});
    appleItems[5][0] = Item(kAddress, {{"type", "work"},
                                       {"street", "One Apple Park Way"},
                                       {"postal code", "95014"},
                                       {"city", "Cupertino"},
                                       {"state", "CA"},
                                       {"country", "United States"},
                                       {"country code", "us"}});
    appleItems[22][0] = Item(kUrl, {{"type", "home page"}, {"value", "http://www.apple.com"}});
    EXPECT_EQ(Items(contacts.at(2)), appleItems);

    // A custom label, and an e-mail address without a label that is left out.
    std::map<int, std::map<int, Fields>> josh;
    josh[3][0] = Item(kPhone, {{"type", "mobile"}, {"value", "(919) 579-0479"}});
    josh[3][1] = Item(kPhone, {{"type", "other"}, {"label", "TextNow"}, {"value", "(919) 391-2507"}});
    EXPECT_EQ(Base(contacts.at(7)), PersonBase("Josh", "Hickman"));
    EXPECT_EQ(Items(contacts.at(7)), josh);

    // The two format-0 thumbnails, the larger variants ignored.
    EXPECT_EQ(contacts.at(4).base.at("image"), ThumbnailPath(m_dir.path(), 4, 61221));
    EXPECT_EQ(contacts.at(3).base.at("image"), ThumbnailPath(m_dir.path(), 3, 92789));
    int withImage = 0;
    // count gives 0 or 1 for a map, so the sum is the number of contacts that have a picture.
    // Together with the two checks above it rules out a third one.
    for (const auto& contact : contacts) withImage += contact.second.base.count("image");
    EXPECT_EQ(withImage, 2);
    EXPECT_THAT(Listing(WorkFolder(m_dir.path()) + "imageData"),
                ElementsAre("3_92789.png", "4_61221.png"));
    for (const auto& thumbnail : {std::make_pair(4, "4_61221.png"), std::make_pair(3, "3_92789.png")}) {
        const Bytes blob = SampleThumbnail("ileapp-josh-hickman-ios15.3.1", thumbnail.first);
        // Had the sample's blob not been found, both sides of the comparison below could be empty
        // and the test would prove nothing.
        ASSERT_FALSE(blob.empty());
        EXPECT_EQ(ReadFileBytes(WorkFolder(m_dir.path()) + "imageData/" + thumbnail.second), blob);
    }

    MAP_CONTACT_USER_INFO saved;
    ASSERT_TRUE(CDBSave::LoadContactFromFile(parser.GetConvertFile(), &saved));
    EXPECT_EQ(saved.size(), 9u);
}

TEST_P(ContactParseDBRealSample, Ios16AddressBookConverts) {
    ASSERT_TRUE(PlaceRealSample("ileapp-belkactf6-ios16.3", m_dir.path(), GetParam()));
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(m_dir.path()), 0);
    ASSERT_EQ(parser.GetAllContact().size(), 1u);
    // A reference into the map the parser owns, so it holds only as long as the parser does.
    const ST_CONTACT_USER_INFO& bill = parser.GetAllContact().at(1);
    EXPECT_EQ(Base(bill), PersonBase("William", "Phorger"));
    std::map<int, std::map<int, Fields>> items;
    items[4][0] = Item(kEmail, {{"type", "home"}, {"value", "billthemegakill@icloud.com"}});
    EXPECT_EQ(Items(bill), items);
}

TEST_P(ContactParseDBRealSample, EmptyIos16AddressBookGivesAnEmptyContactFile) {
    ASSERT_TRUE(PlaceRealSample("ileapp-magnet-mvs2023-ios16.1.1", m_dir.path(), GetParam()));
    LogCapture log;
    CContactParseDB parser;
    // An address book with no persons is a success: the code is 0, the remark about it is logged
    // at level 1, and a contact file is still written that loads into an empty map.
    ASSERT_EQ(parser.Init(m_dir.path()), 0);
    EXPECT_TRUE(log.Has(1, "Parse", kSource, "[CContactParseDB] m_mapAllContact size is 0"));
    EXPECT_EQ(fs::file_size(parser.GetConvertFile()), 28u);
    MAP_CONTACT_USER_INFO saved;
    EXPECT_TRUE(CDBSave::LoadContactFromFile(parser.GetConvertFile(), &saved));
    EXPECT_TRUE(saved.empty());
}

// With both layouts present the subfolders win, and the images database is
// looked for in the layout of the address book only.
TEST(ContactParseDBLayouts, HashedLayoutWinsAndDecidesWhereTheImagesAre) {
    TempDir dir;
    ASSERT_TRUE(backup::PlaceDatabases(RealDb("ileapp-josh-hickman-ios15.3.1", "AddressBook.sqlitedb"),
                                       std::string(), dir.path(), Layout::kHashed));
    ASSERT_TRUE(PlaceRealSample("ileapp-belkactf6-ios16.3", dir.path(), Layout::kFlat));
    // Puts the images of the nine-person sample into the flat layout, where their owner ids 3 and
    // 4 exist among the converted contacts. If the reader looked there, pictures would appear;
    // with unrelated images their absence would prove nothing.
    ASSERT_TRUE(fs::copy_file(RealDb("ileapp-josh-hickman-ios15.3.1", "AddressBookImages.sqlitedb"),
                              backup::ImagesPath(dir.path(), Layout::kFlat),
                              fs::copy_options::overwrite_existing));
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(dir.path()), 0);
    // Nine contacts mean that the subfolders were read, as the flat address book holds a single
    // person.
    ASSERT_EQ(parser.GetAllContact().size(), 9u);
    EXPECT_EQ(parser.GetAllContact().at(7).base.at("first name"), "Josh");
    for (const auto& contact : parser.GetAllContact()) {
        EXPECT_EQ(contact.second.base.count("image"), 0u) << contact.first;
    }
    EXPECT_FALSE(fs::exists(WorkFolder(dir.path()) + "imageData"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ContactParseDBRealSample, testing::Values(Layout::kHashed, Layout::kFlat),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(backup::LayoutName(info.param));
                         });

// ---------------------------------------------------------------------------
// The backup folder is left exactly as it was, apart from its work folder.

bool InWalMode(const std::string& path) {
    const Bytes bytes = ReadFileBytes(path);
    return bytes.size() > 19 && bytes[18] == 2 && bytes[19] == 2;
}

TEST(ContactParseDBUntouched, WalModeSampleLeavesNothingBesideTheDatabases) {
    TempDir dir;
    ASSERT_TRUE(PlaceRealSample("ileapp-josh-hickman-ios15.3.1", dir.path(), Layout::kHashed));
    const std::string addressBook = backup::AddressBookPath(dir.path(), Layout::kHashed);
    // WAL mode is what makes this test meaningful: for a file in rollback mode an ordinary
    // read-only open would not need any side files.
    ASSERT_TRUE(InWalMode(addressBook));
    ASSERT_TRUE(InWalMode(backup::ImagesPath(dir.path(), Layout::kHashed)));
    // The database folders as a backup on a read-only medium would have them.
    chmod((dir.path() + "/31").c_str(), 0555);
    // Mode 0555 lets the reader list and enter the folders but not create files in them. Root is
    // not held by these bits, which is why the snapshots are compared as well.
    chmod((dir.path() + "/cd").c_str(), 0555);
    // Taken after the test's last own change and before Init, so any difference found later comes
    // from the conversion.
    const auto before = backup::SnapshotTree(dir.path());

    CContactParseDB parser;
    // EXPECT and not ASSERT, so that the folders get their write permission back below even when
    // the conversion fails; otherwise the temporary folder could not be emptied.
    EXPECT_EQ(parser.Init(dir.path()), 0);
    EXPECT_EQ(parser.GetAllContact().size(), 9u);

    // The second argument leaves the work folder out of the snapshot; it is the one place where
    // the conversion may write.
    EXPECT_EQ(backup::SnapshotTree(dir.path(), "contactProtocol"), before);
    chmod((dir.path() + "/31").c_str(), 0755);
    chmod((dir.path() + "/cd").c_str(), 0755);
}

TEST(ContactParseDBUntouched, PlainSqliteOpenWouldHaveLeftFilesBehind) {
    // Why the reader opens immutable: the usual open of such a file leaves
    // "-wal" and "-shm" beside it, even when it only reads.
    TempDir dir;
    ASSERT_TRUE(PlaceRealSample("ileapp-josh-hickman-ios15.3.1", dir.path(), Layout::kFlat));
    const std::string addressBook = backup::AddressBookPath(dir.path(), Layout::kFlat);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(addressBook.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // SQLite touches the file only when a statement runs, so without this query the open alone
    // might create nothing.
    sqlite3_exec(db, "select count(*) from ABPerson", nullptr, nullptr, nullptr);
    // Checked while the connection is still open, because closing the last connection can remove
    // both files again.
    EXPECT_TRUE(fs::exists(addressBook + "-shm") || fs::exists(addressBook + "-wal"));
    sqlite3_close(db);
}

TEST(ContactParseDBUntouched, BuiltBackupWithoutImagesDatabase) {
    TempDir dir;
    {
        // The empty images schema means that no images database is made, a case in which the
        // contacts must still convert.
        BackupBuilder b(dir.path(), Layout::kFlat, SchemaOf("ios16"), std::string());
        Person p;
        p.first = "Solo";
        b.AddValue(b.AddPerson(p), 3, 0, "_$!<Mobile>!$_", "1");
        ASSERT_TRUE(b.Finish()) << b.error();
    }
    const auto before = backup::SnapshotTree(dir.path());
    CContactParseDB parser;
    EXPECT_EQ(parser.Init(dir.path()), 0);
    ASSERT_EQ(parser.GetAllContact().size(), 1u);
    EXPECT_EQ(parser.GetAllContact().begin()->second.base.count("image"), 0u);
    EXPECT_FALSE(fs::exists(WorkFolder(dir.path()) + "imageData"));
    // No empty images database is made where none was.
    EXPECT_EQ(backup::SnapshotTree(dir.path(), "contactProtocol"), before);
}

// ---------------------------------------------------------------------------
// The converted file stays byte for byte what the reader has always written,
// for the real samples and for built backups.

std::string FileDigest(const std::string& path) {
    const Bytes bytes = ReadFileBytes(path);
    return STD_FILE_CalcSha1A(bytes.data(), static_cast<int>(bytes.size()));
}

// Persons with every kind of value, labels system and custom, addresses with
// all their parts, dates and thumbnails.
void BuildManyPersons(const std::string& dir, int persons) {
    // Everything depends on the counter alone, so the bytes are the same on each run. The
    // different divisors mix the optional parts: person 1 has a last name, an address and a
    // 101-byte thumbnail, person 12 a birthday and a note but no last name. Changing a divisor or
    // a text here changes the digest expected for "ManyPersons".
    BackupBuilder b(dir, Layout::kHashed, SchemaOf("ios16"), ImagesSchema());
    for (int i = 0; i < persons; ++i) {
        Person p;
        p.first = "First" + std::to_string(i);
        if (i % 3 != 0) p.last = "Last" + std::to_string(i);
        if (i % 5 == 0) p.organization = "Company " + std::to_string(i % 7);
        // Birthdays begin at -1000000 and grow by one day per person, so they turn positive at
        // person 12 with 36800, and both signs are covered. The fraction is there to be cut off.
        if (i % 4 == 0) p.birthday = std::to_string(-1000000 + i * 86400) + ".250000";
        if (i % 6 == 0) p.note = "Note " + std::string(static_cast<std::size_t>(i % 50), 'n');
        const int id = b.AddPerson(p);
        b.AddValue(id, 3, 0, "_$!<Mobile>!$_", "+1 555 " + std::to_string(100000 + i));
        if (i % 2 == 0) b.AddValue(id, 3, 1, "_$!<WorkFAX>!$_", "+1 557 " + std::to_string(100000 + i));
        // Every third person uses the custom label "Club", the others a system label, so both
        // forms of label reach the contact file.
        b.AddValue(id, 4, 0, i % 3 == 0 ? "Club" : "_$!<Home>!$_", "p" + std::to_string(i) + "@home.example");
        if (i % 4 == 1) {
            b.AddAddress(id, 0, "_$!<Home>!$_",
                         {{"Street", std::to_string(i) + " Main St"},
                          {"ZIP", std::to_string(10000 + i)},
                          {"City", "Springfield"},
                          {"State", "IL"},
                          {"Country", "United States"},
                          {"CountryCode", "us"}});
        }
        if (i % 7 == 2) b.AddValue(id, 12, 0, "_$!<Anniversary>!$_", std::to_string(i * 1000) + ".5");
        if (i % 9 == 3) b.AddValue(id, 22, 0, "_$!<HomePage>!$_", "http://p" + std::to_string(i) + ".example");
        if (i % 11 == 4) b.AddValue(id, 23, 0, "_$!<Mother>!$_", "Mother of " + std::to_string(i));
        // Only odd numbers get a picture, each of a different length and seed, so that a thumbnail
        // given to the wrong person changes the result.
        if (i % 2 == 1) b.AddThumbnail(id, 0, backup::MakeThumbnail(100 + i, static_cast<unsigned>(i)));
    }
    EXPECT_TRUE(b.Finish()) << b.error();
}

const char kIos15[] = "ileapp-josh-hickman-ios15.3.1";
const char kIos16[] = "ileapp-belkactf6-ios16.3";
const char kEmptyIos16[] = "ileapp-magnet-mvs2023-ios16.1.1";

struct StableCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*make)(const std::string& dir);
    const char* digest;  // SHA-1 of "ConvertBackup.contact"
    friend void PrintTo(const StableCase& c, std::ostream* os) { *os << c.name; }
};

class ContactParseDBStableOutput : public testing::TestWithParam<StableCase> {};

TEST_P(ContactParseDBStableOutput, ConvertedFileIsByteForByteAsBefore) {
    TempDir dir;
    GetParam().make(dir.path());
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(dir.path()), 0);
    // The digest covers the order of contacts and fields as well as their values, so any change of
    // the file format shows here even when the file would still load to the same contacts.
    EXPECT_EQ(FileDigest(parser.GetConvertFile()), GetParam().digest);
}

// The two rich backups share one digest although their schema version and layout differ: neither
// may leave a trace in the converted file.
INSTANTIATE_TEST_SUITE_P(
    Backups, ContactParseDBStableOutput,
    testing::Values(
        StableCase{"Ios15Sample", [](const std::string& d) { PlaceRealSample(kIos15, d, Layout::kHashed); },
                   "514302be4a1908e154692eaf6f71b6aea3548f67"},
        StableCase{"Ios16Sample", [](const std::string& d) { PlaceRealSample(kIos16, d, Layout::kFlat); },
                   "73591e511d7031f3865e1800504c39606fb99512"},
        StableCase{"EmptyIos16Sample",
                   [](const std::string& d) { PlaceRealSample(kEmptyIos16, d, Layout::kHashed); },
                   "848ce3d20a5efc71e3df4ea2f344dcc330957f64"},
        StableCase{"RichIos16", [](const std::string& d) { BuildRichBackup(d, Layout::kHashed, "ios16"); },
                   "3dcef96011a561b1e38353155d1ed5e5a97b98b0"},
        StableCase{"RichIos7", [](const std::string& d) { BuildRichBackup(d, Layout::kFlat, "ios7-era"); },
                   "3dcef96011a561b1e38353155d1ed5e5a97b98b0"},
        StableCase{"ManyPersons", [](const std::string& d) { BuildManyPersons(d, 400); },
                   "6a5f2c03bc6d6276eb5b0023aba87630d6f41ba4"}),
    [](const testing::TestParamInfo<StableCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// ContactParseDBThumbnails and repeated conversions.

TEST(ContactParseDBThumbnails, LaterRowForTheSamePersonWins) {
    TempDir dir;
    int person = 0;
    {
        BackupBuilder b(dir.path(), Layout::kHashed, SchemaOf("ios16"), ImagesSchema());
        Person p;
        p.first = "Twice";
        person = b.AddPerson(p);
        // A device keeps one thumbnail per person and format; a damaged or
        // crafted backup need not.
        b.Exec("DROP INDEX ABImageRecordIDFormatIndex", true);
        // Three rows for one person: 10 bytes, 20 bytes and NULL. Both pictures are written, and
        // "1_10.png" stays in the folder, but the contact names the later one. The NULL row
        // neither writes a file nor takes the picture away again.
        b.AddThumbnail(person, 0, backup::MakeThumbnail(10, 1));
        b.AddThumbnail(person, 0, backup::MakeThumbnail(20, 2));
        b.AddThumbnail(person, 0, std::nullopt);
        ASSERT_TRUE(b.Finish()) << b.error();
    }
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(dir.path()), 0);
    EXPECT_EQ(parser.GetAllContact().at(person).base.at("image"), ThumbnailPath(dir.path(), person, 20));
    EXPECT_THAT(Listing(WorkFolder(dir.path()) + "imageData"), ElementsAre("1_10.png", "1_20.png"));
}

// An images database that is damaged, lacks its thumbnail table or is
// missing: the contacts convert, without images.
struct ImagesCase {
    // The two hooks act at different times: build changes tables through the open builder, spoil
    // works on the finished file from outside. Each case uses one of them and passes a function
    // that does nothing for the other.
    const char* name;
    void (*build)(BackupBuilder& b);            // while the databases are built
    void (*spoil)(const std::string& images);   // on the finished file
    friend void PrintTo(const ImagesCase& c, std::ostream* os) { *os << c.name; }
};

class ContactParseDBImagesDatabase : public testing::TestWithParam<ImagesCase> {};

TEST_P(ContactParseDBImagesDatabase, GivesNoImages) {
    TempDir dir;
    {
        BackupBuilder b(dir.path(), Layout::kHashed, SchemaOf("ios16"), ImagesSchema());
        Person p;
        p.first = "Pic";
        b.AddThumbnail(b.AddPerson(p), 0, backup::MakeThumbnail(50, 1));
        GetParam().build(b);
        ASSERT_TRUE(b.Finish()) << b.error();
    }
    GetParam().spoil(backup::ImagesPath(dir.path(), Layout::kHashed));
    LogCapture log;
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(dir.path()), 0);
    ASSERT_EQ(parser.GetAllContact().size(), 1u);
    EXPECT_EQ(parser.GetAllContact().begin()->second.base.count("image"), 0u);
    EXPECT_FALSE(fs::exists(WorkFolder(dir.path()) + "imageData"));
    // Contacts without pictures are a normal result, so not even a damaged images database may be
    // logged as an error.
    EXPECT_TRUE(log.Messages(2).empty()) << log.Dump();
}

void AsBuilt(BackupBuilder&) {}
void DropThumbnailTable(BackupBuilder& b) { b.Exec("DROP TABLE ABThumbnailImage", true); }
void AsWritten(const std::string&) {}
// Overwrites the whole file with one repeated byte, so not even the SQLite header is left.
void Scramble(const std::string& images) { WriteFileBytes(images, Bytes(4096, 0x5A)); }
void Remove(const std::string& images) { fs::remove(images); }

INSTANTIATE_TEST_SUITE_P(
    Files, ContactParseDBImagesDatabase,
    testing::Values(ImagesCase{"Damaged", AsBuilt, Scramble},
                    ImagesCase{"NoThumbnailTable", DropThumbnailTable, AsWritten},
                    ImagesCase{"Missing", AsBuilt, Remove}),
    [](const testing::TestParamInfo<ImagesCase>& info) { return std::string(info.param.name); });

TEST(ContactParseDBConversion, SecondConversionStartsFromAnEmptyWorkFolder) {
    TempDir dir;
    BuildRichBackup(dir.path(), Layout::kHashed, "ios16");
    {
        // The first parser is destroyed before the second one runs, so nothing but the files on
        // disk can carry over.
        CContactParseDB first;
        ASSERT_EQ(first.Init(dir.path()), 0);
    }
    const std::string work = WorkFolder(dir.path());
    // Plants leftovers in the three places that matter: a picture in the image folder, a foreign
    // file in the work folder, and a log with content. The second conversion must drop the first
    // two and start the log empty.
    WriteFileBytes(work + "imageData/9_9.png", Bytes{1});
    WriteFileBytes(work + "stale.txt", Bytes{1});
    WriteFileBytes(work + "ConvertBackup.log", Bytes{'x'});

    CContactParseDB second;
    ASSERT_EQ(second.Init(dir.path()), 0);
    EXPECT_THAT(Listing(work), ElementsAre("ConvertBackup.contact", "ConvertBackup.log", "imageData"));
    EXPECT_THAT(Listing(work + "imageData"), ElementsAre("1_500.png", "3_300.png"));
    EXPECT_EQ(fs::file_size(work + "ConvertBackup.log"), 0u);
}

// ---------------------------------------------------------------------------
// The failure table.

TEST(ContactParseDBFailures, NoAddressBookInEitherLayoutWritesNothing) {
    TempDir dir;
    // An images database alone, and a work folder of an earlier conversion.
    ASSERT_TRUE(PlaceRealSample("ileapp-belkactf6-ios16.3", dir.path(), Layout::kHashed));
    // Leaves the images database alone in its place; that file by itself must not make the folder
    // count as a backup with contacts.
    fs::remove(backup::AddressBookPath(dir.path(), Layout::kHashed));
    WriteFileBytes(dir.File("contactProtocol/ConvertBackup.contact"), Bytes{1, 2, 3});
    const auto before = backup::SnapshotTree(dir.path());

    LogCapture log;
    CContactParseDB parser;
    EXPECT_EQ(parser.Init(dir.path()), 2032);
    // This snapshot leaves nothing out, so the old contact file must survive. The reader therefore
    // has to look for the address book before it clears the work folder.
    EXPECT_EQ(backup::SnapshotTree(dir.path()), before);
    EXPECT_THAT(log.Messages(2), ElementsAre("[CContactParseDB] don't have contact's db,incomplete backup!"));
    EXPECT_TRUE(log.Has(2, "Init", kSource, "[CContactParseDB] don't have contact's db,incomplete backup!"));
}

TEST(ContactParseDBFailures, AddressBookThatCannotBeOpened) {
    TempDir dir;
    // A folder where the database should be: it exists, but SQLite cannot open it.
    fs::create_directories(backup::AddressBookPath(dir.path(), Layout::kFlat));
    LogCapture log;
    CContactParseDB parser;
    // Code 2030 and not 2032: the path exists, so the search for the address book succeeds and the
    // failure belongs to opening it.
    EXPECT_EQ(parser.Init(dir.path()), 2030);
    const std::string path = backup::AddressBookPath(dir.path(), Layout::kFlat);
    // A failure gives two messages in a fixed order, first the reason from Parse, then the summary
    // with the path from Init.
    EXPECT_THAT(log.Messages(2), ElementsAre("[CContactParseDB] can't open db [" + path + "] ",
                                             "[CContactParseDB] parse db fail! [" + path + "]"));
    EXPECT_TRUE(log.Has(2, "Parse", kSource, "[CContactParseDB] can't open db [" + path + "] "));
    EXPECT_TRUE(log.Has(2, "Init", kSource, "[CContactParseDB] parse db fail! [" + path + "]"));
    // The work folder and its empty log are made before the database is opened, so they remain
    // after this failure, but no contact file does.
    EXPECT_THAT(Listing(WorkFolder(dir.path())), ElementsAre("ConvertBackup.log"));
}

struct MissingTableCase {
    const char* name;
    const char* drop;
    int code;
    // The line with the database path cannot stand in the table, as the temporary folder is known
    // only at run time; the test adds it when the code is 2030.
    std::vector<std::string> level2;  // before the "parse db fail" line, when the code is 2030
    bool emptyFile;                   // a contact file without contacts
    friend void PrintTo(const MissingTableCase& c, std::ostream* os) { *os << c.name; }
};

class ContactParseDBMissingTable : public testing::TestWithParam<MissingTableCase> {};

TEST_P(ContactParseDBMissingTable, FailsAsTheTableSays) {
    TempDir dir;
    {
        BackupBuilder b(dir.path(), Layout::kHashed, SchemaOf("ios15.3.1"), ImagesSchema());
        Person p;
        p.first = "Kept";
        // The person has an address, so that a missing entry table is met while converting and not
        // merely unused.
        b.AddAddress(b.AddPerson(p), 0, "_$!<Home>!$_", {{"City", "Oslo"}});
        b.Exec(GetParam().drop);
        ASSERT_TRUE(b.Finish()) << b.error();
    }
    LogCapture log;
    CContactParseDB parser;
    EXPECT_EQ(parser.Init(dir.path()), GetParam().code);
    const std::string path = backup::AddressBookPath(dir.path(), Layout::kHashed);
    std::vector<std::string> level2 = GetParam().level2;
    if (GetParam().code == 2030) level2.push_back("[CContactParseDB] parse db fail! [" + path + "]");
    EXPECT_EQ(log.Messages(2), level2) << log.Dump();
    if (GetParam().code == 2030) {
        // With code 2030 the list always holds two lines, the one from the table and the one just
        // added, so the front belongs to Parse and the back to Init.
        EXPECT_TRUE(log.Has(2, "Parse", kSource, level2.front()));
        EXPECT_TRUE(log.Has(2, "Init", kSource, level2.back()));
    }
    const std::string work = WorkFolder(dir.path());
    if (GetParam().code == 2030) {
        EXPECT_THAT(Listing(work), ElementsAre("ConvertBackup.log"));
        EXPECT_EQ(fs::file_size(work + "ConvertBackup.log"), 0u);
    } else if (GetParam().emptyFile) {
        EXPECT_TRUE(log.Has(1, "Parse", kSource, "[CContactParseDB] m_mapAllContact size is 0"));
        EXPECT_EQ(fs::file_size(work + "ConvertBackup.contact"), 28u);
    }
}

// Only the label and entry key tables are indispensable. Without the persons the result is an
// empty contact file, and without values or address parts the conversion still reports success
// with whatever is left.
INSTANTIATE_TEST_SUITE_P(
    Tables, ContactParseDBMissingTable,
    testing::Values(
        MissingTableCase{"Label", "DROP TABLE ABMultiValueLabel", 2030,
                         {"[CContactParseDB] ParseABMultiValueLabel fail "}, false},
        MissingTableCase{"EntryKey", "DROP TABLE ABMultiValueEntryKey", 2030,
                         {"[CContactParseDB] ParseABMultiValueEntryKey fail "}, false},
        MissingTableCase{"Person", "DROP TABLE ABPerson", 0, {}, true},
        MissingTableCase{"MultiValue", "DROP TABLE ABMultiValue", 0, {}, false},
        MissingTableCase{"Entry", "DROP TABLE ABMultiValueEntry", 0, {}, false}),
    [](const testing::TestParamInfo<MissingTableCase>& info) { return std::string(info.param.name); });

TEST(ContactParseDBFailures, MissingEntryTableLeavesAddressesWithoutParts) {
    TempDir dir;
    int person = 0;
    {
        BackupBuilder b(dir.path(), Layout::kFlat, SchemaOf("ios16"), ImagesSchema());
        Person p;
        p.first = "Bare";
        person = b.AddPerson(p);
        b.AddAddress(person, 0, "_$!<Home>!$_", {{"City", "Oslo"}});
        b.Exec("DROP TABLE ABMultiValueEntry");
        ASSERT_TRUE(b.Finish()) << b.error();
    }
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(dir.path()), 0);
    std::map<int, std::map<int, Fields>> items;
    // The address itself is a row of the value table and survives with its type; only the parts
    // came from the dropped table.
    items[5][0] = Item(kAddress, {{"type", "home"}});
    EXPECT_EQ(Items(parser.GetAllContact().at(person)), items);
}

// Files that are not an address book at all: each fails cleanly.
struct DamagedCase {
    const char* name;
    Bytes (*make)();
    // When this is true the damage lies behind the schema, and the outcome depends on where a read
    // runs into it.
    bool schemaReadable;  // false: no statement can be prepared
    friend void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }
};

Bytes RandomBytes() {
    Bytes bytes(16384);
    // A fixed seed and defined unsigned wraparound give the same bytes on each run. The byte is
    // taken from bits 16 to 23 because the low bits of such a generator repeat after few steps.
    unsigned state = 7;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}
Bytes EmptyFile() { return Bytes(); }
Bytes TruncatedSample() {
    Bytes bytes = ReadFileBytes(RealDb("ileapp-josh-hickman-ios15.3.1", "AddressBook.sqlitedb"));
    // The header survives this cut but describes a longer file than the one that is left.
    bytes.resize(8192);
    return bytes;
}
Bytes SampleWithScrambledPages() {
    Bytes bytes = ReadFileBytes(RealDb("ileapp-josh-hickman-ios15.3.1", "AddressBook.sqlitedb"));
    // Starts at byte 4196, so the beginning of the file with its header is untouched, and then
    // flips bits in every seventh byte.
    for (std::size_t i = 4096 + 100; i < bytes.size(); i += 7) bytes[i] ^= 0xA5;
    return bytes;
}
Bytes SampleWithDamagedHeader() {
    Bytes bytes = ReadFileBytes(RealDb("ileapp-josh-hickman-ios15.3.1", "AddressBook.sqlitedb"));
    // Keeps the first 16 bytes, by which SQLite recognises its files, and overwrites the rest of
    // the 100-byte header.
    for (std::size_t i = 16; i < 100; ++i) bytes[i] = 0xFF;
    return bytes;
}
// A readable schema over data pages that are damaged: walks end early.
Bytes DamagedDataPages() {
    TempDir scratch;
    {
        BackupBuilder b(scratch.path(), Layout::kFlat, SchemaOf("ios16"), std::string());
        // Four hundred persons with 200-byte notes make the file long enough for its second half
        // to consist of data. The damage begins at the middle, which leaves the schema at the
        // front readable.
        for (int i = 0; i < 400; ++i) {
            Person p;
            p.first = "Person" + std::to_string(i);
            p.note = std::string(200, 'n');
            const int id = b.AddPerson(p);
            b.AddValue(id, 3, 0, "_$!<Mobile>!$_", "+1 555 " + std::to_string(1000 + i));
            b.AddAddress(id, 0, "_$!<Home>!$_", {{"City", "City" + std::to_string(i)}});
        }
        b.Finish();
    }
    Bytes bytes = ReadFileBytes(backup::AddressBookPath(scratch.path(), Layout::kFlat));
    for (std::size_t i = bytes.size() / 2; i < bytes.size(); i += 13) bytes[i] ^= 0x5A;
    return bytes;
}
// A sound SQLite file with none of the expected tables. It is listed as not readable because the
// first statement, the one on the label table, cannot be prepared.
Bytes ForeignDatabase() {
    TempDir scratch;
    const std::string path = scratch.File("foreign.db");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                 "INSERT INTO notes (body) VALUES ('not an address book');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The bytes are read before the scratch folder goes out of scope and takes the file with it.
    return ReadFileBytes(path);
}

class ContactParseDBDamaged : public testing::TestWithParam<DamagedCase> {};

TEST_P(ContactParseDBDamaged, FailsCleanly) {
    TempDir dir;
    ASSERT_TRUE(PlaceRealSample("ileapp-josh-hickman-ios15.3.1", dir.path(), Layout::kHashed));
    WriteFileBytes(backup::AddressBookPath(dir.path(), Layout::kHashed), GetParam().make());
    const auto before = backup::SnapshotTree(dir.path());

    LogCapture log;
    CContactParseDB parser;
    const int code = parser.Init(dir.path());
    const std::string path = backup::AddressBookPath(dir.path(), Layout::kHashed);
    if (!GetParam().schemaReadable) {
        EXPECT_EQ(code, 2030);
        EXPECT_THAT(log.Messages(2), ElementsAre("[CContactParseDB] ParseABMultiValueLabel fail ",
                                                 "[CContactParseDB] parse db fail! [" + path + "]"));
        EXPECT_THAT(Listing(WorkFolder(dir.path())), ElementsAre("ConvertBackup.log"));
    } else {
        // Either result is acceptable for damaged data pages: a walk that ends early may still
        // give contacts. What counts is that the call returns with a known code and, as checked
        // below, leaves the backup unchanged.
        EXPECT_TRUE(code == 0 || code == 2030) << code;
    }
    EXPECT_EQ(backup::SnapshotTree(dir.path(), "contactProtocol"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ContactParseDBDamaged,
    testing::Values(DamagedCase{"RandomBytes", RandomBytes, false},
                    DamagedCase{"Empty", EmptyFile, false},
                    DamagedCase{"Truncated", TruncatedSample, false},
                    DamagedCase{"ScrambledPages", SampleWithScrambledPages, false},
                    DamagedCase{"DamagedHeader", SampleWithDamagedHeader, false},
                    DamagedCase{"Foreign", ForeignDatabase, false},
                    DamagedCase{"DamagedDataPages", DamagedDataPages, true}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Hostile databases: valid SQLite files made to exhaust or mislead the
// conversion. Each fails with the unreadable-database code, says why, and
// leaves only the empty log file in the work folder.

// A person with a phone number and a thumbnail, then the hostile change.
void BuildHostile(const std::string& dir, const std::string& addressBookSql, const std::string& imagesSql) {
    BackupBuilder b(dir, Layout::kHashed, SchemaOf("ios16"), ImagesSchema());
    Person p;
    p.first = "Ann";
    const int ann = b.AddPerson(p);
    b.AddValue(ann, 3, 0, "_$!<Mobile>!$_", "+1 555 0100");
    b.AddAddress(ann, 0, "_$!<Home>!$_", {{"City", "Oslo"}});
    b.AddThumbnail(ann, 0, backup::MakeThumbnail(200, 1));
    if (!addressBookSql.empty()) b.Exec(addressBookSql);
    // The second argument sends the statements to the images database; without it they go to the
    // address book.
    if (!imagesSql.empty()) b.Exec(imagesSql, true);
    ASSERT_TRUE(b.Finish()) << b.error();
}

// Runs the conversion and checks that it was refused for the reason given.
void ExpectRefused(const std::string& dir, const ContactParseLimits& limits, const std::string& reason) {
    const auto before = backup::SnapshotTree(dir);
    LogCapture log;
    CContactParseDB parser;
    // Limits have to be set before Init, which does the whole conversion in one call.
    parser.SetLimits(limits);
    EXPECT_EQ(parser.Init(dir), CONTACT_PARSE_DB_PARSE_FAIL);
    const std::string path = backup::AddressBookPath(dir, Layout::kHashed);
    EXPECT_THAT(log.Messages(2), ElementsAre(reason, "[CContactParseDB] parse db fail! [" + path + "]"))
        << log.Dump();
    EXPECT_TRUE(log.Has(2, "Parse", kSource, reason));
    const std::string work = WorkFolder(dir);
    EXPECT_THAT(Listing(work), ElementsAre("ConvertBackup.log"));
    EXPECT_EQ(fs::file_size(work + "ConvertBackup.log"), 0u);
    // A refusal part of the way through must not hand out the contacts read up to then, just as it
    // leaves no contact file and no pictures behind.
    EXPECT_TRUE(parser.GetAllContact().empty());
    EXPECT_EQ(backup::SnapshotTree(dir, "contactProtocol"), before);
}

// Bounds for tests: a short deadline keeps a regression from running on.
ContactParseLimits TestLimits() {
    ContactParseLimits limits;
    // Only the deadline is changed; the other bounds keep their defaults, so the hostile cases are
    // met by the limits an ordinary caller gets.
    limits.deadline = std::chrono::seconds(20);
    return limits;
}

// Counts 1, 2, 3 and so on without end. It is used in two ways: inside a view it makes a table
// that never finishes, and together with a LIMIT it is a compact source of many rows. The trailing
// space lets a SELECT be appended directly.
const char kEndless[] = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) ";

struct HostileCase {
    const char* name;
    std::string addressBookSql;
    std::string imagesSql;
    const char* reason;
    friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

// Each case changes a database that would otherwise convert, so the refusal can be traced to that
// one change and to the reason named beside it.
class ContactParseDBHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(ContactParseDBHostile, IsRefusedWithoutOutput) {
    TempDir dir;
    BuildHostile(dir.path(), GetParam().addressBookSql, GetParam().imagesSql);
    ExpectRefused(dir.path(), TestLimits(), GetParam().reason);
}

// A view or virtual table is refused for what it is, not for how long it runs: "FiniteLabelView"
// has a single row. The name is matched without regard to case, while the message uses the
// reader's spelling. For the ids, 4294967296 cut to int would be 0 and replace the phone item of
// that id, and -2147483649 is one below the smallest int. Of two persons with such ids, the first
// one is reported.
INSTANTIATE_TEST_SUITE_P(
    Databases, ContactParseDBHostile,
    testing::Values(
        // Endless views where the statements expect tables.
        HostileCase{"EndlessPersonView",
                    std::string("DROP TABLE ABPerson; CREATE VIEW ABPerson AS ") + kEndless +
                        "SELECT x AS ROWID, 'P' || x AS First, NULL AS Last, NULL AS Organization, "
                        "NULL AS Birthday, NULL AS Note FROM n",
                    "", "[CContactParseDB] not a table: ABPerson"},
        HostileCase{"EndlessValueView",
                    std::string("DROP TABLE ABMultiValue; CREATE VIEW ABMultiValue AS ") + kEndless +
                        "SELECT x AS UID, 1 AS record_id, 3 AS property, x AS identifier, 1 AS label, "
                        "'v' AS value FROM n",
                    "", "[CContactParseDB] not a table: ABMultiValue"},
        HostileCase{"EndlessThumbnailView", "",
                    std::string("DROP TABLE ABThumbnailImage; CREATE VIEW ABThumbnailImage AS ") + kEndless +
                        "SELECT x AS record_id, 0 AS format, zeroblob(4096) AS data FROM n",
                    "[CContactParseDB] not a table: ABThumbnailImage"},
        HostileCase{"FiniteLabelView",
                    "DROP TABLE ABMultiValueLabel; CREATE VIEW ABMultiValueLabel AS SELECT '_$!<Mobile>!$_' AS value",
                    "", "[CContactParseDB] not a table: ABMultiValueLabel"},
        HostileCase{"EntryKeyViewOverTable",
                    "CREATE TABLE keys (value TEXT); INSERT INTO keys SELECT value FROM ABMultiValueEntryKey; "
                    "DROP TABLE ABMultiValueEntryKey; CREATE VIEW abmultivalueentrykey AS SELECT value FROM keys",
                    "", "[CContactParseDB] not a table: ABMultiValueEntryKey"},
        HostileCase{"EntryView",
                    "DROP TABLE ABMultiValueEntry; CREATE VIEW ABMultiValueEntry AS "
                    "SELECT 1 AS parent_id, 1 AS key, 'x' AS value",
                    "", "[CContactParseDB] not a table: ABMultiValueEntry"},
        HostileCase{"VirtualPersonTable",
                    "DROP TABLE ABPerson; CREATE VIRTUAL TABLE ABPerson USING fts4(First, Last, Organization, "
                    "Birthday, Note); INSERT INTO ABPerson (rowid, First) VALUES (1, 'Ann')",
                    "", "[CContactParseDB] not a table: ABPerson"},
        // Ids the model keeps as int, stored beyond it: 4294967297 would
        // read as 1 and collide with the first person.
        HostileCase{"PersonIdBeyondInt",
                    "INSERT INTO ABPerson (ROWID, First) VALUES (4294967297, 'Big'); "
                    "INSERT INTO ABPerson (ROWID, First) VALUES (4294967298, 'Bigger')",
                    "", "[CContactParseDB] id outside int: 4294967297"},
        HostileCase{"NegativePersonIdBeyondInt",
                    "INSERT INTO ABPerson (ROWID, First) VALUES (-2147483649, 'Small')", "",
                    "[CContactParseDB] id outside int: -2147483649"},
        HostileCase{"ItemIdBeyondInt",
                    "INSERT INTO ABMultiValue (record_id, property, identifier, label, value, guid) "
                    "VALUES (1, 3, 4294967296, 1, '+1 555 0199', 'g1')",
                    "", "[CContactParseDB] id outside int: 4294967296"},
        HostileCase{"AddressIdBeyondInt",
                    "INSERT INTO ABMultiValue (UID, record_id, property, identifier, label, value, guid) "
                    "VALUES (4294967297, 1, 5, 1, 1, NULL, 'g2')",
                    "", "[CContactParseDB] id outside int: 4294967297"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Columns the model does not keep are compared at their full width: a label,
// kind, entry key or thumbnail owner beyond int matches nothing (read as int
// it matched label 1, the phone kind, entry key 1 and person 1).
TEST(ContactParseDBHostile, WideReferencesMatchNothing) {
    TempDir dir;
    // The added rows are wide by exactly 2^32, so cutting them to int would give valid numbers:
    // 4294967297 becomes 1 and 4294967299 becomes 3. They use the unused item ids 7 and 8, so a
    // false match would show as an extra item instead of replacing one.
    BuildHostile(dir.path(),
                 "INSERT INTO ABMultiValue (record_id, property, identifier, label, value, guid) VALUES "
                 "(1, 3, 7, 4294967297, 'wide label', 'g1'), (1, 4294967299, 8, 1, 'wide kind', 'g2'); "
                 "INSERT INTO ABMultiValueEntry (parent_id, key, value) "
                 "SELECT parent_id, key + 4294967296, 'wide key' FROM ABMultiValueEntry",
                 "INSERT INTO ABThumbnailImage (record_id, format, data) VALUES (4294967297, 0, zeroblob(300))");
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(dir.path()), 0);
    const ST_CONTACT_USER_INFO& ann = parser.GetAllContact().at(1);
    std::map<int, std::map<int, Fields>> items;
    items[3][0] = Item(kPhone, {{"type", "mobile"}, {"value", "+1 555 0100"}});
    items[5][0] = Item(kAddress, {{"type", "home"}, {"city", "Oslo"}});
    EXPECT_EQ(Items(ann), items);
    // A false match of the wide owner would have put a 300-byte picture here and written
    // "1_300.png".
    EXPECT_EQ(ann.base.at("image"), ThumbnailPath(dir.path(), 1, 200));
    EXPECT_THAT(Listing(WorkFolder(dir.path()) + "imageData"), ElementsAre("1_200.png"));
}

// Thumbnails only for the persons converted: a table of them for persons
// that do not exist writes nothing.
TEST(ContactParseDBHostile, ThumbnailsOfNoPersonWriteNothing) {
    TempDir dir;
    // The owners run from 2 to 5001 and so miss person 1, the only one converted. Her own
    // thumbnail stays the only file.
    BuildHostile(dir.path(), "",
                 std::string("DROP INDEX ABImageRecordIDFormatIndex; "
                             "INSERT INTO ABThumbnailImage (record_id, format, data) ") +
                     kEndless + "SELECT x + 1, 0, zeroblob(64) FROM n LIMIT 5000");
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(dir.path()), 0);
    EXPECT_THAT(Listing(WorkFolder(dir.path()) + "imageData"), ElementsAre("1_200.png"));
}

// The bounds, each reached by a database made for it and a bound lowered to
// keep the test small.
struct BoundCase {
    const char* name;
    std::string addressBookSql;
    std::string imagesSql;
    // Lowers one limit only, on top of TestLimits, so that the bound reached is the one the case
    // names.
    void (*lower)(ContactParseLimits& limits);
    const char* reason;
    friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
};

class ContactParseDBBound : public testing::TestWithParam<BoundCase> {};

// Like the hostile cases above, but the databases here have the right kind of tables; it is their
// size alone that leads to the refusal.
TEST_P(ContactParseDBBound, IsRefusedWithoutOutput) {
    TempDir dir;
    BuildHostile(dir.path(), GetParam().addressBookSql, GetParam().imagesSql);
    ContactParseLimits limits = TestLimits();
    GetParam().lower(limits);
    ExpectRefused(dir.path(), limits, GetParam().reason);
}

// The bounds in numbers: 20 << 20 is 20971520 bytes, which a 100,000-byte label reaches after
// about 210 of the 2,000 values. Two thumbnails of 400,000 bytes fit under 1048576 and the third
// goes over, while the row for person 4 has no owner. A blob of 20,000 zero bytes written as hex
// is a text of 40,000, above the 30,000 allowed.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ContactParseDBBound,
    testing::Values(
        // 2,000 persons whose values have no index: every person scans all
        // 40,000 values, 80 million rows visited.
        BoundCase{"Deadline",
                  std::string("DROP INDEX ABMultiValueRecordIDIndex; DROP INDEX ABMultiValuePropertyValueIndex; "
                              "INSERT INTO ABPerson (First) ") +
                      kEndless + "SELECT 'P' || x FROM n LIMIT 2000; "
                      "INSERT INTO ABMultiValue (record_id, property, identifier, label, value, guid) " +
                      kEndless + "SELECT x % 2000 + 1, 3, x, 1, 'v' || x, 'g' || x FROM n LIMIT 40000",
                  "", [](ContactParseLimits& l) { l.deadline = std::chrono::milliseconds(100); },
                  "[CContactParseDB] past the deadline of 100 ms"},
        BoundCase{"Rows",
                  std::string("INSERT INTO ABMultiValue (record_id, property, identifier, label, value, guid) ") +
                      kEndless + "SELECT 1, 3, x, 1, 'v' || x, 'g' || x FROM n LIMIT 3000",
                  "", [](ContactParseLimits& l) { l.maxRows = 1000; }, "[CContactParseDB] more than 1000 rows"},
        // One custom label of 100 KB that every value of a person names: 2,000
        // values hold 200 MB of text in a 200 KB database.
        BoundCase{"RepeatedLongLabel",
                  std::string("INSERT INTO ABMultiValueLabel (value) VALUES (hex(zeroblob(50000))); "
                              "INSERT INTO ABMultiValue (record_id, property, identifier, label, value, guid) ") +
                      kEndless +
                      "SELECT 1, 3, x, (SELECT max(ROWID) FROM ABMultiValueLabel), 'v', 'g' || x FROM n LIMIT 2000",
                  "", [](ContactParseLimits& l) { l.maxOutputBytes = 20 << 20; },
                  "[CContactParseDB] more than 20971520 bytes of output"},
        // Thumbnails of 400 KB for three persons against a bound of 1 MB: the
        // two written before it is reached are removed again.
        BoundCase{"Thumbnails",
                  "INSERT INTO ABPerson (ROWID, First) VALUES (2, 'Bo'), (3, 'Cy')",
                  "INSERT INTO ABThumbnailImage (record_id, format, data) VALUES (2, 0, zeroblob(400000)), "
                  "(3, 0, zeroblob(400000)), (4, 0, zeroblob(400000)); "
                  "UPDATE ABThumbnailImage SET data = zeroblob(400000) WHERE record_id = 1",
                  [](ContactParseLimits& l) { l.maxOutputBytes = 1 << 20; },
                  "[CContactParseDB] more than 1048576 bytes of output"},
        // (The bound applies to the schema's own texts too, the longest of
        // which are a few KB.)
        BoundCase{"LongValue", "UPDATE ABPerson SET Note = hex(zeroblob(20000))", "",
                  [](ContactParseLimits& l) { l.maxValueBytes = 30000; },
                  "[CContactParseDB] a value longer than 30000 bytes"}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(ContactParseDBFailures, ForeignDatabaseFailsOnItsLabelTable) {
    TempDir dir;
    ASSERT_TRUE(PlaceRealSample("ileapp-belkactf6-ios16.3", dir.path(), Layout::kFlat));
    // Replaces only the address book, so the images database of the sample is still in place and
    // the failure comes from the label table alone.
    WriteFileBytes(backup::AddressBookPath(dir.path(), Layout::kFlat), ForeignDatabase());
    LogCapture log;
    CContactParseDB parser;
    EXPECT_EQ(parser.Init(dir.path()), 2030);
    // The remark about no contacts is logged at level 1 here too, so on its own it does not mean
    // that the conversion succeeded; the return code decides.
    EXPECT_TRUE(log.Has(1, "[CContactParseDB] m_mapAllContact size is 0"));
    EXPECT_TRUE(log.Has(2, "[CContactParseDB] ParseABMultiValueLabel fail "));
}

// A backup folder whose path holds characters that mean something in a URI.
TEST(ContactParseDBConversion, BackupFolderWithUriCharactersInItsName) {
    TempDir dir;
    // In a URI "?" starts the parameters, "#" ends the path, "%41" stands for "A" and
    // "&immutable=0" would be a parameter of its own. The path has to be escaped, or SQLite would
    // look for another file or lose the immutable setting.
    const std::string backupDir = dir.path() + "/a?b#c%41 d&immutable=0";
    fs::create_directories(backupDir);
    ASSERT_TRUE(PlaceRealSample("ileapp-belkactf6-ios16.3", backupDir, Layout::kHashed));
    const auto before = backup::SnapshotTree(backupDir);
    CContactParseDB parser;
    ASSERT_EQ(parser.Init(backupDir), 0);
    EXPECT_EQ(parser.GetAllContact().size(), 1u);
    EXPECT_EQ(backup::SnapshotTree(backupDir, "contactProtocol"), before);
}

// A relative backup folder is taken from the current folder.
TEST(ContactParseDBConversion, RelativeBackupFolder) {
    TempDir dir;
    ASSERT_TRUE(PlaceRealSample("ileapp-belkactf6-ios16.3", dir.File("rel"), Layout::kFlat));
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    CContactParseDB parser;
    // The current folder belongs to the whole process, so it is put back straight after the call
    // and before the first check, whatever the result.
    const int code = parser.Init("rel");
    fs::current_path(cwd);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(parser.GetAllContact().size(), 1u);
    // The reader reports the path in the relative form it was given, so it is valid only from the
    // folder that was current then. The next check uses the full path instead.
    EXPECT_EQ(parser.GetConvertFile(), "rel/contactProtocol/ConvertBackup.contact");
    EXPECT_TRUE(fs::exists(dir.File("rel/contactProtocol/ConvertBackup.contact")));
}

}  // namespace
