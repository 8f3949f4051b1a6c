// The contact file: layout, round trips and damaged files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/tool/DBSave.h"
#include "Module/Trellis/tool/FileStreamParse.h"
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"

namespace {

// Passed to log.Has next to the function name, so a matching message logged from another place
// does not satisfy the check.
const char kDBSave[] = "Module/Trellis/tool/DBSave";

// The flag defaults to true so that the round trip can show the load clearing it; an item built
// with false could not tell the two states apart.
ST_CONTACT_OTHER_ITEM_INFO Item(std::map<std::string, std::string> fields, bool modified = true) {
    ST_CONTACT_OTHER_ITEM_INFO item;
    item.fields = std::move(fields);
    item.modified = modified;
    return item;
}

// Two contacts with every kind of field the system writes, plus a field name
// the system does not know.
MAP_CONTACT_USER_INFO SampleCollection() {
    // The collection is ordered by key, so contact -3 is written before contact 5. After a load
    // Bob is therefore -1 and Ann is -2, whatever their ids were.
    MAP_CONTACT_USER_INFO contacts;
    ST_CONTACT_USER_INFO& ann = contacts[5];
    ann.id = 5;
    ann.base = {};
    ann.base["com.apple.syncservices.RecordEntityName"] = "com.apple.contacts.Contact";
    ann.base["first name"] = "安";
    ann.base["last name"] = "Lee\xC2\xA0Jr";  // base values are kept as stored
    ann.base["birthday"] = "plist$$PLIST_DATE$$__-1234567";
    // Far longer than the other fields, so the round trip also covers a value that no small fixed
    // buffer could hold.
    ann.base["notes"] = std::string(5000, 'n');
    ann.base["x-custom"] = "";
    // The literal is split after \xA0 because a hex escape takes every hex digit that follows;
    // joined up, the 555 would become part of the escape. The last name above needs no split,
    // since J is not a hex digit.
    ann.other[3][0] = Item({{"value", "+1\xC2\xA0" "555 0100"}, {"type", "mobile"},
                            {"com.apple.syncservices.RecordEntityName", "com.apple.contacts.Phone Number"}});
    ann.other[3][7] = Item({{"value", "5550101"}, {"type", "other"}, {"label", "boat"}});
    ann.other[5][1] = Item({{"street", "1 Main St"}, {"city", "Springfield"}, {"country code", "us"}});
    ann.other[12][2] = Item({{"value", "plist$$PLIST_DATE$$__100"}, {"type", "anniversary"}});
    ST_CONTACT_USER_INFO& bob = contacts[-3];
    bob.id = -3;
    bob.base["first name"] = "Bob";
    bob.other[4][-1] = Item({{"value", "bob@example.com"}}, false);
    // The lookup alone inserts an empty group. It has to come back as a type with zero items, not
    // vanish.
    bob.other[22];  // a type without items
    return contacts;
}

// What a round trip must give: ids -1, -2, ... in file order, `modified`
// cleared, no-break spaces of sub-record values turned into spaces.
MAP_CONTACT_USER_INFO ExpectedAfterLoad(const MAP_CONTACT_USER_INFO& saved) {
    // Builds the expectation from the saved collection instead of a second hand-written one.
    // Walking the source in key order gives the file order, and the counter starts at -1 and goes
    // down by one per contact, so keys -3 and 5 become -1 and -2.
    MAP_CONTACT_USER_INFO expected;
    int id = -1;
    for (const auto& entry : saved) {
        ST_CONTACT_USER_INFO contact = entry.second;
        contact.id = id;
        for (auto& group : contact.other)
            for (auto& item : group.second) {
                item.second.modified = false;
                // Runs on item fields and leaves base values alone, which is why Ann's last name
                // keeps its no-break space while her phone number gets a plain one.
                for (auto& field : item.second.fields) FilterUtf8Space(field.second);
            }
        expected[id--] = contact;
    }
    return expected;
}

// Walks both collections in step and compares them level by level, so a failure points at one
// contact and one field. The sizes are asserted before each paired loop because only the expected
// iterator is tested against its end; with fewer actual entries the second iterator would run past
// its own. A failed assert leaves this helper, not the calling test.
void ExpectSameCollection(const MAP_CONTACT_USER_INFO& expected, const MAP_CONTACT_USER_INFO& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (auto e = expected.begin(), a = actual.begin(); e != expected.end(); ++e, ++a) {
        SCOPED_TRACE("contact " + std::to_string(e->first));
        EXPECT_EQ(e->first, a->first);
        EXPECT_EQ(e->second.id, a->second.id);
        using Fields = std::map<std::string, std::string>;
        EXPECT_EQ(static_cast<const Fields&>(e->second.base), static_cast<const Fields&>(a->second.base));
        ASSERT_EQ(e->second.other.size(), a->second.other.size());
        for (auto eg = e->second.other.begin(), ag = a->second.other.begin(); eg != e->second.other.end();
             ++eg, ++ag) {
            EXPECT_EQ(eg->first, ag->first);
            ASSERT_EQ(eg->second.size(), ag->second.size());
            for (auto ei = eg->second.begin(), ai = ag->second.begin(); ei != eg->second.end(); ++ei, ++ai) {
                EXPECT_EQ(ei->first, ai->first);
                EXPECT_EQ(ei->second.fields, ai->second.fields);
                EXPECT_EQ(ei->second.modified, ai->second.modified);
            }
        }
    }
}

class ContactFileTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name = "contact.db") const { return dir.File(name); }
    // Must give the same text as CDBSave::GetContactImageDir for a file in this folder:
    // backslashes around imageData even where the folder itself is written with slashes. The
    // result ends in a separator.
    std::string ImageDir() const { return dir.path() + "\\imageData\\"; }

    TempDir dir;
    LogCapture log;
};

