// Converts the address book of a device backup folder into a contact file.
//
// The backup's address-book and images databases are read with queries only,
// opened so that SQLite writes nothing beside them; the result lands in the
// work folder "contactProtocol" of the backup folder as "ConvertBackup.contact",
// with an empty "ConvertBackup.log" and the thumbnails in "imageData".
//
// A backup database is outside input, and a valid SQLite file can still be
// hostile. The statements read real tables only (a view or a virtual table
// under one of their names fails the conversion), run under the bounds of
// ContactParseLimits, and read ids as 64-bit: a person or item id outside
// int fails the conversion. A conversion that fails for any of these reasons
// gives CONTACT_PARSE_DB_PARSE_FAIL and leaves only the empty log file in its
// work folder.
#ifndef TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPARSEDB_H
#define TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPARSEDB_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "Module/Trellis/interface/ContactDef.h"
#include "UtilityLib/std_lib/outputstr.h"

struct sqlite3;
struct sqlite3_stmt;

// Results of CContactParseDB::Init.
constexpr int CONTACT_PARSE_DB_OK = 0;
constexpr int CONTACT_PARSE_DB_PARSE_FAIL = 2030;  // the address book could not be parsed
constexpr int CONTACT_PARSE_DB_NO_DB = 2032;       // no address-book database in the backup

// One label of the label table: a built-in one ("_$!<HomeFAX>!$_" gives
// "home fax") or a custom one kept as stored.
struct ST_ABMultiValueLable {
    bool bSystem = false;
    std::string strLabel;
};

// Bounds on one conversion. The defaults are far above what a real address
// book needs (20,000 persons convert in about a second, stepping some 12 rows
// and storing some 2 KB per person) and far below what exhausts the host.
struct ContactParseLimits {
    // Wall-clock time of the whole conversion; SQLite's progress handler
    // interrupts a statement that runs past it.
    std::chrono::milliseconds deadline{std::chrono::seconds(120)};
    // Rows stepped over all statements of the conversion.
    int64_t maxRows = 10000000;
    // Bytes the conversion may produce: the thumbnails it writes, and the
    // fields of the contacts it builds (name, text and kFieldCost each), which
    // are what the contact file stores and what the conversion holds in memory.
    int64_t maxOutputBytes = int64_t(2) << 30;
    // Longest single text or blob SQLite hands out (SQLITE_LIMIT_LENGTH).
    int maxValueBytes = 16 << 20;

    // What one stored field costs beyond its name and text.
    static constexpr int64_t kFieldCost = 64;
};

// What one conversion has used of its limits. The first bound reached is
// kept as the log line that says why the conversion failed.
class ContactParseBudget {
public:
    void Start(const ContactParseLimits& limits);
    const ContactParseLimits& limits() const { return m_limits; }
    // Each false once the bound is passed (or the conversion failed otherwise).
    bool TakeRow();
    bool TakeOutput(int64_t bytes);
    bool InTime();
    void Fail(const std::string& reason);
    bool failed() const { return !m_reason.empty(); }
    const std::string& reason() const { return m_reason; }

private:
    ContactParseLimits m_limits;
    std::chrono::steady_clock::time_point m_deadline;
    int64_t m_rows = 0;
    int64_t m_output = 0;
    std::string m_reason;
};

// A statement prepared at its first use and kept for the whole conversion,
// stepped again with each new id bound; one that cannot be prepared is not
// tried again.
struct ContactParseStatement {
    sqlite3_stmt* stmt = nullptr;
    bool tried = false;
};

class CContactParseDB {
public:
    CContactParseDB();
    ~CContactParseDB();
    CContactParseDB(const CContactParseDB&) = delete;
    CContactParseDB& operator=(const CContactParseDB&) = delete;

    // The whole conversion of one backup folder: CONTACT_PARSE_DB_OK,
    // CONTACT_PARSE_DB_PARSE_FAIL or CONTACT_PARSE_DB_NO_DB. Call once.
    int Init(std::string strBackupDir);
    // Bounds for the next Init (the defaults otherwise).
    void SetLimits(const ContactParseLimits& limits) { m_limits = limits; }

    // Removes and re-creates the work folder, composes the two output paths
    // and opens (empties) the log file.
    void InitLogPath();
    // Reads everything from the address-book database and saves the file.
    bool Parse();
    // Persons to contacts; true when there is at least one.
    bool ParseABPerson();
    // Fill the label and entry-key tables; false only when the query cannot
    // be prepared.
    bool ParseABMultiValueLabel();
    bool ParseABMultiValueEntryKey();
    // Writes the thumbnails into "imageData"; the SQLite code of a failed
    // open of the images database, else that of closing it.
    int ParseContactImage();
    // Image field and sub-records of one contact; false only when the query
    // cannot be prepared.
    bool FillContactInfo(int nPersonId, ST_CONTACT_USER_INFO* pContact);
    // The label rule; always true.
    static bool ParseABMultiValueLabelString(std::string strText, ST_ABMultiValueLable& label);
    // Address fields of one address item.
    void LoadContactAddressInfo(int nParentId, ST_CONTACT_OTHER_ITEM_INFO* pItem);

    // What a conversion produced.
    const MAP_CONTACT_USER_INFO& GetAllContact() const { return m_mapAllContact; }
    const std::string& GetConvertFile() const { return m_strConvertFile; }
    const std::string& GetLogFile() const { return m_strLogFile; }

private:
    // Opens a backup database for reading under the conversion's bounds. The
    // handle is set even when the open fails and must be closed by the caller.
    int OpenDatabase(const std::string& path, sqlite3** db);
    // A statement on one of the backup's databases; null when it cannot be
    // prepared (or reads anything but real tables, which fails the conversion).
    sqlite3_stmt* PrepareQuery(sqlite3* db, const char* sql);
    // False (and the conversion failed) when a virtual table stands under
    // one of the statements' table names; views are refused as statements
    // are prepared.
    bool RealTablesOnly(sqlite3* db);
    // The kept statement, reset and ready for binding; null when it cannot
    // be prepared.
    sqlite3_stmt* Prepared(ContactParseStatement& statement, const char* sql);
    void ReleaseStatements();
    // One step of a walk: true for a row within the bounds.
    bool StepRow(sqlite3_stmt* stmt);
    // A column the model keeps as an int id; false (and the conversion
    // failed) when its 64-bit value lies outside int.
    bool ReadId(sqlite3_stmt* stmt, int column, int* id);
    // Logs why the conversion failed, drops what it produced, returns false.
    bool Refuse();

    std::string m_strBackupDir;
    std::string m_strContactDbPath;
    std::string m_strImageDbPath;
    sqlite3* m_pDb;
    MAP_CONTACT_USER_INFO m_mapAllContact;
    std::map<int, std::string> m_mapImagePath;
    std::map<int, ST_ABMultiValueLable> m_mapLabel;
    std::map<int, std::string> m_mapEntryKey;
    std::map<std::string, std::string> m_mapAddressKey;
    std::string m_strConvertFile;
    std::string m_strLogFile;
    CDbgSimpleLog m_log;
    ContactParseStatement m_multiValueStmt;  // one person's values
    ContactParseStatement m_entryStmt;       // one address's parts
    ContactParseLimits m_limits;
    ContactParseBudget m_budget;
};

#endif  // TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPARSEDB_H
