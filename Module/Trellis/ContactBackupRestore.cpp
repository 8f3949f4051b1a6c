/*
 * Backs up, clears, adds and restores the contacts of a device, each step in a Session that lives
 * for that step alone. A file restore loads the file first and then takes one of two ways. Merging
 * reads the device's contacts, merges the file into them and writes back only the difference;
 * replacing saves the device's contacts, clears them and writes the file's. Both ways go through
 * AddContact(). DeleteAllContact() and AddContact() report plain success or failure, which the
 * restores turn into their own result codes.
 */
#include "Module/Trellis/ContactBackupRestore.h"

#include <unistd.h>

#include <memory>

#include "Module/Trellis/SyncSocket.h"
#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/protocol/ContactMerge.h"
#include "Module/Trellis/protocol/ContactProtocol.h"
#include "Module/Trellis/tool/DBSave.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_ps.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {

const char kSourceFile[] = "Module/Trellis/ContactBackupRestore";

// One sync session on the device: the socket, and on it a protocol object
// (null when no socket could be opened). The protocol goes before the socket.
struct Session {
    explicit Session(void* device) : socket(device) {
        // The socket object stays usable without a connection: callers see the null protocol and
        // can still ask the socket for its error.
        if (socket.m_nSocket == 0) return;
        protocol.reset(new CContactProtocol);
        protocol->Init(socket.m_nSocket);
    }
    // Reverse order of declaration would destroy the protocol first as well; the reset keeps that
    // order even if the members are moved.
    ~Session() { protocol.reset(); }
    CSyncSocket socket;
    std::unique_ptr<CContactProtocol> protocol;
};

void Progress(CCallBack* callback, CallBackType type, unsigned long long value) {
    SendCallBackSafe(callback, type, value, 0, nullptr);
}

// A folder of its own for the contacts a replacing restore is about to clear:
// named by the process and a counter, so no later read writes into it.
std::string NewSafetyFolder() {
    // The counter has no lock and relies on only one contact operation running at a time. It is
    // raised before use, so process 1234 starts with "restore_before_clear_1234_1".
    static int s_nRestore = 0;
    return STD_FormatA("%s/restore_before_clear_%d_%d", GetCacheDir()->c_str(), static_cast<int>(getpid()),
                       ++s_nRestore);
}

// Reads the device's contacts into "<safety folder>/contact.db" with their
// images. True when they are saved (path set) or the device holds none (path
// empty); false when the read failed.
bool SaveContactsBeforeClear(void* device, std::string& path) {
    path.clear();
    Session session(device);
    if (!session.protocol) return false;
    const std::string folder = NewSafetyFolder();
    session.protocol->SetBackupDir(folder);
    // No callback is passed, so this extra read does not show up in the host's progress, and no
    // cancel flag is set, so the host cannot stop it.
    const int r = session.protocol->Backup(nullptr);
    if (r == CONTACT_ERR_NO_CONTACT) return true;
    if (r != 0) return false;
    // No file name was given to the protocol, so this path depends on its default name and must
    // change along with it.
    path = folder + "/contact.db";
    return true;
}

void LogSafetyCopy(const std::string& path) {
    if (path.empty()) return;
    LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1,
                "ERR:the device's contacts from before the restore are kept in [%s]\n", path.c_str());
}