TEST_F(ContactFileTest, RoundTripKeepsEveryFieldAndNumbersContactsInFileOrder) {
    const MAP_CONTACT_USER_INFO saved = SampleCollection();
    // The save takes a pointer to a collection it may change, so it works on a copy and the
    // expectation is computed from the untouched original.
    MAP_CONTACT_USER_INFO copy = saved;
    ASSERT_TRUE(CDBSave::SaveContactToFile(Path(), &copy));

    MAP_CONTACT_USER_INFO loaded;
    loaded[42].id = 42;  // cleared by the load
    ASSERT_TRUE(CDBSave::LoadContactFromFile(Path(), &loaded)) << log.Dump();
    ExpectSameCollection(ExpectedAfterLoad(saved), loaded);
    EXPECT_EQ("Lee\xC2\xA0Jr", loaded[-2].base["last name"]);
    EXPECT_EQ("+1 555 0100", loaded[-2].other[3][0].fields["value"]);
    EXPECT_TRUE(log.Entries().empty()) << log.Dump();
}

TEST_F(ContactFileTest, EmptyCollectionIsHeaderCountAndTail) {
    MAP_CONTACT_USER_INFO empty;
    ASSERT_TRUE(CDBSave::SaveContactToFile(Path(), &empty));
    const Bytes plain = ReadPlainContactFile(Path());
    EXPECT_EQ(PlainBuilder().Header().Int(0).Tail().bytes(), plain);
    // Sixteen header bytes, four for the contact count and eight for the tail make 28. The tail is
    // a mark followed by the file length, so the length sits at offset 24 and counts the whole
    // file, its own four bytes included.
    EXPECT_EQ(28u, plain.size());
    EXPECT_EQ(28, IntAt(plain, 24));

    MAP_CONTACT_USER_INFO loaded;
    EXPECT_TRUE(CDBSave::LoadContactFromFile(Path(), &loaded));
    EXPECT_TRUE(loaded.empty());
    // Without the class name this is another function, which takes a reference instead of a
    // pointer. For the same file, which holds no contacts, it is expected to return false where
    // the CDBSave member returns true.
    EXPECT_FALSE(LoadContactFromFile(Path(), loaded));
}

TEST_F(ContactFileTest, LayoutOfOneContact) {
    MAP_CONTACT_USER_INFO contacts;
    contacts[7].id = 7;
    contacts[7].base["first name"] = "Al";
    contacts[7].other[4][2] = Item({{"value", "a@b"}});
    contacts[9].id = 9;  // no fields, no sub-records
    ASSERT_TRUE(CDBSave::SaveContactToFile(Path(), &contacts));
    // After the contact count, each record is a begin mark, the id, the number of base fields and
    // the fields, then -1 and the number of types. Each type holds its code and item count, each
    // item its id and field count. So 4, 1, 2, 1 reads as type 4 with one item, whose id is 2 and
    // which has one field. Contact 9 shows that -1 and a type count of 0 are written even when
    // there is nothing to list. The ids are stored as they are; numbering from -1 happens on
    // loading.
    const Bytes expected = PlainBuilder()
                               .Header()
                               .Int(2)
                               .Int(static_cast<int32_t>(0xEEEEEEEE)).Int(7).Int(1)
                               .Mark().String("first name").String("Al").Mark()
                               .Int(-1).Int(1).Int(4).Int(1).Int(2).Int(1)
                               .Mark().String("value").String("a@b").Mark()
                               .Int(static_cast<int32_t>(0xEEEEEEEE)).Int(9).Int(0).Int(-1).Int(0)
                               .Tail()
                               .bytes();
    EXPECT_EQ(expected, ReadPlainContactFile(Path()));
}

