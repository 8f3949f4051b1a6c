/*
 * Turns the device's change messages into a map of contacts by id, each with its base fields and
 * its sub-records grouped by type. TakeRecords walks a message and sends every record to
 * AddBaseInfo or AddOtherInfo by the shape of its key. Sub-records whose contact is not known yet
 * wait in m_mapPending until AddBaseInfo collects them. Everything lives in one shared instance,
 * so Reset belongs before a new read, and the callback has to be set after it because Reset drops
 * it.
 */
#include "Module/Trellis/protocol/ContactDataParse.h"

#include <plist/plist.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/tool/DBSave.h"
#include "Module/Trellis/tool/PlistTool.h"
#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {

const char kSourceFile[] = "Module/Trellis/protocol/ContactDataParse";

// Grows with every image name formed, for the life of the process.
int s_nImageIndex = 0;

std::string StringValue(plist_t node) { return my_plist_get_string(node); }

// Calls take(key, value) for every entry of the dictionary, in its order.
template <typename Take>
void ForEachEntry(plist_t dict, Take take) {
    // The iterator and each key are allocated by libplist and freed here; the value still belongs
    // to the dictionary, so take must not free it.
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (!it) return;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        if (!key || !value) {
            free(key);
            break;
        }
        std::string name = key;
        free(key);
        take(name, value);
    }
    free(it);
}

// A date's special value, or "" for a date that gives no text.
std::string DateValue(plist_t node) {
    const std::string seconds = my_plist_get_date(node, nullptr);
    if (seconds.empty()) return "";
    // The tag lets a later reader tell a date from plain text in the same field: the text 86400
    // becomes plist$$PLIST_DATE$$__86400.
    return my_plist_make_special_value(PLIST_SPECIAL_TYPE_DATE, PLIST_SPECIAL_TAG_DATE, seconds);
}

bool IsContactRecord(plist_t record) {
    plist_t entity = plist_dict_get_item(record, CONTACT_FIELD_ENTITY_NAME);
    return entity && plist_get_node_type(entity) == PLIST_STRING && StringValue(entity) == CONTACT_ENTITY_CONTACT;
}

}  // namespace

CContactDataParse* CContactDataParse::GetInstance() {
    static CContactDataParse instance;
    return &instance;
}

void CContactDataParse::Reset() {
    m_pCallBack = nullptr;
    m_mapContact.clear();
    m_mapPending.clear();
}

void CContactDataParse::OnRecvBaseInfo(std::string folder, void* message) {
    // Set before the records are taken, because SaveImageData writes pictures below this folder
    // while they are read.
    m_strBackupDir = folder;
    TakeRecords(message, true);
}

void CContactDataParse::OnRecvOtherInfo(std::string folder, void* message) {
    m_strBackupDir = folder;
    TakeRecords(message, false);
}

// `first` changes only what is logged. The names in front of the dictionary are skipped by type,
// and the boolean after it ends the walk, so later elements are not looked at.
void CContactDataParse::TakeRecords(void* message, bool first) {
    plist_t array = static_cast<plist_t>(message);
    const uint32_t size = plist_array_get_size(array);
    for (uint32_t i = 0; i < size; ++i) {
        plist_t element = plist_array_get_item(array, i);
        if (!element) break;
        const plist_type type = plist_get_node_type(element);
        if (type == PLIST_BOOLEAN) {
            uint8_t more = 0;
            plist_get_bool_val(element, &more);
            if (!first && !more)
                LogHandlerA("OnRecvOtherInfo", kSourceFile, __LINE__, 1, "WARN:这里为false,可能才是数据传输的结束标志!");
            break;
        }
        if (type != PLIST_DICT) continue;
        if (first)
            LogHandlerA("OnRecvBaseInfo", kSourceFile, __LINE__, 1, "Ready add %d contact...",
                        static_cast<int>(plist_dict_get_size(element)));
        // A record is taken by the shape of its key, from whichever batch it
        // comes in: how the device spreads its records over batches is its
        // own choice.
        ForEachEntry(element, [this](const std::string& key, plist_t record) {
            // An all-digit key such as 12 is a contact, and its entity name must agree; a key with
            // a slash such as 3/12/0 is a sub-record. Other keys are ignored.
            if (plist_get_node_type(record) != PLIST_DICT) return;
            if (STD_IsNumA(key)) {
                if (IsContactRecord(record)) AddBaseInfo(key, record);
            } else if (key.find('/') != std::string::npos) {
                AddOtherInfo(key, record);
            }
        });
    }
}

