#include "Module/Trellis/Trellis.h"

#include <cstdint>

#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/protocol/ContactParseDB.h"
#include "Platform/LogHandler/LogHandler.h"
#include "UtilityLib/iTunesBackupHelper.h"
#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_objc_native.h"
#include "UtilityLib/std_lib/std_path.h"

namespace {

const char kSourceFile[] = "Module/Trellis/Trellis";

// Host entry codes of the sub-record kinds; dates and related names share one.
const int kEntryCodeDateOrRelatedName = 253;

// The application's temporary backup settings and the sibling tool that
// removes them, relative to the application's base folder.
const char kTempBackupSettings[] = "/Resources/Config/TempBackup";
const char kDeleteTool[] = "/Frameworks/Deckhand";
const char kDeleteToolArgument[] = "-deletefile|";  // directly followed by the path
const char kSettingsFileMark[] = ".ini";

}  // namespace

// Appends one host entry per sub-record of the given model type, in item id
// order. The value and label are read with inserting lookups.
static void AddPhoneNumber(ST_CONTACT_USER_INFO& contact, CContact* record, int type, int code) {
    const auto group = contact.other.find(type);
    if (group == contact.other.end()) return;
    for (auto& item : group->second) {
        SPhoneNumber* entry = new SPhoneNumber();
        entry->nType = code;
        entry->nReserved = 0;
        entry->strValue = item.second.fields["value"];
        // The label the host sees is the kind ("other" for a custom label).
        entry->strLabel = item.second.fields["type"];
        record->vecPhoneNumber.push_back(entry);
    }
}

bool ParseContactDb(std::string strBackupDir) {
    CContactParseDB parser;
    return parser.Init(strBackupDir) != CONTACT_PARSE_DB_OK;
}

int TranslateToContactDB(std::string strBackupDir, std::string& strContactFile) {
    CContactParseDB parser;
    const int code = parser.Init(strBackupDir);
    if (code == CONTACT_PARSE_DB_OK) {
        strContactFile = parser.GetConvertFile();
    }
    return code;
}

CContact* TranslateContactStruct(ST_CONTACT_USER_INFO& contact) {
    CContact* record = new CContact();
    record->nRecordId = contact.id;
    record->strFirstName = contact.base["first name"];
    record->strLastName = contact.base["last name"];
    record->strCompanyName = contact.base["company name"];
    record->strImagePath = contact.base["image"];

    AddPhoneNumber(contact, record, CONTACT_TYPE_PHONE, CONTACT_TYPE_PHONE);
    AddPhoneNumber(contact, record, CONTACT_TYPE_EMAIL, CONTACT_TYPE_EMAIL);
    AddPhoneNumber(contact, record, CONTACT_TYPE_ADDRESS, CONTACT_TYPE_ADDRESS);
    AddPhoneNumber(contact, record, CONTACT_TYPE_DATE, kEntryCodeDateOrRelatedName);
    AddPhoneNumber(contact, record, CONTACT_TYPE_URL, CONTACT_TYPE_URL);
    AddPhoneNumber(contact, record, CONTACT_TYPE_RELATED_NAME, kEntryCodeDateOrRelatedName);
    return record;
}

bool TranslateToContactData(std::string strFile, std::vector<CContact*>& vecContact) {
    MAP_CONTACT_USER_INFO contacts;
    if (!LoadContactFromFile(strFile, contacts)) {
        LogHandlerA("TranslateToContactData", kSourceFile, __LINE__, 2,
                    "[CSyncSocket] LoadContactFromFile fail");
        return false;
    }
    for (auto& entry : contacts) {
        vecContact.push_back(TranslateContactStruct(entry.second));
    }
    return true;
}

void deleteTempBackupFiles() {
    // Two levels above the executable's folder: for Contents/MacOS inside an
    // application bundle, the bundle folder.
    std::string base = STD_PATH_GetExeDirA();
    STD_PATH_GetUpFolderA(base, base);
    STD_PATH_GetUpFolderA(base, base);

    std::string settings = base + kTempBackupSettings;
    STD_PATH_FormatA(settings);
    std::vector<std::string> files;
    std::vector<std::string> folders;
    int64_t total = 0;
    if (!STD_FILE_GetDirInfoA(settings, files, folders, total, false)) return;

    std::string tool = base + kDeleteTool;
    STD_PATH_FormatA(tool);
    for (const std::string& file : files) {
        // Only the entry's own name decides: a ".ini" somewhere in the
        // application's folder must not select every file.
        if (STD_PATH_GetNameA(file).find(kSettingsFileMark) == std::string::npos) continue;
        // The tool is started for each file, with the path as part of its one
        // argument and no shell; nothing waits for it, and a missing tool
        // leaves the file in place.
        STD_OBJC_CreateProcess(tool, kDeleteToolArgument + file);
    }
}

bool RestoreAlliTunesBackupFromSyncBak() { return RestoreAlliTunesBackupFromBak(); }

const char* MoveAlliTunesBackupToSyncBak() { return MoveAlliTunesBackupToBak(); }
