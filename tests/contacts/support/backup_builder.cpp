/*
 * Writes the SQLite files of a device backup from schema dumps, and has helpers that copy
 * ready-made databases and read a folder tree for comparison. The BackupBuilder constructor
 * creates the files, runs the schema and leaves a transaction open on each connection; the Add
 * methods and Exec work inside it until Finish commits and closes. Failures do not throw: Fail
 * keeps the first in m_error, later calls carry on, and Finish reports the outcome. Dates and
 * guids made here come from counters rather than the clock or random numbers. The guid counters
 * sit in g_guidSources, shared by AddPerson and the SQL function.
 */
#include "backup_builder.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace backup {

const char kAddressBookName[] = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
const char kImagesName[] = "cd6702cea29fe89cf280a76794405adb17f9a0ee";

const char* LayoutName(Layout layout) {
    return layout == Layout::kHashed ? "Hashed" : "Flat";
}

static std::string BackupFile(const std::string& backupDir, Layout layout, const char* name) {
    const std::string file(name);
    if (layout == Layout::kHashed) return backupDir + "/" + file.substr(0, 2) + "/" + file;
    return backupDir + "/" + file;
}

std::string AddressBookPath(const std::string& backupDir, Layout layout) {
    return BackupFile(backupDir, layout, kAddressBookName);
}

std::string ImagesPath(const std::string& backupDir, Layout layout) {
    return BackupFile(backupDir, layout, kImagesName);
}

std::string SchemaFile(const std::string& fixturesDir, const std::string& version) {
    return fixturesDir + "/schemas/AddressBook." + version + ".sql";
}

std::string ImagesSchemaFile(const std::string& fixturesDir) {
    return fixturesDir + "/schemas/AddressBookImages.ios15-16.sql";
}

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file; OpenDatabase
// treats both as an unreadable schema.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The statements of a schema dump, each with the comment lines before it.
std::vector<std::string> SplitStatements(const std::string& dump) {
    std::vector<std::string> statements;
    std::string current;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        current += line;
        current += '\n';
        // sqlite3_complete ignores semicolons inside strings and comments and waits for the END of
        // a trigger, so a trigger body stays in one piece. Text after the last complete statement
        // is dropped.
        if (sqlite3_complete(current.c_str())) {
            statements.push_back(current);
            current.clear();
        }
    }
    return statements;
}

// The statement's text without leading comment lines and blanks.
std::string StatementBody(const std::string& statement) {
    std::size_t pos = 0;
    while (pos < statement.size()) {
        if (std::isspace(static_cast<unsigned char>(statement[pos]))) {
            ++pos;
        } else if (statement.compare(pos, 2, "--") == 0) {
            const std::size_t end = statement.find('\n', pos);
            pos = end == std::string::npos ? statement.size() : end + 1;
        } else {
            break;
        }
    }
    return statement.substr(pos);
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// What SQLite cannot make off the device: its own sequence table (made by the
// first AUTOINCREMENT table) and the full-text index with Apple's tokenizer.
bool MadeOnlyOnDevice(const std::string& body) {
    return StartsWith(body, "CREATE TABLE sqlite_sequence") ||
           StartsWith(body, "CREATE VIRTUAL TABLE");
}

// "_ClientVersion NN" from the dump's first comment line.
std::string ClientVersion(const std::string& dump, const char* fallback) {
    const std::size_t at = dump.find("_ClientVersion ");
    if (at == std::string::npos) return fallback;
    // 15 is the length of "_ClientVersion " with its blank, so pos stands on the first digit.
    // Without digits there the fallback is used.
    std::size_t pos = at + 15;
    std::string digits;
    while (pos < dump.size() && std::isdigit(static_cast<unsigned char>(dump[pos]))) {
        digits += dump[pos++];
    }
    return digits.empty() ? fallback : digits;
}

// The device's own SQL functions that defaults and triggers call.
struct GuidSource {
    unsigned long long next = 0;
};

// The same number gives the same text: 1 becomes "9E3779B1-0000-4001-A000-000000000001". The last
// group holds n in full, so different numbers cannot give equal guids. The 4 and the A are the
// version and variant digits of a random UUID. With n below 2^48 the text has 36 characters and
// fits the buffer.
std::string MakeGuid(unsigned long long n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08llX-%04llX-4%03llX-A%03llX-%012llX",
                  (n * 2654435761ULL) & 0xFFFFFFFFULL, (n >> 3) & 0xFFFF, n & 0xFFF,
                  (n >> 12) & 0xFFF, n);
    return text;
}