// Reads the device into destination, lets the merge alter that collection in memory and sends the
// altered entries in a second session. Up to AddContact() the device is only read, so a failed
// load leaves its contacts as they were.
int MergingRestore(void* device, MAP_CONTACT_USER_INFO& source, const std::string& folder, CCallBack* callback) {
    LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "差异性还原联系人...\n");
    MAP_CONTACT_USER_INFO destination;
    const int r = LoadContactFromDevice(device, destination, callback);
    // Sent before the result is looked at, so the read phase shows as complete even when the load
    // failed.
    Progress(callback, eCallBackReadProgress, 100);
    if (r != 0) {
        LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "ERR:加载手机联系人失败!");
        return r;
    }
    Progress(callback, eCallBackWriteProgress, 0);
    LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "merge:src = %d,dst = %d...\n",
                static_cast<int>(source.size()), static_cast<int>(destination.size()));
    CContactMerge merge;
    merge.DoMerge(source, destination, callback);
    Progress(callback, eCallBackWriteProgress, 90);
    // Only what the merge added or changed goes back: a device contact sent
    // again would lose whatever the read could not keep of it.
    MAP_CONTACT_USER_INFO changed;
    // With device contacts 1, 2 and 3, a merge that alters 2 and inserts 4 sends just 2 and 4. An
    // id that is not in the merged collection is passed over.
    for (int id : merge.m_setChangedIds) {
        auto it = destination.find(id);
        if (it != destination.end()) changed[id] = it->second;
    }
    // When the merge changed nothing, the collection is empty and AddContact() succeeds without
    // opening a session, so the restore returns 0.
    if (!AddContact(device, changed, folder, true)) {
        LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "ERR:添加手机联系人失败!");
        return RESTORE_ERR_WRITE;
    }
    LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "增量还原成功(插入=%d,合并=%d)", merge.m_nInsertCount,
                merge.m_nMergeCount);
    Progress(callback, eCallBackWriteProgress, 99);
    return 0;
}

int ReplacingRestore(void* device, MAP_CONTACT_USER_INFO& source, const std::string& folder, CCallBack* callback) {
    // This way has no merge to read for, so the read progress is merely stepped through 10, 60 and
    // 100 with pauses between.
    Progress(callback, eCallBackReadProgress, 10);
    ps_sleep(1000);
    Progress(callback, eCallBackReadProgress, 60);
    ps_sleep(1000);
    Progress(callback, eCallBackReadProgress, 100);
    LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "覆盖还原联系人...\n");
    Progress(callback, eCallBackWriteProgress, 85);
    // The clear leaves nothing of the device's contacts: keep them first. A
    // null device is left to the clear, which refuses it.
    std::string safety;
    // A failed save returns before anything is deleted. When CheckDevice() fails, the save is
    // skipped, DeleteAllContact() fails on the same check, and the empty path keeps
    // LogSafetyCopy() silent.
    if (CheckDevice(device) && !SaveContactsBeforeClear(device, safety)) {
        LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "ERR:清除手机联系人失败!");
        return RESTORE_ERR_CLEAR;
    }
    if (!DeleteAllContact(device)) {
        LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "ERR:清除手机联系人失败!");
        // A clear that reports failure may already have removed some contacts, so the copy is
        // pointed out here too.
        LogSafetyCopy(safety);
        return RESTORE_ERR_CLEAR;
    }
    Progress(callback, eCallBackWriteProgress, 90);
    // The clear has already happened, so a failure here can leave the device with few or no
    // contacts. An empty collection counts as written: a file that loads without contacts leaves
    // the device empty and gives 0.
    if (!AddContact(device, source, folder, false)) {
        LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "ERR:添加手机联系人失败!");
        LogSafetyCopy(safety);
        return RESTORE_ERR_WRITE;
    }
    LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "覆盖还原成功\n");
    Progress(callback, eCallBackWriteProgress, 99);
    return 0;
}

}  // namespace

bool DeleteAllContact(void* device) {
    if (!CheckDevice(device)) {
        LogHandlerA("DeleteAllContact", kSourceFile, __LINE__, 2, "[Trelis] CheckDevice fail");
        return false;
    }
    // Opened only after the device check, since the session's constructor hands the pointer
    // straight to the socket.
    Session session(device);
    if (!session.protocol) return false;
    const int r = session.protocol->DeleteAll();
    if (r != 0) {
        LogHandlerA("DeleteAllContact", kSourceFile, __LINE__, 2, "[Trelis] DeleteAll fail err = %d ", r);
        return false;
    }
    return true;
}

