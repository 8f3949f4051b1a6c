// The list operations of the device-setting queries on bytes: XML and binary
// application lists, the exact and the letter-case-blind lookups, the bounded
// version copy, and damaged lists from outside that must fail cleanly.
#include "Module/Trellis/device/GetDeviceinfoAndSeting.h"
#include "Platform/PlistLimits.h"
#include "Platform/PlistRef.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::string;

const unsigned char* data(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

Bytes xmlOf(const PlistRef& p) { return p.toXml(); }

// Binary data may contain zero bytes, so the copy goes by the reported size. The buffer is
// allocated by libplist and released here.
Bytes binaryOf(const PlistRef& p) {
    char* bin = nullptr;
    uint32_t size = 0;
    plist_to_bin(p.get(), &bin, &size);
    Bytes out(bin, size);
    std::free(bin);
    return out;
}

// {identifier: {"CFBundleVersion": version}, ...}
PlistRef appList(const std::vector<std::pair<std::string, std::string>>& apps) {
    PlistRef list = PlistRef::dict();
    for (const auto& [id, version] : apps) {
        PlistRef attributes = PlistRef::dict();
        attributes.set("CFBundleVersion", PlistRef::string(version));
        attributes.set("CFBundleDisplayName", PlistRef::string(id));
        list.set(id.c_str(), std::move(attributes));
    }
    return list;
}

// The first three entries are those that selectors 1, 2 and 3 find, in this order. The fourth
// belongs to no tested selector and must not influence an answer.
const std::vector<std::pair<std::string, std::string>> kAllThree = {
    {"com.tencent.xin", "8.0.44"}, {"net.whatsapp.WhatsApp", "2.23.24.76"}, {"com.tencent.mqq", "9.0.1"},
    {"com.example.notebook", "231"}};

int installed(const Bytes& list, int selector) {
    const long long length = static_cast<long long>(list.size());
    return PraseAppXml(data(list), length, selector);
}

// The version buffer after PraseAppVerXml on a buffer of 'x's; the answer in *answer.
std::string versionAfter(const Bytes& list, int selector, int* answer) {
    char version[kAppVersionBufferSize];
    // Filling with 'x' rather than zeros makes a stray terminator visible. The whole buffer is
    // returned, so a comparison also covers the bytes behind the version.
    std::memset(version, 'x', sizeof version);
    const long long length = static_cast<long long>(list.size());
    *answer = PraseAppVerXml(data(list), length, selector, version);
    return std::string(version, sizeof version);
}

// What versionAfter returns when nothing was copied.
std::string untouched() { return std::string(kAppVersionBufferSize, 'x'); }

// ---------------------------------------------------------------------------
// FormatPlistToXMLData

TEST(AppListXml, XmlAndBinaryListsGiveTheSameTerminatedXml) {
    PlistRef list = appList(kAllThree);
    const Bytes expected = xmlOf(list);
    // Both encodings are compared with the same XML text, so a binary list has to be converted and
    // an XML list has to come out unchanged.
    for (const Bytes& input : {xmlOf(list), binaryOf(list)}) {
        unsigned char* xml = nullptr;
        long long length = -7;
        const long long inputLength = static_cast<long long>(input.size());
        FormatPlistToXMLData(data(input), inputLength, &xml, length);
        ASSERT_NE(xml, nullptr);
        // The caller owns the output as a new[] array, which is why it is held by the array form
        // of unique_ptr.
        std::unique_ptr<unsigned char[]> owned(xml);
        EXPECT_EQ(length, static_cast<long long>(expected.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(xml), length), expected);
        // The terminator lies one past the reported length and is not counted in it.
        EXPECT_EQ(xml[length], '\0');
    }
}

TEST(AppListXml, NothingUsableLeavesTheOutputsEmpty) {
    const Bytes good = xmlOf(appList(kAllThree));
    struct Case {
        const char* name;
        const unsigned char* bytes;
        long long length;
    } cases[] = {
        {"null bytes", nullptr, 10},
        {"zero length", data(good), 0},
        {"negative length", data(good), -1},
        {"not a property list", reinterpret_cast<const unsigned char*>("hello"), 5},
        {"cut short", data(good), static_cast<long long>(good.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start as a non-null pointer and 99, so the checks below show that a failing
        // call clears both and does not merely leave them alone.
        unsigned char sentinel = 0;
        unsigned char* xml = &sentinel;
        long long length = 99;
        FormatPlistToXMLData(c.bytes, c.length, &xml, length);
        EXPECT_EQ(xml, nullptr);
        EXPECT_EQ(length, 0);
    }
}

// ---------------------------------------------------------------------------
// PraseAppXml and PraseAppVerXml on lists that parse

struct LookupCase {
    const char* name;
    // A function instead of a finished list keeps the table free of property list objects; each
    // test run builds its own.
    PlistRef (*list)();
    int selector;
    int installed;      // PraseAppXml
    // 0 also covers a readable list with no version to copy. -1 means that the list, the entry or
    // the version has the wrong type, so the answer alone does not tell whether bytes were
    // written.
    int versionAnswer;  // PraseAppVerXml
    const char* version;  // bytes copied; null = nothing
};

// Each row states both answers for one list, because the two queries look at different depths: the
// installed check needs only the key, while the version lookup goes on into the entry. That is how
// a row can expect 1 from the first and -1 from the second.
const LookupCase kLookups[] = {
    {"WeChat", [] { return appList(kAllThree); }, 1, 1, 0, "8.0.44"},
    {"WhatsApp", [] { return appList(kAllThree); }, 2, 1, 0, "2.23.24.76"},
    {"QQ", [] { return appList(kAllThree); }, 3, 1, 0, "9.0.1"},
    {"SelectorFourNamesNothing", [] { return appList(kAllThree); }, 4, 0, 0, nullptr},
    {"SelectorZeroNamesNothing", [] { return appList(kAllThree); }, 0, 0, 0, nullptr},
    {"NegativeSelectorNamesNothing", [] { return appList(kAllThree); }, -1, 0, 0, nullptr},
    // Installed is blind to letter case, the version lookup is exact.
    {"CapitalIdentifier", [] { return appList({{"COM.TENCENT.XIN", "8.0.40"}}); }, 1, 1, 0, nullptr},
    {"MixedCaseIdentifier", [] { return appList({{"Net.WhatsApp.whatsapp", "2.1"}}); }, 2, 1, 0, nullptr},
    {"OtherApplicationsOnly", [] { return appList({{"com.example.notebook", "231"}}); }, 3, 0, 0, nullptr},
    {"LongerIdentifierIsAnother", [] { return appList({{"com.tencent.xin.share", "1"}}); }, 1, 0, 0, nullptr},
    {"EmptyList", [] { return PlistRef::dict(); }, 1, 0, 0, nullptr},
    // An empty key is no application's identifier.
    {"EmptyKeyForAnotherSelector", [] { return appList({{"", "6.6.6"}}); }, 4, 0, 0, nullptr},
    {"FiveCharacterVersion", [] { return appList({{"com.tencent.mqq", "9.0.1"}}); }, 3, 1, 0, "9.0.1"},
    {"EmptyVersion", [] { return appList({{"com.tencent.mqq", ""}}); }, 3, 1, 0, ""},
    {"NoVersionKey",
     [] {
         // The entry exists but has no CFBundleVersion. A missing version counts as nothing to
         // copy and answers 0, unlike a version of the wrong type, which answers -1.
         PlistRef list = PlistRef::dict();
         list.set("com.tencent.xin", PlistRef::dict());
         return list;
     },
     1, 1, 0, nullptr},
    {"EntryIsNotADictionary",
     [] {
         // The key is enough for the installed check, so that answers 1. The version lookup needs
         // a dictionary behind the key and answers -1 on this text.
         PlistRef list = PlistRef::dict();
         list.set("com.tencent.xin", PlistRef::string("8.0.44"));
         return list;
     },
     1, 1, -1, nullptr},
    {"VersionIsNotAText",
     [] {
         PlistRef attributes = PlistRef::dict();
         attributes.set("CFBundleVersion", PlistRef::uint(8));
         PlistRef list = PlistRef::dict();
         list.set("com.tencent.xin", std::move(attributes));
         return list;
     },
     1, 1, -1, nullptr},
    {"TopLevelArray",
     [] {
         // The array does contain the wanted identifier, but only a dictionary counts as an
         // application list, so both queries answer -1. An empty dictionary, by contrast, is a
         // valid list and gives 0.
         PlistRef list = PlistRef::array();
         list.append(PlistRef::string("com.tencent.xin"));
         return list;
     },
     1, -1, -1, nullptr},
    {"TopLevelText", [] { return PlistRef::string("com.tencent.xin"); }, 1, -1, -1, nullptr},
};

// The flag picks the encoding, true for binary. Every row therefore runs twice and must give the
// same answers in both forms.
class AppListLookup : public ::testing::TestWithParam<std::tuple<LookupCase, bool>> {};

TEST_P(AppListLookup, AnswersAndCopiesAsTheListSays) {
    const LookupCase& c = std::get<0>(GetParam());
    const PlistRef list = c.list();
    const Bytes bytes = std::get<1>(GetParam()) ? binaryOf(list) : xmlOf(list);
    EXPECT_EQ(installed(bytes, c.selector), c.installed);
    int answer = 99;
    const std::string after = versionAfter(bytes, c.selector, &answer);
    EXPECT_EQ(answer, c.versionAnswer);
    std::string expected = untouched();
    // For "8.0.44" the first 6 bytes are replaced and the seventh is still expected to be 'x', so
    // a terminator written behind the version fails the comparison. An empty version replaces
    // nothing and expects the same buffer as null does.
    if (c.version) expected.replace(0, std::strlen(c.version), c.version);
    EXPECT_EQ(after, expected) << "only the version's own bytes are written, without a terminator";
}

INSTANTIATE_TEST_SUITE_P(Lists, AppListLookup, ::testing::Combine(::testing::ValuesIn(kLookups), ::testing::Bool()),
                         [](const auto& info) {
                             // The names must be unique within the suite, hence the suffix: the
                             // row QQ becomes QQBinary and QQXml.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Binary" : "Xml");
                         });

TEST(AppListVersion, LongVersionStopsShortOfTheEndOfTheBuffer) {
    // Has to stay longer than kAppVersionBufferSize, or the copy would end by itself before
    // reaching the limit under test.
    const std::string longVersion(5000, '7');
    const Bytes list = xmlOf(appList({{"com.tencent.xin", longVersion}}));
    const long long length = static_cast<long long>(list.size());
    // Exactly the documented size on the heap, so that a write past it is a sanitizer report,
    // with guard bytes watched beside it in a second buffer.
    std::unique_ptr<char[]> exact(new char[kAppVersionBufferSize]());
    EXPECT_EQ(PraseAppVerXml(data(list), length, 1, exact.get()), 0);
    EXPECT_EQ(std::strlen(exact.get()), kAppVersionBufferSize - 1) << "a zero-filled buffer stays terminated";
    EXPECT_EQ(std::string(exact.get()), longVersion.substr(0, kAppVersionBufferSize - 1));

    constexpr size_t kGuard = 64;
    std::vector<char> guarded(kAppVersionBufferSize + kGuard, 'g');
    EXPECT_EQ(PraseAppVerXml(data(list), length, 1, guarded.data()), 0);
    EXPECT_EQ(std::string(guarded.data(), kAppVersionBufferSize - 1), longVersion.substr(0, kAppVersionBufferSize - 1));
    // The compared tail starts at the last byte of the documented buffer, not behind it. That byte
    // and the 64 guard bytes, 65 in all, must still be 'g'.
    EXPECT_EQ(std::string(guarded.data() + kAppVersionBufferSize - 1, kGuard + 1), std::string(kGuard + 1, 'g'));
}

// A text with a zero byte inside is no text XML can hold, and libplist's readers abort on it:
// the list is refused as damaged, and nothing is copied.
TEST(AppListVersion, ZeroByteInsideATextIsRefused) {
    // The literal is split because "\044" would be read as a single octal escape. The explicit
    // length of 6 keeps the zero byte and the two digits after it, where a plain C string would
    // end at "8.0".
    const std::string version("8.0\0" "44", 6);
    const Bytes list = "<plist version=\"1.0\"><dict><key>com.tencent.xin</key><dict><key>CFBundleVersion</key>"
                       "<string>" + version + "</string></dict></dict></plist>";
    EXPECT_EQ(installed(list, 1), -1);
    int answer = 99;
    EXPECT_EQ(versionAfter(list, 1, &answer), untouched());
    EXPECT_EQ(answer, -1);
}

TEST(AppListVersion, NullVersionBufferIsRefused) {
    const Bytes list = xmlOf(appList(kAllThree));
    const long long length = static_cast<long long>(list.size());
    EXPECT_EQ(PraseAppVerXml(data(list), length, 1, nullptr), -1);
}

// ---------------------------------------------------------------------------
// Damaged and oversized lists: every one answers -1 (no output) and none crashes.

// A binary property list of raw objects (offsets of 4 bytes, references of 2), with the
// trailer open to damage.
struct Trailer {
    // The defaults describe what bplist really writes. The two sizes change only the trailer,
    // since the writer keeps to 4-byte offsets and 2-byte references, so any other value makes the
    // trailer contradict the data before it.
    uint8_t offsetSize = 4;
    uint8_t refSize = 2;
    uint64_t count = 0;  // 0: the number of objects
    // Index of the root object; the builders here put the root first.
    uint64_t top = 0;
    uint64_t offsetTable = 0;  // 0: where it really is
};

void putBigEndian(Bytes& out, uint64_t v, size_t width) {
    // Writes the most significant byte first: 0x0102 with width 2 gives 01 02. The test compares
    // before it decrements, so the unsigned index still reaches 0 and the loop ends without
    // wrapping.
    for (size_t i = width; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

Bytes bplist(const std::vector<Bytes>& objects, Trailer t = {}) {
    Bytes out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const Bytes& o : objects) {
        // Offsets count from the start of the data, so the first object is at 8, right behind the
        // magic.
        offsets.push_back(out.size());
        out += o;
    }
    const uint64_t table = out.size();
    for (uint64_t at : offsets) putBigEndian(out, at, 4);
    // The trailer takes 32 bytes: these 6 zero bytes, the two sizes, and three 8-byte numbers for
    // the object count, the root index and the position of the offset table. Readers find it from
    // the end of the data, so nothing may follow it.
    out += Bytes(6, '\0');
    out.push_back(static_cast<char>(t.offsetSize));
    out.push_back(static_cast<char>(t.refSize));
    putBigEndian(out, t.count ? t.count : objects.size(), 8);
    putBigEndian(out, t.top, 8);
    putBigEndian(out, t.offsetTable ? t.offsetTable : table, 8);
    return out;
}

// An ASCII string object of fewer than 256 characters.
Bytes asciiObject(const std::string& s) {
    // The low half of the marker byte holds lengths up to 14. The value 15 says that an integer
    // object with the length follows, here one byte wide. "8.0.44" gets the marker 0x56, while
    // "com.tencent.xin" with exactly 15 characters already needs the long form.
    if (s.size() < 15) return Bytes(1, static_cast<char>(0x50 | s.size())) + s;
    return Bytes{'\x5F', '\x10', static_cast<char>(s.size())} + s;
}

// A container object (0xA array, 0xD dictionary) with the references; `claimed` overrides
// the count written into it.
Bytes containerObject(unsigned type, const std::vector<uint16_t>& refs, uint64_t claimed = UINT64_MAX) {
    // UINT64_MAX stands for no override. A dictionary lists its key references first and its value
    // references after them, so two references make one entry, and {1, 2} means key object 1 with
    // value object 2.
    const uint64_t count = claimed != UINT64_MAX ? claimed : (type == 0xD ? refs.size() / 2 : refs.size());
    Bytes out;
    if (count < 15) {
        out.push_back(static_cast<char>((type << 4) | count));
    } else {
        out.push_back(static_cast<char>((type << 4) | 0x0F));
        // Marker of an 8-byte integer, wide enough for the exaggerated counts that the damaged
        // lists claim.
        out.push_back(static_cast<char>(0x13));
        putBigEndian(out, count, 8);
    }
    for (uint16_t r : refs) putBigEndian(out, r, 2);
    return out;
}

// {"com.tencent.xin": {"CFBundleVersion": "8.0.44"}}, written by hand.
std::vector<Bytes> wellFormedObjects() {
    // References are positions in this list: the root, object 0, maps key 1 to dictionary 2, which
    // maps key 3 to text 4. Inserting an object means renumbering the references.
    return {containerObject(0xD, {1, 2}), asciiObject("com.tencent.xin"), containerObject(0xD, {3, 4}),
            asciiObject("CFBundleVersion"), asciiObject("8.0.44")};
}

// Builds arrays that each refer fanOut times to the next object, ending in one leaf. With fanOut 1
// the nesting is as deep as links. With 30 links and fanOut 2 there are only 31 objects, but a
// reader that expands every reference would reach the leaf 2^30 times, about a billion.
std::vector<Bytes> chain(size_t links, size_t fanOut) {
    std::vector<Bytes> objects;
    for (size_t i = 0; i < links; ++i)
        objects.push_back(containerObject(0xA, std::vector<uint16_t>(fanOut, static_cast<uint16_t>(i + 1))));
    // The leaf is the one-byte object for true, placed at index links, where the last array
    // points.
    objects.push_back(Bytes(1, '\x09'));
    return objects;
}

Bytes nestedXml(size_t depth) {
    Bytes x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    for (size_t i = 0; i < depth; ++i) x += "<array>";
    for (size_t i = 0; i < depth; ++i) x += "</array>";
    return x + "</plist>";
}

Bytes manyElementsXml(size_t count) {
    Bytes x = "<plist version=\"1.0\"><dict><key>com.tencent.xin</key><array>";
    // Each "<true/>" takes 7 characters, and the 32 spare ones hold the 23 characters of closing
    // tags, so the text is built without growing again.
    x.reserve(x.size() + count * 7 + 32);
    for (size_t i = 0; i < count; ++i) x += "<true/>";
    return x + "</array></dict></plist>";
}

struct DamagedCase {
    const char* name;
    Bytes (*bytes)();
};

// The rows break a rule of the binary or XML format, or keep to the format and exceed a limit on
// depth or size. Each one must be refused by the parser, so a row that parses into a list of the
// wrong shape belongs in kLookups instead.
const DamagedCase kDamaged[] = {
    {"MagicOnly", [] { return Bytes("bplist00"); }},
    {"TrailerCut", [] { Bytes b = bplist(wellFormedObjects()); return b.substr(0, b.size() - 1); }},
    {"HugeObjectCount", [] { Trailer t; t.count = uint64_t{1} << 62; return bplist(wellFormedObjects(), t); }},
    {"TopBeyondTheObjects", [] { Trailer t; t.top = 9; return bplist(wellFormedObjects(), t); }},
    {"OffsetTableBeyondTheEnd", [] { Trailer t; t.offsetTable = 1u << 30; return bplist(wellFormedObjects(), t); }},
    {"ZeroReferenceSize", [] { Trailer t; t.refSize = 0; return bplist(wellFormedObjects(), t); }},
    {"ReferenceOutOfRange", [] { return bplist({containerObject(0xD, {1, 40}), asciiObject("com.tencent.xin")}); }},
    {"DictionaryClaimsTrillionsOfEntries",
     [] { return bplist({containerObject(0xD, {1, 1}, uint64_t{1} << 40), asciiObject("com.tencent.xin")}); }},
    {"ArrayContainsItself", [] { return bplist({containerObject(0xA, {0, 0})}); }},
    {"ReferencesDoublingThirtyTimes", [] { return bplist(chain(30, 2)); }},
    {"BinaryNestedTooDeep", [] { return bplist(chain(300, 1)); }},
    {"XmlNestedTooDeep", [] { return nestedXml(100000); }},
    {"XmlWithMoreNodesThanTheLimit", [] { return manyElementsXml(platform::kPlistMaxObjects + 1); }},
    {"XmlUnterminated", [] { return Bytes("<plist version=\"1.0\"><dict><key>com.tencent.xin</key><dict>"); }},
    {"XmlMismatchedTags", [] { return Bytes("<plist><dict><key>a</key><string>x</strin></dict></plist>"); }},
    {"XmlValueWithoutKey", [] { return Bytes("<plist><dict><string>x</string><key>a</key></dict></plist>"); }},
    {"XmlUnknownEntity", [] { return Bytes("<plist><dict><key>a</key><string>&bogus;</string></dict></plist>"); }},
    {"XmlTwoTopLevels", [] { return Bytes("<plist><dict/><dict/></plist>"); }},
    {"XmlEmptyPlist", [] { return Bytes("<plist></plist>"); }},
    {"XmlCommentNeverClosed", [] { return Bytes("<!-- <plist><dict/></plist>"); }},
    {"ZeroBytes", [] { return Bytes(64, '\0'); }},
    {"LoneAngleBracket", [] { return Bytes("<"); }},
};

class DamagedAppList : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedAppList, FailsCleanly) {
    const Bytes bytes = GetParam().bytes();
    const long long length = static_cast<long long>(bytes.size());
    unsigned char* xml = nullptr;
    long long xmlLength = 5;
    FormatPlistToXMLData(data(bytes), length, &xml, xmlLength);
    EXPECT_EQ(xml, nullptr);
    // Does nothing when the check above holds. If a text did come back, it is released and the
    // test goes on with the other queries.
    delete[] xml;
    EXPECT_EQ(xmlLength, 0);
    // Selector 4 names no application and answers 0 on a readable list. Here it must answer -1
    // too, so the damage has to be reported whatever the selector is.
    for (int selector : {1, 4}) {
        EXPECT_EQ(installed(bytes, selector), -1);
        int answer = 0;
        EXPECT_EQ(versionAfter(bytes, selector, &answer), untouched());
        EXPECT_EQ(answer, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedAppList, ::testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.name); });

// The hand-made binary writer makes lists libplist reads, so the damage above is the only
// reason those fail.
TEST(AppListBinary, HandWrittenBinaryListReads) {
    const Bytes bytes = bplist(wellFormedObjects());
    EXPECT_EQ(installed(bytes, 1), 1);
    int answer = 99;
    std::string expected = untouched();
    expected.replace(0, 6, "8.0.44");
    EXPECT_EQ(versionAfter(bytes, 1, &answer), expected);
    EXPECT_EQ(answer, 0);
    // The same builder with 300 links is refused for its depth. With 20 links the list can be
    // read, and the -1 comes from the array at the top.
    EXPECT_EQ(installed(bplist(chain(20, 1)), 1), -1) << "within the limits, but an array at the top";
}

// ---------------------------------------------------------------------------
// cf_toString

TEST(CfToString, TextsUpTo1023BytesComeBackWhole) {
    // The limit counts UTF-8 bytes, not characters. The last text sits exactly on it with 1023
    // bytes; the next test begins at 1024.
    const std::string cases[] = {"", "net.whatsapp.WhatsApp", "Grüße, 微信", std::string(1023, 'a')};
    for (const std::string& text : cases) {
        CFStringRef s = CFStringCreateWithCString(text.c_str(), kCFStringEncodingUTF8);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(cf_toString(s), text);
        CFRelease(s);
    }
}

TEST(CfToString, TooLongOrNullGivesAnEmptyText) {
    CFStringRef s = CFStringCreateWithCString(std::string(1024, 'a').c_str(), kCFStringEncodingUTF8);
    // A text one byte over the limit comes back empty and is not cut to 1023 bytes.
    EXPECT_EQ(cf_toString(s), "");
    CFRelease(s);
    // 512 two-byte characters: 1024 bytes.
    std::string wide;
    for (int i = 0; i < 512; ++i) wide += "é";
    s = CFStringCreateWithCString(wide.c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(cf_toString(s), "");
    CFRelease(s);
    EXPECT_EQ(cf_toString(nullptr), "");
}

}  // namespace
