/*
 * Merges one contact collection into another by plain search, and describes how two collections
 * differ. ReferenceMerge lets Walk look for the first destination contact that fits a source
 * contact, then either folds the source into it through MergeInto or stores a copy under a new
 * negative id. Copies land in the map that Walk reads, so a later source contact can match one
 * inserted earlier. The merge also writes to the source: lookups add empty fields, and MergeInto
 * sets flags there.
 */
#include "MergeReference.h"

#include <sstream>
#include <vector>

#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {

typedef std::map<std::string, std::string> Fields;

bool SameNoCase(const std::string& a, const std::string& b) { return STD_CompareNoCaseA(a, b) == 0; }

// The full name (first then last, both read with inserting lookups) compared
// with a text without regard to case; kept free of copies because the walk
// runs it for every pair of contacts.
bool FullNameIs(ST_CONTACT_BASE_ITEM_INFO& base, const std::string& name) {
    // Each contact visited gains both keys, empty if they were absent, and DescribeFields counts
    // such keys as fields.
    const std::string& first = base["first name"];
    const std::string& last = base["last name"];
    // First "Ann" and last "Lee" against "annlee": 3 + 3 equals 6, and index 3 reads last[0].
    // Where the name is split does not matter.
    if (first.size() + last.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = i < first.size() ? first[i] : last[i - first.size()];
        if (std_str_detail::ToUpperUnit(c) != std_str_detail::ToUpperUnit(name[i])) return false;
    }
    return true;
}

// One shared value is enough. Values must be equal character for character, empty ones never
// match, and a missing group on either side gives false.
bool SamePhone(ST_CONTACT_OTHER_GROUP* a, ST_CONTACT_OTHER_GROUP* b) {
    if (!a || !b) return false;
    for (auto& x : *a) {
        std::string v = x.second.fields["value"];
        if (v.empty()) continue;
        for (auto& y : *b)
            if (y.second.fields["value"] == v) return true;
    }
    return false;
}

ST_CONTACT_USER_INFO* Walk(ST_CONTACT_USER_INFO& s, MAP_CONTACT_USER_INFO& dst) {
    std::string name = s.base.GetFullName();
    ST_CONTACT_OTHER_GROUP* sp = s.other.count(3) ? &s.other[3] : nullptr;
    for (auto& entry : dst) {
        ST_CONTACT_USER_INFO& d = entry.second;
        if (!FullNameIs(d.base, name)) continue;
        if (name.empty()) {
            std::string dc = d.base.count("company name") ? d.base.at("company name") : "";
            if (!SameNoCase(s.base.GetCompanyName(), dc)) continue;
        }
        ST_CONTACT_OTHER_GROUP* dp = d.other.count(3) ? &d.other[3] : nullptr;
        // Two contacts without group 3 match by name alone. If just one has the group, or both
        // have it empty, SamePhone returns false and the walk goes on.
        if (!sp && !dp) return &d;
        if (SamePhone(sp, dp)) return &d;
    }
    return nullptr;
}

// Can change the destination: for type 12 an empty destination value takes over the source's
// fields and counts as equal, so MergeInto adds no second item.
bool ItemEqual(int type, Fields& s, ST_CONTACT_OTHER_ITEM_INFO& d) {
    if (type == 12) {
        if (s["value"].empty()) return true;
        if (d.fields["value"].empty()) {
            d.fields = s;
            d.modified = true;
            return true;
        }
    }
    // Just the source's fields are compared. Extra destination fields are ignored, and a missing
    // one equals an empty source field.
    for (auto& f : s)
        if (!SameNoCase(f.second, d.fields[f.first])) return false;
    return true;
}

