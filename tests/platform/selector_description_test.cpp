// Selectors keep their operation's form; property-list objects describe
// themselves as "%@" prints them.
#include "Platform/PlistDescription.h"
#include "Platform/PlistRef.h"
#include "Platform/Selector.h"

#include <gtest/gtest.h>

namespace {

TEST(Selector, FormComesFromTheCallablesType) {
    // Each case pairs a selector with the type codes expected for its result and arguments. The
    // first two arguments are the receiver "@" and the selector ":", so a callable with one
    // parameter has three entries.
    struct Case {
        Selector selector;
        std::string result;
        std::vector<std::string> arguments;
    };
    // Text and nodes both count as objects, "@", while int becomes "i" and a bool result "B". A
    // double parameter has no code here and is reported as "?", yet the selector still has a form.
    const Case cases[] = {
        {Selector::make("text:", [](const std::string&) {}), "v", {"@", ":", "@"}},
        {Selector::make("node:", [](plist_t) {}), "v", {"@", ":", "@"}},
        {Selector::make("tick", [] {}), "v", {"@", ":"}},
        {Selector::make("count:", [](int) { return true; }), "B", {"@", ":", "i"}},
        {Selector::make("odd:", [](double) {}), "v", {"@", ":", "?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector.name());
        EXPECT_TRUE(c.selector.hasForm());
        EXPECT_TRUE(c.selector.responds());
        EXPECT_EQ(c.selector.methodReturnType(), c.result);
        // The count must match before the loop below indexes the arguments.
        ASSERT_EQ(c.selector.numberOfArguments(), c.arguments.size());
        for (size_t i = 0; i < c.arguments.size(); ++i) EXPECT_EQ(c.selector.argumentTypeAtIndex(i), c.arguments[i]);
    }
    Selector named = Selector::named("gone:");
    EXPECT_FALSE(named.hasForm());
    EXPECT_FALSE(named.responds());
    // An empty std::function still has a parameter type, but there is nothing to call, so the
    // selector does not respond.
    EXPECT_FALSE(Selector::make("empty:", std::function<void(const std::string&)>()).responds());
}

TEST(Selector, PerformsOnlyWithOneObjectArgument) {
    std::string got;
    EXPECT_TRUE(Selector::make("t:", [&](const std::string& s) { got = s; }).performWithText("hello"));
    EXPECT_EQ(got, "hello");
    // The same text call reaches a callable that takes a node; the text arrives wrapped as a
    // string node, which stringOf reads back.
    EXPECT_TRUE(Selector::make("n:", [&](plist_t n) { got = PlistRef::stringOf(n).value_or("?"); }).performWithText("node"));
    EXPECT_EQ(got, "node");
    EXPECT_FALSE(Selector::make("tick", [&] { got = "called"; }).performWithText("x"));
    EXPECT_FALSE(Selector::named("gone:").performWithText("x"));
    // The text is still "node", which shows that the refused selector without an argument was not
    // called.
    EXPECT_EQ(got, "node");
}

TEST(PlistDescription, ObjectsPrintAsThePlatformPrintsThem) {
    PlistRef list = PlistRef::array();
    list.append(PlistRef::string("DLMessageVersionExchange"));
    list.append(PlistRef::uint(300));
    PlistRef dict = PlistRef::dict();
    dict.set("Error", PlistRef::string("Invalid Source"));
    dict.set("ok", PlistRef::boolean(true));
    list.append(std::move(dict));
    // Inside a container, text with a space is quoted and plain words are not; each level indents
    // by four spaces and true prints as 1.
    EXPECT_EQ(PlistDescription(list.get()),
              "(\n    DLMessageVersionExchange,\n    300,\n    {\n        Error = \"Invalid Source\";\n        ok = 1;\n    }\n)");
    // The same kind of text stands without quotes when it is the outermost object.
    EXPECT_EQ(PlistDescription(PlistRef::string("two words").get()), "two words");
    // Property-list dates count seconds from the start of 2001, so zero prints as that moment.
    EXPECT_EQ(PlistDescription(PlistRef::date(0, 0).get()), "2001-01-01 00:00:00 +0000");
    // Bytes are grouped by four, so five bytes give one full group and a single byte after it.
    EXPECT_EQ(PlistDescription(PlistRef::data({0xde, 0xad, 0xbe, 0xef, 0x01}).get()), "<deadbeef 01>");
    EXPECT_EQ(PlistDescription(nullptr), "(null)");
}

// A device may send a text with a zero byte inside; libplist's copying getter would abort on it.
TEST(PlistDescription, TextWithAZeroByteInsideIsDescribed) {
    const std::string xml = "<plist version=\"1.0\"><array><string>a" + std::string(1, '\0') + "b</string></array></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    PlistRef list(node);
    ASSERT_TRUE(list);
    // The eight characters are the parenthesis, the line break, four spaces, the quote and the
    // letter a. The comparison stops just before the zero byte.
    EXPECT_EQ(PlistDescription(list.get()).substr(0, 8), "(\n    \"a");
}

}  // namespace
