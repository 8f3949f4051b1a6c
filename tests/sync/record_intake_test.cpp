// The parser object's record intake and the session's frame decoding, on messages built in
// memory.
#include "contacts/support/ContactTestUtil.h"
#include "sync/support/SyncTestSupport.h"

#include "Module/Trellis/protocol/AppProtocol.h"
#include "Module/Trellis/protocol/ContactDataParse.h"
#include "Module/Trellis/protocol/ContactProtocol.h"
#include "Module/Trellis/tool/PlistTool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace synctest;

namespace {

// The message with every occurrence of the marker text replaced, in its binary form, by the
// same number of bytes of the replacement (which may hold a zero byte, as a device may send).
Plist withBytes(const Plist& message, const std::string& marker, const std::string& replacement) {
    // A binary property list finds its objects through a table of byte offsets, so a replacement
    // of another length would shift the objects and break the table.
    std::string bin = message.toBinary();
    // Searching on from at + 1 always moves forward, so the loop ends even if the replacement
    // contains the marker.
    for (size_t at = bin.find(marker); at != std::string::npos; at = bin.find(marker, at + 1))
        bin.replace(at, marker.size(), replacement);
    return Plist::parse(bin);
}

// The entity name is what marks a record as a contact; a numeric key alone does not.
Plist contactRecord(const std::string& first) {
    Plist r = Plist::dict();
    r.set(CONTACT_FIELD_ENTITY_NAME, Plist::string(CONTACT_ENTITY_CONTACT));
    r.set("first name", Plist::string(first));
    return r;
}

// Names the owner in a one-element array of text, the same shape the host uses when it writes
// sub-records.
Plist phoneRecord(const std::string& value, const std::string& owner) {
    Plist r = Plist::dict();
    r.set(CONTACT_FIELD_ENTITY_NAME, Plist::string(CONTACT_ENTITY_PHONE));
    r.set("value", Plist::string(value));
    Plist link = Plist::array();
    link.append(Plist::string(owner));
    r.set("contact", link);
    return r;
}

// ["SDMessageProcessChanges", "com.apple.Contacts", records, more, "___EmptyParameterString___"]
Plist batch(Plist records, bool more) {
    // The positions matter: the records sit at index 2, the flag at 3 and the closing parameter at
    // 4, as in the messages the host sends.
    Plist m = Plist::array();
    m.append(Plist::string("SDMessageProcessChanges"));
    m.append(Plist::string("com.apple.Contacts"));
    m.append(std::move(records));
    m.append(Plist::boolean(more));
    m.append(Plist::string("___EmptyParameterString___"));
    return m;
}

// The parser is a single instance shared by the whole process and not owned by the fixture, so
// contacts taken in by one test would still be there in the next without the reset in SetUp.
class RecordIntake : public ::testing::Test {
protected:
    void SetUp() override {
        parser->Reset();
        // AddBaseInfo has no directory parameter, so tests that call it directly depend on this
        // member for where image files are written.
        parser->m_strBackupDir = dir.path();
    }
    CContactDataParse* parser = CContactDataParse::GetInstance();
    TempDir dir;
};

// Keys read type/contact/index. The phone 3/2/0 arrives a batch before contact 2 and has to be
// held until that contact comes. Both intake methods must accept contacts and sub-records alike,
// since the device may mix them in any batch.
TEST_F(RecordIntake, ContactsAndSubRecordsAreTakenFromWhicheverBatchTheyComeIn) {
    Plist first = Plist::dict();
    first.set("1", contactRecord("Ann"));
    first.set("3/1/0", phoneRecord("100", "1"));  // a contact and its phone in one batch
    first.set("3/2/0", phoneRecord("200", "2"));  // before its contact
    parser->OnRecvBaseInfo(dir.path(), batch(first, true).get());
    Plist second = Plist::dict();
    second.set("2", contactRecord("Bob"));        // a contact in a later batch
    second.set("3/2/1", phoneRecord("201", "2"));
    second.set("4/9/0", phoneRecord("lost", "9"));  // its contact never comes
    parser->OnRecvOtherInfo(dir.path(), batch(second, false).get());

    MAP_CONTACT_USER_INFO& got = parser->m_mapContact;
    // Checked before the lookups below, because indexing the map would itself create a missing
    // contact.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].base["first name"], "Ann");
    EXPECT_EQ(got[1].other[CONTACT_TYPE_PHONE][0].fields["value"], "100");
    EXPECT_EQ(got[2].base["first name"], "Bob");
    EXPECT_EQ(got[2].other[CONTACT_TYPE_PHONE][0].fields["value"], "200");
    EXPECT_EQ(got[2].other[CONTACT_TYPE_PHONE][1].fields["value"], "201");
    // A sub-record alone must not bring a contact into being.
    EXPECT_FALSE(got.count(9));
}

// The first three records are proper contacts, so only their keys can rule them out: a sign, a
// trailing letter, a trailing slash. The group has a good key, so only its entity name can.
TEST_F(RecordIntake, OnlyNumericKeysOfContactRecordsMakeContacts) {
    Plist records = Plist::dict();
    for (const char* key : {"-5", "12a", "7/"}) records.set(key, contactRecord(key));
    Plist group = Plist::dict();
    group.set(CONTACT_FIELD_ENTITY_NAME, Plist::string("com.apple.contacts.Group"));
    group.set("name", Plist::string("Friends"));
    records.set("4", group);
    parser->OnRecvBaseInfo(dir.path(), batch(records, false).get());
    EXPECT_TRUE(parser->m_mapContact.empty());
}

// Numbers, booleans, empty data and a date of zero are all dropped from a base record. Texts,
// other dates and non-empty data are kept.
TEST_F(RecordIntake, BaseRecordValues) {
    Plist numbers = Plist::dict();
    numbers.set("count", Plist::uinteger(3));
    numbers.set("flag", Plist::boolean(true));
    numbers.set("empty photo", Plist::data(""));
    numbers.set("epoch", Plist::date(0, 0));
    // True means that the key was acceptable, not that a contact was made.
    EXPECT_TRUE(parser->AddBaseInfo("5", numbers.get()));
    EXPECT_FALSE(parser->m_mapContact.count(5));  // nothing usable: no contact
    EXPECT_FALSE(parser->AddBaseInfo("", numbers.get()));
    EXPECT_FALSE(parser->AddBaseInfo("-5", numbers.get()));

    Plist full = contactRecord("Dee");
    full.set("birthday", Plist::date(100, 0));
    full.set("epoch", Plist::date(0, 0));
    full.set("image", Plist::data("\x89PNG"));
    full.set("count", Plist::uinteger(3));
    ASSERT_TRUE(parser->AddBaseInfo("6", full.get()));
    ST_CONTACT_USER_INFO& dee = parser->m_mapContact[6];
    EXPECT_EQ(dee.id, 6);
    EXPECT_EQ(dee.base["birthday"], dateValue(100));
    EXPECT_FALSE(dee.base.count("epoch"));
    EXPECT_FALSE(dee.base.count("count"));
    // The stored image value is a path with a backslash before the file name. Only the name is
    // taken from it, to find the file in imageData under the backup directory. Without a
    // backslash, rfind gives npos, adding 1 wraps to 0, and the whole value is used.
    Bytes image = ReadFileBytes(dir.path() + "/imageData/" + dee.base["image"].substr(dee.base["image"].rfind('\\') + 1));
    EXPECT_EQ(std::string(image.begin(), image.end()), "\x89PNG");
}

// The rejected keys have too few parts, too many, a negative contact, a type that is no number,
// and an empty contact. Contact 12 exists beforehand, so the keys that name it fail for their form
// and not for a missing owner.
TEST_F(RecordIntake, SubRecordKeysNeedThreeNumbers) {
    ASSERT_TRUE(parser->AddBaseInfo("12", contactRecord("Eve").get()));
    Plist phone = phoneRecord("1", "12");
    for (const char* key : {"3/12", "3/12/1/0", "3/-1/0", "x/12/0", "3//0"})
        EXPECT_FALSE(parser->AddOtherInfo(key, phone.get())) << key;
    // Only data and arrays: an empty group under the contact.
    Plist odd = Plist::dict();
    odd.set("blob", Plist::data("abc"));
    odd.set("contact", Plist::array());
    EXPECT_TRUE(parser->AddOtherInfo("22/12/0", odd.get()));
    // count comes first because the indexing on the next line would create the group and hide its
    // absence.
    ASSERT_TRUE(parser->m_mapContact[12].other.count(CONTACT_TYPE_URL));
    EXPECT_TRUE(parser->m_mapContact[12].other[CONTACT_TYPE_URL].empty());
}

TEST_F(RecordIntake, TextsHoldingAZeroCharacterDoNotStopTheHost) {
    // A text that is not plain ASCII travels as UTF-16; a device can put a U+0000 into it,
    // which libplist turns into a text longer than its first zero byte.
    const std::string marker = "\xC3\xA9ZZ";  // "éZZ"
    Plist records = Plist::dict();
    Plist c = contactRecord("Zed");
    c.set("notes", Plist::string(marker));
    records.set("1", c);
    records.set("3/1/0", phoneRecord(marker, "1"));
    Plist message = batch(records, false);
    message.append(Plist::string(marker));
    // In UTF-16 the marker is 00 E9 00 5A 00 5A. Replacing its last four bytes with 00 00 00 41
    // leaves é, U+0000 and A, which libplist returns as the UTF-8 bytes C3 A9 00 41. The explicit
    // lengths are needed because a plain literal would end at its first zero byte.
    Plist sent = withBytes(message, std::string("\0Z\0Z", 4), std::string("\0\0\0A", 4));
    ASSERT_TRUE(sent);
    parser->OnRecvBaseInfo(dir.path(), sent.get());
    const std::string want("\xC3\xA9\0A", 4);
    EXPECT_EQ(parser->m_mapContact[1].base["notes"], want);
    EXPECT_EQ(parser->m_mapContact[1].other[CONTACT_TYPE_PHONE][0].fields["value"], want);
    // The search must also cope with the message's last item, which holds such a text.
    EXPECT_TRUE(my_plist_array_find_string(sent.get(), "SDMessageProcessChanges", false));
}

// The keys are the ids the host sent and the values the ids the device gave them. A value of the
// wrong type costs only its own pair: the call still returns true and the other pairs are kept.
TEST_F(RecordIntake, RemapPairsFromEveryDictionary) {
    Plist m = Plist::array();
    m.append(Plist::string("SDMessageRemapRecordIdentifiers"));
    m.append(Plist::string("com.apple.Contacts"));
    Plist remap = Plist::dict();
    remap.set("-1", Plist::string("40"));
    remap.set("-2", Plist::string("41"));
    remap.set("-3", Plist::uinteger(42));  // not a text: skipped
    m.append(remap);
    std::map<int, int> got;
    EXPECT_TRUE(parser->OnRecvUpdateRecordID(m.get(), got));
    EXPECT_EQ(got, (std::map<int, int>{{-1, 40}, {-2, 41}}));
}

// ---- frames ----

std::string frame(uint32_t length, const std::string& body) {
    // A frame is a four-byte length, highest byte first, followed by the body; 100 becomes 00 00
    // 00 64. The length is passed separately from the body so that a case can announce a size that
    // does not match.
    std::string f(4, '\0');
    f[0] = static_cast<char>(length >> 24);
    f[1] = static_cast<char>(length >> 16);
    f[2] = static_cast<char>(length >> 8);
    f[3] = static_cast<char>(length);
    return f + body;
}

// The bytes are a std::string because frames contain zeros. A code of 0 means that the frame must
// decode.
struct FrameCase {
    const char* name;
    std::string bytes;
    int code;
};

class SyncFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SyncFrames, DecodeToAnArrayOrACode) {
    // Starts as a non-null dummy, so finding null after a failure proves that SyncFrameParse
    // cleared it.
    plist_t message = reinterpret_cast<plist_t>(1);
    EXPECT_EQ(SyncFrameParse(GetParam().bytes.data(), GetParam().bytes.size(), &message), GetParam().code);
    if (GetParam().code == 0) {
        ASSERT_NE(message, nullptr);
        // The lower-case text shows that passing false makes the search ignore case.
        EXPECT_TRUE(my_plist_array_find_string(message, "dlmessageping", false));
        // On success the decoded message belongs to the caller.
        plist_free(message);
    } else {
        EXPECT_EQ(message, nullptr);
    }
}

