/*
 * These tests pin down how PlistRef owns a libplist node: moving, releasing, resetting and cloning
 * it, then reading and serialising what it holds. Nodes are compared by address to tell a
 * handed-over node from a copied one. The later tests build trees with set and append, write them
 * as XML or binary and parse them back with fromMemory, so writers and readers check each other. A
 * reader asked for the wrong type, or an empty PlistRef, is expected to answer with nothing
 * instead of failing.
 */
#include "Platform/PlistRef.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(PlistRef, MoveHandsOverOwnershipOnce) {
    PlistRef a = PlistRef::string("x");
    // The address is remembered because each later check must see this very node, not an equal
    // copy.
    plist_t node = a.get();
    PlistRef b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), node);
    PlistRef c;
    c = std::move(b);
    EXPECT_EQ(c.get(), node);
    c = std::move(c);  // self-move keeps the node
    EXPECT_EQ(c.get(), node);
}

TEST(PlistRef, ReleaseAndResetAndCopies) {
    PlistRef a = PlistRef::uint(5);
    plist_t raw = a.release();
    EXPECT_FALSE(a);
    a.reset(raw);  // adopted again, freed by a
    a.reset(a.get());  // resetting to its own node keeps it
    EXPECT_EQ(a.asInt64(), 5);
    PlistRef copy = a.clone();
    // A clone has its own node with an equal value, so each of the two can be freed without
    // touching the other.
    EXPECT_NE(copy.get(), a.get());
    EXPECT_EQ(copy.asInt64(), 5);
    EXPECT_FALSE(PlistRef::copyOf(nullptr));
}

TEST(PlistRef, ReadersAnswerNothingForOtherTypes) {
    PlistRef s = PlistRef::string("text");
    EXPECT_EQ(s.asString(), "text");
    EXPECT_FALSE(s.asInt64());
    EXPECT_FALSE(s.asBool());
    EXPECT_FALSE(s.asReal());
    EXPECT_FALSE(s.asData());
    EXPECT_EQ(s["key"], nullptr);
    PlistRef none;
    EXPECT_FALSE(none.asString());
    EXPECT_EQ(none.type(), PLIST_NONE);
    EXPECT_EQ(none.toXml(), "");
}

TEST(PlistRef, TextWithAZeroByteIsReadWithoutEndingTheProcess) {
    const std::string xml = std::string("<plist version=\"1.0\"><string>iCloud") + '\0' + "x</string></plist>";
    PlistRef s = PlistRef::fromMemory(xml.data(), xml.size());
    ASSERT_EQ(s.type(), PLIST_STRING);
    // The length stands; libplist keeps only the bytes before the zero.
    ASSERT_TRUE(s.asString());
    // Eight bytes are six letters, the zero and the x. The last byte is left unchecked because its
    // content is lost.
    EXPECT_EQ(s.asString()->size(), 8u);
    // The explicit length 7 keeps the zero in the expected text; without it the literal would end
    // after six letters.
    EXPECT_EQ(s.asString()->substr(0, 7), std::string("iCloud\0", 7));
    EXPECT_NE(s.asString(), "iCloud");
}

TEST(PlistRef, BuildsAndReadsContainersAndRoundTripsThroughXmlAndBinary) {
    PlistRef d = PlistRef::dict();
    EXPECT_TRUE(d.set("Name", PlistRef::string("iPhone")));
    EXPECT_TRUE(d.set("Flag", PlistRef::boolean(true)));
    EXPECT_TRUE(d.set("Bytes", PlistRef::data({1, 2, 3})));
    EXPECT_TRUE(d.set("When", PlistRef::date(100, 5)));
    PlistRef list = PlistRef::array();
    EXPECT_TRUE(list.append(PlistRef::real(1.5)));
    EXPECT_TRUE(d.set("List", std::move(list)));
    EXPECT_FALSE(d.append(PlistRef::uint(1)));      // not an array
    EXPECT_FALSE(d.set("Empty", PlistRef()));       // nothing to set

    std::string xml = d.toXml();
    PlistRef back = PlistRef::fromMemory(xml.data(), xml.size());
    ASSERT_EQ(back.type(), PLIST_DICT);
    EXPECT_EQ(PlistRef::stringOf(back["Name"]), "iPhone");
    EXPECT_EQ(PlistRef::boolOf(back["Flag"]), true);
    EXPECT_EQ(PlistRef::dataOf(back["Bytes"]), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(PlistRef::realOf(plist_array_get_item(back["List"], 0)), 1.5);

    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(d.get(), &bin, &len);
    PlistRef fromBin = PlistRef::fromMemory(bin, len);
    // The buffer is freed before the lookup below, so the parsed tree must not depend on it.
    free(bin);
    EXPECT_EQ(PlistRef::stringOf(fromBin["Name"]), "iPhone");
    EXPECT_FALSE(PlistRef::fromMemory("not a plist", 11));
    EXPECT_FALSE(PlistRef::fromMemory(nullptr, 0));
}

}  // namespace