TEST_F(ContactFileTest, EveryByteIsScrambled) {
    MAP_CONTACT_USER_INFO contacts = SampleCollection();
    ASSERT_TRUE(CDBSave::SaveContactToFile(Path(), &contacts));
    const Bytes stored = ReadFileBytes(Path());
    const Bytes plain = ReadPlainContactFile(Path());
    // Scrambling keeps the length, so offsets worked out on the plain bytes hold for the stored
    // file as well.
    ASSERT_EQ(stored.size(), plain.size());
    EXPECT_NE(0, std::memcmp(stored.data(), ".qz.data", 8));
    EXPECT_EQ(0, std::memcmp(plain.data(), ".qz.data", 8));
    EXPECT_EQ(std::string::npos, std::string(stored.begin(), stored.end()).find("first name"));

    // The scrambler is a byte bijection that the reader undoes exactly.
    Bytes all(256);
    // The buffer holds every byte value once. If the scrambled buffer still has 256 different
    // values, no two inputs share an output and the step can be undone. The check against the
    // input rules out a scrambler that changes nothing, and the last argument of EncryptData picks
    // the direction.
    for (int b = 0; b < 256; ++b) all[b] = static_cast<unsigned char>(b);
    Bytes scrambled = all;
    CFileStreamParse scrambler;
    scrambler.m_bEncrypt = true;
    scrambler.EncryptData(scrambled.data(), 256, true);
    EXPECT_EQ(256u, std::set<unsigned char>(scrambled.begin(), scrambled.end()).size());
    EXPECT_NE(all, scrambled);
    scrambler.EncryptData(scrambled.data(), 256, false);
    EXPECT_EQ(all, scrambled);
}

// The output depends on the collection alone: nothing in it may vary from one save to the next,
// such as a time or a random value. It also shows that the first save leaves the collection in a
// state that writes the same bytes again.
TEST_F(ContactFileTest, TwoFilesOfOneCollectionAreIdentical) {
    MAP_CONTACT_USER_INFO contacts = SampleCollection();
    ASSERT_TRUE(CDBSave::SaveContactToFile(Path("a.db"), &contacts));
    ASSERT_TRUE(CDBSave::SaveContactToFile(Path("b.db"), &contacts));
    EXPECT_EQ(ReadFileBytes(Path("a.db")), ReadFileBytes(Path("b.db")));
}

TEST_F(ContactFileTest, TextWithNulReadsBackUpToTheNul) {
    MAP_CONTACT_USER_INFO contacts;
    // The explicit length 5 is needed, since building the string from the literal alone would
    // already stop at the NUL and the save would not see the rest.
    contacts[1].base["notes"] = std::string("ab\0cd", 5);
    ASSERT_TRUE(CDBSave::SaveContactToFile(Path(), &contacts));
    MAP_CONTACT_USER_INFO loaded;
    ASSERT_TRUE(CDBSave::LoadContactFromFile(Path(), &loaded));
    EXPECT_EQ("ab", loaded[-1].base["notes"]);
}

struct ImageCase {
    // The path as the program holds it; the save has to reduce it to the part after the last
    // separator, of either kind.
    const char* inMemory;
    const char* stored;  // the name the file must hold
};

class ImageNameTest : public ContactFileTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageNameTest, FileHoldsTheNameAndReaderPutsItInTheImageFolder) {
    MAP_CONTACT_USER_INFO contacts;
    // The contact's id member is not set in this test, yet the expected record holds id 1, which
    // is the map key.
    contacts[1].base["image"] = GetParam().inMemory;
    ASSERT_TRUE(CDBSave::SaveContactToFile(Path(), &contacts));
    const Bytes expected = PlainBuilder()
                               .Header().Int(1).Int(static_cast<int32_t>(0xEEEEEEEE)).Int(1).Int(1)
                               .Mark().String("image").String(GetParam().stored).Mark()
                               .Int(-1).Int(0).Tail().bytes();
    EXPECT_EQ(expected, ReadPlainContactFile(Path()));

    MAP_CONTACT_USER_INFO loaded;
    ASSERT_TRUE(CDBSave::LoadContactFromFile(Path(), &loaded));
    // ImageDir already ends in a backslash and the reader puts another before the name, so the
    // expected path has two in a row. With an empty stored name it is the folder followed by both
    // of them.
    EXPECT_EQ(ImageDir() + "\\" + GetParam().stored, loaded[-1].base["image"]);
}

// The cut is at whichever separator comes last, so in the mixed path the backslash counts and the
// earlier slash does not, and dots have no effect. A name without a separator is stored as empty
// text. The reader differs here: it keeps a bare name that is already in a file.
INSTANTIATE_TEST_SUITE_P(
    Separators, ImageNameTest,
    ::testing::Values(ImageCase{"C:\\cache\\contact_backup\\imageData\\3_1_0.png", "3_1_0.png"},
                      ImageCase{"/tmp/cache//imageData/3_1_0.png", "3_1_0.png"},
                      ImageCase{"/tmp\\mixed/a.b.png", "a.b.png"},
                      ImageCase{"no-separator.png", ""},
                      ImageCase{"", ""}));