std::string pingBody() {
    Plist m = Plist::array();
    m.append(Plist::string("DLMessagePing"));
    m.append(Plist::string("x"));
    return m.toBinary();
}

// A ping whose second item is a dictionary with a key holding a zero character; libplist
// stops the process when such a key is read.
std::string zeroKeyBody() {
    // The key is plain ASCII and so is stored one byte per character, which lets it be found
    // directly in the binary form. Five bytes replace five, keeping the offsets valid.
    Plist m = Plist::array();
    m.append(Plist::string("DLMessagePing"));
    Plist d = Plist::dict();
    d.set("keyZZ", Plist::string("x"));
    m.append(d);
    std::string bin = m.toBinary();
    bin.replace(bin.find("keyZZ"), 5, std::string("key\0Z", 5));
    return bin;
}

// Writes the highest byte first, so 5 in four bytes becomes 00 00 00 05. The index is signed
// because the loop ends by going below zero.
void putBig(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A binary list of `depth` arrays, each holding the next (the last one itself when
// `loop`), with 4-byte references and offsets.
std::string nestedBody(uint32_t depth, bool loop = false) {
    // Object i is a marker byte and a reference to object i + 1; the last is an empty array of one
    // byte. With depth 3 the objects start at 8, 13 and 18, and the offset table at 19. With depth
    // 1 and loop set, the only array refers to object 0, which is itself.
    std::string out = "bplist00";
    std::string offsets;
    for (uint32_t i = 0; i < depth; ++i) {
        putBig(offsets, out.size(), 4);
        const bool last = i + 1 == depth;
        if (last && !loop) {
            out.push_back('\xA0');
        } else {
            out.push_back('\xA1');
            putBig(out, last ? i : i + 1, 4);
        }
    }
    // Taken before the offsets are appended, because the trailer must give the position where the
    // table starts.
    const uint64_t table = out.size();
    out += offsets;
    // Begins the 32-byte trailer that closes a binary property list: six zero bytes, two sizes,
    // then three eight-byte numbers.
    out += std::string(6, '\0');
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    putBig(out, depth, 8);
    putBig(out, 0, 8);  // top object
    putBig(out, table, 8);
    return out;
}

// The codes follow the order of the checks: 3005 for an incomplete header, 3006 for an
// unacceptable length, 3007 for a body shorter than announced, 3008 for a complete body that is
// not accepted as a binary array. The oversized lengths come with a one-byte body and still give
// 3006, so the length is judged before the body. The deep nesting takes about 1.8 million bytes
// and must stay within kSyncFrameMaxLength to reach 3008.
INSTANTIATE_TEST_SUITE_P(
    Frames, SyncFrames,
    ::testing::Values(FrameCase{"array", frame(static_cast<uint32_t>(pingBody().size()), pingBody()), 0},
                      FrameCase{"short header", std::string("\0\0", 2), 3005},
                      FrameCase{"zero length", frame(0, ""), 3006},
                      FrameCase{"top bit set", frame(0x80000001u, "x"), 3006},
                      FrameCase{"above the bound", frame(uint32_t(kSyncFrameMaxLength) + 1, "x"), 3006},
                      FrameCase{"short body", frame(100, pingBody()), 3007},
                      FrameCase{"no property list", frame(8, "bplist0x"), 3008},
                      // libplist would recurse through these until the stack is gone.
                      FrameCase{"200,000 levels deep", frame(static_cast<uint32_t>(nestedBody(200000).size()), nestedBody(200000)), 3008},
                      FrameCase{"an array holding itself", frame(static_cast<uint32_t>(nestedBody(1, true).size()), nestedBody(1, true)), 3008},
                      FrameCase{"key holding a zero", frame(static_cast<uint32_t>(zeroKeyBody().size()), zeroKeyBody()), 3008},
                      FrameCase{"xml", frame(static_cast<uint32_t>(Plist::array().toXml().size()), Plist::array().toXml()), 3008},
                      FrameCase{"dictionary", frame(static_cast<uint32_t>(Plist::dict().toBinary().size()), Plist::dict().toBinary()), 3008}));

}  // namespace
