/*
 * Folds one collection of contacts into another in memory. DoMerge indexes the destination by a
 * hash of name or company, then hands each source contact to ParseSrcContact, which drops it,
 * fills the gaps of the match NeedMerge finds, or adds a copy. Added copies join the index, so a
 * later source contact can merge into one added earlier in the same run. The merge steps share the
 * flag m_bDstChanged, cleared before each match is merged, and it decides whether the contact's id
 * enters m_setChangedIds.
 */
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

// The field's text without adding it to the map.
const std::string& PeekField(const std::map<std::string, std::string>& fields, const char* key) {
    // The shared empty text lets a missing field be returned by reference; callers get no copy and
    // the map stays as it was.
    static const std::string empty;
    auto it = fields.find(key);
    return it == fields.end() ? empty : it->second;
}

// Whether a1 followed by a2 equals b1 followed by b2 as STD_CompareNoCaseA
// compares (ASCII letters folded, other bytes exact), without joining or
// copying: the merge compares names and fields of every pair it tries.
bool JoinedEqualNoCase(const std::string& a1, const std::string& a2, const std::string& b1,
                       const std::string& b2) {
    const size_t size = a1.size() + a2.size();
    // Only the joined text counts, not where it is split: "Jo" + "Ann" equals "JoA" + "nn". At i =
    // 2 the left side already reads a2[0] and the right side still b1[2], both 'A'.
    if (size != b1.size() + b2.size()) return false;
    for (size_t i = 0; i < size; ++i) {
        const char a = i < a1.size() ? a1[i] : a2[i - a1.size()];
        const char b = i < b1.size() ? b1[i] : b2[i - b1.size()];
        if (std_str_detail::ToUpperUnit(a) != std_str_detail::ToUpperUnit(b)) return false;
    }
    return true;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    static const std::string empty;
    return JoinedEqualNoCase(a, empty, b, empty);
}

// The inserting lookups of GetFullName without joining the two texts.
std::string& FirstName(ST_CONTACT_BASE_ITEM_INFO& base) { return base[kFirstName]; }
std::string& LastName(ST_CONTACT_BASE_ITEM_INFO& base) { return base[kLastName]; }

// Null means the contact has no group of this type, which differs from a group without items:
// IsSamePerson accepts a name alone only when both contacts give null here.
ST_CONTACT_OTHER_GROUP* FindGroup(ST_CONTACT_OTHER_INFO& other, int type) {
    auto it = other.find(type);
    return it == other.end() ? nullptr : &it->second;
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
    // Sized as if every source contact were added, so the table does not have to grow during the
    // merge.
    BuildIndex(dst.size() + src.size());
    const int total = static_cast<int>(src.size());
    int current = 0;
    for (auto& entry : src) {
        ++current;
        SendCallBackEx(callback, eCallBackWriteProgress, kProgressFrom, kProgressTo, current, total);
        // The result is not needed here: a dropped contact raises neither counter but has already
        // counted towards the progress.
        ParseSrcContact(&entry.second);
    }
    return true;
}

bool CContactMerge::ParseSrcContact(ST_CONTACT_USER_INFO* src) {
    // The second lookup runs only when the first name is empty, so "last name" may still be
    // missing from the source after this line; NeedMerge adds it.
    const bool nameless = FirstName(src->base).empty() && LastName(src->base).empty();
    const bool noCompany = src->base[kCompanyName].empty();
    if (nameless && noCompany) return false;

    ST_CONTACT_USER_INFO* dst = NeedMerge(src);
    if (dst) {
        m_bDstChanged = false;
        MergeBaseInfo(src->base, dst->base);
        MergeOtherInfo(src->other, dst->other);
        if (m_bDstChanged) m_setChangedIds.insert(dst->id);
        // Counts every match, including one that left the destination contact unchanged.
        ++m_nMergeCount;
    } else {
        AddNewContact(src);
        ++m_nInsertCount;
    }
    return true;
}

void CContactMerge::BuildIndex(size_t expected) {
    size_t slots = 16;
    int shift = 60;
    // Keeps the table at most 3/4 full and the shift equal to 64 minus the log2 of the slot count.
    // For 30 expected contacts, 16 and 32 slots are too few (48 and 96 against 120), so it ends
    // with 64 slots and shift 58.
    while (3 * slots < 4 * expected) {
        slots *= 2;
        --shift;
    }
    m_vecSlots.assign(slots, KeySlot{0, 0});
    m_nSlotShift = shift;
    m_nSlotsUsed = 0;
    m_vecEntries.clear();
    m_vecEntries.reserve(expected);
    m_vecLackingName.clear();
    m_nNamesTouched = 0;
    // The ascending walk leaves m_vecLackingName sorted by id, which TouchWalkedNames relies on.
    // MatchKey adds no fields, so the test after it still sees which names are missing.
    for (auto& entry : *m_pMapDst) {
        ST_CONTACT_BASE_ITEM_INFO& base = entry.second.base;
        AddToIndex(MatchKey(base), entry.first, &entry.second);
        if (!base.count(kFirstName) || !base.count(kLastName))
            m_vecLackingName.emplace_back(entry.first, &entry.second);
    }
    m_pIndexedDst = m_pMapDst;
}

