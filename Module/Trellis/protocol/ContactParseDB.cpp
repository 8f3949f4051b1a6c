#include "Module/Trellis/protocol/ContactParseDB.h"

#include <sqlite3.h>

#include <cctype>
#include <climits>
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

// SQLite calls the progress handler every this many virtual-machine steps.
constexpr int kProgressSteps = 1000;

int OnProgress(void* budget) { return static_cast<ContactParseBudget*>(budget)->InTime() ? 0 : 1; }

// Every statement the conversion prepares names its tables directly; anything
// done on behalf of a view (or a recursive query inside one) is refused while
// the statement is prepared, so a view never runs.
int OnAuthorize(void* budget, int action, const char*, const char*, const char*, const char* view) {
    if (view == nullptr && action != SQLITE_RECURSIVE) return SQLITE_OK;
    auto* b = static_cast<ContactParseBudget*>(budget);
    if (!b->failed()) {
        b->Fail(STD_FormatA("[CContactParseDB] not a table: %s", view != nullptr ? view : "recursive query"));
    }
    return SQLITE_DENY;
}

bool FitsInt(sqlite3_int64 value) { return value >= INT_MIN && value <= INT_MAX; }

// What a map of fields costs against the output bound.
int64_t FieldsCost(const std::map<std::string, std::string>& fields) {
    int64_t cost = 0;
    for (const auto& field : fields) {
        cost += ContactParseLimits::kFieldCost + static_cast<int64_t>(field.first.size() + field.second.size());
    }
    return cost;
}

