#include "Platform/PlistLimits.h"
#include "Platform/PlistRef.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void putBigEndian(Bytes& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A binary list from raw objects, with 4-byte offsets and references.
Bytes binaryList(const std::vector<Bytes>& objects, uint64_t top = 0) {
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const Bytes& o : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    uint64_t table = out.size();
    for (uint64_t off : offsets) putBigEndian(out, off, 4);
    out.insert(out.end(), 6, 0);
    out.push_back(4);  // offset width
    out.push_back(4);  // reference width
    putBigEndian(out, objects.size(), 8);
    putBigEndian(out, top, 8);
    putBigEndian(out, table, 8);
    return out;
}

// An array of the given object references.
Bytes arrayOf(const std::vector<uint32_t>& refs) {
    Bytes o;
    if (refs.size() < 15) {
        o.push_back(static_cast<unsigned char>(0xA0 | refs.size()));
    } else {
        o.push_back(0xAF);
        o.push_back(0x12);
        putBigEndian(o, refs.size(), 4);
    }
    for (uint32_t r : refs) putBigEndian(o, r, 4);
    return o;
}

// Arrays nested `depth` deep, each object holding the next.
Bytes nestedBinary(size_t depth) {
    std::vector<Bytes> objects;
    for (size_t i = 0; i + 1 < depth; ++i) objects.push_back(arrayOf({static_cast<uint32_t>(i + 1)}));
    objects.push_back(arrayOf({}));
    return binaryList(objects);
}