// Needs a table made by BuildIndex. The probe wraps round at the mask and ends because a quarter
// of the slots or more stay free.
size_t CContactMerge::FindSlot(uint64_t key) const {
    const size_t mask = m_vecSlots.size() - 1;
    // Fibonacci hashing: the top bits of the product spread any key.
    size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> m_nSlotShift);
    while (m_vecSlots[slot].head && m_vecSlots[slot].key != key) slot = (slot + 1) & mask;
    return slot;
}

void CContactMerge::AddToIndex(uint64_t key, int id, ST_CONTACT_USER_INFO* contact) {
    size_t slot = FindSlot(key);
    if (!m_vecSlots[slot].head) {
        // Only a new key can trigger growth; another contact with a known key just lengthens its
        // chain. With 16 slots the 12th key still fits (48 > 48 is false) and the 13th doubles the
        // table.
        if (4 * (m_nSlotsUsed + 1) > 3 * m_vecSlots.size()) {
            std::vector<KeySlot> old(m_vecSlots.size() * 2, KeySlot{0, 0});
            old.swap(m_vecSlots);
            // Must come before the slots are moved, since FindSlot takes its start position from
            // the shift. Chains survive the move untouched because they link positions in
            // m_vecEntries, not slots.
            --m_nSlotShift;
            for (const KeySlot& moved : old)
                if (moved.head) m_vecSlots[FindSlot(moved.key)] = moved;
            slot = FindSlot(key);
        }
        m_vecSlots[slot].key = key;
        ++m_nSlotsUsed;
    }
    // The new entry goes in front of its chain and points to the former head, so a chain runs from
    // newest to oldest. The size after the push is the entry's 1-based position.
    m_vecEntries.push_back(IndexEntry{id, m_vecSlots[slot].head, contact});
    m_vecSlots[slot].head = static_cast<uint32_t>(m_vecEntries.size());
}

// FNV-1a over the upper-cased bytes, without adding fields or building texts.
uint64_t CContactMerge::MatchKey(const ST_CONTACT_BASE_ITEM_INFO& base) {
    uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](const std::string& text) {
        for (char c : text) {
            // The unsigned cast keeps a byte above 0x7F from being sign-extended into the upper
            // bits of the hash.
            hash ^= static_cast<unsigned char>(std_str_detail::ToUpperUnit(c));
            hash *= 1099511628211ull;
        }
    };
    const std::string& first = PeekField(base, kFirstName);
    const std::string& last = PeekField(base, kLastName);
    if (!first.empty() || !last.empty()) {
        // No separator goes between the two names: contacts that JoinedEqualNoCase calls equal
        // must get the same key wherever the name is split, or the lookup would miss them.
        add(first);
        add(last);
        return hash;
    }
    hash ^= 0xff;  // a byte no upper-cased name starts with: company keys apart
    hash *= 1099511628211ull;
    add(PeekField(base, kCompanyName));
    return hash;
}

// Only contacts that lack a name field change under the walk's lookups;
// those the merge adds hold both, so the list never grows.
void CContactMerge::TouchWalkedNames(int lastId, bool all) {
    // The position is kept between calls, so each contact is touched once and a later walk resumes
    // at the first one not yet passed.
    for (; m_nNamesTouched < m_vecLackingName.size(); ++m_nNamesTouched) {
        const Candidate& contact = m_vecLackingName[m_nNamesTouched];
        if (!all && contact.first > lastId) return;
        FirstName(contact.second->base);
        LastName(contact.second->base);
    }
}

bool CContactMerge::IsSamePerson(ST_CONTACT_USER_INFO& src, ST_CONTACT_OTHER_GROUP* srcPhones,
                                 ST_CONTACT_USER_INFO& dst) {
    const std::string& srcFirst = FirstName(src.base);
    const std::string& srcLast = LastName(src.base);
    if (!JoinedEqualNoCase(srcFirst, srcLast, FirstName(dst.base), LastName(dst.base))) return false;
    // Two nameless cards are the same person only for the same company;
    // the destination's company is read without adding it.
    if (srcFirst.empty() && srcLast.empty() &&
        !EqualNoCase(src.base[kCompanyName], PeekField(dst.base, kCompanyName)))
        return false;
    ST_CONTACT_OTHER_GROUP* dstPhones = FindGroup(dst.other, CONTACT_TYPE_PHONE);
    // With no phone group on either side the name is enough. If just one side has a group,
    // HasSamePhoneNum gets a null and answers false, so the source contact is not merged into this
    // one.
    if (!srcPhones && !dstPhones) return true;
    return HasSamePhoneNum(srcPhones, dstPhones);
}

