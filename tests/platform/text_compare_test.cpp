// The platform's case-insensitive comparison over UTF-8 texts.
#include "Platform/TextCompare.h"

#include <gtest/gtest.h>

namespace {

TEST(TextCompare, FoldsCaseCharacterByCharacter) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"Notes", "nOTES", 0},
        {"", "", 0},
        {"", "a", -1},
        {"abc", "ABD", -1},
        {"Straße", "STRASSE", 1},               // ß has no one-character capital: no expansion
        {"Ärger", "ärger", 0},
        {"Ω", "ω", 0},
        {"z", "Ä", -1},                          // folded code points, not a locale's collation
        {"\xe9", "\xc3\xa9", 1},                 // a stray byte is not the character é
        {"\xc3", "\xc3", 0},                     // a cut-off sequence still equals itself
        {"a\xff" "b", "A\xff" "B", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(caseInsensitiveCompare(c.a, c.b), c.order);
        EXPECT_EQ(caseInsensitiveCompare(c.b, c.a), -c.order);
    }
}

}  // namespace
