#include "Module/Trellis/protocol/ContactParseDB.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/tool/DBSave.h"
#include "Platform/LogHandler/LogHandler.h"
#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {

const char kSourceFile[] = "Module/Trellis/protocol/ContactParseDB";

#define PARSEDB_LOG(function, level, ...) \
    LogHandlerA(function, kSourceFile, __LINE__, level, __VA_ARGS__)

// The statements, blanks included, as the reader has always issued them.
const char kPersonQuery[] = " select ROWID, First , Last ,Organization ,Birthday ,Note from ABPerson ";
const char kLabelQuery[] = " select value from ABMultiValueLabel";
const char kEntryKeyQuery[] = " select value from ABMultiValueEntryKey";
const char kThumbnailQuery[] = "SELECT record_id,data FROM ABThumbnailImage where format = 0";
// Prepared once per conversion; the person's or the address's id is bound.
const char kMultiValueQuery[] =
    "select UID, property,identifier,label,value from ABMultiValue where record_id = ? ";
const char kEntryQuery[] = "select key,value from ABMultiValueEntry where parent_id = ? ";

// Marker around a built-in label ("_$!<Mobile>!$_").
const char kSystemLabelBegin[] = "_$!<";
const char kSystemLabelEnd[] = ">!$_";

// Inside a backup folder the databases are named by the SHA-1 of their domain
// path (HomeDomain-Library/AddressBook/AddressBook.sqlitedb and
// .../AddressBookImages.sqlitedb), in a subfolder named by its first two
// characters or, in older backups, directly in the folder.
const char kHashedContactDb[] = "%s\\31\\31bb7ba8914766d4ba40d6dfb6113c8b614be442";
const char kHashedImageDb[] = "%s\\cd\\cd6702cea29fe89cf280a76794405adb17f9a0ee";
const char kFlatContactDb[] = "%s\\31bb7ba8914766d4ba40d6dfb6113c8b614be442";
const char kFlatImageDb[] = "%s\\cd6702cea29fe89cf280a76794405adb17f9a0ee";

const char kWorkFolder[] = "%s\\contactProtocol\\";

// A backup is the user's data: open its databases read-only and immutable so
// that SQLite neither locks them nor creates "-wal"/"-shm" files beside them
// (the files are in WAL mode, and a backup holds each one self-contained).
// The path goes into a URI, so everything but plain path characters is
// percent-escaped.
std::string MakeImmutableUri(const std::string& path) {
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    uri += "?immutable=1";
    return uri;
}