void MergeInto(ST_CONTACT_USER_INFO& s, ST_CONTACT_USER_INFO& d) {
    for (auto& f : s.base) {
        // The names already matched apart from case, so the destination keeps its own spelling.
        if (f.second.empty() || f.first == "first name" || f.first == "last name") continue;
        std::string& t = d.base[f.first];
        // An existing value wins, except an image path that no longer exists on disk.
        if (t.empty() || (f.first == "image" && !STD_PATH_ExistA(t))) t = f.second;
    }
    for (auto& g : s.other) {
        if (!d.other.count(g.first)) {
            for (auto& i : g.second) i.second.modified = true;
            d.other[g.first] = g.second;
            continue;
        }
        ST_CONTACT_OTHER_GROUP& dg = d.other[g.first];
        // New items wait here until the comparisons end, so they are not compared with each other:
        // two identical source items missing from the destination are both added.
        std::vector<Fields> added;
        for (auto& i : g.second) {
            bool found = false;
            for (auto& j : dg)
                if (ItemEqual(g.first, i.second.fields, j.second)) {
                    found = true;
                    break;
                }
            if (!found) added.push_back(i.second.fields);
        }
        // Numbering continues after the largest positive key: 4 gives 5, then 6. An empty group
        // starts at 1.
        int m = 0;
        if (!dg.empty() && dg.rbegin()->first > 0) m = dg.rbegin()->first;
        for (auto& fields : added) {
            m = m + 1;
            dg[m].fields = fields;
            dg[m].modified = true;
        }
    }
}

void DescribeFields(std::ostringstream& out, const Fields& e, const Fields& a) {
    for (auto& f : e)
        if (!a.count(f.first)) out << " missing field '" << f.first << "'";
        else if (a.at(f.first) != f.second)
            out << " field '" << f.first << "' '" << f.second << "' vs '" << a.at(f.first) << "'";
    for (auto& f : a)
        if (!e.count(f.first)) out << " extra field '" << f.first << "'";
}

}  // namespace

MergeReferenceCounts ReferenceMerge(MAP_CONTACT_USER_INFO& src, MAP_CONTACT_USER_INFO& dst) {
    MergeReferenceCounts counts;
    int lastId = -1;
    for (auto& entry : src) {
        ST_CONTACT_USER_INFO& s = entry.second;
        std::string name = s.base.GetFullName();
        std::string company = s.base.GetCompanyName();
        if (name.empty() && company.empty()) continue;
        ST_CONTACT_USER_INFO* d = Walk(s, dst);
        if (d) {
            MergeInto(s, *d);
            counts.merged++;
        } else {
            // The first inserted contact gets -2. Keys from there downwards must be free in dst,
            // because the assignment below replaces what it finds.
            lastId--;
            ST_CONTACT_USER_INFO copy = s;
            copy.id = lastId;
            copy.other.SetAllModify(true);
            dst[lastId] = copy;
            counts.inserted++;
        }
    }
    return counts;
}

std::string DescribeCollectionDifference(const MAP_CONTACT_USER_INFO& expected,
                                         const MAP_CONTACT_USER_INFO& actual) {
    std::ostringstream out;
    for (auto& e : expected) {
        auto a = actual.find(e.first);
        if (a == actual.end()) {
            out << "contact " << e.first << " missing;";
            continue;
        }
        if (a->second.id != e.second.id) out << "contact " << e.first << " id " << a->second.id << ";";
        std::ostringstream one;
        DescribeFields(one, e.second.base, a->second.base);
        for (auto& g : e.second.other) {
            auto ag = a->second.other.find(g.first);
            if (ag == a->second.other.end()) {
                one << " missing group " << g.first;
                continue;
            }
            for (auto& i : g.second) {
                auto ai = ag->second.find(i.first);
                if (ai == ag->second.end()) {
                    one << " missing item " << g.first << "/" << i.first;
                    continue;
                }
                if (ai->second.modified != i.second.modified)
                    one << " item " << g.first << "/" << i.first << " modified " << ai->second.modified;
                DescribeFields(one, i.second.fields, ai->second.fields);
            }
            // The loop above visits expected items only, so an extra actual item shows up through
            // the size.
            if (ag->second.size() != g.second.size()) one << " group " << g.first << " size";
        }
        if (a->second.other.size() != e.second.other.size()) one << " group count";
        if (!one.str().empty()) out << "contact " << e.first << ":" << one.str() << ";";
    }
    for (auto& a : actual)
        if (!expected.count(a.first)) out << "contact " << a.first << " extra;";
    return out.str();
}
