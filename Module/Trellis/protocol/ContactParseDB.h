// Converts the address book of a device backup folder into a contact file.
//
// The backup's address-book and images databases are read with queries only,
// opened so that SQLite writes nothing beside them; the result lands in the
// work folder "contactProtocol" of the backup folder as "ConvertBackup.contact",
// with an empty "ConvertBackup.log" and the thumbnails in "imageData".
#ifndef TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPARSEDB_H
#define TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPARSEDB_H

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
    // The kept statement, reset and ready for binding; null when it cannot
    // be prepared.
    sqlite3_stmt* Prepared(ContactParseStatement& statement, const char* sql);
    void ReleaseStatements();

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
};

#endif  // TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPARSEDB_H