// Opens a backup database for reading only. The handle is set even when the
// open fails and must be closed by the caller. The schema of a backup file is
// outside input: SQLite's defensive mode and an untrusted schema keep its
// views and triggers from reaching anything but harmless functions.
int OpenBackupDatabase(const std::string& path, sqlite3** db) {
    const int rc = sqlite3_open_v2(MakeImmutableUri(path).c_str(), db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_db_config(*db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(*db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    }
    return rc;
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Seconds since 2001 stored as text ("-1234567.000000") as a date special
// value; the fraction is dropped. Read as atoi reads it, but a number beyond
// int is clamped (atoi's overflow is undefined, and the text is outside input).
std::string MakeDateValue(const std::string& text) {
    return my_plist_make_special_value(PLIST_SPECIAL_TYPE_DATE, PLIST_SPECIAL_TAG_DATE,
                                       STD_FormatA("%d", STD_GetNumA(text)));
}

// Hands each non-empty text of a label or entry-key query on with its row's
// number (1, 2, ...; empty and NULL rows still use up a number). Other rows
// name these by row id, which the queries do not select: the rows come back
// in row id order, and a row's position stands for its id as long as the
// table has no gaps (rows are added, not removed). False when the query
// cannot be prepared.
template <typename Store>
bool ReadNumberedTexts(sqlite3* db, const char* query, Store store) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare(db, query, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    int number = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++number;
        const std::string text = ColumnText(stmt, 0);
        if (!text.empty()) store(number, text);
    }
    sqlite3_finalize(stmt);
    return true;
}

std::string WorkFolderOf(const std::string& backupDir) {
    std::string folder = STD_FormatA(kWorkFolder, backupDir.c_str());
    STD_PATH_FormatA(folder);
    return folder;
}

}  // namespace

CContactParseDB::CContactParseDB() : m_pDb(nullptr) {
    m_mapAddressKey["street"] = "street";
    m_mapAddressKey["zip"] = "postal code";
    m_mapAddressKey["city"] = "city";
    m_mapAddressKey["state"] = "state";
    m_mapAddressKey["country"] = "country";
    m_mapAddressKey["countrycode"] = "country code";
}

CContactParseDB::~CContactParseDB() {
    ReleaseStatements();  // a handle with statements left cannot close
    if (m_pDb != nullptr) {
        sqlite3_close(m_pDb);
        m_pDb = nullptr;
    }
}

int CContactParseDB::Init(std::string strBackupDir) {
    m_strBackupDir = strBackupDir;
    const time_t start = time(nullptr);

    m_strContactDbPath = STD_FormatA(kHashedContactDb, m_strBackupDir.c_str());
    m_strImageDbPath = STD_FormatA(kHashedImageDb, m_strBackupDir.c_str());
    if (!STD_PATH_ExistA(m_strContactDbPath)) {
        m_strContactDbPath = STD_FormatA(kFlatContactDb, m_strBackupDir.c_str());
        m_strImageDbPath = STD_FormatA(kFlatImageDb, m_strBackupDir.c_str());
    }
    STD_PATH_FormatA(m_strContactDbPath);
    STD_PATH_FormatA(m_strImageDbPath);

    if (!STD_PATH_ExistA(m_strContactDbPath)) {
        PARSEDB_LOG("Init", 2, "[CContactParseDB] don't have contact's db,incomplete backup!");
        return CONTACT_PARSE_DB_NO_DB;
    }

    InitLogPath();
    if (Parse()) {
        PARSEDB_LOG("Init", 1, "[CContactParseDB] Init* all done ! usetime:%d秒!",
                    static_cast<int>(time(nullptr) - start));
        return CONTACT_PARSE_DB_OK;
    }
    PARSEDB_LOG("Init", 2, "[CContactParseDB] parse db fail! [%s]", m_strContactDbPath.c_str());
    return CONTACT_PARSE_DB_PARSE_FAIL;
}

void CContactParseDB::InitLogPath() {
    const std::string workFolder = WorkFolderOf(m_strBackupDir);
    STD_FILE_DeleteDirA(workFolder);
    STD_FILE_EnsureDirExistA(workFolder);
    m_strConvertFile = STD_FormatA("%sConvertBackup.contact", workFolder.c_str());
    m_strLogFile = STD_FormatA("%sConvertBackup.log", workFolder.c_str());
    m_log.Init(m_strLogFile, false);
}

bool CContactParseDB::Parse() {
    if (OpenBackupDatabase(m_strContactDbPath, &m_pDb) != SQLITE_OK) {
        PARSEDB_LOG("Parse", 2, "[CContactParseDB] can't open db [%s] ", m_strContactDbPath.c_str());
        return false;
    }

    ParseABPerson();
    if (m_mapAllContact.empty()) {
        PARSEDB_LOG("Parse", 1, "[CContactParseDB] m_mapAllContact size is 0");
    }
    if (!ParseABMultiValueLabel()) {
        PARSEDB_LOG("Parse", 2, "[CContactParseDB] ParseABMultiValueLabel fail ");
        return false;
    }
    if (!ParseABMultiValueEntryKey()) {
        PARSEDB_LOG("Parse", 2, "[CContactParseDB] ParseABMultiValueEntryKey fail ");
        return false;
    }
    ParseContactImage();
    for (auto& entry : m_mapAllContact) {
        FillContactInfo(entry.first, &entry.second);
    }
    ReleaseStatements();
    CDBSave::SaveContactToFile(m_strConvertFile, &m_mapAllContact);
    return true;
}

bool CContactParseDB::ParseABPerson() {
    PARSEDB_LOG("ParseABPerson", 1, "[CContactParseDB] ParseABPerson begin");

    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare(m_pDb, kPersonQuery, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const int id = sqlite3_column_int(stmt, 0);
            if (m_mapAllContact.count(id) != 0) continue;

            const std::string first = ColumnText(stmt, 1);
            const std::string last = ColumnText(stmt, 2);
            const std::string organization = ColumnText(stmt, 3);
            const std::string birthday = ColumnText(stmt, 4);
            const std::string note = ColumnText(stmt, 5);

            ST_CONTACT_USER_INFO& contact = m_mapAllContact[id];
            contact.id = id;
            contact.base[CONTACT_FIELD_ENTITY_NAME] = CONTACT_ENTITY_CONTACT;
            contact.base["display as company"] = "person";
            contact.base["first name"] = first;
            contact.base["last name"] = last;
            if (!organization.empty()) contact.base["company name"] = organization;
            if (!note.empty()) contact.base["notes"] = note;
            if (!birthday.empty()) contact.base["birthday"] = MakeDateValue(birthday);
        }
    }
    sqlite3_finalize(stmt);

    PARSEDB_LOG("ParseABPerson", 1, "[CContactParseDB] ParseABPerson end contacts size : %d",
                static_cast<int>(m_mapAllContact.size()));
    return !m_mapAllContact.empty();
}

bool CContactParseDB::ParseABMultiValueLabel() {
    return ReadNumberedTexts(m_pDb, kLabelQuery, [this](int number, const std::string& text) {
        ST_ABMultiValueLable label;
        ParseABMultiValueLabelString(text, label);
        m_mapLabel[number] = label;
    });
}

bool CContactParseDB::ParseABMultiValueLabelString(std::string strText, ST_ABMultiValueLable& label) {
    if (strText.find(kSystemLabelBegin) == std::string::npos) {
        label.bSystem = false;
        label.strLabel = strText;
        return true;
    }

    label.bSystem = true;
    std::string name = STD_GetMidStrA(strText, kSystemLabelBegin, kSystemLabelEnd);
    // "HomeFAX" reads "home fax": one blank before the first capital that
    // follows the first character.
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] >= 'A' && name[i] <= 'Z') {
            name = STD_FormatA("%s %s", name.substr(0, i).c_str(), name.substr(i).c_str());
            break;
        }
    }
    STD_ToLower(name);
    label.strLabel = name;
    return true;
}

