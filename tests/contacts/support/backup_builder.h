// Builds device-backup folders holding an address-book database and its
// images database, for the backup reader's tests and benchmark.
//
// The tables are created from the real schema dumps of the fixtures
// (schemas/AddressBook.<version>.sql, schemas/AddressBookImages.ios15-16.sql):
// every table, index and trigger a device creates, except the full-text
// index, which needs Apple's tokenizer. Rows are written as a device writes
// them (guids, sort keys, dates, phone last-four rows, store and properties),
// labels and entry keys get their row ids in first-use order, and the files
// end up as a backup holds them: one self-contained file each, in WAL mode.
//
//   BackupBuilder b(dir, Layout::kHashed, SchemaFile(fixtures, "ios16"), ImagesSchemaFile(fixtures));
//   int p = b.AddPerson({.first = "Ann"});
//   b.AddValue(p, 3, 0, "_$!<Mobile>!$_", "+1 555 0100");
//   b.AddThumbnail(p, 0, Blob{1, 2, 3});
//   ASSERT_TRUE(b.Finish()) << b.error();
//
// Free of test-framework code, so that the benchmark can compile it too.
#ifndef TRELLIS_TESTS_CONTACTS_SUPPORT_BACKUP_BUILDER_H
#define TRELLIS_TESTS_CONTACTS_SUPPORT_BACKUP_BUILDER_H

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace backup {

enum class Layout {
    kHashed,  // <dir>/31/31bb..., <dir>/cd/cd67...
    kFlat,    // <dir>/31bb..., <dir>/cd67...
};
const char* LayoutName(Layout layout);

// The backup's file names of the two databases (SHA-1 of their domain paths).
extern const char kAddressBookName[];
extern const char kImagesName[];

std::string AddressBookPath(const std::string& backupDir, Layout layout);
std::string ImagesPath(const std::string& backupDir, Layout layout);

// <fixtures>/schemas/AddressBook.<version>.sql; versions "ios7-era",
// "ios8-era", "ios15.3.1", "ios16".
std::string SchemaFile(const std::string& fixturesDir, const std::string& version);
std::string ImagesSchemaFile(const std::string& fixturesDir);

using Text = std::optional<std::string>;  // nothing: NULL
using Blob = std::vector<unsigned char>;

struct Person {
    Text first;
    Text last;
    Text organization;
    Text birthday;  // seconds since 2001 as "%.6f", as the device stores it
    Text note;
    Text middle;    // columns the reader does not select
    Text jobTitle;
    Text nickname;
};

class BackupBuilder {
public:
    // imagesSchema empty: the backup gets no images database.
    BackupBuilder(std::string backupDir, Layout layout, std::string addressBookSchema,
                  std::string imagesSchema);
    ~BackupBuilder();
    BackupBuilder(const BackupBuilder&) = delete;
    BackupBuilder& operator=(const BackupBuilder&) = delete;

    // The first failure, empty while everything worked.
    const std::string& error() const { return m_error; }

    // The person's ROWID.
    int AddPerson(const Person& person);

    // The row id of a label text, added at its first use.
    int Label(const std::string& text);
    // A label row as given (also NULL or empty), unconditionally.
    int AddLabelRow(const Text& text);
    int EntryKey(const std::string& text);
    int AddEntryKeyRow(const Text& text);

    // One ABMultiValue row; label nothing: NULL. Returns its UID.
    int AddMultiValue(int person, int property, int identifier, std::optional<int> label,
                      const Text& value);
    // A value with a label given by its text (the label row is added on first use).
    int AddValue(int person, int property, int identifier, const std::string& label,
                 const Text& value);
    // An address (property 5, NULL value) and its entries, each keyed by its
    // entry-key text ("Street", "ZIP", ...). Returns the UID.
    int AddAddress(int person, int identifier, const std::string& label,
                   const std::vector<std::pair<std::string, Text>>& parts);
    void AddEntry(int parentUid, int key, const Text& value);

    // A thumbnail row (format 0 is the one a backup reader shows); data
    // nothing: NULL.
    void AddThumbnail(int person, int format, const std::optional<Blob>& data);

    // Any statement on one of the two databases, for cases a device never
    // makes (a dropped table).
    void Exec(const std::string& sql, bool onImages = false);

    // Commits and closes both databases; afterwards only the two files are
    // left (no "-wal", no "-shm"). False on any failure so far.
    bool Finish();

private:
    sqlite3* OpenDatabase(const std::string& path, const std::string& schemaFile,
                          bool images);
    void Fail(const std::string& what, sqlite3* db);
    int Insert(sqlite3* db, const std::string& sql, const std::vector<Text>& texts);

    std::string m_abPath;
    std::string m_imagesPath;
    sqlite3* m_ab = nullptr;
    sqlite3* m_images = nullptr;
    std::map<std::string, int> m_labels;
    std::map<std::string, int> m_entryKeys;
    long long m_clock = 0;  // creation dates, seconds since 2001
    std::string m_error;
    bool m_finished = false;
};

// A thumbnail-like blob of the given size (JPEG markers around a pattern).
Blob MakeThumbnail(int size, unsigned seed);

// Places copies of two database files into a backup folder in the layout.
bool PlaceDatabases(const std::string& addressBook, const std::string& images,
                    const std::string& backupDir, Layout layout);

// Every file below the folder (relative path -> bytes), leaving out the
// given top-level entry; folders appear with an empty value and a trailing "/".
std::map<std::string, std::string> SnapshotTree(const std::string& folder,
                                                const std::string& skip = std::string());

}  // namespace backup

#endif  // TRELLIS_TESTS_CONTACTS_SUPPORT_BACKUP_BUILDER_H