// Files that a writer of this format would not produce but a reader must
// take as the format says: a repeated name, id or code keeps the last one,
// a count that is not positive reads nothing.
TEST_F(ContactFileTest, RepeatedKeysKeepTheLastAndNonPositiveCountsReadNothing) {
    const int32_t begin = static_cast<int32_t>(0xEEEEEEEE);
    PlainBuilder file;
    file.Header().Int(3)
        // repeated base name, repeated item id, repeated field name, repeated type code
        .Int(begin).Int(50).Int(2)
        .Mark().String("first name").String("Old").Mark()
        .Mark().String("first name").String("New").Mark()
        .Int(-1).Int(3)
        .Int(3).Int(2)
        .Int(1).Int(1).Mark().String("value").String("first").Mark()
        .Int(1).Int(2).Mark().String("value").String("second").Mark()
        .Mark().String("value").String("third").Mark()
        .Int(4).Int(1).Int(0).Int(1).Mark().String("value").String("kept").Mark()
        .Int(3).Int(1).Int(5).Int(0)
        // negative base field count and negative type count
        .Int(begin).Int(60).Int(-3).Int(-1).Int(-2)
        // negative item count, negative field count
        .Int(begin).Int(70).Int(0).Int(-1).Int(2)
        .Int(12).Int(-4)
        .Int(13).Int(1).Int(9).Int(-7)
        .Tail();
    // The records carry ids 50, 60 and 70 but are found as -1, -2 and -3, because a load numbers
    // contacts by their place in the file.
    WritePlainContactFile(Path(), file.bytes());
    MAP_CONTACT_USER_INFO loaded;
    ASSERT_TRUE(CDBSave::LoadContactFromFile(Path(), &loaded)) << log.Dump();
    ASSERT_EQ(3u, loaded.size());

    const ST_CONTACT_USER_INFO& first = loaded[-1];
    EXPECT_EQ(-1, first.id);
    EXPECT_EQ(1u, first.base.size());
    EXPECT_EQ("New", first.base.at("first name"));
    ASSERT_EQ(2u, first.other.size());
    // Contact 50 lists type 3, then 4, then 3 again. The last group of type 3 holds just item 5
    // without fields, so item 1 of the earlier group must be gone, not merged in.
    ASSERT_EQ(1u, first.other.at(3).size()) << "the second group of type 3 replaces the first";
    EXPECT_TRUE(first.other.at(3).at(5).fields.empty());
    EXPECT_EQ("kept", first.other.at(4).at(0).fields.at("value"));

    EXPECT_TRUE(loaded[-2].base.empty());
    EXPECT_TRUE(loaded[-2].other.empty());
    const ST_CONTACT_OTHER_INFO& third = loaded[-3].other;
    ASSERT_EQ(2u, third.size());
    // A count of -4 stops the items from being read, but the type itself was read and stays as an
    // empty group. The same holds one level down for item 9 with its field count of -7.
    EXPECT_TRUE(third.at(12).empty());
    ASSERT_EQ(1u, third.at(13).size());
    EXPECT_TRUE(third.at(13).at(9).fields.empty());

    // Within one group a repeated item id replaces the item, and within one
    // item a repeated field name keeps the last value.
    PlainBuilder items;
    // The first file cannot show these two rules, since its later type 3 group replaced the one
    // with the repeated item. Here that group stands alone: item 1 is first given "first", then
    // replaced by an item whose field goes from "second" to "third".
    items.Header().Int(1).Int(begin).Int(1).Int(0).Int(-1).Int(1)
        .Int(3).Int(2)
        .Int(1).Int(1).Mark().String("value").String("first").Mark()
        .Int(1).Int(2).Mark().String("value").String("second").Mark()
        .Mark().String("value").String("third").Mark()
        .Tail();
    WritePlainContactFile(Path(), items.bytes());
    ASSERT_TRUE(CDBSave::LoadContactFromFile(Path(), &loaded)) << log.Dump();
    ASSERT_EQ(1u, loaded.size());
    ASSERT_EQ(1u, loaded[-1].other.at(3).size());
    EXPECT_EQ((std::map<std::string, std::string>{{"value", "third"}}), loaded[-1].other.at(3).at(1).fields);

    // A contact count that is not positive reads no record, only the tail.
    for (int32_t count : {0, -1, static_cast<int32_t>(0x80000000)}) {
        PlainBuilder empty;
        empty.Header().Int(count).Tail();
        WritePlainContactFile(Path(), empty.bytes());
        // Put in before each load so that an empty result proves the collection was cleared;
        // without it, a load that did nothing would pass too.
        loaded[8].id = 8;
        EXPECT_TRUE(CDBSave::LoadContactFromFile(Path(), &loaded)) << count;
        EXPECT_TRUE(loaded.empty()) << count;
    }
    EXPECT_TRUE(log.Entries().empty()) << log.Dump();
}