bool CContactDataParse::AddBaseInfo(std::string key, void* record) {
    if (key.empty() || !STD_IsNumA(key)) return false;
    ST_CONTACT_USER_INFO contact;
    contact.id = atoi(key.c_str());
    bool any = false;
    ForEachEntry(static_cast<plist_t>(record), [&](const std::string& name, plist_t value) {
        switch (plist_get_node_type(value)) {
        case PLIST_STRING:
            contact.base[name] = StringValue(value);
            any = true;
            break;
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(value, &bytes, &length);
            // SaveImageData takes an int, so longer data is left out. The field receives the path
            // of the written file, not the bytes, and is empty when writing failed.
            if (bytes && length > 0 && length <= static_cast<uint64_t>(INT32_MAX)) {
                contact.base[name] = SaveImageData(bytes, static_cast<int>(length));
                any = true;
            }
            free(bytes);
            break;
        }
        case PLIST_DATE: {
            const std::string date = DateValue(value);
            if (!date.empty()) {
                contact.base[name] = date;
                any = true;
            }
            break;
        }
        default:
            break;
        }
    });
    // A record without a single usable field is not stored, yet still counts as handled.
    if (!any) return true;
    // Sub-records that came before their contact join it now.
    auto pending = m_mapPending.find(contact.id);
    const bool hadPending = pending != m_mapPending.end();
    if (hadPending) {
        // Done before the contact is stored, so it enters m_mapContact complete, and the waiting
        // entry is removed so that it cannot join twice.
        contact.other = std::move(pending->second);
        m_mapPending.erase(pending);
    }
    m_mapContact[contact.id] = std::move(contact);
    if (hadPending) ReportProgress(atoi(key.c_str()));
    return true;
}

bool CContactDataParse::AddOtherInfo(std::string key, void* record) {
    std::vector<std::string> parts;
    STD_SplitA(key, "/", parts);
    // The key has to be type/contact/item, all numeric: 3/12/0 is item 0 of type 3 for contact 12.
    if (parts.size() != 3) return false;
    for (const std::string& part : parts)
        if (!STD_IsNumA(part)) return false;
    const int type = atoi(parts[0].c_str());
    const int contactId = atoi(parts[1].c_str());
    const int itemId = atoi(parts[2].c_str());

    auto known = m_mapContact.find(contactId);
    // operator[] opens a waiting entry for an unknown contact, so the order in which the device
    // sends its records does not matter.
    ST_CONTACT_OTHER_INFO& other = known != m_mapContact.end() ? known->second.other : m_mapPending[contactId];
    ST_CONTACT_OTHER_GROUP& group = other[type];
    ST_CONTACT_OTHER_ITEM_INFO item;
    ForEachEntry(static_cast<plist_t>(record), [&](const std::string& name, plist_t value) {
        if (plist_get_node_type(value) == PLIST_STRING) {
            std::string text = StringValue(value);
            FilterUtf8Space(text);
            item.fields[name] = text;
        } else if (plist_get_node_type(value) == PLIST_DATE) {
            const std::string date = DateValue(value);
            if (!date.empty()) item.fields[name] = date;
        }
    });
    if (!item.fields.empty()) group[itemId] = std::move(item);
    // Waiting sub-records are not counted yet; AddBaseInfo reports them once their contact
    // arrives.
    if (known != m_mapContact.end()) ReportProgress(contactId);
    return true;
}

void CContactDataParse::ReportProgress(int contactId) {
    if (!m_pCallBack || m_mapContact.empty()) return;
    m_setProgress.insert(contactId);
    // Share of known contacts that have had sub-records, each counted once however many it has: 30
    // of 40 gives 75. The value sent stops at 98, so 40 of 40 is not shown as 100 from here.
    const int p = static_cast<int>(m_setProgress.size() * 100.0 / m_mapContact.size());
    SendCallBackSafe(m_pCallBack, eCallBackReadProgress, p < 99 ? p : 98, 0, nullptr);
}

std::string CContactDataParse::SaveImageData(void* data, int length) {
    const std::string folder = STD_FormatA("%s\\%s\\", m_strBackupDir.c_str(), CONTACT_IMAGE_FOLDER);
    STD_FILE_EnsureDirExistA(folder);
    if (!STD_PATH_ExistA(folder)) return "";
    // The running index keeps names apart when two pictures have the same length and are saved
    // within the same second.
    const std::string name =
        STD_FormatA("%d_%d_%d.png", length, static_cast<int>(time(nullptr)), s_nImageIndex++);
    const std::string path = STD_FormatA("%s\\%s", folder.c_str(), name.c_str());
    if (!STD_FILE_WriteBufA(path, data, length)) return "";
    return path;
}

// Adds to remap without clearing it, so the answers to several batches build up in one map; a
// repeated key keeps the latest value. The result is true even when nothing was found.
bool CContactDataParse::OnRecvUpdateRecordID(void* message, std::map<int, int>& remap) {
    plist_t array = static_cast<plist_t>(message);
    const uint32_t size = plist_array_get_size(array);
    for (uint32_t i = 0; i < size; ++i) {
        plist_t element = plist_array_get_item(array, i);
        if (plist_get_node_type(element) != PLIST_DICT) continue;
        ForEachEntry(element, [&](const std::string& key, plist_t value) {
            if (plist_get_node_type(value) == PLIST_STRING)
                remap[STD_GetNumA(key)] = STD_GetNumA(StringValue(value));
        });
    }
    return true;
}