// A virtual table under one of the statements' table names (its schema
// text does not begin "CREATE TABLE") takes its rows from elsewhere than the
// file; it is refused like a view. Names match as SQLite matches them,
// without regard to ASCII case.
const char kVirtualTableQuery[] =
    "SELECT name FROM main.sqlite_master WHERE type = 'table' AND upper(ltrim(sql)) NOT GLOB 'CREATE TABLE *' "
    "AND lower(name) IN ('abperson', 'abmultivaluelabel', 'abmultivalueentrykey', 'abmultivalue', "
    "'abmultivalueentry', 'abthumbnailimage')";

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
// table has no gaps (rows are added, not removed). Takes the statement and
// finalizes it; false when it is null (the query could not be prepared).
template <typename Step, typename Store>
bool ReadNumberedTexts(sqlite3_stmt* stmt, Step step, Store store) {
    if (stmt == nullptr) return false;
    int number = 0;
    while (step(stmt)) {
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

void ContactParseBudget::Start(const ContactParseLimits& limits) {
    m_limits = limits;
    m_deadline = std::chrono::steady_clock::now() + limits.deadline;
    m_rows = 0;
    m_output = 0;
    m_reason.clear();
}

bool ContactParseBudget::TakeRow() {
    if (failed()) return false;
    if (++m_rows <= m_limits.maxRows) return true;
    Fail(STD_FormatA("[CContactParseDB] more than %lld rows", static_cast<long long>(m_limits.maxRows)));
    return false;
}

bool ContactParseBudget::TakeOutput(int64_t bytes) {
    if (failed()) return false;
    m_output += bytes;
    if (m_output <= m_limits.maxOutputBytes) return true;
    Fail(STD_FormatA("[CContactParseDB] more than %lld bytes of output",
                     static_cast<long long>(m_limits.maxOutputBytes)));
    return false;
}

bool ContactParseBudget::InTime() {
    if (failed()) return false;
    if (std::chrono::steady_clock::now() <= m_deadline) return true;
    Fail(STD_FormatA("[CContactParseDB] past the deadline of %lld ms",
                     static_cast<long long>(m_limits.deadline.count())));
    return false;
}

void ContactParseBudget::Fail(const std::string& reason) {
    if (!failed()) m_reason = reason;
}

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
    m_budget.Start(m_limits);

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
    if (OpenDatabase(m_strContactDbPath, &m_pDb) != SQLITE_OK) {
        PARSEDB_LOG("Parse", 2, "[CContactParseDB] can't open db [%s] ", m_strContactDbPath.c_str());
        return false;
    }
    if (!RealTablesOnly(m_pDb)) return Refuse();

    ParseABPerson();
    if (m_budget.failed()) return Refuse();
    if (m_mapAllContact.empty()) {
        PARSEDB_LOG("Parse", 1, "[CContactParseDB] m_mapAllContact size is 0");
    }
    const bool labels = ParseABMultiValueLabel();
    if (m_budget.failed()) return Refuse();
    if (!labels) {
        PARSEDB_LOG("Parse", 2, "[CContactParseDB] ParseABMultiValueLabel fail ");
        return false;
    }
    const bool entryKeys = ParseABMultiValueEntryKey();
    if (m_budget.failed()) return Refuse();
    if (!entryKeys) {
        PARSEDB_LOG("Parse", 2, "[CContactParseDB] ParseABMultiValueEntryKey fail ");
        return false;
    }
    ParseContactImage();
    if (m_budget.failed()) return Refuse();
    for (auto& entry : m_mapAllContact) {
        FillContactInfo(entry.first, &entry.second);
        if (m_budget.failed()) return Refuse();
    }
    ReleaseStatements();
    CDBSave::SaveContactToFile(m_strConvertFile, &m_mapAllContact);
    return true;
}

bool CContactParseDB::Refuse() {
    PARSEDB_LOG("Parse", 2, "%s", m_budget.reason().c_str());
    ReleaseStatements();
    m_mapAllContact.clear();
    m_mapImagePath.clear();
    // Nothing of a failed conversion stays beside the empty log file.
    STD_FILE_DeleteDirA(STD_FormatA("%s\\%s", WorkFolderOf(m_strBackupDir).c_str(), CONTACT_IMAGE_FOLDER));
    STD_FILE_DeleteFileA(m_strConvertFile);
    return false;
}

bool CContactParseDB::ParseABPerson() {
    PARSEDB_LOG("ParseABPerson", 1, "[CContactParseDB] ParseABPerson begin");

    sqlite3_stmt* stmt = PrepareQuery(m_pDb, kPersonQuery);
    if (stmt != nullptr) {
        while (StepRow(stmt)) {
            int id = 0;
            if (!ReadId(stmt, 0, &id)) break;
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
            if (!m_budget.TakeOutput(FieldsCost(contact.base))) break;
        }
    }
    sqlite3_finalize(stmt);

    PARSEDB_LOG("ParseABPerson", 1, "[CContactParseDB] ParseABPerson end contacts size : %d",
                static_cast<int>(m_mapAllContact.size()));
    return !m_mapAllContact.empty();
}

bool CContactParseDB::ParseABMultiValueLabel() {
    return ReadNumberedTexts(
        PrepareQuery(m_pDb, kLabelQuery), [this](sqlite3_stmt* stmt) { return StepRow(stmt); },
        [this](int number, const std::string& text) {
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
    return ReadNumberedTexts(
        PrepareQuery(m_pDb, kEntryKeyQuery), [this](sqlite3_stmt* stmt) { return StepRow(stmt); },
        [this](int number, const std::string& text) {
            std::string key = text;
            STD_ToLower(key);
            m_mapEntryKey[number] = key;
        });
}

int CContactParseDB::ParseContactImage() {
    sqlite3* db = nullptr;
    const int rc = OpenDatabase(m_strImageDbPath, &db);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return rc;
    }

    const std::string workFolder = WorkFolderOf(m_strBackupDir);
    bool imageFolderMade = false;
    sqlite3_stmt* stmt = RealTablesOnly(db) ? PrepareQuery(db, kThumbnailQuery) : nullptr;
    if (stmt != nullptr) {
        while (StepRow(stmt)) {
            // Only the persons this conversion converts get a thumbnail file;
            // an owner beyond int is no person's.
            const sqlite3_int64 owner = sqlite3_column_int64(stmt, 0);
            if (!FitsInt(owner) || m_mapAllContact.count(static_cast<int>(owner)) == 0) continue;
            const int id = static_cast<int>(owner);
            const void* data = sqlite3_column_blob(stmt, 1);
            const int size = sqlite3_column_bytes(stmt, 1);
            if (data == nullptr || size <= 0) continue;
            if (!m_budget.TakeOutput(size)) break;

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

int CContactParseDB::OpenDatabase(const std::string& path, sqlite3** db) {
    // Read-only and immutable: see MakeImmutableUri. SQLite's defensive mode
    // and an untrusted schema keep what the file's schema holds from reaching
    // anything but harmless functions.
    const int rc = sqlite3_open_v2(MakeImmutableUri(path).c_str(), db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_db_config(*db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(*db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_limit(*db, SQLITE_LIMIT_LENGTH, m_budget.limits().maxValueBytes);
        sqlite3_progress_handler(*db, kProgressSteps, OnProgress, &m_budget);
        sqlite3_set_authorizer(*db, OnAuthorize, &m_budget);
    }
    return rc;
}

sqlite3_stmt* CContactParseDB::PrepareQuery(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

bool CContactParseDB::RealTablesOnly(sqlite3* db) {
    sqlite3_stmt* stmt = PrepareQuery(db, kVirtualTableQuery);
    if (stmt != nullptr && StepRow(stmt)) {
        m_budget.Fail(STD_FormatA("[CContactParseDB] not a table: %s", ColumnText(stmt, 0).c_str()));
    }
    sqlite3_finalize(stmt);
    return !m_budget.failed();
}

sqlite3_stmt* CContactParseDB::Prepared(ContactParseStatement& statement, const char* sql) {
    if (!statement.tried) {
        statement.tried = true;
        statement.stmt = PrepareQuery(m_pDb, sql);
    }
    return statement.stmt;
}

void CContactParseDB::ReleaseStatements() {
    for (ContactParseStatement* statement : {&m_multiValueStmt, &m_entryStmt}) {
        sqlite3_finalize(statement->stmt);
        statement->stmt = nullptr;
    }
}

bool CContactParseDB::StepRow(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return m_budget.TakeRow();
    // An interrupt comes from the progress handler, which has said why; any
    // other end of a walk (its last row, a damaged page) is the walk's own.
    if (rc == SQLITE_TOOBIG) {
        m_budget.Fail(STD_FormatA("[CContactParseDB] a value longer than %d bytes",
                                  m_budget.limits().maxValueBytes));
    }
    return false;
}

bool CContactParseDB::ReadId(sqlite3_stmt* stmt, int column, int* id) {
    const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
    if (!FitsInt(value)) {
        m_budget.Fail(STD_FormatA("[CContactParseDB] id outside int: %lld", static_cast<long long>(value)));
        return false;
    }
    *id = static_cast<int>(value);
    return true;
}

bool CContactParseDB::FillContactInfo(int nPersonId, ST_CONTACT_USER_INFO* pContact) {
    const auto image = m_mapImagePath.find(nPersonId);
    if (image != m_mapImagePath.end()) {
        std::string& field = pContact->base["image"];
        field = image->second;
        if (!m_budget.TakeOutput(ContactParseLimits::kFieldCost + static_cast<int64_t>(field.size()))) {
            return true;
        }
    }

    sqlite3_stmt* stmt = Prepared(m_multiValueStmt, kMultiValueQuery);
    if (stmt == nullptr) return false;
    sqlite3_bind_int(stmt, 1, nPersonId);
    while (StepRow(stmt)) {
        // Kinds and label numbers are compared at their full width: one
        // beyond int matches no kind and no label.
        const sqlite3_int64 property = sqlite3_column_int64(stmt, 1);
        const sqlite3_int64 labelNumber = sqlite3_column_int64(stmt, 3);
        if (!FitsInt(labelNumber)) continue;
        const auto label = m_mapLabel.find(static_cast<int>(labelNumber));
        if (label == m_mapLabel.end()) continue;

        // Instant messaging is left out, as are social profiles and the rest.
        if (!FitsInt(property) || property == CONTACT_TYPE_IM) continue;
        const char* entityName = GetContactOtherEntityName(static_cast<int>(property));
        if (entityName == nullptr) continue;

        int identifier = 0;
        if (!ReadId(stmt, 2, &identifier)) break;
        int uid = 0;
        if (property == CONTACT_TYPE_ADDRESS && !ReadId(stmt, 0, &uid)) break;

        ST_CONTACT_OTHER_ITEM_INFO& item = pContact->other[static_cast<int>(property)][identifier];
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
        if (!m_budget.TakeOutput(FieldsCost(item.fields))) break;
    }
    sqlite3_reset(stmt);
    return true;
}

void CContactParseDB::LoadContactAddressInfo(int nParentId, ST_CONTACT_OTHER_ITEM_INFO* pItem) {
    sqlite3_stmt* stmt = Prepared(m_entryStmt, kEntryQuery);
    if (stmt == nullptr) return;
    sqlite3_bind_int(stmt, 1, nParentId);
    while (StepRow(stmt)) {
        const sqlite3_int64 keyNumber = sqlite3_column_int64(stmt, 0);
        if (!FitsInt(keyNumber)) continue;
        const auto key = m_mapEntryKey.find(static_cast<int>(keyNumber));
        if (key == m_mapEntryKey.end()) continue;
        const auto field = m_mapAddressKey.find(key->second);
        if (field == m_mapAddressKey.end()) continue;
        const unsigned char* value = sqlite3_column_text(stmt, 1);
        if (value == nullptr || *value == '\0') continue;
        pItem->fields[field->second] = reinterpret_cast<const char*>(value);
    }
    sqlite3_reset(stmt);
}