// The container on its own: refusals of a closed object, the modes, the
// caller's buffer, a short read.
TEST_F(ContactFileTest, StreamRefusesWhatItCannotDo) {
    // Nothing has opened this object. Write and Read answer -1, while ReadInt has no separate
    // error value and gives 0, the same as for a stored zero. A caller that must tell them apart
    // needs another check, such as a mark or the tail.
    CFileStreamParse closed;
    char byte = 'x';
    EXPECT_EQ(-1, closed.Write(&byte, 1));
    EXPECT_EQ(-1, closed.Read(&byte, 1));
    EXPECT_EQ(0, closed.ReadInt());
    EXPECT_FALSE(closed.VerifyTail());
    EXPECT_TRUE(closed.Init(Path("other-mode.db"))) << "mode 0 opens nothing";
    EXPECT_EQ(nullptr, closed.m_pFile);
    EXPECT_TRUE(ReadFileBytes(Path("other-mode.db")).empty());

    {
        // The inner block matters: no call in it writes the tail, yet the file has one when it is
        // read back, after the writer has gone out of scope. Mode and scrambling are plain members
        // and have to be set before Init.
        CFileStreamParse writer;
        writer.m_nMode = FILE_STREAM_MODE_WRITE;
        writer.m_bEncrypt = true;
        ASSERT_TRUE(writer.Init(Path()));
        EXPECT_EQ(0, writer.m_nFileLen);
        const std::string text = "caller's bytes";
        std::string buffer = text;
        EXPECT_EQ(static_cast<int>(buffer.size()), writer.Write(buffer.data(), static_cast<int>(buffer.size())));
        EXPECT_EQ(text, buffer) << "the caller's buffer stays as it is";
        EXPECT_EQ(-1, writer.Write(buffer.data(), 0));
        EXPECT_EQ(-1, writer.Write(nullptr, 4));
        EXPECT_EQ(4, writer.WriteInt(0x01020304));
    }
    const Bytes plain = ReadPlainContactFile(Path());
    // The header takes bytes 0 to 15, the text 16 to 29 and the int 30 to 33. The tail mark
    // follows at 34 and the length at 38, which makes 42 bytes in all.
    ASSERT_EQ(16u + 14 + 4 + 8, plain.size());
    EXPECT_EQ(0x01020304, IntAt(plain, 30));
    EXPECT_EQ(static_cast<int32_t>(0xCCCCCCCC), IntAt(plain, 34));
    EXPECT_EQ(42, IntAt(plain, 38));

    CFileStreamParse reader;
    reader.m_nMode = FILE_STREAM_MODE_READ;
    reader.m_bEncrypt = true;
    ASSERT_TRUE(reader.Init(Path()));
    EXPECT_EQ(42, reader.m_nFileLen);
    // Exactly as long as the text, with no room for a terminator, so the strings built from it are
    // given their length.
    char text[14];
    EXPECT_EQ(14, reader.Read(text, 14));
    EXPECT_EQ("caller's bytes", std::string(text, 14));
    EXPECT_EQ(-1, reader.Read(text, -1));
    EXPECT_EQ(0x01020304, reader.ReadInt());
    // The tail is taken in this order: SkipMark passes its mark, then VerifyTail checks the end.
    // After both, the file is used up and the next Read returns 0, which differs from the -1 for a
    // refused call.
    EXPECT_TRUE(reader.SkipMark());
    EXPECT_TRUE(reader.VerifyTail());
    std::memset(text, 'u', sizeof(text));
    EXPECT_EQ(0, reader.Read(text, 4)) << "0 at the end of the file";
    EXPECT_EQ(std::string(14, 'u'), std::string(text, 14)) << "nothing read leaves the buffer untouched";
    EXPECT_EQ(0, reader.ReadInt());

    // A wrong header closes the file again.
    WritePlainContactFile(Path("bad.db"), PlainBuilder().Int(1).Int(2).Int(3).Int(4).bytes());
    // Four ints make sixteen bytes, the size of a real header, so Init has to refuse this file for
    // its content and not for being too short.
    CFileStreamParse bad;
    bad.m_nMode = FILE_STREAM_MODE_READ;
    bad.m_bEncrypt = true;
    EXPECT_FALSE(bad.Init(Path("bad.db")));
    EXPECT_EQ(nullptr, bad.m_pFile);
}