void GenerateGuid(sqlite3_context* context, int, sqlite3_value**) {
    GuidSource* source = static_cast<GuidSource*>(sqlite3_user_data(context));
    // The counter moves before use, so a start value of 0x200000 makes 0x200001 the first number.
    // SQLITE_TRANSIENT below makes SQLite copy the text, which is gone once this function returns.
    const std::string guid = MakeGuid(++source->next);
    sqlite3_result_text(context, guid.c_str(), -1, SQLITE_TRANSIENT);
}

// The value a trigger computed, stored unchanged.
void UpdateValueFromTrigger(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc > 0) {
        sqlite3_result_value(context, argv[0]);
    } else {
        sqlite3_result_null(context);
    }
}

// Connections of this builder and the guid counters they use.
std::map<sqlite3*, GuidSource> g_guidSources;

// Works byte by byte, and NULL counts as empty text.
std::string SortKey(const Text& text) {
    std::string key = text.value_or("");
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// "Ann" gives "A"; an empty or NULL name goes under "#".
std::string SortSection(const Text& text) {
    const std::string key = SortKey(text);
    return key.empty() ? std::string("#") : key.substr(0, 1);
}

}  // namespace

BackupBuilder::BackupBuilder(std::string backupDir, Layout layout, std::string addressBookSchema,
                             std::string imagesSchema)
    : m_abPath(AddressBookPath(backupDir, layout)), m_imagesPath(ImagesPath(backupDir, layout)) {
    // Both paths are already set by the initializer list. A failed open leaves the handle null and
    // the reason in m_error, so the object can still be used and Finish will return false.
    m_ab = OpenDatabase(m_abPath, addressBookSchema, false);
    if (!imagesSchema.empty()) m_images = OpenDatabase(m_imagesPath, imagesSchema, true);
    // The device's local store and the properties it keeps.
    if (m_ab != nullptr) {
        Exec("INSERT INTO ABStore (ROWID, Type, StoreInternalIdentifier, AccountID, Enabled, "
             "MeIdentifier, Capabilities) VALUES (0, 0, 'local', -1, 1, -1, 0)");
        Exec("INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '" +
             ClientVersion(ReadWholeFile(addressBookSchema), "84") + "')");
        // Fixed numbers give the same identifiers in each build. They lie below the counters'
        // start values, so no generated guid repeats them.
        Exec("INSERT INTO _SqliteDatabaseProperties VALUES ('_UniqueIdentifier', '" +
             MakeGuid(0x5EED) + "')");
        Exec("INSERT INTO _SqliteDatabaseProperties VALUES ('SortingCacheLanguage', 'en-US')");
    }
    if (m_images != nullptr) {
        Exec("INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '" +
                 ClientVersion(ReadWholeFile(imagesSchema), "8") + "')",
             true);
        Exec("INSERT INTO _SqliteDatabaseProperties VALUES ('_UniqueIdentifier', '" +
                 MakeGuid(0x1AA6E) + "')",
             true);
    }
    // 2023-01-01, in seconds since 2001, for the creation dates.
    m_clock = 694224000;
}

BackupBuilder::~BackupBuilder() {
    // Closes the databases when a test ends early. A second call does nothing, but the result is
    // lost here, so callers who care must call Finish themselves.
    Finish();
}

