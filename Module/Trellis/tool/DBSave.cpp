#include "Module/Trellis/tool/DBSave.h"

#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/tool/FileStreamParse.h"
#include "Platform/LogHandler/LogHandler.h"
#include "UtilityLib/std_lib/outputstr.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {

const char kSourceFile[] = "Module/Trellis/tool/DBSave";
const char kImageField[] = "image";

// Added to a property-list date's seconds to make the dump's time text. It
// is 2001-01-01 00:00 eight hours east of UTC (UTC itself would be
// 978307200); the dump keeps this fixed offset.
const long kPlistEpochOffset = 978278400;

void WriteFields(CFileStreamParse& stream, const std::map<std::string, std::string>& fields,
                 bool base) {
    for (const auto& field : fields) {
        stream.WriteMark();
        stream.WriteString(field.first.data(), field.first.size());
        if (base && field.first == kImageField)
            stream.WriteString(STD_PATH_GetNameA(field.second, true));
        else
            stream.WriteString(field.second.data(), field.second.size());
        stream.WriteMark();
    }
}

// The stored image name is outside input: only its last component is kept,
// so the path built from it stays inside the image folder.
std::string SafeImageName(const std::string& stored) {
    const size_t separator = stored.find_last_of("/\\");
    std::string name = separator == std::string::npos ? stored : stored.substr(separator + 1);
    if (name == "." || name == "..") name.clear();
    return name;
}

// Stores a field read from the file. Fields are written in ascending name
// order, so the end of the map is the right place for nearly every one; a
// repeated name keeps the last value.
void StoreField(std::map<std::string, std::string>& fields, std::string name, std::string value) {
    fields.insert_or_assign(fields.end(), std::move(name), std::move(value));
}

// One field as WriteFields lays it out; the marks around it are not checked.
// False when the file ran out or held a length it cannot supply.
bool ReadField(CFileStreamParse& stream, std::string& name, std::string& value) {
    stream.SkipMark();
    name = stream.ReadString();
    value = stream.ReadString();
    stream.SkipMark();
    return !stream.IsBroken();
}

// The entry under key, made in place at the end of the map (keys are
// written ascending, so the hint is right for every file the system writes);
// a repeated key is emptied, as the later entry replaces the earlier one.
// Building each entry where it stays puts its memory right after the node
// that holds it, as a copy of the collection lays it out.
template <typename Map>
typename Map::mapped_type& FreshEntry(Map& map, typename Map::key_type key) {
    const size_t before = map.size();
    auto placed = map.try_emplace(map.end(), key);
    if (map.size() == before) placed->second = typename Map::mapped_type();
    return placed->second;
}

// False when the file ran out or held a length it cannot supply.
bool ReadBaseFields(CFileStreamParse& stream, const std::string& imageDir,
                    ST_CONTACT_BASE_ITEM_INFO& base) {
    const int count = stream.ReadInt();
    for (int i = 0; i < count && !stream.IsBroken(); ++i) {
        std::string name, value;
        if (!ReadField(stream, name, value)) break;
        if (name == kImageField) {
            // The folder (ending in a backslash), one more backslash, the name.
            std::string path;
            const std::string image = SafeImageName(value);
            path.reserve(imageDir.size() + 1 + image.size());
            path.append(imageDir).append(1, '\\').append(image);
            value = std::move(path);
        }
        StoreField(base, std::move(name), std::move(value));
    }
    return !stream.IsBroken();
}

bool ReadOtherInfo(CFileStreamParse& stream, ST_CONTACT_OTHER_INFO& other) {
    const int types = stream.ReadInt();
    for (int t = 0; t < types && !stream.IsBroken(); ++t) {
        const int code = stream.ReadInt();
        const int items = stream.ReadInt();
        ST_CONTACT_OTHER_GROUP& group = FreshEntry(other, code);
        for (int i = 0; i < items && !stream.IsBroken(); ++i) {
            const int id = stream.ReadInt();
            const int fields = stream.ReadInt();
            ST_CONTACT_OTHER_ITEM_INFO& item = FreshEntry(group, id);
            for (int f = 0; f < fields && !stream.IsBroken(); ++f) {
                std::string name, value;
                if (!ReadField(stream, name, value)) break;
                FilterUtf8Space(value);
                StoreField(item.fields, std::move(name), std::move(value));
            }
        }
    }
    return !stream.IsBroken();
}

// The time text of a "PLIST_DATE" special value; false for any other text.
bool DateText(const std::string& value, std::string& timeText) {
    std::string tag;
    const std::string text = my_plist_parse_special_value(value, tag);
    if (tag != PLIST_SPECIAL_TAG_DATE) return false;
    timeText = get_time(static_cast<long>(STD_GetNumA(text)) + kPlistEpochOffset);
    return true;
}

}  // namespace