// A stored image name is outside input: only its last component may reach
// the image path, whatever separators or dot components it holds.
TEST_F(ContactFileTest, CraftedImageNamesStayInsideTheImageFolder) {
    const struct {
        const char* stored;
        const char* kept;
    } cases[] = {
        {"../../../etc/passwd", "passwd"},
        {"..\\..\\secret.txt", "secret.txt"},
        {"/etc/shadow", "shadow"},
        {"..", ""},
        {".", ""},
        {"dir/..", ""},
        {"plain.png", "plain.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        PlainBuilder file;
        file.Header().Int(1).Int(static_cast<int32_t>(0xEEEEEEEE)).Int(1).Int(1)
            .Mark().String("image").String(c.stored).Mark().Int(-1).Int(0).Tail();
        WritePlainContactFile(Path(), file.bytes());
        MAP_CONTACT_USER_INFO loaded;
        ASSERT_TRUE(CDBSave::LoadContactFromFile(Path(), &loaded)) << log.Dump();
        // A last component of ".." or "." is dropped, so "dir/.." ends as the folder with no name
        // behind it instead of a path to its parent. The plain name at the end of the table shows
        // that an ordinary one passes unchanged.
        EXPECT_EQ(ImageDir() + "\\" + c.kept, loaded[-1].base["image"]);
    }
}

TEST(ContactImageDir, IsTheFoldersImageDataWithTrailingBackslash) {
    EXPECT_EQ("/a/b\\imageData\\", CDBSave::GetContactImageDir("/a/b/contact.db"));
    EXPECT_EQ("/a/b\\imageData\\", CDBSave::GetContactImageDir("\\a\\\\b\\contact.db"));
    EXPECT_EQ("\\imageData\\", CDBSave::GetContactImageDir("/contact.db"));
    EXPECT_EQ("\\imageData\\", CDBSave::GetContactImageDir("contact.db"));
}

TEST_F(ContactFileTest, SaveThatCannotCreateTheFileFailsAndLogs) {
    // The folder "missing" does not exist, and the save does not create it, so opening the file
    // fails.
    const std::string path = dir.File("missing/contact.db");
    MAP_CONTACT_USER_INFO contacts = SampleCollection();
    EXPECT_FALSE(CDBSave::SaveContactToFile(path, &contacts));
    EXPECT_TRUE(log.Has(2, "SaveContactToFile", kDBSave, "[CDBSave] save  file[" + path + "] fail!!"))
        << log.Dump();
    EXPECT_TRUE(ReadFileBytes(path).empty());
}

TEST_F(ContactFileTest, FailedWritesAfterTheOpenStillReportSuccess) {
    MAP_CONTACT_USER_INFO contacts = SampleCollection();
    // /dev/full is a Linux device that can be opened for writing but fails writes with "no space
    // left". It reaches the case where the open works and the writes do not, for which the result
    // is true and the log stays empty.
    EXPECT_TRUE(CDBSave::SaveContactToFile("/dev/full", &contacts));
    EXPECT_TRUE(log.Entries().empty()) << log.Dump();
}

// ---- damaged files ----------------------------------------------------

// A valid file of three contacts; damage cases cut or patch it.
class DamagedFileTest : public ContactFileTest {
protected:
    void SetUp() override {
        MAP_CONTACT_USER_INFO contacts;
        // The keys all have two digits, so each name and value is equally long and the three
        // records have the same size. RecordStart depends on that; a key such as 100 would shift
        // the records behind it.
        for (int key : {10, 20, 30}) {
            contacts[key].id = key;
            contacts[key].base["first name"] = "n" + std::to_string(key);
            contacts[key].other[3][1] = Item({{"value", std::to_string(key)}});
        }
        ASSERT_TRUE(CDBSave::SaveContactToFile(Path(), &contacts));
        plain = ReadPlainContactFile(Path());
        // header, count, then three records of equal size, then the 8-byte tail
        recordSize = (plain.size() - 16 - 4 - 8) / 3;
    }
    size_t RecordStart(int index) const { return 20 + recordSize * index; }
    void PatchInt(size_t offset, int32_t value) {
        // Writes the lowest byte first, as the file stores its ints: 0x12345678 becomes 78 56 34
        // 12. The value is made unsigned before the shift so that negative numbers give their
        // plain bit pattern.
        for (int i = 0; i < 4; ++i) plain[offset + i] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i));
    }
    bool Load(MAP_CONTACT_USER_INFO& loaded) {
        // Writes the current plain bytes over the file first, so a test just edits them and calls
        // Load. The stored length is not adjusted, so cutting bytes also makes the tail wrong.
        WritePlainContactFile(Path(), plain);
        return CDBSave::LoadContactFromFile(Path(), &loaded);
    }
    std::string TailMessage() const { return "[CDBSave] fail load record from file(" + Path() + ")"; }

    Bytes plain;
    size_t recordSize = 0;
};

TEST_F(DamagedFileTest, LastByteCutFailsWithTheTailMessageKeepingEveryContact) {
    plain.pop_back();
    MAP_CONTACT_USER_INFO loaded;
    EXPECT_FALSE(Load(loaded));
    // The tail is checked after all records have been read. A false result can therefore come with
    // a full collection, and callers must go by the return value, not by what was loaded.
    EXPECT_EQ(3u, loaded.size());
    EXPECT_EQ("n30", loaded[-3].base["first name"]);
    EXPECT_TRUE(log.Has(2, "LoadContactFromFile", kDBSave, TailMessage())) << log.Dump();
}