// Returns null if the schema cannot be read or the file cannot be opened. Later failures, in the
// setup or in a schema statement, are recorded but still return an open connection.
sqlite3* BackupBuilder::OpenDatabase(const std::string& path, const std::string& schemaFile,
                                     bool images) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fs::remove(path, ec);

    // Read before the database is opened, so a missing schema leaves no new database file behind.
    const std::string dump = ReadWholeFile(schemaFile);
    if (dump.empty()) {
        m_error = "cannot read the schema " + schemaFile;
        return nullptr;
    }

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails. Its message has to be
        // read before the close, and the close is still needed.
        Fail("open " + path, db);
        sqlite3_close(db);
        return nullptr;
    }
    GuidSource& guids = g_guidSources[db];
    // Separate ranges keep the guids of the two databases apart for the first 0x100000 numbers.
    guids.next = images ? 0x100000 : 0x200000;
    // SQL functions belong to the connection and are not stored in the file, so they are
    // registered before any statement that may call them.
    sqlite3_create_function(db, "ab_generate_guid", 0, SQLITE_UTF8, &guids, GenerateGuid, nullptr,
                            nullptr);
    sqlite3_create_function(db, "ab_update_value_from_trigger", -1, SQLITE_UTF8, nullptr,
                            UpdateValueFromTrigger, nullptr, nullptr);

    // As on the device: the images database uses 8 KiB pages with full
    // auto-vacuum, and both are in WAL mode.
    std::string setup;
    // Order matters: the page size cannot change once the file is in WAL mode, and auto-vacuum has
    // to be chosen before the first table exists.
    if (images) setup += "PRAGMA page_size=8192; PRAGMA auto_vacuum=FULL;";
    setup += "PRAGMA journal_mode=WAL;";
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail("set up " + path, db);
    }

    for (const std::string& statement : SplitStatements(dump)) {
        const std::string body = StatementBody(statement);
        if (body.empty() || MadeOnlyOnDevice(body)) continue;
        // A failing statement is recorded and the rest still run, so the error names the first one
        // that broke.
        if (sqlite3_exec(db, body.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail("schema statement " + body.substr(0, 60), db);
        }
    }
    // Rows share one transaction until Finish commits, which spares a commit per insert. The
    // journal mode had to be set before this, since SQLite does not switch to WAL inside a
    // transaction.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    return db;
}

void BackupBuilder::Fail(const std::string& what, sqlite3* db) {
    // Later errors often follow from the first, so that one is kept. sqlite3_errmsg describes the
    // connection's latest call, so callers come here before they finalize or close.
    if (!m_error.empty()) return;
    m_error = what;
    if (db != nullptr) m_error += std::string(": ") + sqlite3_errmsg(db);
}