// The first match of a walk over the whole destination is the first match
// among the contacts with the same upper-cased name (or, nameless, company),
// since every other contact fails the name test; the walk's name lookups on
// the contacts it passes are replayed so the result is the walk's.
ST_CONTACT_USER_INFO* CContactMerge::NeedMerge(ST_CONTACT_USER_INFO* src) {
    if (m_pIndexedDst != m_pMapDst) BuildIndex(m_pMapDst->size());
    FirstName(src->base);
    LastName(src->base);
    ST_CONTACT_OTHER_GROUP* srcPhones = FindGroup(src->other, CONTACT_TYPE_PHONE);

    const uint64_t key = MatchKey(src->base);
    m_vecCandidates.clear();
    for (uint32_t at = m_vecSlots[FindSlot(key)].head; at; at = m_vecEntries[at - 1].next)
        m_vecCandidates.emplace_back(m_vecEntries[at - 1].id, m_vecEntries[at - 1].contact);
    // Chains run newest first, so sorting by id is what makes the lowest matching id win.
    std::sort(m_vecCandidates.begin(), m_vecCandidates.end());

    for (size_t i = 0; i < m_vecCandidates.size(); ++i) {
        if (i > 0 && m_vecCandidates[i].first == m_vecCandidates[i - 1].first) continue;
        ST_CONTACT_USER_INFO& candidate = *m_vecCandidates[i].second;
        if (IsSamePerson(*src, srcPhones, candidate)) {
            TouchWalkedNames(m_vecCandidates[i].first, false);
            return &candidate;
        }
    }
    // No match means the walk passed the whole destination, so all remaining name lookups are
    // replayed.
    TouchWalkedNames(0, true);
    return nullptr;
}

bool CContactMerge::HasSamePhoneNum(ST_CONTACT_OTHER_GROUP* a, ST_CONTACT_OTHER_GROUP* b) {
    if (!a || !b) return false;
    for (auto& itemA : *a) {
        const std::string& value = itemA.second.fields[kValue];
        // Blank numbers are skipped, so two items without a number do not make two contacts the
        // same person.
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
        // When both sides hold the same path to a missing image, nothing is written and the
        // contact does not count as changed.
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
        // The marks are set on the source items before the group is copied, so the source
        // collection is altered too.
        for (auto& item : group.second) item.second.modified = true;
        dst[group.first] = group.second;
        if (!group.second.empty()) m_bDstChanged = true;
    }
}

void CContactMerge::MergeOtherOneType(int type, ST_CONTACT_OTHER_GROUP& src,
                                      ST_CONTACT_OTHER_GROUP& dst) {
    // New items are collected first and added after the loop, so source items are compared only
    // with what the destination held before. Two equal source items that are both missing there
    // are both added.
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
    // Numbering continues after the highest key: keys 1 and 4 give 5, 6 and so on. An empty group,
    // or one whose highest key is not positive, starts at 1.
    if (!dst.empty() && dst.rbegin()->first > 0) next = dst.rbegin()->first;
    for (auto& fields : added) {
        ST_CONTACT_OTHER_ITEM_INFO& item = dst[++next];
        item.fields = std::move(fields);
        item.modified = true;
    }
    m_bDstChanged = true;
}

// The comparison runs one way: each source field must match, while extra destination fields are
// ignored. A field the destination lacks is inserted empty, so it equals only an empty source
// field.
bool CContactMerge::IsMapEqual(int type, std::map<std::string, std::string>& src,
                               std::map<std::string, std::string>& dst, bool& changed) {
    if (type == CONTACT_TYPE_DATE) {
        // A source date without a value counts as equal, so it is not added beside an existing
        // item.
        if (src[kValue].empty()) return true;
        if (dst[kValue].empty()) {
            dst = src;
            changed = true;
            return true;
        }
    }
    if (src.empty()) return true;
    for (const auto& field : src)
        if (!EqualNoCase(field.second, dst[field.first])) return false;
    return true;
}

bool CContactMerge::AddNewContact(ST_CONTACT_USER_INFO* src) {
    // The counter starts at -1 and is lowered before use, so the first added contact gets -2.
    --m_nLastNewId;
    ST_CONTACT_USER_INFO copy = *src;
    copy.id = m_nLastNewId;
    copy.other.SetAllModify(true);
    // New ids fall below every id so far: the front is the place to insert.
    ST_CONTACT_USER_INFO& added =
        m_pMapDst->emplace_hint(m_pMapDst->begin(), copy.id, ST_CONTACT_USER_INFO())->second;
    added = std::move(copy);
    // Done after the move, when the stored contact holds its final names and the key can be
    // computed from them. If the index belongs to another collection, the next NeedMerge rebuilds
    // it and picks this contact up.
    if (m_pIndexedDst == m_pMapDst) AddToIndex(MatchKey(added.base), m_nLastNewId, &added);
    m_setChangedIds.insert(m_nLastNewId);
    return true;
}

// Leaves the counters and m_setChangedIds alone; those are kept by ParseSrcContact and
// AddNewContact.
bool CContactMerge::MergeContact(ST_CONTACT_USER_INFO* src, ST_CONTACT_USER_INFO* dst) {
    MergeBaseInfo(src->base, dst->base);
    MergeOtherInfo(src->other, dst->other);
    return true;
}

void CContactMerge::LogOtherInfo(ST_CONTACT_OTHER_GROUP& group) {
    for (const auto& item : group)
        for (const auto& field : item.second.fields) (void)field;
}
