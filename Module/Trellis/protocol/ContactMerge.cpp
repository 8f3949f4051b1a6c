#include "Module/Trellis/protocol/ContactMerge.h"

#include <algorithm>

#include "Module/Trellis/preHeader.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {

const char kFirstName[] = "first name";
const char kLastName[] = "last name";
const char kCompanyName[] = "company name";
const char kImage[] = "image";
const char kValue[] = "value";

// Progress range of the merge within the merging restore's write progress.
const int kProgressFrom = 10;
const int kProgressTo = 80;

std::string UpperKey(std::string text) {
    STD_ToUpper(text);
    return text;
}

// The field's text without adding it to the map.
std::string PeekField(const std::map<std::string, std::string>& fields, const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

ST_CONTACT_OTHER_GROUP* FindGroup(ST_CONTACT_OTHER_INFO& other, int type) {
    auto it = other.find(type);
    return it == other.end() ? nullptr : &it->second;
}

void InsertSorted(std::vector<int>& ids, int id) {
    auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) ids.insert(at, id);
}

}  // namespace

std::string GetContactOtherInfoTypeDesc(int type) {
    switch (type) {
        case CONTACT_TYPE_PHONE: return "PhoneNum";
        case CONTACT_TYPE_EMAIL: return "Emai";
        case CONTACT_TYPE_ADDRESS: return "Address";
        case CONTACT_TYPE_DATE: return "Date";
        case CONTACT_TYPE_URL: return "Url";
        case CONTACT_TYPE_RELATED_NAME: return "Relationship";
        default: return "unknown";
    }
}

CContactMerge::CContactMerge()
    : m_pMapDst(nullptr), m_nLastNewId(-1), m_nInsertCount(0), m_nMergeCount(0) {}

bool CContactMerge::DoMerge(MAP_CONTACT_USER_INFO& src, MAP_CONTACT_USER_INFO& dst,
                            CCallBack* callback) {
    m_pMapDst = &dst;
    if (src.empty()) return true;
    BuildIndex();
    const int total = static_cast<int>(src.size());
    int current = 0;
    for (auto& entry : src) {
        ++current;
        SendCallBackEx(callback, eCallBackWriteProgress, kProgressFrom, kProgressTo, current, total);
        ParseSrcContact(&entry.second);
    }
    return true;
}

bool CContactMerge::ParseSrcContact(ST_CONTACT_USER_INFO* src) {
    const std::string fullName = src->base.GetFullName();
    const std::string company = src->base.GetCompanyName();
    if (fullName.empty() && company.empty()) return false;

    ST_CONTACT_USER_INFO* dst = NeedMerge(src);
    if (dst) {
        m_bDstChanged = false;
        MergeBaseInfo(src->base, dst->base);
        MergeOtherInfo(src->other, dst->other);
        if (m_bDstChanged) m_setChangedIds.insert(dst->id);
        ++m_nMergeCount;
    } else {
        AddNewContact(src);
        ++m_nInsertCount;
    }
    return true;
}

void CContactMerge::BuildIndex() {
    m_byName.clear();
    m_byCompany.clear();
    m_bWalkedAll = false;
    m_bWalkedAny = false;
    for (const auto& entry : *m_pMapDst) IndexContact(entry.second);
    m_pIndexedDst = m_pMapDst;
}

void CContactMerge::IndexContact(const ST_CONTACT_USER_INFO& contact) {
    const std::string name =
        UpperKey(PeekField(contact.base, kFirstName) + PeekField(contact.base, kLastName));
    if (!name.empty()) {
        InsertSorted(m_byName[name], contact.id);
        return;
    }
    InsertSorted(m_byCompany[UpperKey(PeekField(contact.base, kCompanyName))], contact.id);
}

void CContactMerge::TouchWalkedNames(int lastId, bool all) {
    if (m_bWalkedAll || (!all && m_bWalkedAny && lastId <= m_nWalkedUpTo)) return;
    auto it = m_bWalkedAny ? m_pMapDst->upper_bound(m_nWalkedUpTo) : m_pMapDst->begin();
    auto end = all ? m_pMapDst->end() : m_pMapDst->upper_bound(lastId);
    for (; it != end; ++it) it->second.base.GetFullName();
    m_bWalkedAll = all;
    m_bWalkedAny = true;
    m_nWalkedUpTo = lastId;
}

bool CContactMerge::IsSamePerson(ST_CONTACT_USER_INFO& src, const std::string& srcName,
                                 ST_CONTACT_OTHER_GROUP* srcPhones, ST_CONTACT_USER_INFO& dst) {
    const std::string dstName = dst.base.GetFullName();
    if (STD_CompareNoCaseA(srcName, dstName) != 0) return false;
    // Two nameless cards are the same person only for the same company;
    // the destination's company is read without adding it.
    if (srcName.empty() &&
        STD_CompareNoCaseA(src.base.GetCompanyName(), PeekField(dst.base, kCompanyName)) != 0)
        return false;
    ST_CONTACT_OTHER_GROUP* dstPhones = FindGroup(dst.other, CONTACT_TYPE_PHONE);
    if (!srcPhones && !dstPhones) return true;
    return HasSamePhoneNum(srcPhones, dstPhones);
}