// Binds the texts to the question marks in order, numbers included; a column with integer affinity
// turns "3" into a number. The returned row id is meaningful only while error() is empty.
int BackupBuilder::Insert(sqlite3* db, const std::string& sql, const std::vector<Text>& texts) {
    if (db == nullptr) {
        Fail("no database for " + sql, nullptr);
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        Fail(sql, db);
        sqlite3_finalize(stmt);
        return 0;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // SQLite counts parameters from 1.
        const int index = static_cast<int>(i) + 1;
        if (texts[i]) {
            sqlite3_bind_text(stmt, index, texts[i]->c_str(), static_cast<int>(texts[i]->size()),
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(stmt, index);
        }
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) Fail(sql, db);
    sqlite3_finalize(stmt);
    // Rows added by a trigger do not disturb this id, because SQLite restores it when the trigger
    // ends.
    return static_cast<int>(sqlite3_last_insert_rowid(db));
}

int BackupBuilder::AddPerson(const Person& person) {
    // Persons are 97 seconds apart: the first gets 694224000, the second 694224097.
    const std::string created = std::to_string(m_clock);
    m_clock += 97;
    // Draws from the counter that ab_generate_guid uses on this connection, so the two sources
    // never give the same number.
    const std::string guid = MakeGuid(++g_guidSources[m_ab].next) + ":ABPerson";
    // The fifteen texts must stay in the order of the question marks. "Ann" "Lee" is stored with
    // the sort keys "ANN LEE" and "LEE ANN" and the sections "A" and "L". StoreID 0 is the row the
    // constructor put into ABStore.
    return Insert(m_ab,
                  "INSERT INTO ABPerson (First, Last, Middle, Organization, Note, Kind, Birthday, "
                  "JobTitle, Nickname, FirstSort, LastSort, CreationDate, ModificationDate, "
                  "StoreID, FirstSortSection, LastSortSection, FirstSortLanguageIndex, "
                  "LastSortLanguageIndex, PersonLink, IsPreferredName, guid) VALUES "
                  "(?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 0, 0, -1, 1, ?)",
                  {person.first, person.last, person.middle, person.organization, person.note,
                   person.birthday, person.jobTitle, person.nickname,
                   SortKey(person.first) + " " + SortKey(person.last),
                   SortKey(person.last) + " " + SortKey(person.first), created, created,
                   SortSection(person.first), SortSection(person.last), guid});
}

int BackupBuilder::Label(const std::string& text) {
    // Only labels added through this method are remembered. After AddLabelRow("x"), Label("x")
    // still adds a second row with its own id.
    const auto known = m_labels.find(text);
    if (known != m_labels.end()) return known->second;
    const int id = AddLabelRow(text);
    m_labels[text] = id;
    return id;
}

int BackupBuilder::AddLabelRow(const Text& text) {
    return Insert(m_ab, "INSERT INTO ABMultiValueLabel (value) VALUES (?)", {text});
}

// Works like Label but with its own map and table, so key ids and label ids are counted
// separately.
int BackupBuilder::EntryKey(const std::string& text) {
    const auto known = m_entryKeys.find(text);
    if (known != m_entryKeys.end()) return known->second;
    const int id = AddEntryKeyRow(text);
    m_entryKeys[text] = id;
    return id;
}

int BackupBuilder::AddEntryKeyRow(const Text& text) {
    return Insert(m_ab, "INSERT INTO ABMultiValueEntryKey (value) VALUES (?)", {text});
}

int BackupBuilder::AddMultiValue(int person, int property, int identifier,
                                 std::optional<int> label, const Text& value) {
    // The id travels as text like the other parameters, and the CAST in the statement makes it an
    // integer again. A NULL label stays NULL through the CAST.
    const Text labelText = label ? Text(std::to_string(*label)) : Text();
    const int uid = Insert(m_ab,
                           "INSERT INTO ABMultiValue (record_id, property, identifier, label, "
                           "value) VALUES (?, ?, ?, CAST(? AS INTEGER), ?)",
                           {std::to_string(person), std::to_string(property),
                            std::to_string(identifier), labelText, value});
    // The device keeps the last four digits of every phone number.
    if (property == 3 && value) {
        std::string digits;
        for (char c : *value) {
            if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        }
        // "+1 555 0100" leaves "15550100" and so "0100". Fewer than four digits are kept as they
        // are, and a value without digits stores an empty text.
        if (digits.size() > 4) digits = digits.substr(digits.size() - 4);
        Insert(m_ab, "INSERT INTO ABPhoneLastFour (multivalue_id, value) VALUES (?, ?)",
               {std::to_string(uid), digits});
    }
    return uid;
}

int BackupBuilder::AddValue(int person, int property, int identifier, const std::string& label,
                            const Text& value) {
    return AddMultiValue(person, property, identifier, Label(label), value);
}

int BackupBuilder::AddAddress(int person, int identifier, const std::string& label,
                              const std::vector<std::pair<std::string, Text>>& parts) {
    // The parent row comes first because its UID links the entries. Without parts the address has
    // no entries.
    const int uid = AddMultiValue(person, 5, identifier, Label(label), Text());
    for (const auto& part : parts) AddEntry(uid, EntryKey(part.first), part.second);
    return uid;
}

// The key is a row id as EntryKey or AddEntryKeyRow returns it, not the key's text.
void BackupBuilder::AddEntry(int parentUid, int key, const Text& value) {
    Insert(m_ab, "INSERT INTO ABMultiValueEntry (parent_id, key, value) VALUES (?, ?, ?)",
           {std::to_string(parentUid), std::to_string(key), value});
}

// Does not go through Insert, which binds only texts. The person is the ROWID from the address
// book; the images are in another database, so nothing here checks that it exists.
void BackupBuilder::AddThumbnail(int person, int format, const std::optional<Blob>& data) {
    if (m_images == nullptr) {
        Fail("no images database", nullptr);
        return;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "INSERT INTO ABThumbnailImage (record_id, format, derived_from_format, data) "
        "VALUES (?, ?, 0, ?)";
    if (sqlite3_prepare_v2(m_images, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        Fail(sql, m_images);
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_bind_int(stmt, 1, person);
    sqlite3_bind_int(stmt, 2, format);
    if (data) {
        sqlite3_bind_blob(stmt, 3, data->data(), static_cast<int>(data->size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(stmt, 3);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) Fail(sql, m_images);
    sqlite3_finalize(stmt);
}

void BackupBuilder::Exec(const std::string& sql, bool onImages) {
    sqlite3* db = onImages ? m_images : m_ab;
    if (db == nullptr) {
        Fail("no database for " + sql, nullptr);
        return;
    }
    // Runs inside the open transaction, so a statement SQLite refuses there, such as VACUUM, is
    // recorded as a failure.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql, db);
}

bool BackupBuilder::Finish() {
    // Repeated calls close nothing again and return the current state. An insert or Exec after the
    // first call finds no database, records that, and turns a later result false.
    if (m_finished) return m_error.empty();
    m_finished = true;
    for (sqlite3** db : {&m_ab, &m_images}) {
        if (*db == nullptr) continue;
        if (sqlite3_exec(*db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail("commit", *db);
        }
        // Erased while the handle is still known, since the handle is the key and a later
        // connection may get the same address. No SQL runs between here and the close, so the
        // function's pointer is not used again.
        g_guidSources.erase(*db);
        // Closing the last connection checkpoints the log into the file and
        // removes "-wal" and "-shm": one self-contained file, still in WAL mode.
        if (sqlite3_close(*db) != SQLITE_OK) Fail("close", *db);
        *db = nullptr;
    }
    for (const std::string& path : {m_abPath, m_imagesPath}) {
        std::error_code ec;
        if (fs::exists(path + "-wal", ec) || fs::exists(path + "-shm", ec)) {
            Fail("left a log file beside " + path, nullptr);
        }
    }
    return m_error.empty();
}

// The same size and seed give the same bytes. A size of zero or less gives an empty blob.
Blob MakeThumbnail(int size, unsigned seed) {
    Blob blob(static_cast<std::size_t>(size > 0 ? size : 0));
    unsigned state = seed * 2654435761u + 1;
    for (auto& byte : blob) {
        state = state * 1103515245u + 12345u;
        // Taken from the upper half of the state, because the low bits of such a generator repeat
        // after short cycles.
        byte = static_cast<unsigned char>(state >> 16);
    }
    const unsigned char start[] = {0xFF, 0xD8, 0xFF, 0xE0};
    for (std::size_t i = 0; i < sizeof start && i < blob.size(); ++i) blob[i] = start[i];
    // From 6 bytes on, the end marker fits behind the four start bytes without overwriting them. A
    // blob of 5 gets only the start, one of 3 only its first three bytes.
    if (blob.size() >= 6) {
        blob[blob.size() - 2] = 0xFF;
        blob[blob.size() - 1] = 0xD9;
    }
    return blob;
}

bool PlaceDatabases(const std::string& addressBook, const std::string& images,
                    const std::string& backupDir, Layout layout) {
    std::error_code ec;
    const std::string abTarget = AddressBookPath(backupDir, layout);
    const std::string imagesTarget = ImagesPath(backupDir, layout);
    fs::create_directories(fs::path(abTarget).parent_path(), ec);
    fs::create_directories(fs::path(imagesTarget).parent_path(), ec);
    // Folder errors are not looked at separately, because the copy into a missing folder fails
    // too. With an empty images path only the address book is copied.
    if (!fs::copy_file(addressBook, abTarget, fs::copy_options::overwrite_existing, ec)) {
        return false;
    }
    if (!images.empty() &&
        !fs::copy_file(images, imagesTarget, fs::copy_options::overwrite_existing, ec)) {
        return false;
    }
    // Copies of read-only fixtures stay read-only; the backup folder's files
    // need not be writable either, but the test's folder must be removable.
    fs::permissions(abTarget, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (!images.empty()) {
        fs::permissions(imagesTarget, fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    return true;
}

std::map<std::string, std::string> SnapshotTree(const std::string& folder, const std::string& skip) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    // An error ends the walk without a report, so a folder that cannot be opened gives an empty
    // map.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), folder, ec).generic_string();
        // The added "/" limits the match to the entry itself and what lies below it: skipping
        // "log" still keeps "logs".
        if (!skip.empty() && (relative == skip || StartsWith(relative, (skip + "/").c_str()))) {
            // Keeps the next increment from entering the skipped folder.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            tree[relative + "/"] = std::string();
        } else {
            tree[relative] = ReadWholeFile(it->path().string());
        }
    }
    return tree;
}

}  // namespace backup