bool CContactParseDB::ParseABMultiValueEntryKey() {
    return ReadNumberedTexts(m_pDb, kEntryKeyQuery, [this](int number, const std::string& text) {
        std::string key = text;
        STD_ToLower(key);
        m_mapEntryKey[number] = key;
    });
}

int CContactParseDB::ParseContactImage() {
    sqlite3* db = nullptr;
    const int rc = OpenBackupDatabase(m_strImageDbPath, &db);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return rc;
    }

    const std::string workFolder = WorkFolderOf(m_strBackupDir);
    bool imageFolderMade = false;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare(db, kThumbnailQuery, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const int id = sqlite3_column_int(stmt, 0);
            const void* data = sqlite3_column_blob(stmt, 1);
            const int size = sqlite3_column_bytes(stmt, 1);
            if (data == nullptr || size <= 0) continue;

            if (!imageFolderMade) {
                STD_FILE_EnsureDirExistA(
                    STD_FormatA("%s\\%s", workFolder.c_str(), CONTACT_IMAGE_FOLDER));
                imageFolderMade = true;
            }
            const std::string path =
                STD_FormatA("%s\\%s\\%d_%d.png", workFolder.c_str(), CONTACT_IMAGE_FOLDER, id, size);
            if (STD_FILE_WriteBufA(path, data, size)) {
                m_mapImagePath[id] = path;
            }
        }
    }
    sqlite3_finalize(stmt);
    return sqlite3_close(db);
}

sqlite3_stmt* CContactParseDB::Prepared(ContactParseStatement& statement, const char* sql) {
    if (!statement.tried) {
        statement.tried = true;
        if (sqlite3_prepare(m_pDb, sql, -1, &statement.stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement.stmt);
            statement.stmt = nullptr;
        }
    }
    return statement.stmt;
}

void CContactParseDB::ReleaseStatements() {
    for (ContactParseStatement* statement : {&m_multiValueStmt, &m_entryStmt}) {
        sqlite3_finalize(statement->stmt);
        statement->stmt = nullptr;
    }
}

bool CContactParseDB::FillContactInfo(int nPersonId, ST_CONTACT_USER_INFO* pContact) {
    const auto image = m_mapImagePath.find(nPersonId);
    if (image != m_mapImagePath.end()) {
        pContact->base["image"] = image->second;
    }

    sqlite3_stmt* stmt = Prepared(m_multiValueStmt, kMultiValueQuery);
    if (stmt == nullptr) return false;
    sqlite3_bind_int(stmt, 1, nPersonId);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int uid = sqlite3_column_int(stmt, 0);
        const int property = sqlite3_column_int(stmt, 1);
        const int identifier = sqlite3_column_int(stmt, 2);
        const int labelNumber = sqlite3_column_int(stmt, 3);

        const auto label = m_mapLabel.find(labelNumber);
        if (label == m_mapLabel.end()) continue;

        // Instant messaging is left out, as are social profiles and the rest.
        if (property == CONTACT_TYPE_IM) continue;
        const char* entityName = GetContactOtherEntityName(property);
        if (entityName == nullptr) continue;

        ST_CONTACT_OTHER_ITEM_INFO& item = pContact->other[property][identifier];
        item = ST_CONTACT_OTHER_ITEM_INFO();  // a later row for the same identifier replaces it
        item.fields[CONTACT_FIELD_ENTITY_NAME] = entityName;
        if (property == CONTACT_TYPE_ADDRESS) {
            // The parts of an address live in the entry table; its own value is NULL.
            LoadContactAddressInfo(uid, &item);
        }
        if (label->second.bSystem) {
            item.fields["type"] = label->second.strLabel;
        } else {
            item.fields["label"] = label->second.strLabel;
            item.fields["type"] = "other";
        }
        const std::string value = ColumnText(stmt, 4);
        if (!value.empty()) {
            item.fields["value"] = property == CONTACT_TYPE_DATE ? MakeDateValue(value) : value;
        }
    }
    sqlite3_reset(stmt);
    return true;
}

void CContactParseDB::LoadContactAddressInfo(int nParentId, ST_CONTACT_OTHER_ITEM_INFO* pItem) {
    sqlite3_stmt* stmt = Prepared(m_entryStmt, kEntryQuery);
    if (stmt == nullptr) return;
    sqlite3_bind_int(stmt, 1, nParentId);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int keyNumber = sqlite3_column_int(stmt, 0);
        const auto key = m_mapEntryKey.find(keyNumber);
        if (key == m_mapEntryKey.end()) continue;
        const auto field = m_mapAddressKey.find(key->second);
        if (field == m_mapAddressKey.end()) continue;
        const unsigned char* value = sqlite3_column_text(stmt, 1);
        if (value == nullptr || *value == '\0') continue;
        pItem->fields[field->second] = reinterpret_cast<const char*>(value);
    }
    sqlite3_reset(stmt);
}
