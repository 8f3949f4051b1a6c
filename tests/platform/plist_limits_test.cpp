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
