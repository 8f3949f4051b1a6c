// The contact merge: the match rule, the base-field and sub-record rules, new
// ids, counters, the marks for sending and the inserting lookups.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Module/Trellis/protocol/ContactMerge.h"
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/MergeReference.h"

namespace {

typedef std::map<std::string, std::string> Fields;

// An empty argument leaves the key out instead of storing empty text. The tests that count keys
// inserted by the merge rely on this difference.
ST_CONTACT_USER_INFO Person(int id, const std::string& first, const std::string& last,
                            const std::string& company = "") {
    ST_CONTACT_USER_INFO c;
    c.id = id;
    if (!first.empty()) c.base["first name"] = first;
    if (!last.empty()) c.base["last name"] = last;
    if (!company.empty()) c.base["company name"] = company;
    return c;
}

// Creates the group and the item if they are missing and replaces the fields of an item that is
// there, without touching its mark. It changes the contact passed in and returns it, so the result
// need not be used.
ST_CONTACT_USER_INFO& WithItem(ST_CONTACT_USER_INFO& c, int type, int itemId, const Fields& fields) {
    c.other[type][itemId].fields = fields;
    return c;
}

ST_CONTACT_USER_INFO& WithPhone(ST_CONTACT_USER_INFO& c, int itemId, const std::string& value) {
    return WithItem(c, CONTACT_TYPE_PHONE, itemId, {{"value", value}});
}

// Keys each contact by its own id; of two contacts with the same id, the later one stays.
MAP_CONTACT_USER_INFO Collection(const std::vector<ST_CONTACT_USER_INFO>& contacts) {
    MAP_CONTACT_USER_INFO map;
    for (const auto& c : contacts) map[c.id] = c;
    return map;
}

// Checks the fixed arguments on every call and keeps the progress values in order, so a test can
// compare the whole sequence at once.
class RecordingCallBack : public CCallBack {
public:
    void OnCallBack(CallBackType type, unsigned long long value, unsigned long long value2,
                    void* data) override {
        EXPECT_EQ(eCallBackWriteProgress, type);
        EXPECT_EQ(0u, value2);
        EXPECT_EQ(nullptr, data);
        values.push_back(value);
    }
    std::vector<unsigned long long> values;
};

struct MatchCase {
    const char* what;
    std::vector<ST_CONTACT_USER_INFO> dst;
    ST_CONTACT_USER_INFO src;
    int mergedInto;  // 0: added as new contact -2
};

std::vector<MatchCase> MatchCases() {
    // Works on its own copy of the contact and numbers the values from item id 1. An empty list
    // still creates the phone group, because the match rule treats a contact with an empty group
    // differently from one with no group.
    auto phones = [](ST_CONTACT_USER_INFO c, std::vector<std::string> values) {
        if (values.empty()) c.other[CONTACT_TYPE_PHONE];
        int id = 1;
        for (const auto& v : values) WithPhone(c, id++, v);
        return c;
    };
    // Names are joined without a separator and compared without regard to case, so "Ann" + "Lee"
    // and "AnnL" + "ee" both give "annlee". For phones, either both sides have no group, or one
    // non-empty value must be the same on both, character for character: "123 456" is not
    // "123456". An empty group on one side is enough to prevent a match.
    return {
        {"upper-case name", {Person(5, "Ann", "Lee")}, Person(-1, "ANN", "LEE"), 5},
        {"name without separator", {Person(5, "Ann", "Lee")}, Person(-1, "AnnL", "ee"), 5},
        {"other name", {Person(5, "Ann", "Lee")}, Person(-1, "Ann", "Lea"), 0},
        {"no phone group either side", {Person(5, "Bo", "")}, Person(-1, "Bo", ""), 5},
        {"phone group on source only", {Person(5, "Bo", "")}, phones(Person(-1, "Bo", ""), {"1"}), 0},
        {"empty phone group on destination only",
         {phones(Person(5, "Bo", ""), {})}, Person(-1, "Bo", ""), 0},
        {"same phone", {phones(Person(5, "Bo", ""), {"7", "123456"})},
         phones(Person(-1, "Bo", ""), {"", "123456"}), 5},
        {"blank inside a phone", {phones(Person(5, "Bo", ""), {"123456"})},
         phones(Person(-1, "Bo", ""), {"123 456"}), 0},
        {"plus prefix", {phones(Person(5, "Bo", ""), {"1 555"})},
         phones(Person(-1, "Bo", ""), {"+1 555"}), 0},
        {"empty values match nothing", {phones(Person(5, "Bo", ""), {""})},
         phones(Person(-1, "Bo", ""), {""}), 0},
        {"first matching destination in id order",
         {phones(Person(5, "Bo", ""), {"1"}), phones(Person(6, "bo", ""), {"2"}),
          phones(Person(7, "BO", ""), {"2"})},
         phones(Person(-1, "Bo", ""), {"2"}), 6},
        // Nameless cards also need the same company, without regard to case.
        {"nameless, other company", {Person(5, "", "", "Globex")}, Person(-1, "", "", "Acme"), 0},
        {"nameless, company in other case",
         {Person(5, "", "", "Globex"), Person(6, "", "", "ACME")}, Person(-1, "", "", "Acme"), 6},
        {"nameless destination without company", {Person(5, "", "")}, Person(-1, "", "", "Acme"), 0},
        {"named contacts ignore the company",
         {Person(5, "Ann", "", "Globex")}, Person(-1, "ann", "", "Acme"), 5},
    };
}

TEST(ContactMerge, MatchRuleTable) {
    for (const auto& c : MatchCases()) {
        SCOPED_TRACE(c.what);
        MAP_CONTACT_USER_INFO dst = Collection(c.dst);
        MAP_CONTACT_USER_INFO src = Collection({c.src});
        CContactMerge merge;
        EXPECT_TRUE(merge.DoMerge(src, dst, nullptr));
        // The source holds one contact, so exactly one of the two counters must be 1. An added
        // contact also makes the destination one larger and appears under id -2.
        EXPECT_EQ(c.mergedInto ? 1 : 0, merge.m_nMergeCount);
        EXPECT_EQ(c.mergedInto ? 0 : 1, merge.m_nInsertCount);
        EXPECT_EQ(c.dst.size() + (c.mergedInto ? 0 : 1), dst.size());
        EXPECT_EQ(c.mergedInto ? 0u : 1u, dst.count(-2));
    }
}

struct ItemCase {
    const char* what;
    int type;
    ST_CONTACT_OTHER_GROUP dst;
    ST_CONTACT_OTHER_GROUP src;
    ST_CONTACT_OTHER_GROUP expected;  // the destination group afterwards
};

// Here the mark defaults to false, so an item that is marked afterwards got its mark from the
// merge.
ST_CONTACT_OTHER_ITEM_INFO Item(const Fields& fields, bool modified = false) {
    ST_CONTACT_OTHER_ITEM_INFO item;
    item.fields = fields;
    item.modified = modified;
    return item;
}

TEST(ContactMerge, SubRecordTable) {
    const Fields date = {{"type", "anniversary"}, {"value", "plist$$PLIST_DATE$$__100"}};
    // The type differs from that of the full date on purpose: an empty source date is taken as
    // equal without a comparison of its other fields.
    const Fields noDate = {{"type", "other"}, {"value", ""}};
    // Items are compared from the source's side: each source field must equal the destination's,
    // ignoring case, and fields found just on the destination do not matter. New ids go on from
    // the largest one but start at 1 at the lowest, so {2, 7} is followed by 8 and 9, and {-3} by
    // 1. Items added by this contact are not compared with its later ones, hence two entries for
    // Kim. Filling an empty destination date replaces all its fields, which drops the label "x".
    const ItemCase cases[] = {
        {"empty source date equals the first destination date", 12,
         {{4, Item(date)}}, {{1, Item(noDate)}}, {{4, Item(date)}}},
        {"empty source date against an empty group is added", 12,
         {}, {{1, Item(noDate)}}, {{1, Item({{"type", "other"}, {"value", ""}}, true)}}},
        {"empty destination date takes the source's fields and is marked", 12,
         {{3, Item({{"value", ""}, {"label", "x"}})}}, {{1, Item(date)}}, {{3, Item(date, true)}}},
        {"new items follow the largest id", 4,
         {{2, Item({{"value", "a@x"}})}, {7, Item({{"value", "b@x"}})}},
         {{1, Item({{"value", "c@x"}})}, {2, Item({{"value", "d@x"}})}},
         {{2, Item({{"value", "a@x"}})}, {7, Item({{"value", "b@x"}})},
          {8, Item({{"value", "c@x"}}, true)}, {9, Item({{"value", "d@x"}}, true)}}},
        {"negative ids: new items from 1", 22,
         {{-3, Item({{"value", "u"}})}},
         {{9, Item({{"value", "v"}})}},
         {{-3, Item({{"value", "u"}})}, {1, Item({{"value", "v"}}, true)}}},
        {"equal without regard to case, extra destination fields ignored", 4,
         {{1, Item({{"value", "A@X"}, {"type", "home"}})}},
         {{5, Item({{"value", "a@x"}})}},
         {{1, Item({{"value", "A@X"}, {"type", "home"}})}}},
        {"a missing destination field reads as empty text", 4,
         {{1, Item({{"value", "a@x"}})}},
         {{5, Item({{"value", "a@x"}, {"type", ""}})}},
         {{1, Item({{"value", "a@x"}, {"type", ""}})}}},
        {"source items equal only to each other are both added", 23,
         {{1, Item({{"value", "Sam"}})}},
         {{1, Item({{"value", "Kim"}})}, {2, Item({{"value", "Kim"}})}},
         {{1, Item({{"value", "Sam"}})}, {2, Item({{"value", "Kim"}}, true)},
          {3, Item({{"value", "Kim"}}, true)}}},
        {"a source item without fields equals any item", 13,
         {{1, Item({{"value", "im"}})}}, {{1, Item({})}}, {{1, Item({{"value", "im"}})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sides are called Ann and have no phone group, so they match and the case tests the
        // item rules alone.
        ST_CONTACT_USER_INFO d = Person(5, "Ann", "");
        // Creates the group even when the case gives no items, so a present but empty group is
        // tested here and a missing one in the next test.
        d.other[c.type] = c.dst;
        ST_CONTACT_USER_INFO s = Person(-1, "Ann", "");
        s.other[c.type] = c.src;
        MAP_CONTACT_USER_INFO dst = Collection({d});
        MAP_CONTACT_USER_INFO src = Collection({s});
        CContactMerge merge;
        merge.DoMerge(src, dst, nullptr);
        ASSERT_EQ(1, merge.m_nMergeCount);
        const ST_CONTACT_OTHER_GROUP& got = dst[5].other[c.type];
        ASSERT_EQ(c.expected.size(), got.size());
        for (const auto& e : c.expected) {
            ASSERT_EQ(1u, got.count(e.first)) << e.first;
            EXPECT_EQ(e.second.fields, got.at(e.first).fields) << e.first;
            EXPECT_EQ(e.second.modified, got.at(e.first).modified) << e.first;
        }
        bool marked = false;
        for (const auto& e : c.expected) marked = marked || e.second.modified;
        // The contact counts as changed exactly when one of its items ends up marked. Adding an
        // empty "type" key during a comparison changes the item's fields but marks neither the
        // item nor the contact.
        EXPECT_EQ(marked, merge.m_setChangedIds.count(5) == 1);
    }
}

TEST(ContactMerge, GroupMissingOnDestinationArrivesWholeAndMarked) {
    ST_CONTACT_USER_INFO s = Person(-1, "Ann", "");
    WithItem(s, CONTACT_TYPE_ADDRESS, 4, {{"city", "Oslo"}});
    WithItem(s, CONTACT_TYPE_ADDRESS, 9, {{"city", "Bergen"}});
    ST_CONTACT_USER_INFO d = Person(5, "Ann", "");
    WithItem(d, CONTACT_TYPE_EMAIL, 1, {{"value", "a@x"}});
    MAP_CONTACT_USER_INFO src = Collection({s}), dst = Collection({d});
    CContactMerge merge;
    merge.DoMerge(src, dst, nullptr);
    const ST_CONTACT_OTHER_GROUP& got = dst[5].other[CONTACT_TYPE_ADDRESS];
    // The items keep their source ids 4 and 9. Numbering from the largest id applies to a group
    // that already exists on the destination.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("Oslo", got.at(4).fields.at("city"));
    EXPECT_EQ("Bergen", got.at(9).fields.at("city"));
    EXPECT_TRUE(got.at(4).modified && got.at(9).modified);
    // The source has no e-mail group, so the destination's item must stay as it was; marking is
    // per item, not per contact.
    EXPECT_FALSE(dst[5].other[CONTACT_TYPE_EMAIL][1].modified);
}

TEST(ContactMerge, BaseFieldsFillOnlyWhatIsEmptyAndNeverNames) {
    TempDir dir;
    const std::string existing = dir.File("present.png");
    // The rule for images looks at the disk, so one file must really exist. The temporary stream
    // is destroyed at the end of the statement, which closes the file before the merge runs.
    std::ofstream(existing) << "x";
    struct Case {
        const char* what;
        Fields dst, src, expected;
        bool changed;
    } cases[] = {
        {"empty and missing fields are filled",
         {{"first name", "Ann"}, {"notes", ""}},
         {{"first name", "ann"}, {"notes", "n"}, {"job title", "cook"}, {"company name", ""}},
         {{"first name", "Ann"}, {"last name", ""}, {"notes", "n"}, {"job title", "cook"}},
         true},
        {"texts are kept; names never change",
         {{"first name", "Ann"}, {"last name", ""}, {"notes", "old"}},
         {{"first name", "ANN"}, {"last name", ""}, {"notes", "new"}},
         {{"first name", "Ann"}, {"last name", ""}, {"notes", "old"}},
         false},
        {"an existing image stays",
         {{"first name", "Ann"}, {"image", existing}},
         {{"first name", "Ann"}, {"image", dir.File("other.png")}},
         {{"first name", "Ann"}, {"last name", ""}, {"image", existing}},
         false},
        {"a missing image is replaced, even by a missing one",
         {{"first name", "Ann"}, {"image", dir.File("gone.png")}},
         {{"first name", "Ann"}, {"image", dir.File("also-gone.png")}},
         {{"first name", "Ann"}, {"last name", ""}, {"image", dir.File("also-gone.png")}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ST_CONTACT_USER_INFO d, s;
        d.id = 5;
        d.base.insert(c.dst.begin(), c.dst.end());
        s.id = -1;
        s.base.insert(c.src.begin(), c.src.end());
        MAP_CONTACT_USER_INFO src = Collection({s}), dst = Collection({d});
        CContactMerge merge;
        merge.DoMerge(src, dst, nullptr);
        ASSERT_EQ(1, merge.m_nMergeCount);
        // Compares the whole map, including the empty "last name" that the name lookup adds to the
        // destination. The source's empty company is not copied, so that key must be absent in the
        // first case.
        EXPECT_EQ(c.expected, static_cast<const Fields&>(dst[5].base));
        // An inserted empty key alone does not make a contact changed: the second and third cases
        // gain "last name" or keep it empty and must still be left out of the set.
        EXPECT_EQ(c.changed, merge.m_setChangedIds.count(5) == 1);
    }
}

TEST(ContactMerge, EmptySourceChangesNothingAndReportsNothing) {
    MAP_CONTACT_USER_INFO src;
    MAP_CONTACT_USER_INFO dst = Collection({Person(3, "Ann", "")});
    const MAP_CONTACT_USER_INFO before = dst;
    RecordingCallBack callback;
    CContactMerge merge;
    EXPECT_TRUE(merge.DoMerge(src, dst, &callback));
    EXPECT_TRUE(callback.values.empty());
    EXPECT_EQ(0, merge.m_nInsertCount);
    EXPECT_EQ(0, merge.m_nMergeCount);
    EXPECT_EQ("", DescribeCollectionDifference(before, dst));
    // The destination is stored even when there is nothing to merge, so the member can be read
    // after the call in this case too.
    EXPECT_EQ(&dst, merge.m_pMapDst);
}

TEST(ContactMerge, NamelessWithoutCompanyIsDroppedButStillReported) {
    ST_CONTACT_USER_INFO nobody = Person(-2, "", "");
    nobody.base["notes"] = "only notes";
    WithPhone(nobody, 1, "555");
    // Contact -2 sorts before -1, so the one to be dropped is handled first. Ann still receives -2
    // as her new id, which shows that a dropped contact uses up no number.
    MAP_CONTACT_USER_INFO src = Collection({nobody, Person(-1, "Ann", "")});
    // A card without name and company on both sides must not count as a match; otherwise the notes
    // and the phone would end up in contact 3.
    MAP_CONTACT_USER_INFO dst = Collection({Person(3, "", "")});
    RecordingCallBack callback;
    CContactMerge merge;
    merge.DoMerge(src, dst, &callback);
    // Progress is 10 plus 70 times the share of source contacts done: 10 + 35 = 45 after the first
    // of two, and 80 after the second. The dropped contact counts as a step.
    EXPECT_EQ((std::vector<unsigned long long>{45, 80}), callback.values);
    EXPECT_EQ(1, merge.m_nInsertCount);
    EXPECT_EQ(0, merge.m_nMergeCount);
    EXPECT_EQ(2u, dst.size());
    EXPECT_EQ("Ann", dst[-2].base["first name"]);
    EXPECT_TRUE(dst[3].other.empty());
    // The lookups added the name and company keys to the dropped contact.
    EXPECT_EQ(Fields({{"company name", ""}, {"first name", ""}, {"last name", ""}, {"notes", "only notes"}}),
              static_cast<const Fields&>(src[-2].base));
}

TEST(ContactMerge, ProgressRunsFromTenToEighty) {
    MAP_CONTACT_USER_INFO src;
    for (int i = 1; i <= 5; ++i) src[-i] = Person(-i, "P" + std::to_string(i), "");
    MAP_CONTACT_USER_INFO dst;
    RecordingCallBack callback;
    CContactMerge merge;
    merge.DoMerge(src, dst, &callback);
    // Five contacts move the value by 70 / 5 = 14 each, from 24 up to 80. The starting 10 itself
    // is not reported by the merge.
    EXPECT_EQ((std::vector<unsigned long long>{24, 38, 52, 66, 80}), callback.values);
    EXPECT_EQ(5, merge.m_nInsertCount);
}

TEST(ContactMerge, IdenticalNewContactsMergeIntoTheFirstAdded) {
    // The contact on the device has the same name but phone 777. With phone 555 the numbers
    // differ, and without one just one side has a phone group; both ways it is no match, so the
    // first copy is added as new.
    for (bool withPhone : {false, true}) {
        SCOPED_TRACE(withPhone);
        ST_CONTACT_USER_INFO s = Person(0, "Kim", "Park");
        if (withPhone) WithPhone(s, 1, "555");
        WithItem(s, CONTACT_TYPE_EMAIL, 1, {{"value", "k@p"}});
        ST_CONTACT_USER_INFO s1 = s, s2 = s;
        s1.id = -1;
        s2.id = -2;
        ST_CONTACT_USER_INFO device = Person(10, "Kim", "Park");
        WithPhone(device, 1, "777");
        MAP_CONTACT_USER_INFO src = Collection({s1, s2});
        MAP_CONTACT_USER_INFO dst = Collection({device});
        CContactMerge merge;
        merge.DoMerge(src, dst, nullptr);
        EXPECT_EQ(1, merge.m_nInsertCount);
        EXPECT_EQ(1, merge.m_nMergeCount);
        // The second copy matched the new contact -2 and added nothing to it.
        ASSERT_EQ(2u, dst.size());
        EXPECT_EQ(-2, dst[-2].id);
        // Equal group counts and a single e-mail show that the second copy was compared with the
        // one just added and found nothing to add.
        EXPECT_EQ(s.other.size(), dst[-2].other.size());
        EXPECT_EQ(1u, dst[-2].other[CONTACT_TYPE_EMAIL].size());
        EXPECT_TRUE(dst[-2].other[CONTACT_TYPE_EMAIL][1].modified);
        EXPECT_EQ(1u, dst[10].other.size());
        EXPECT_FALSE(dst[10].other[CONTACT_TYPE_PHONE][1].modified);
        EXPECT_EQ(std::set<int>{-2}, merge.m_setChangedIds);
    }
}

TEST(ContactMerge, ContactsAddedLaterAreTriedFirst) {
    ST_CONTACT_USER_INFO a = Person(-3, "Ann", ""), b = Person(-2, "Ann", ""),
                         c = Person(-1, "Ann", "");
    WithPhone(a, 1, "1");
    WithPhone(b, 1, "2");
    WithPhone(c, 1, "1");
    WithPhone(c, 2, "2");
    // The URL is on the last contact alone, so the place where it turns up shows which of the two
    // candidates was chosen.
    WithItem(c, CONTACT_TYPE_URL, 1, {{"value", "u"}});
    MAP_CONTACT_USER_INFO src = Collection({a, b, c});
    MAP_CONTACT_USER_INFO dst;
    CContactMerge merge;
    merge.DoMerge(src, dst, nullptr);
    // The first contact has phone 1 and the second phone 2, so they do not match each other and
    // both are added. The third has both numbers and fits either one; the walk goes in key order,
    // and -3 comes before -2.
    EXPECT_EQ(2, merge.m_nInsertCount);
    EXPECT_EQ(1, merge.m_nMergeCount);
    // -3 became -2 and -2 became -3; the last one reached -3 (phone 2) first.
    EXPECT_EQ("2", dst[-3].other[CONTACT_TYPE_PHONE][1].fields["value"]);
    EXPECT_EQ(1u, dst[-3].other.count(CONTACT_TYPE_URL));
    EXPECT_EQ(0u, dst[-2].other.count(CONTACT_TYPE_URL));
    // Two contacts were added as -2 and -3, so the counter stands at -3 and -3 + 4 gives 1. It
    // holds the last id given out, not the next one.
    EXPECT_EQ(1, merge.m_nLastNewId + 4);
}

TEST(ContactMerge, LookupsInsertWhatTheWalkRead) {
    ST_CONTACT_USER_INFO s = Person(-1, "Zed", "");
    WithItem(s, CONTACT_TYPE_PHONE, 1, {{"type", "home"}});  // no value: skipped
    WithPhone(s, 2, "9");
    // Each contact stops the comparison at a different point: 1 has another name, 2 has the name
    // but no phone value, 3 matches, and 4 lies behind the match and must not be touched.
    ST_CONTACT_USER_INFO d1 = Person(1, "", "", "Co"), d2 = Person(2, "zed", ""),
                         d3 = Person(3, "Zed", ""), d4 = Person(4, "Other", "");
    WithItem(d2, CONTACT_TYPE_PHONE, 1, {{"type", "work"}});
    WithPhone(d3, 1, "9");
    WithItem(d4, CONTACT_TYPE_PHONE, 1, {{"type", "work"}});
    MAP_CONTACT_USER_INFO src = Collection({s}), dst = Collection({d1, d2, d3, d4});
    CContactMerge merge;
    merge.DoMerge(src, dst, nullptr);
    ASSERT_EQ(1, merge.m_nMergeCount);
    // Contacts up to the match (3) hold both name keys; the one after does not.
    for (int id : {1, 2, 3}) EXPECT_EQ(1u, dst[id].base.count("last name")) << id;
    EXPECT_EQ(0u, dst[4].base.count("last name"));
    EXPECT_EQ(1u, dst[1].base.count("first name"));
    // Company is read without adding it on the destination.
    EXPECT_EQ(0u, dst[2].base.count("company name"));
    EXPECT_EQ(1u, src[-1].base.count("company name"));
    // Phone items the rule compared hold "value".
    EXPECT_EQ(1u, dst[2].other[CONTACT_TYPE_PHONE][1].fields.count("value"));
    EXPECT_EQ(1u, src[-1].other[CONTACT_TYPE_PHONE][1].fields.count("value"));
    EXPECT_EQ(0u, dst[4].other[CONTACT_TYPE_PHONE][1].fields.count("value"));
    // The source's value-less phone item differs from the match's ("type") and is appended.
    EXPECT_TRUE(dst[3].other[CONTACT_TYPE_PHONE][2].modified);
    // Contacts 1 and 2 gained empty keys from being read, but reading does not count as a change.
    EXPECT_EQ(std::set<int>{3}, merge.m_setChangedIds);
}

TEST(ContactMerge, TypeDescriptions) {
    // Codes without a text of their own give "unknown". That includes 13, although the merge
    // handles a group of that type like the others.
    const std::pair<int, const char*> cases[] = {{3, "PhoneNum"}, {4, "Emai"}, {5, "Address"},
                                                 {12, "Date"}, {13, "unknown"}, {22, "Url"},
                                                 {23, "Relationship"}, {0, "unknown"}};
    for (const auto& c : cases) EXPECT_EQ(c.second, GetContactOtherInfoTypeDesc(c.first)) << c.first;
}

// Random collections drawn from small pools, so that names, companies and
// phones collide often, against the plain walk.
MAP_CONTACT_USER_INFO RandomCollection(std::mt19937& rng, int count, int firstId, int step) {
    // "An" + "nLee" and "Ann" + "Lee" join to the same text, so the pools also produce matches
    // across a different split of the name, besides those that differ in case.
    const char* firsts[] = {"", "Ann", "ANN", "ann", "Bo", "An"};
    const char* lasts[] = {"", "Lee", "nLee", "LEE"};
    const char* companies[] = {"", "Acme", "ACME", "Globex"};
    const char* phones[] = {"", "1", "2", "3"};
    const char* dates[] = {"", "plist$$PLIST_DATE$$__5", "plist$$PLIST_DATE$$__9"};
    auto pick = [&rng](int n) { return static_cast<int>(rng() % n); };
    MAP_CONTACT_USER_INFO map;
    for (int i = 0; i < count; ++i) {
        const int id = firstId + i * step;
        ST_CONTACT_USER_INFO c = Person(id, firsts[pick(6)], lasts[pick(4)], companies[pick(4)]);
        if (pick(3) == 0) c.base["notes"] = "n" + std::to_string(pick(2));
        // The path does not exist, so an image already on the destination counts as missing and
        // the rule that replaces it is used.
        if (pick(4) == 0) c.base["image"] = "/nonexistent/" + std::to_string(pick(2));
        // Of the four outcomes, 0 gives no phone group, 1 an empty group, and 2 and 3 one or two
        // phones. All the states the match rule tells apart therefore occur.
        const int groupPick = pick(4);
        if (groupPick > 0) c.other[CONTACT_TYPE_PHONE];
        // Ids run from -1 to 3 and may repeat, in which case the later phone replaces the earlier
        // one. The e-mail ids below start at -2, so numbering after negative ids is covered as
        // well.
        for (int p = 0; p < groupPick - 1; ++p) WithPhone(c, pick(5) - 1, phones[pick(4)]);
        for (int d = pick(3); d > 0; --d)
            WithItem(c, CONTACT_TYPE_DATE, pick(4), {{"value", dates[pick(3)]}});
        for (int e = pick(3); e > 0; --e)
            WithItem(c, CONTACT_TYPE_EMAIL, pick(9) - 2, {{"value", phones[pick(4)]}, {"type", "home"}});
        map[id] = c;
    }
    return map;
}

TEST(ContactMerge, SameResultAsThePlainWalk) {
    // The fixed seed makes each run draw the same collections, so a failing round number can be
    // looked at again.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // The source has 1 to 25 contacts with ids that end at -1: round 27 gives three, numbered
        // -3 to -1. The destination has 0 to 29 contacts from id 1 in steps of 1 to 3, so some
        // rounds start with an empty destination or with gaps between ids.
        MAP_CONTACT_USER_INFO src = RandomCollection(rng, 1 + round % 25, -(1 + round % 25), 1);
        MAP_CONTACT_USER_INFO dst = RandomCollection(rng, round % 30, 1, 1 + round % 3);
        // Both sides are copied before either merge runs, because merging changes the source too.
        MAP_CONTACT_USER_INFO refSrc = src, refDst = dst;
        const MergeReferenceCounts expected = ReferenceMerge(refSrc, refDst);
        CContactMerge merge;
        // Even rounds take the normal way in. Odd rounds set the destination and feed the contacts
        // one by one, which must give the same counters and collections.
        if (round % 2 == 0) {
            merge.DoMerge(src, dst, nullptr);
        } else {
            // One step at a time: the index is made for the destination
            // alone and grows with the contacts the merge adds.
            merge.m_pMapDst = &dst;
            for (auto& entry : src) merge.ParseSrcContact(&entry.second);
        }
        EXPECT_EQ(expected.inserted, merge.m_nInsertCount);
        EXPECT_EQ(expected.merged, merge.m_nMergeCount);
        ASSERT_EQ("", DescribeCollectionDifference(refDst, dst));
        // The source is compared as well, since the lookups insert keys there; an index that
        // skipped a comparison the plain walk makes could leave one out.
        ASSERT_EQ("", DescribeCollectionDifference(refSrc, src));
    }
}

}  // namespace