TEST_F(DamagedFileTest, WrongStoredLengthFailsWithTheTailMessage) {
    // The last four bytes hold the file length. One more than the real 304 is enough to fail,
    // although every record is intact.
    PatchInt(plain.size() - 4, static_cast<int32_t>(plain.size() + 1));
    MAP_CONTACT_USER_INFO loaded;
    EXPECT_FALSE(Load(loaded));
    EXPECT_EQ(3u, loaded.size());
    EXPECT_TRUE(log.Has(2, TailMessage())) << log.Dump();
}

TEST_F(DamagedFileTest, MissingFileAndWrongHeaderFailWithTheReadMessage) {
    MAP_CONTACT_USER_INFO loaded;
    // Gives the load something to clear: the collection must end up empty even though the file
    // cannot be opened.
    loaded[1].id = 1;
    const std::string missing = dir.File("none.db");
    EXPECT_FALSE(CDBSave::LoadContactFromFile(missing, &loaded));
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(log.Has(2, "LoadContactFromFile", kDBSave, "[CDBSave] read file[" + missing + "] fail!!"));

    plain[3] = 'Q';
    EXPECT_FALSE(Load(loaded));
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(log.Has(2, "[CDBSave] read file[" + Path() + "] fail!!")) << log.Dump();
}

TEST_F(DamagedFileTest, HeaderBytesAfterTheNulAreNotChecked) {
    // Byte 12 is still within the sixteen header bytes but behind the end of its text, so a change
    // there does not count as a wrong header, unlike the change to byte 3 in the test before.
    plain[12] = 'x';
    MAP_CONTACT_USER_INFO loaded;
    EXPECT_TRUE(Load(loaded)) << log.Dump();
    EXPECT_EQ(3u, loaded.size());
}

TEST_F(DamagedFileTest, BrokenBeginMarkFailsSilentlyKeepingEarlierContacts) {
    PatchInt(RecordStart(1), 0x12345678);
    MAP_CONTACT_USER_INFO loaded;
    EXPECT_FALSE(Load(loaded));
    ASSERT_EQ(1u, loaded.size());
    EXPECT_EQ("n10", loaded[-1].base["first name"]);
    EXPECT_TRUE(log.Entries().empty()) << log.Dump();
}

TEST_F(DamagedFileTest, BrokenSubRecordMarkFailsWithItsMessage) {
    // begin mark, id, count, then one base field: mark, name, value, mark
    const size_t fieldSize = 4 + (4 + 11) + (4 + 4) + 4;
    // The patched int is the -1 between base fields and sub-records, 43 bytes into the record: 12
    // for mark, id and count, and 31 for the one field. String lengths count the closing NUL,
    // hence 11 for "first name". The third contact's base field has been read by then, but the
    // contact is not kept.
    PatchInt(RecordStart(2) + 12 + fieldSize, 0);
    MAP_CONTACT_USER_INFO loaded;
    EXPECT_FALSE(Load(loaded));
    EXPECT_EQ(2u, loaded.size());
    EXPECT_TRUE(log.Has(2, "LoadContactFromFile", kDBSave,
                        "[CDBSave] ReadInt is not CONTACT_OTHER_INFO_MARK"))
        << log.Dump();
}

TEST_F(DamagedFileTest, DamagedFieldMarksAreIgnored) {
    // The marks around a field are skipped without a look at their value. The begin mark of a
    // record and the -1 before its sub-records are compared, and damage there ends the load.
    PatchInt(RecordStart(0) + 12, 0);             // opening mark of the base field
    PatchInt(plain.size() - 8 - 4, 0x01020304);   // closing mark of the last sub-record field
    MAP_CONTACT_USER_INFO loaded;
    EXPECT_TRUE(Load(loaded)) << log.Dump();
    EXPECT_EQ(3u, loaded.size());
}

TEST_F(DamagedFileTest, ContactCountBeyondTheFileEndsAtTheEnd) {
    // Offset 16 is the contact count, right behind the header. After three good records the reader
    // expects a fourth begin mark and meets the tail mark instead, so the huge count ends there.
    PatchInt(16, 0x7FFFFFFF);
    MAP_CONTACT_USER_INFO loaded;
    EXPECT_FALSE(Load(loaded));
    EXPECT_EQ(3u, loaded.size());
}

