// Merges the contacts of a contact file (the source) into the contacts just
// read from the device (the destination) for the merging restore. Each source
// contact either merges into the destination contact that counts as the same
// person or is added as a new contact; what the following incremental write
// must send is marked `modified`.
#ifndef TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTMERGE_H
#define TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTMERGE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Interface/IContactManager.h"
#include "Module/Trellis/interface/ContactDef.h"

// "PhoneNum", "Emai", "Address", "Date", "Url", "Relationship" for the codes
// 3, 4, 5, 12, 22, 23; "unknown" for any other.
std::string GetContactOtherInfoTypeDesc(int type);

// One object serves one merge: the counters and the id sequence are never
// reset. Field reads insert what they do not find (an empty text), as the
// contact model's name lookups do; those fields go to the device with the
// rest of the contact when the write sends it (see `m_setChangedIds`).
class CContactMerge {
public:
    CContactMerge();

    // Merges every source contact into the destination, reporting write
    // progress 10..80 per source contact. Always true.
    bool DoMerge(MAP_CONTACT_USER_INFO& src, MAP_CONTACT_USER_INFO& dst, CCallBack* callback);
    // False when the contact has neither a name nor a company and was dropped.
    bool ParseSrcContact(ST_CONTACT_USER_INFO* src);
    // The first destination contact, in ascending id order, that counts as the
    // same person; null when there is none.
    ST_CONTACT_USER_INFO* NeedMerge(ST_CONTACT_USER_INFO* src);
    // Some non-empty "value" of a equals (byte for byte) a "value" of b.
    bool HasSamePhoneNum(ST_CONTACT_OTHER_GROUP* a, ST_CONTACT_OTHER_GROUP* b);
    // Fills destination fields that are missing or empty; names are never
    // touched, and an image path that points to nothing is replaced.
    void MergeBaseInfo(ST_CONTACT_BASE_ITEM_INFO& src, ST_CONTACT_BASE_ITEM_INFO& dst);
    void MergeOtherInfo(ST_CONTACT_OTHER_INFO& src, ST_CONTACT_OTHER_INFO& dst);
    void MergeOtherOneType(int type, ST_CONTACT_OTHER_GROUP& src, ST_CONTACT_OTHER_GROUP& dst);
    // Whether the items count as equal; `changed` is set when the date rule
    // filled the destination item from the source.
    bool IsMapEqual(int type, std::map<std::string, std::string>& src,
                    std::map<std::string, std::string>& dst, bool& changed);
    // Adds a copy under the next new id (-2, -3, ...), every sub-record marked.
    bool AddNewContact(ST_CONTACT_USER_INFO* src);
    // MergeBaseInfo then MergeOtherInfo of the two contacts.
    bool MergeContact(ST_CONTACT_USER_INFO* src, ST_CONTACT_USER_INFO* dst);
    // Walks the group; produces nothing.
    void LogOtherInfo(ST_CONTACT_OTHER_GROUP& group);

    MAP_CONTACT_USER_INFO* m_pMapDst;
    int m_nLastNewId;
    int m_nInsertCount;
    int m_nMergeCount;
    // Ids of the destination contacts this merge added or changed (a base
    // field written, a sub-record marked or filled): the only ones the
    // following write needs to send.
    std::set<int> m_setChangedIds;

private:
    // Destination contacts by a hash of the upper-cased full name or, for a
    // contact without a name, of the upper-cased company name. Equal hashes
    // are only candidates: the match rule is applied to each in ascending id
    // order. A contact's name never changes during a merge, nor does the
    // company of a nameless contact once it is not empty (an empty one never
    // matches a source that is not dropped), so the keys stay valid.
    // The collection's nodes stay where they are while the merge adds to it,
    // so the index holds the contacts themselves. Each distinct key has one
    // slot of an open-addressed table (linear probing, at most 3/4 full,
    // never a removal), so a lookup reads a cache line or two however many
    // contacts share a name; the slot heads a chain of the contacts that
    // have the key.
    struct KeySlot {
        uint64_t key;
        uint32_t head;  // 1-based into m_vecEntries; 0: a free slot
    };
    struct IndexEntry {
        int id;
        uint32_t next;  // 1-based; 0 ends the chain
        ST_CONTACT_USER_INFO* contact;
    };
    typedef std::pair<int, ST_CONTACT_USER_INFO*> Candidate;

    // `expected`: how many contacts the index should take without growing.
    void BuildIndex(size_t expected);
    void AddToIndex(uint64_t key, int id, ST_CONTACT_USER_INFO* contact);
    // The key's slot, or the free slot where it belongs.
    size_t FindSlot(uint64_t key) const;
    static uint64_t MatchKey(const ST_CONTACT_BASE_ITEM_INFO& base);
    bool IsSamePerson(ST_CONTACT_USER_INFO& src, ST_CONTACT_OTHER_GROUP* srcPhones,
                      ST_CONTACT_USER_INFO& dst);
    // The walk's inserting name lookups on every destination contact up to
    // and including `lastId` (every one when `all`).
    void TouchWalkedNames(int lastId, bool all);

    const MAP_CONTACT_USER_INFO* m_pIndexedDst = nullptr;
    std::vector<KeySlot> m_vecSlots;  // a power of two of them
    size_t m_nSlotsUsed = 0;
    int m_nSlotShift = 64;
    std::vector<IndexEntry> m_vecEntries;
    std::vector<Candidate> m_vecCandidates;
    // Destination contacts without "first name" or "last name", ascending,
    // and how many of them the walks so far have passed.
    std::vector<Candidate> m_vecLackingName;
    size_t m_nNamesTouched = 0;
    // Set by the merge steps when they write into the destination contact.
    bool m_bDstChanged = false;
};

#endif  // TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTMERGE_H
