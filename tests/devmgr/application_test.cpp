// An application as a value over its attributes: the display-name rule, the
// value lookup with the null object, the container, the description and the
// order, equality and hash by name and identifier.
#include "Module/DeviceManager/AMApplication.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <utility>

namespace {

// Every value becomes a string node, so a test that needs another kind of value sets it on the
// result afterwards.
PlistRef attributes(std::initializer_list<std::pair<const char*, const char*>> texts) {
    PlistRef dict = PlistRef::dict();
    for (const auto& t : texts) dict.set(t.first, PlistRef::string(t.second));
    return dict;
}

// The name goes in as the display name, the first choice of the name rule. Tests about order can
// leave the identifier at its default, since comparison looks at the name alone.
std::shared_ptr<AMApplication> named(const char* name, const char* id = "com.example.app") {
    return AMApplication::initWithDictionary(attributes({{"CFBundleDisplayName", name}, {"CFBundleIdentifier", id}}));
}

TEST(Application, DisplayNameFallsBackFromDisplayNameToNameToExecutable) {
    struct Case {
        const char* what;
        PlistRef info;
        std::optional<std::string> name;
    };
    PlistRef numericDisplay = attributes({{"CFBundleName", "Notes"}});
    // An attribute of the wrong kind counts as missing: the number 7 is passed over and
    // CFBundleName "Notes" is used. The boolean below does the same one step further down, leading
    // to the executable.
    numericDisplay.set("CFBundleDisplayName", PlistRef::uint(7));
    PlistRef numericName = attributes({{"CFBundleExecutable", "MobileNotes"}});
    numericName.set("CFBundleName", PlistRef::boolean(true));
    // The two steps treat empty text differently. An empty display name is skipped, so "" with
    // CFBundleName "Notes" gives "Notes"; an empty CFBundleName is taken, so the result is "" and
    // the executable is not looked at. The table is not const because each dictionary is moved out
    // of it.
    Case cases[] = {
        {"display name", attributes({{"CFBundleDisplayName", "Mail"}, {"CFBundleName", "MobileMail"}}), "Mail"},
        {"empty display name, name", attributes({{"CFBundleDisplayName", ""}, {"CFBundleName", "Notes"}}), "Notes"},
        {"empty display name, executable",
         attributes({{"CFBundleDisplayName", ""}, {"CFBundleExecutable", "MobileNotes"}}), "MobileNotes"},
        {"empty name is taken", attributes({{"CFBundleName", ""}, {"CFBundleExecutable", "MobileNotes"}}), ""},
        {"none of them", attributes({{"CFBundleDisplayName", ""}, {"CFBundleIdentifier", "com.apple.notes"}}),
         std::nullopt},
        {"a display name that is no text", std::move(numericDisplay), "Notes"},
        {"a name that is no text", std::move(numericName), "MobileNotes"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto app = AMApplication::initWithDictionary(std::move(c.info));
        ASSERT_TRUE(app);
        EXPECT_EQ(app->appname(), c.name);
    }
}

TEST(Application, KeepsTheDictionaryItWasGiven) {
    PlistRef info = attributes({{"CFBundleIdentifier", "com.apple.notes"}, {"Container", "/private/var/mobile/X"}});
    // Noted before the move, because info gives up its node there. Finding the same pointer in the
    // application shows that the dictionary was taken over and not copied.
    plist_t given = info.get();
    auto app = AMApplication::initWithDictionary(std::move(info));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->info(), given);
    EXPECT_EQ(app->bundleid(), "com.apple.notes");
    EXPECT_EQ(app->appdir(), "/private/var/mobile/X");
    // A copy is the very same object, so both pointers share one application.
    EXPECT_EQ(app->copyWithZone().get(), app.get());
    EXPECT_FALSE(named("Notes")->appdir());
    // Anything but a dictionary, an empty reference included, yields no application, so callers
    // have to check the result.
    EXPECT_FALSE(AMApplication::initWithDictionary(PlistRef::string("not a dictionary")));
    EXPECT_FALSE(AMApplication::initWithDictionary(PlistRef()));
}

TEST(Application, ValueForKeyTellsNoObjectFromTheNullObject) {
    auto app = AMApplication::initWithDictionary(
        attributes({{"CFBundleIdentifier", "com.apple.notes"}, {"ApplicationType", "System"}}));
    ASSERT_TRUE(app);
    PlistObject type = app->valueForKey("ApplicationType");
    EXPECT_EQ(PlistRef::stringOf(type.node()), "System");
    // The same node as in the application's dictionary, not a copy with equal text.
    EXPECT_EQ(type.node(), PlistRef::member(app->info(), "ApplicationType"));
    // "appname" and "bundleid" are answered by the application's own accessors and give nil when
    // there is nothing to tell; other keys are attributes, whose absence gives the null object.
    // The two results must stay distinguishable.
    EXPECT_TRUE(app->valueForKey("appname").isNil());  // no display name: no object at all
    EXPECT_FALSE(app->valueForKey("appname").isNull());
    EXPECT_TRUE(app->valueForKey("Container").isNull());  // absent attribute: the null object
    EXPECT_EQ(PlistRef::stringOf(app->valueForKey("bundleid").node()), "com.apple.notes");
    EXPECT_EQ(PlistRef::stringOf(named("Notes")->valueForKey("appname").node()), "Notes");
    auto anonymous = AMApplication::initWithDictionary(attributes({{"CFBundleName", "X"}}));
    EXPECT_TRUE(anonymous->valueForKey("bundleid").isNil());
}

TEST(Application, Description) {
    EXPECT_EQ(named("Notes", "com.apple.notes")->description(), "<AMApplication name=Notes id=com.apple.notes>");
    EXPECT_EQ(AMApplication::initWithDictionary(PlistRef::dict())->description(),
              "<AMApplication name=(null) id=(null)>");
}

TEST(Application, OrderByNameWithoutRegardToCase) {
    // An application without any name sorts before one whose name is the empty string, and equals
    // another that has none.
    auto nameless = AMApplication::initWithDictionary(PlistRef::dict());
    struct Case {
        std::shared_ptr<AMApplication> a, b;
        int order;
    };
    const Case cases[] = {
        {named("notes"), named("Notes"), 0},
        {named("Apple"), named("banana"), -1},
        {named("Zebra"), named("apple"), 1},
        {named("Note"), named("notes"), -1},
        {named("\xc3\x89" "clair"), named("\xc3\xa9" "CLAIR"), 0},  // É and é
        {named("_x"), named("a"), -1},  // folded to lower case, "_" comes before "a"
        {nameless, AMApplication::initWithDictionary(attributes({{"CFBundleName", ""}})), -1},
        {nameless, AMApplication::initWithDictionary(PlistRef::dict()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a->description() + " vs " + c.b->description());
        EXPECT_EQ(c.a->compare(*c.b), c.order);
        // Swapping the sides must flip the sign, so each row also checks the opposite direction:
        // Apple against banana gives -1, banana against Apple gives 1.
        EXPECT_EQ(c.b->compare(*c.a), -c.order);
        // Equality has to agree with an order of 0, also for two applications that both have no
        // name.
        EXPECT_EQ(c.a->isEqual(c.b.get()), c.order == 0);
    }
    EXPECT_FALSE(named("Notes")->isEqual(nullptr));
}

TEST(Application, HashFollowsTheIdentifierWhileEqualityFollowsTheName) {
    auto a = named("Notes", "com.apple.notes");
    auto b = named("NOTES", "com.example.notes");
    // Equal by name although the identifiers differ, while the hashes below follow the identifiers
    // and differ. Equality therefore says nothing about the hash, nor the hash about equality.
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_EQ(a->hash(), std::hash<std::string>()("com.apple.notes"));
    EXPECT_NE(a->hash(), b->hash());
    EXPECT_EQ(named("Other", "com.apple.notes")->hash(), a->hash());
    // Without an identifier the hash is 0, whatever the name.
    EXPECT_EQ(AMApplication::initWithDictionary(attributes({{"CFBundleName", "X"}}))->hash(), 0u);
}

}  // namespace