bool AddContact(void* device, MAP_CONTACT_USER_INFO& contacts, std::string backupDir, bool incremental) {
    if (contacts.empty()) {
        LogHandlerA("AddContact", kSourceFile, __LINE__, 1, "[Trelis] Contact size is 0");
        return true;
    }
    if (!CheckDevice(device)) {
        LogHandlerA("AddContact", kSourceFile, __LINE__, 2, "[Trelis] CheckDevice fail");
        return false;
    }
    Session session(device);
    if (!session.protocol) return false;
    // For a file restore this is the folder the contact file lies in; for a single host record it
    // is empty.
    session.protocol->SetBackupDir(backupDir);
    const int r = session.protocol->AddContact(contacts, incremental);
    if (r != 0) {
        LogHandlerA("AddContact", kSourceFile, __LINE__, 2, "[Trelis] AddContact fail err = %d ", r);
        return false;
    }
    LogHandlerA("AddContact", kSourceFile, __LINE__, 1, "ERR:设备中目前有[%d]个联系人成功!\n",
                static_cast<int>(contacts.size()));
    return true;
}

int BackupContact(void* device, std::string folder, std::string fileName, CCallBack* callback, bool* cancel) {
    LogHandlerA("BackupContact", kSourceFile, __LINE__, 1, "备份联系人...\n");
    if (!CheckDevice(device)) return CONTACT_ERR_NO_DEVICE;
    Session session(device);
    if (!session.protocol) {
        LogHandlerA("BackupContact", kSourceFile, __LINE__, 1, "ERR:获得SOCKET失败!\n");
        // The session is still in scope here, so its socket can say why it did not open.
        return session.socket.GetSocketError();
    }
    // The three settings have to be in place before Backup() runs. The flag is handed over as a
    // pointer so that the host can set it during the read, and it must therefore stay valid until
    // this function returns.
    session.protocol->SetCanclePtr(cancel);
    session.protocol->SetBackupDBName(fileName);
    session.protocol->SetBackupDir(folder);
    const int r = session.protocol->Backup(callback);
    if (r != 0) LogHandlerA("BackupContact", kSourceFile, __LINE__, 1, "ERR:run protocol Fail!\n");
    // A device without contacts gives CONTACT_ERR_NO_CONTACT here, whereas LoadContactFromDevice()
    // turns that code into 0.
    return r;
}

int LoadContactFromDevice(void* device, MAP_CONTACT_USER_INFO& contacts, CCallBack* callback) {
    LogHandlerA("LoadContactFromDevice", kSourceFile, __LINE__, 1, "从手机中读取联系人...\n");
    // Emptied before the first check, so the caller holds no stale contacts after a failure
    // either.
    contacts.clear();
    if (!CheckDevice(device)) return CONTACT_ERR_NO_DEVICE;
    Session session(device);
    if (!session.protocol) {
        LogHandlerA("LoadContactFromDevice", kSourceFile, __LINE__, 1, "ERR:获得SOCKET失败!\n");
        return session.socket.GetSocketError();
    }
    const int r = session.protocol->Backup(callback);
    if (r == CONTACT_ERR_NO_CONTACT) return 0;
    if (r != 0) return r;
    // Copied out, because the protocol ends with the session when this function returns.
    contacts = *session.protocol->GetAllData();
    return 0;
}

