/*
 * Carries contacts both ways between the device and this process. For a write, AddContact copies
 * the collection into two queues and runs the protocol; MakeBaseInfoPlist empties the first into
 * one dictionary, while MakeOtherInfoPlist takes the second a group at a time. UpdataRecordID has
 * to run between them, because sub-record keys and owner references are built from the contact id.
 * For a read, received batches go to the one parser object of the process, and Backup saves the
 * parser's map after the run succeeds.
 */
#include "Module/Trellis/protocol/ContactProtocol.h"

#include <plist/plist.h>

#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/protocol/ContactDataParse.h"
#include "Module/Trellis/tool/DBSave.h"
#include "Module/Trellis/tool/PlistTool.h"
#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {

const char kSourceFile[] = "Module/Trellis/protocol/ContactProtocol";

// A record field as the device takes it: a date for a date special value,
// otherwise a string of the stored text.
plist_t FieldNode(const std::string& text) {
    std::string tag;
    const std::string value = my_plist_parse_special_value(text, tag);
    if (tag == PLIST_SPECIAL_TAG_DATE) return static_cast<plist_t>(my_plist_create_date_item(value));
    // Sends the full stored text, not the parsed value, so a special value with another tag keeps
    // its marker.
    return plist_new_string(text.c_str());
}

}  // namespace

// The parser is shared, so constructing another instance also empties the map an earlier
// GetAllData pointer refers to.
CContactProtocol::CContactProtocol() { CContactDataParse::GetInstance()->Reset(); }

CContactProtocol::~CContactProtocol() = default;

const char* CContactProtocol::GetAppName() { return "com.apple.Contacts"; }

MAP_CONTACT_USER_INFO* CContactProtocol::GetAllData() { return &CContactDataParse::GetInstance()->m_mapContact; }

void CContactProtocol::OnRecvBaseInfo(void* message) {
    CContactDataParse::GetInstance()->OnRecvBaseInfo(m_strBackupDir, message);
}

void CContactProtocol::OnRecvOtherInfo(void* message) {
    CContactDataParse::GetInstance()->OnRecvOtherInfo(m_strBackupDir, message);
}

bool CContactProtocol::IsBaseVectorEmpty() { return m_vecBaseInfo.empty(); }

bool CContactProtocol::IsOtherVectorEmpty() { return m_vecOtherInfo.empty(); }

// Touches only the sub-record queue. Each id is looked up once, so with 5->7 and 7->9 contact 5
// ends as 7; an id without an entry stays as it is.
bool CContactProtocol::UpdataRecordID(void* message) {
    std::map<int, int> remap;
    CContactDataParse::GetInstance()->OnRecvUpdateRecordID(message, remap);
    for (ST_CONTACT_USER_INFO& contact : m_vecOtherInfo) {
        auto it = remap.find(contact.id);
        if (it != remap.end()) contact.id = it->second;
    }
    return true;
}

bool CContactProtocol::MakeBaseInfoPlist(void* changes) {
    plist_t dict = static_cast<plist_t>(changes);
    // Records are keyed by the decimal contact id, so two queued contacts with one id would share
    // a key.
    while (!m_vecBaseInfo.empty()) {
        const ST_CONTACT_USER_INFO& contact = m_vecBaseInfo.front();
        plist_t record = plist_new_dict();
        for (const auto& [name, text] : contact.base) {
            std::string tag;
            my_plist_parse_special_value(text, tag);
            // An image field holds a file path, and the file's content is sent in its place. A
            // missing file or a null data node drops only this field; the rest of the record still
            // goes out.
            if (tag != PLIST_SPECIAL_TAG_DATE && name == "image") {
                if (!STD_PATH_ExistA(text)) {
                    LogHandlerA("MakeBaseInfoPlist", kSourceFile, __LINE__, 1, "FAIL：Upload image :%s", text.c_str());
                    continue;
                }
                LogHandlerA("MakeBaseInfoPlist", kSourceFile, __LINE__, 1, "Upload image :%s", text.c_str());
                plist_t data = static_cast<plist_t>(my_plist_create_data_item(text.c_str()));
                if (data) plist_dict_set_item(record, name.c_str(), data);
                continue;
            }
            plist_dict_set_item(record, name.c_str(), FieldNode(text));
        }
        plist_dict_set_item(dict, STD_FormatA("%d", contact.id).c_str(), record);
        // Erased last, since contact refers to the front element.
        m_vecBaseInfo.erase(m_vecBaseInfo.begin());
    }
    return true;
}