// The first match of a walk over the whole destination is the first match
// among the contacts with the same upper-cased name (or, nameless, company),
// since every other contact fails the name test; the walk's name lookups on
// the contacts it passes are replayed so the result is the walk's.
ST_CONTACT_USER_INFO* CContactMerge::NeedMerge(ST_CONTACT_USER_INFO* src) {
    if (m_pIndexedDst != m_pMapDst) BuildIndex();
    const std::string srcName = src->base.GetFullName();
    ST_CONTACT_OTHER_GROUP* srcPhones = FindGroup(src->other, CONTACT_TYPE_PHONE);

    const IdIndex& index = srcName.empty() ? m_byCompany : m_byName;
    auto bucket = index.find(UpperKey(srcName.empty() ? src->base.GetCompanyName() : srcName));
    if (bucket != index.end()) {
        for (int id : bucket->second) {
            auto it = m_pMapDst->find(id);
            if (it == m_pMapDst->end()) continue;
            if (IsSamePerson(*src, srcName, srcPhones, it->second)) {
                TouchWalkedNames(id, false);
                return &it->second;
            }
        }
    }
    TouchWalkedNames(0, true);
    return nullptr;
}

bool CContactMerge::HasSamePhoneNum(ST_CONTACT_OTHER_GROUP* a, ST_CONTACT_OTHER_GROUP* b) {
    if (!a || !b) return false;
    for (auto& itemA : *a) {
        const std::string& value = itemA.second.fields[kValue];
        if (value.empty()) continue;
        for (auto& itemB : *b)
            if (itemB.second.fields[kValue] == value) return true;
    }
    return false;
}

void CContactMerge::MergeBaseInfo(ST_CONTACT_BASE_ITEM_INFO& src, ST_CONTACT_BASE_ITEM_INFO& dst) {
    for (const auto& field : src) {
        if (field.second.empty()) continue;
        if (field.first == kFirstName || field.first == kLastName) continue;
        std::string& target = dst[field.first];
        const bool replace =
            target.empty() || (field.first == kImage && !STD_PATH_ExistA(target));
        if (replace && target != field.second) {
            target = field.second;
            m_bDstChanged = true;
        }
    }
}

void CContactMerge::MergeOtherInfo(ST_CONTACT_OTHER_INFO& src, ST_CONTACT_OTHER_INFO& dst) {
    for (auto& group : src) {
        auto found = dst.find(group.first);
        if (found != dst.end()) {
            MergeOtherOneType(group.first, group.second, found->second);
            continue;
        }
        for (auto& item : group.second) item.second.modified = true;
        dst[group.first] = group.second;
        if (!group.second.empty()) m_bDstChanged = true;
    }
}

void CContactMerge::MergeOtherOneType(int type, ST_CONTACT_OTHER_GROUP& src,
                                      ST_CONTACT_OTHER_GROUP& dst) {
    std::vector<std::map<std::string, std::string>> added;
    for (auto& srcItem : src) {
        bool equal = false;
        for (auto& dstItem : dst) {
            bool changed = false;
            equal = IsMapEqual(type, srcItem.second.fields, dstItem.second.fields, changed);
            if (changed) {
                // The filled date must reach the device.
                dstItem.second.modified = true;
                m_bDstChanged = true;
            }
            if (equal) break;
        }
        if (!equal) added.push_back(srcItem.second.fields);
    }
    if (added.empty()) return;
    int next = 0;
    if (!dst.empty() && dst.rbegin()->first > 0) next = dst.rbegin()->first;
    for (auto& fields : added) {
        ST_CONTACT_OTHER_ITEM_INFO& item = dst[++next];
        item.fields = std::move(fields);
        item.modified = true;
    }
    m_bDstChanged = true;
}

bool CContactMerge::IsMapEqual(int type, std::map<std::string, std::string>& src,
                               std::map<std::string, std::string>& dst, bool& changed) {
    if (type == CONTACT_TYPE_DATE) {
        if (src[kValue].empty()) return true;
        if (dst[kValue].empty()) {
            dst = src;
            changed = true;
            return true;
        }
    }
    if (src.empty()) return true;
    for (const auto& field : src)
        if (STD_CompareNoCaseA(field.second, dst[field.first]) != 0) return false;
    return true;
}

bool CContactMerge::AddNewContact(ST_CONTACT_USER_INFO* src) {
    --m_nLastNewId;
    ST_CONTACT_USER_INFO copy = *src;
    copy.id = m_nLastNewId;
    copy.other.SetAllModify(true);
    (*m_pMapDst)[copy.id] = std::move(copy);
    if (m_pIndexedDst == m_pMapDst) IndexContact((*m_pMapDst)[m_nLastNewId]);
    m_setChangedIds.insert(m_nLastNewId);
    return true;
}

bool CContactMerge::MergeContact(ST_CONTACT_USER_INFO* src, ST_CONTACT_USER_INFO* dst) {
    MergeBaseInfo(src->base, dst->base);
    MergeOtherInfo(src->other, dst->other);
    return true;
}

void CContactMerge::LogOtherInfo(ST_CONTACT_OTHER_GROUP& group) {
    for (const auto& item : group)
        for (const auto& field : item.second.fields) (void)field;
}