// Damaged lengths and counts inside the last contact: the load must stop at
// once (no huge allocation, no read beyond the file), fail as a missing tail
// does and keep the two contacts before.
TEST_F(DamagedFileTest, DamagedLengthsAndCountsFailCleanly) {
    // The offsets follow the layout field by field. With the record at 204, the field count is at
    // 212, the name length at 220 behind the opening mark, the value length at 235 and the type
    // count at 251. Changing the names or values in SetUp moves them, and the assert on the -1 at
    // 247 is there to catch that.
    const size_t base = RecordStart(2);
    const size_t fieldCount = base + 8;
    const size_t nameLength = base + 16;
    const size_t valueLength = nameLength + 4 + 11;
    const size_t otherStart = valueLength + 4 + 4 + 4 + 4;  // after value bytes and closing mark, the -1
    const size_t typeCount = otherStart;
    const size_t itemCount = otherStart + 8;
    const size_t subFieldCount = otherStart + 16;
    const size_t subNameLength = otherStart + 24;
    const struct {
        const char* what;
        size_t offset;
        int32_t value;
    } cases[] = {
        {"negative name length", nameLength, -5},
        {"name length beyond the file", nameLength, 0x7FFFFFF0},
        {"value length just past the end", valueLength, 0},  // set below
        {"huge base field count", fieldCount, 0x7FFFFFFF},
        {"huge type count", typeCount, 0x7FFFFFFF},
        {"huge item count", itemCount, 0x7FFFFFFF},
        {"huge sub-record field count", subFieldCount, 0x7FFFFFFF},
        {"negative sub-record name length", subNameLength, static_cast<int32_t>(0x80000000)},
    };
    ASSERT_EQ(-1, IntAt(plain, otherStart - 4)) << "layout assumption";
    const Bytes valid = plain;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plain = valid;
        int32_t value = c.value;
        // Zero in the table asks for a length one byte longer than what is left. For the value
        // length at 235, the data starts at 239 and 65 of the 304 bytes remain, so 66 is written.
        if (value == 0) value = static_cast<int32_t>(plain.size() - (c.offset + 4) + 1);
        PatchInt(c.offset, value);
        // The fixture's log lives for the whole test, so without this the messages of earlier
        // cases would break the exact comparison at the end of the loop.
        log.Clear();
        MAP_CONTACT_USER_INFO loaded;
        EXPECT_FALSE(Load(loaded));
        EXPECT_EQ(2u, loaded.size());
        EXPECT_EQ("n20", loaded[-2].base["first name"]);
        // Compares the complete list, so a load that logged the sub-record mark message as well,
        // or the tail message twice, would fail here.
        EXPECT_EQ(std::vector<std::string>{TailMessage()}, log.Messages(2)) << log.Dump();
    }
}

TEST_F(DamagedFileTest, EveryTruncationFailsWithoutCrashing) {
    const Bytes valid = plain;
    for (size_t length = 0; length < valid.size(); ++length) {
        plain.assign(valid.begin(), valid.begin() + length);
        MAP_CONTACT_USER_INFO loaded;
        EXPECT_FALSE(Load(loaded)) << "length " << length;
        // Three is possible: a cut at 296 or later leaves all records whole and damages just the
        // tail. Shorter files keep fewer contacts, down to none.
        EXPECT_LE(loaded.size(), 3u);
    }
}

// ---- dump -------------------------------------------------------------

// Date texts use the dump's fixed offset 978278400, which is midnight of
// 2001-01-01 eight hours east of UTC.
TEST_F(ContactFileTest, DumpWritesEveryContactAsText) {
    // The dump prints dates in local time, so the zone is fixed for the expected text to hold on
    // every machine; tzset makes the C library take up the change. A stored 0 becomes 978278400,
    // which in UTC is 2000-12-31 16:00:00. The setting applies to the whole process.
    setenv("TZ", "UTC", 1);
    tzset();
    MAP_CONTACT_USER_INFO contacts;
    contacts[-1].base["birthday"] = "plist$$PLIST_DATE$$__0";
    contacts[-1].base["first name"] = "Ann";
    contacts[-1].other[3][2] = Item({{"type", "home"}, {"value", "555"}});
    contacts[-1].other[12][0] = Item({{"value", "plist$$PLIST_DATE$$__86400"}});
    contacts[4];
    const std::string out = dir.File("dump.txt");
    CDBSave::DumpContact(out, &contacts);
    const Bytes text = ReadFileBytes(out);
    // The number in brackets is the item id, and fields come in name order, so "birthday" stands
    // before "first name" although both are base fields. Contact 4, made by a bare lookup, shows
    // that the headings are printed even with nothing below them.
    EXPECT_EQ("-----id =-1----------\n"
              "baseInfo:\n"
              "birthday = plist$$PLIST_DATE$$__0 (2000-12-31 16:00:00)\n"
              "first name = Ann\n"
              "\notherInfo:\n"
              "otherInfo:type = 3 ,size=1\n"
              "[2] type = home\n"
              "[2] value = 555\n"
              "\n"
              "\n\n"
              "otherInfo:type = 12 ,size=1\n"
              "[0] value = plist$$PLIST_DATE$$__86400 (2001-01-01 16:00:00)\n"
              "\n"
              "\n\n"
              "\n\n\n"
              "-----id =4----------\n"
              "baseInfo:\n"
              "\notherInfo:\n"
              "\n\n\n",
              std::string(text.begin(), text.end()));
}

}  // namespace