bool CDBSave::SaveContactToFile(std::string path, MAP_CONTACT_USER_INFO* contacts) {
    CFileStreamParse stream;
    stream.m_bEncrypt = true;
    stream.m_nMode = FILE_STREAM_MODE_WRITE;
    if (!contacts || !stream.Init(path)) {
        LogHandlerA("SaveContactToFile", kSourceFile, __LINE__, 2,
                    "[CDBSave] save  file[%s] fail!!", path.c_str());
        return false;
    }
    stream.WriteInt(static_cast<int>(contacts->size()));
    for (const auto& entry : *contacts) {
        const ST_CONTACT_USER_INFO& contact = entry.second;
        stream.WriteInt(CONTACT_BEGIN_MARK);
        stream.WriteInt(entry.first);
        stream.WriteInt(static_cast<int>(contact.base.size()));
        WriteFields(stream, contact.base, true);
        stream.WriteInt(CONTACT_OTHER_INFO_MARK);
        stream.WriteInt(static_cast<int>(contact.other.size()));
        for (const auto& group : contact.other) {
            stream.WriteInt(group.first);
            stream.WriteInt(static_cast<int>(group.second.size()));
            for (const auto& item : group.second) {
                stream.WriteInt(item.first);
                stream.WriteInt(static_cast<int>(item.second.fields.size()));
                WriteFields(stream, item.second.fields, false);
            }
        }
    }
    // The tail is written when the stream goes away.
    return true;
}

bool CDBSave::LoadContactFromFile(std::string path, MAP_CONTACT_USER_INFO* contacts) {
    if (contacts) contacts->clear();
    CFileStreamParse stream;
    stream.m_bEncrypt = true;
    stream.m_nMode = FILE_STREAM_MODE_READ;
    if (!contacts || !stream.Init(path)) {
        LogHandlerA("LoadContactFromFile", kSourceFile, __LINE__, 2,
                    "[CDBSave] read file[%s] fail!!", path.c_str());
        return false;
    }
    const std::string imageDir = GetContactImageDir(path);

    // A count larger than the file holds ends at the end of the file, which
    // then fails as a missing tail does.
    const int count = stream.ReadInt();
    int nextId = -1;
    for (int i = 0; i < count && !stream.IsBroken(); ++i) {
        const int mark = stream.ReadInt();
        if (stream.IsBroken()) break;
        if (mark != CONTACT_BEGIN_MARK) return false;
        stream.ReadInt();  // the stored id; file order gives the new ids

        // Ids fall, so each contact goes in front of the ones before. It is
        // built in place and taken out again unless it was read whole.
        const auto placed = contacts->try_emplace(contacts->begin(), nextId);
        ST_CONTACT_USER_INFO& contact = placed->second;
        contact.id = nextId;
        if (!ReadBaseFields(stream, imageDir, contact.base)) {
            contacts->erase(placed);
            break;
        }
        const int otherMark = stream.ReadInt();
        if (stream.IsBroken() || otherMark != CONTACT_OTHER_INFO_MARK) {
            contacts->erase(placed);
            if (stream.IsBroken()) break;
            LogHandlerA("LoadContactFromFile", kSourceFile, __LINE__, 2,
                        "[CDBSave] ReadInt is not CONTACT_OTHER_INFO_MARK");
            return false;
        }
        if (!ReadOtherInfo(stream, contact.other)) {
            contacts->erase(placed);
            break;
        }
        --nextId;
    }

    if (!stream.IsBroken()) {
        stream.SkipMark();
        if (stream.VerifyTail() && !stream.IsBroken()) return true;
    }
    LogHandlerA("LoadContactFromFile", kSourceFile, __LINE__, 2,
                "[CDBSave] fail load record from file(%s)", path.c_str());
    return false;
}

std::string CDBSave::GetContactImageDir(std::string path) {
    std::string folder;
    STD_PATH_GetUpFolderA(path, folder);
    return STD_FormatA("%s\\%s\\", folder.c_str(), CONTACT_IMAGE_FOLDER);
}

void CDBSave::DumpContact(std::string path, MAP_CONTACT_USER_INFO* contacts) {
    CDbgSimpleLog log;
    log.Init(path, false);
    if (contacts) {
        std::string timeText;
        for (const auto& entry : *contacts) {
            log.LogA("-----id =%d----------\n", entry.first);
            log.LogA("baseInfo:\n");
            for (const auto& field : entry.second.base) {
                if (DateText(field.second, timeText))
                    log.LogA("%s = %s (%s)\n", field.first.c_str(), field.second.c_str(),
                             timeText.c_str());
                else
                    log.LogA("%s = %s\n", field.first.c_str(), field.second.c_str());
            }
            log.LogA("\notherInfo:\n");
            for (const auto& group : entry.second.other) {
                log.LogA("otherInfo:type = %d ,size=%d\n", group.first,
                         static_cast<int>(group.second.size()));
                for (const auto& item : group.second) {
                    for (const auto& field : item.second.fields) {
                        if (DateText(field.second, timeText))
                            log.LogA("[%d] %s = %s (%s)\n", item.first, field.first.c_str(),
                                     field.second.c_str(), timeText.c_str());
                        else
                            log.LogA("[%d] %s = %s\n", item.first, field.first.c_str(),
                                     field.second.c_str());
                    }
                    log.LogA("\n");
                }
                log.LogA("\n\n");
            }
            log.LogA("\n\n\n");
        }
    }
    log.Close();
}