// Adds at most one group of one contact per call. A contact whose last group was just added stays
// queued with no groups until the next call removes it, so that call may add nothing.
bool CContactProtocol::MakeOtherInfoPlist(void* changes) {
    plist_t dict = static_cast<plist_t>(changes);
    while (!m_vecOtherInfo.empty()) {
        ST_CONTACT_USER_INFO& contact = m_vecOtherInfo.front();
        while (!contact.other.empty()) {
            auto group = contact.other.begin();
            // Temporary ids count down from -1 within a group: two modified items of group 3 for
            // contact 12 get "3/12/-1" and "3/12/-2". A value still at -1 after the loop means
            // nothing was modified, and the search moves on to the next group.
            int tempId = -1;
            for (const auto& [itemId, item] : group->second) {
                (void)itemId;
                if (!item.modified) continue;
                plist_t record = plist_new_dict();
                for (const auto& [name, text] : item.fields) plist_dict_set_item(record, name.c_str(), FieldNode(text));
                plist_t owner = plist_new_array();
                my_plist_array_add_string(owner, STD_FormatA("%d", contact.id).c_str());
                plist_dict_set_item(record, "contact", owner);
                plist_dict_set_item(dict, STD_FormatA("%d/%d/%d", group->first, contact.id, tempId).c_str(), record);
                --tempId;
            }
            // Erased before the return so that the next call does not send the group again.
            contact.other.erase(group);
            if (tempId != -1) return true;
        }
        m_vecOtherInfo.erase(m_vecOtherInfo.begin());
    }
    return true;
}

int CContactProtocol::AddContact(std::map<int, ST_CONTACT_USER_INFO>& contacts, bool incremental) {
    if (contacts.empty()) return CONTACT_ERR_EMPTY;
    m_vecBaseInfo.clear();
    m_vecOtherInfo.clear();
    for (auto& entry : contacts) {
        // Marked before the copies are made, because MakeOtherInfoPlist skips unmarked items. An
        // incremental write sends only the items the caller has already marked.
        if (!incremental) entry.second.other.SetAllModify(true);
        m_vecBaseInfo.push_back(entry.second);
        m_vecOtherInfo.push_back(entry.second);
    }
    return RunProtocol(eContactActionWrite, nullptr);
}

int CContactProtocol::Backup(CCallBack* callback) {
    CContactDataParse* parser = CContactDataParse::GetInstance();
    m_pCallBack = callback;
    // The parser handles the received batches, so it needs the callback before the run starts.
    parser->m_pCallBack = callback;
    const int r = RunProtocol(eContactActionReadAll, nullptr);
    if (r != SYNC_OK) {
        LogHandlerA("Backup", kSourceFile, __LINE__, 1, "err:获取Contact数据失败!\n");
        return r;
    }
    SendCallBackSafe(m_pCallBack, eCallBackReadProgress, 98, 0, nullptr);
    LogHandlerA("Backup", kSourceFile, __LINE__, 1, "Save Contact...\n");
    parser->m_setProgress.clear();
    // Checked only after a successful run, so an empty device is told apart from a failed read and
    // no file is saved for it.
    if (parser->m_mapContact.empty()) {
        LogHandlerA("Backup", kSourceFile, __LINE__, 1, "err:机里面没有联系人!\n");
        return CONTACT_ERR_NO_CONTACT;
    }
    if (m_strBackupDBName.empty()) m_strBackupDBName = "contact.db";
    STD_FILE_EnsureDirExistA(m_strBackupDir);
    std::string path = m_strBackupDir;
    STD_PATH_AddSlashA(path);
    path += m_strBackupDBName;
    if (CDBSave::SaveContactToFile(path, &parser->m_mapContact)) {
        SendCallBackSafe(m_pCallBack, eCallBackReadProgress, 99, 0, nullptr);
        LogHandlerA("Backup", kSourceFile, __LINE__, 1, "成功备份%d条联系人!\n",
                    static_cast<int>(parser->m_mapContact.size()));
        return SYNC_OK;
    }
    LogHandlerA("Backup", kSourceFile, __LINE__, 1, "ERR:保存联系人失败!\n");
    return CONTACT_ERR_SAVE;
}