std::string nestedXml(size_t depth) {
    std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\">";
    for (size_t i = 0; i < depth; ++i) s += "<array>";
    for (size_t i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>";
}

bool within(const Bytes& b, size_t depth, size_t objects) {
    return platform::plistWithinLimits(b.data(), b.size(), depth, objects);
}
bool within(const std::string& s, size_t depth, size_t objects) {
    return platform::plistWithinLimits(s.data(), s.size(), depth, objects);
}

TEST(PlistLimits, NestingDepthIsCountedInBothFormats) {
    // Depth 10 of arrays: the outer nine hold something, so nine levels nest in binary; in XML
    // every open array counts.
    EXPECT_TRUE(within(nestedBinary(10), 9, 100));
    EXPECT_FALSE(within(nestedBinary(10), 8, 100));
    EXPECT_TRUE(within(nestedXml(10), 10, 100));
    EXPECT_FALSE(within(nestedXml(10), 9, 100));
}

TEST(PlistLimits, DeepListsFromADeviceAreRefusedWithoutParsing) {
    // libplist itself would overflow the stack on these.
    Bytes bin = nestedBinary(200000);
    EXPECT_EQ(platform::plistFromDeviceBytes(bin.data(), bin.size()), nullptr);
    std::string xml = nestedXml(200000);
    EXPECT_EQ(platform::plistFromDeviceBytes(xml.data(), xml.size()), nullptr);
}

// Arrays nested `depth` deep, each opened with `open` and holding `inside`
// before the next, closed with "</array>".
std::string nestedXmlOf(size_t depth, const std::string& open, const std::string& inside) {
    std::string s = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">";
    for (size_t i = 0; i < depth; ++i) s += open + inside;
    s += "<string>bottom</string>";
    for (size_t i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>";
}

// How deep libplist nests the last element of each array.
size_t arrayDepth(plist_t node) {
    size_t depth = 0;
    for (; plist_get_node_type(node) == PLIST_ARRAY && plist_array_get_size(node) > 0;
         node = plist_array_get_item(node, plist_array_get_size(node) - 1))
        ++depth;
    return depth;
}

// Markup that libplist reads past where a scan for the next '>' stops: a
// "/>" or a closing tag inside a quoted attribute, a closing tag inside an
// instruction or inside a declaration's subset. libplist nests every one of
// these lists as deep as it is written; none may pass as shallow.
struct HiddenNesting {
    const char* what;
    const char* open;
    const char* inside;
};
const HiddenNesting kHiddenNesting[] = {
    {"self-closing in quotes", "<array x=\"/>\">", ""},
    {"closing tag in quotes", "<array>", "<string x=\"></array>\">v</string>"},
    {"closing tag in an instruction", "<array>", "<?x > </array> ?>"},
    {"closing tag in a declaration", "<array>", "<!DOCTYPE x [ > </array> ]>"},
};

TEST(PlistLimits, NestingHiddenInMarkupIsNeverCountedShallow) {
    for (const HiddenNesting& c : kHiddenNesting) {
        const std::string xml = nestedXmlOf(20, c.open, c.inside);
        PlistRef parsed = PlistRef::fromMemory(xml.data(), xml.size());
        ASSERT_EQ(arrayDepth(parsed.get()), 20u) << c.what;
        EXPECT_FALSE(within(xml, 10, 1000)) << c.what;
        // Deep enough to overflow the stack when libplist frees it.
        const std::string deep = nestedXmlOf(200000, c.open, c.inside);
        EXPECT_EQ(platform::plistFromDeviceBytes(deep.data(), deep.size()), nullptr) << c.what;
    }
    // Quotes, instructions and declarations that read one way only still pass.
    const std::string plain = nestedXmlOf(3, "<array x=\"a/b\">", "<?x a?><!DOCTYPE plist \"-//x\"><string y=\"1\"/>");
    EXPECT_TRUE(within(plain, 3, 1000));
    EXPECT_FALSE(within(plain, 2, 1000));
}

// A binary dictionary of one entry whose key and value are UTF-16 texts.
Bytes utf16Dictionary(const Bytes& key, const Bytes& value) {
    auto text = [](const Bytes& units) {
        Bytes o{static_cast<unsigned char>(0x60 | (units.size() / 2))};
        o.insert(o.end(), units.begin(), units.end());
        return o;
    };
    return binaryList({Bytes{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, text(key), text(value)});
}

TEST(PlistLimits, TextsHoldingTheCharacterZeroAreRefused) {
    // libplist keeps such a text's whole length, and reading it (a value or a
    // dictionary key) aborts the process on a failed assertion.
    const Bytes a0b = {0, 'a', 0, 0, 0, 'b'};
    const Bytes ab = {0, 'a', 0, 'b'};
    const std::string zero(1, '\0');
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>";
    const std::string xmlValue = head + "k</key><string>a" + zero + "b</string></dict></plist>";
    const std::string xmlKey = head + "a" + zero + "b</key><true/></dict></plist>";
    struct Case {
        const char* what;
        std::string bytes;
    };
    auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const Case refused[] = {
        {"binary value", str(utf16Dictionary(ab, a0b))},
        {"binary key", str(utf16Dictionary(a0b, ab))},
        {"XML value", xmlValue},
        {"XML key", xmlKey},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(within(c.bytes, 10, 10)) << c.what;
        EXPECT_EQ(platform::plistFromDeviceBytes(c.bytes.data(), c.bytes.size()), nullptr) << c.what;
    }
    // Zero bytes after an XML document, and texts without the character, still read.
    const std::string terminated = head + "k</key><string>ab</string></dict></plist>" + zero + zero;
    const std::string binary = str(utf16Dictionary(ab, ab));
    for (const std::string& bytes : {terminated, binary}) {
        PlistRef parsed(platform::plistFromDeviceBytes(bytes.data(), bytes.size()));
        ASSERT_EQ(parsed.type(), PLIST_DICT);
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(parsed.get(), &it);
        plist_dict_next_item(parsed.get(), it, &key, &value);
        free(it);
        EXPECT_TRUE(key && (std::string(key) == "k" || std::string(key) == "ab"));
        free(key);
        EXPECT_EQ(PlistRef::stringOf(value), "ab");
    }
}

TEST(PlistLimits, SharedReferencesCountAtEveryUse) {
    // Object i is [i+1, i+1]: 40 levels expand into 2^41 nodes although 41 objects are stored.
    std::vector<Bytes> objects;
    for (uint32_t i = 0; i < 40; ++i) objects.push_back(arrayOf({i + 1, i + 1}));
    objects.push_back(arrayOf({}));
    Bytes bomb = binaryList(objects);
    EXPECT_FALSE(platform::plistWithinLimits(bomb.data(), bomb.size()));
    // Three levels: 1 + 2 + 4 + 8 nodes.
    std::vector<Bytes> small = {arrayOf({1, 1}), arrayOf({2, 2}), arrayOf({3, 3}), arrayOf({})};
    EXPECT_TRUE(within(binaryList(small), 10, 15));
    EXPECT_FALSE(within(binaryList(small), 10, 14));
}

TEST(PlistLimits, DamagedBinaryStructureIsRefused) {
    Bytes good = binaryList({arrayOf({1}), Bytes{0x51, 'x'}});
    ASSERT_TRUE(within(good, 10, 10));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes refOutOfRange = binaryList({arrayOf({7}), Bytes{0x51, 'x'}});
    Bytes topOutOfRange = binaryList({arrayOf({1}), Bytes{0x51, 'x'}}, 5);
    Bytes countPastEnd = binaryList({Bytes{0xAF, 0x13, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}});
    Bytes truncated(good.begin(), good.begin() + 20);
    Bytes zeroWidths = good;
    zeroWidths[zeroWidths.size() - 26] = 0;
    Bytes offsetIntoTrailer = good;
    offsetIntoTrailer[offsetIntoTrailer.size() - 33] = 0xFF;
    const Case cases[] = {
        {"reference out of range", refOutOfRange}, {"top object out of range", topOutOfRange},
        {"count past the end", countPastEnd},      {"truncated", truncated},
        {"zero offset width", zeroWidths},         {"offset past the objects", offsetIntoTrailer},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(within(c.bytes, 10, 10)) << c.what;
        EXPECT_EQ(platform::plistFromDeviceBytes(c.bytes.data(), c.bytes.size()), nullptr) << c.what;
    }
}

TEST(PlistLimits, OrdinaryListsParseInBothFormats) {
    PlistRef record = PlistRef::dict();
    PlistRef phones = PlistRef::array();
    for (int i = 0; i < 3; ++i) plist_array_append_item(phones.get(), plist_new_string("+1 555 0100"));
    plist_dict_set_item(record.get(), "phones", phones.release());
    plist_dict_set_item(record.get(), "name", plist_new_string("Ada <Lovelace> & co"));
    plist_dict_set_item(record.get(), "empty", plist_new_dict());
    PlistRef message = PlistRef::array();
    plist_array_append_item(message.get(), plist_new_string("SDMessageProcessChanges"));
    plist_array_append_item(message.get(), record.release());

    char* bin = nullptr;
    uint32_t binLength = 0;
    plist_to_bin(message.get(), &bin, &binLength);
    char* xml = nullptr;
    uint32_t xmlLength = 0;
    plist_to_xml(message.get(), &xml, &xmlLength);
    for (auto [data, length] : {std::pair{bin, binLength}, std::pair{xml, xmlLength}}) {
        PlistRef parsed(platform::plistFromDeviceBytes(data, length));
        ASSERT_TRUE(parsed);
        plist_t parsedRecord = plist_array_get_item(parsed.get(), 1);
        EXPECT_EQ(plist_array_get_size(plist_dict_get_item(parsedRecord, "phones")), 3u);
        char* name = nullptr;
        plist_get_string_val(plist_dict_get_item(parsedRecord, "name"), &name);
        EXPECT_STREQ(name, "Ada <Lovelace> & co");
        free(name);
    }
    free(bin);
    free(xml);
}

TEST(PlistLimits, NothingAndTextAreNoLists) {
    EXPECT_FALSE(platform::plistWithinLimits(nullptr, 0));
    EXPECT_EQ(platform::plistFromDeviceBytes("", 0), nullptr);
    EXPECT_EQ(platform::plistFromDeviceBytes("not a list", 10), nullptr);
    std::string unclosed = "<plist><dict";
    EXPECT_FALSE(platform::plistWithinLimits(unclosed.data(), unclosed.size()));
}

}  // namespace