int RestoreContact(void* device, std::string file, bool incremental, CCallBack* callback) {
    MAP_CONTACT_USER_INFO source;
    if (!CDBSave::LoadContactFromFile(file, &source)) {
        // A failed load is told apart by what it left behind: a file that breaks off after three
        // contacts gives RESTORE_ERR_FILE_BROKEN, one that fails before the first gives
        // RESTORE_ERR_FILE_EMPTY. Either way the device has not been touched.
        if (source.empty()) return RESTORE_ERR_FILE_EMPTY;
        LogHandlerA("RestoreContact", kSourceFile, __LINE__, 1, "ERR:加载联系人文件[%s]失败!",
                    STD_PATH_GetNameA(file, true).c_str());
        return RESTORE_ERR_FILE_BROKEN;
    }
    std::string folder;
    // BackupContact() puts the contact file and its images into one folder, so the file's own
    // folder is what the write needs.
    STD_PATH_GetUpFolderA(file, folder);
    if (incremental) return MergingRestore(device, source, folder, callback);
    return ReplacingRestore(device, source, folder, callback);
}

// Builds a collection of one contact from the host's record and writes it with AddContact(). The
// name, company, notes and job title are set even when empty, while address parts are left out
// when empty.
int RestoreContact(void* device, CContact* record, bool /*flag*/, CCallBack* /*callback*/) {
    if (!record) return CONTACT_ERR_RECORD_WRITE;
    ST_CONTACT_USER_INFO contact;
    contact.id = record->nRecordId;
    ST_CONTACT_BASE_ITEM_INFO& base = contact.base;
    base[CONTACT_FIELD_ENTITY_NAME] = CONTACT_ENTITY_CONTACT;
    base["display as company"] = "person";
    base["first name"] = record->strFirstName;
    base["last name"] = record->strLastName;
    base["company name"] = record->strCompanyName;
    base["notes"] = record->strNotes;
    base["job title"] = record->strJobTitle;
    for (size_t i = 0; i < record->vecPhoneNumber.size(); ++i) {
        const SPhoneNumber* entry = record->vecPhoneNumber[i];
        if (!entry) continue;
        const int type = entry->nType;
        // Addresses are taken from the record's own list in the second loop, and dates are not
        // written from this list.
        if (type == CONTACT_TYPE_ADDRESS || type == CONTACT_TYPE_DATE) continue;
        const char* entity = GetContactOtherEntityName(type);
        // A type without an entity name cannot be written, so the entry is skipped.
        if (!entity) continue;
        ST_CONTACT_OTHER_ITEM_INFO item;
        item.fields[CONTACT_FIELD_ENTITY_NAME] = entity;
        item.fields["type"] = entry->strLabel;
        item.fields["value"] = entry->strValue;
        // The key is the place in the host's list, so skipped entries leave gaps: phone, null,
        // phone gives the keys 0 and 2.
        contact.other[type][static_cast<int>(i)] = item;
    }
    for (size_t j = 0; j < record->vecAddress.size(); ++j) {
        const SContactAddress* address = record->vecAddress[j];
        if (!address) continue;
        ST_CONTACT_OTHER_ITEM_INFO item;
        item.fields[CONTACT_FIELD_ENTITY_NAME] = CONTACT_ENTITY_ADDRESS;
        item.fields["type"] = address->strLabel;
        // An address without fields is still added, with just its entity name and label.
        if (const SAddressFields* f = address->pFields) {
            // Pointers avoid copying the six strings; they hold because the record outlives the
            // loop.
            const std::pair<const char*, const std::string*> parts[] = {
                {"city", &f->strCity},       {"street", &f->strStreet},   {"postal code", &f->strPostalCode},
                {"state", &f->strState},     {"country", &f->strCountry}, {"country code", &f->strCountryCode}};
            for (const auto& [name, text] : parts)
                if (!text->empty()) item.fields[name] = *text;
        }
        contact.other[CONTACT_TYPE_ADDRESS][static_cast<int>(j)] = item;
    }
    MAP_CONTACT_USER_INFO contacts;
    contacts[contact.id] = contact;
    // The collection holds one contact, so the shortcut for empty collections cannot apply and 0
    // means the protocol reported success. Every failure, a null device included, comes back as
    // the same code.
    return AddContact(device, contacts, "", false) ? 0 : CONTACT_ERR_RECORD_WRITE;
}
