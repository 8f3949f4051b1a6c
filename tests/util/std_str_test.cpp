/*
 * Fixes the exact results of the string helpers: formatting, case, replacing, splitting, trimming,
 * number and version parsing, percent-decoding and a few small utilities. Nearly all groups are
 * tables in which a row struct is run through one parameterised test. Helpers that edit in place
 * get a fresh copy of the row's text, and helpers that return a value are compared directly. Many
 * rows record results at the limits, such as clamped numbers or malformed escapes, so changing one
 * changes what callers may rely on.
 */
#include "UtilityLib/std_lib/std_str.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Fields = std::vector<std::string>;

// ---------------------------------------------------------------- formatting

// Calls through a non-literal pointer so that the null case reaches the code.
const char* volatile g_nullFormat = nullptr;

// Turns variable arguments into the va_list that STD_FormatArgBufferA takes. The returned array
// belongs to the caller and must be released with delete[].
char* FormatBuffer(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* buffer = STD_FormatArgBufferA(format, args);
    va_end(args);
    return buffer;
}

TEST(StdFormat, RendersPrintfRules) {
    EXPECT_EQ(STD_FormatA("%d_%s_%02x_%.2f", -5, "ab", 10, 1.5), "-5_ab_0a_1.50");
    EXPECT_EQ(STD_FormatA("plain"), "plain");
    EXPECT_EQ(STD_FormatA("%s", ""), "");
}

TEST(StdFormat, NullFormatGivesEmptyText) {
    EXPECT_EQ(STD_FormatA(g_nullFormat), "");
    // A null format still yields an allocated, empty text, so the caller has a buffer to release
    // in this case too. The array form of unique_ptr releases it with delete[].
    std::unique_ptr<char[]> buffer(FormatBuffer(g_nullFormat));
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer.get(), "");
}

// A %c with the value 0 writes a real zero byte. In the first case ab, the zero and de are
// produced, and only the two characters before the zero are kept.
TEST(StdFormat, ZeroByteProducedByFormatEndsText) {
    EXPECT_EQ(STD_FormatA("ab%cde", 0), "ab");
    // The same past the short texts' stack buffer, and past the bound.
    const std::string longer(300, 'a');
    EXPECT_EQ(STD_FormatA("%s%cde", longer.c_str(), 0), longer);
    const std::string beyond(9000, 'b');
    // This produces 100 + 1 + 9000 = 9101 characters, more than the 8192 that are kept, yet the
    // zero at index 100 still decides where the text ends.
    EXPECT_EQ(STD_FormatA("%.100s%c%s", beyond.c_str(), 0, beyond.c_str()), beyond.substr(0, 100));
}

struct LengthCase {
    // Must be at least 1, because the test writes to input.back(), which is undefined for an empty
    // string.
    size_t produced;
    size_t kept;
};

class StdFormatLength : public testing::TestWithParam<LengthCase> {};

// Both ways of formatting are held to the same limit. With 8193 characters produced, the y at
// index 8192 is cut off and 8192 x remain; with 8192 the y is the last one kept.
TEST_P(StdFormatLength, KeepsAtMost8192Characters) {
    std::string input(GetParam().produced, 'x');
    input.back() = 'y';  // shows whether the last character survived
    const std::string expected = input.substr(0, GetParam().kept);

    EXPECT_EQ(STD_FormatA("%s", input.c_str()), expected);

    std::unique_ptr<char[]> buffer(FormatBuffer("%s", input.c_str()));
    EXPECT_EQ(std::strlen(buffer.get()), GetParam().kept);
    EXPECT_EQ(std::string(buffer.get()), expected);
}

// The lengths lie on and directly beside 256 and 8192, where an error by one would show.
INSTANTIATE_TEST_SUITE_P(Bounds, StdFormatLength,
                         testing::Values(LengthCase{1, 1}, LengthCase{255, 255}, LengthCase{256, 256},
                                         LengthCase{257, 257}, LengthCase{8191, 8191},
                                         LengthCase{8192, 8192}, LengthCase{8193, 8192},
                                         LengthCase{20000, 8192}));

TEST(StdFormat, ArgBufferHoldsFormattedTextAndIsReleasedAsArray) {
    // The text needs only 5 bytes, but the array has the full size whatever the length of the
    // text.
    char* buffer = FormatBuffer("%s=%d", "n", 42);
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "n=42");
    // The whole 8193-character array is the caller's to use.
    std::memset(buffer, 'z', STD_FORMAT_BUFFER_SIZE - 1);
    // The last valid index is 8192, so the terminator fits behind 8192 characters.
    buffer[STD_FORMAT_BUFFER_SIZE - 1] = '\0';
    EXPECT_EQ(std::strlen(buffer), 8192u);
    delete[] buffer;
}

// ---------------------------------------------------------------- case

TEST(StdCase, MapsOnlyAsciiLetters) {
    // The bytes of é and É differ only in the second one, A9 and 89, and must survive both
    // directions. So must 7F and FF, which lie outside the letters.
    std::string text = "aBz-\xC3\xA9\xC3\x89 1\x7F\xFF";  // a, B, z, -, é, É, ...
    STD_ToUpper(text);
    EXPECT_EQ(text, "ABZ-\xC3\xA9\xC3\x89 1\x7F\xFF");
    STD_ToLower(text);
    EXPECT_EQ(text, "abz-\xC3\xA9\xC3\x89 1\x7F\xFF");
}

TEST(StdCase, WideTextUpperCases) {
    std::wstring text = L"abC1";
    STD_ToUpper(text);
    EXPECT_EQ(text, L"ABC1");
}

struct CompareCase {
    const char* a;
    const char* b;
    // Only the sign is compared, since the size of the result is not fixed for texts that differ
    // in a character.
    int sign;  // -1, 0, 1
};

class StdCompareNoCase : public testing::TestWithParam<CompareCase> {};

TEST_P(StdCompareNoCase, OrdersAsUpperCasedBytes) {
    const int r = STD_CompareNoCaseA(GetParam().a, GetParam().b);
    // Reduces a result of any size to -1, 0 or 1: for -7 it is 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), GetParam().sign) << "result " << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdCompareNoCase,
    testing::Values(CompareCase{"abc", "ABC", 0}, CompareCase{"", "", 0},
                    CompareCase{"ab", "abc", -1}, CompareCase{"abc", "ab", 1},
                    CompareCase{"", "a", -1}, CompareCase{"a", "B", -1},
                    CompareCase{"B", "a", 1},
                    // Compared upper-cased: 'A' (0x41) sorts before '[' (0x5B).
                    CompareCase{"a", "[", -1},
                    // Bytes compare unsigned: 0xC3 sorts after every ASCII byte.
                    CompareCase{"\xC3\xA9", "z", 1},
                    // é and É differ: letters outside ASCII are compared exactly.
                    CompareCase{"\xC3\xA9", "\xC3\x89", 1}));

// When one text is a prefix of the other, the value itself is fixed, not just its sign.
TEST(StdCompareNoCase, ShorterEqualPrefixGivesExactlyMinusOneAndOne) {
    EXPECT_EQ(STD_CompareNoCaseA("ab", "ABC"), -1);
    EXPECT_EQ(STD_CompareNoCaseA("ABC", "ab"), 1);
}

TEST(StdCompareNoCase, LeavesCallersTextsAlone) {
    const std::string a = "abc", b = "Abc";
    EXPECT_EQ(STD_CompareNoCaseA(a, b), 0);
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(b, "Abc");
}

// ---------------------------------------------------------------- replace

struct ReplaceCase {
    const char* text;
    const char* search;
    const char* replacement;
    const char* expected;
};

class StdReplaceAll : public testing::TestWithParam<ReplaceCase> {};

// The search goes on behind the replaced part. In aaa with aa replaced by b, the match at 0 is
// used, the search resumes at index 2 and the single a left over stays, which gives ba. Rescanning
// the inserted text would never end when a is replaced by aa.
TEST_P(StdReplaceAll, ReplacesLeftToRightWithoutRescanning) {
    std::string text = GetParam().text;
    STD_ReplaceAllA(text, GetParam().search, GetParam().replacement);
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdReplaceAll,
    testing::Values(ReplaceCase{"aaa", "aa", "b", "ba"},
                    ReplaceCase{"aaa", "a", "aa", "aaaaaa"},
                    ReplaceCase{"xyx", "x", "xx", "xxyxx"},
                    ReplaceCase{"a.b.c", ".", "", "abc"},
                    ReplaceCase{"a\\b\\\\c", "\\", "/", "a/b//c"},
                    ReplaceCase{"abcabc", "abc", "x", "xx"},
                    ReplaceCase{"xaxbx", "x", "yz", "yzayzbyz"},  // at both ends
                    ReplaceCase{"abab", "ab", "", ""},
                    ReplaceCase{"ab", "abc", "x", "ab"},          // search longer than text
                    ReplaceCase{"abc", "b", "b", "abc"},   // search equals replacement
                    ReplaceCase{"abc", "", "x", "abc"},    // empty search
                    ReplaceCase{"abc", "z", "x", "abc"},   // no occurrence
                    ReplaceCase{"", "a", "b", ""}));

TEST(StdReplaceAll, ReplacesNonBreakingSpaceBytes) {
    // The literal is split before the b because b is a hexadecimal digit and would otherwise be
    // read as part of the escape.
    std::string text = "a\xC2\xA0" "b\xC2\xA0\xC2\xA0";
    STD_ReplaceAllA(text, "\xC2\xA0", " ");
    EXPECT_EQ(text, "a b  ");
}

// ---------------------------------------------------------------- split / join

struct SplitCase {
    std::string text;
    // A std::string instead of a char pointer, so that a row can hold a zero byte inside the set.
    std::string delimiters;
    Fields expected;
};

class StdSplit : public testing::TestWithParam<SplitCase> {};

// The vector starts with old content to show that it is replaced, not extended. Neighbouring
// delimiters are not merged: a,,b has two of them and gives three fields, the middle one empty. An
// empty text therefore gives one empty field, not an empty list.
TEST_P(StdSplit, YieldsOneFieldMoreThanDelimiters) {
    Fields fields = {"stale", "content"};
    STD_SplitA(GetParam().text, GetParam().delimiters, fields);
    EXPECT_EQ(fields, GetParam().expected);
}

// In the row with the embedded zero the length 3 is passed explicitly, because building the string
// from the pointer alone would stop at the zero. Only the semicolon then acts as a delimiter, so
// b,c stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdSplit,
    testing::Values(SplitCase{"", ",", {""}},
                    SplitCase{"abc", ",", {"abc"}},
                    SplitCase{"a,b", "", {"a,b"}},
                    SplitCase{"a,b,c", ",", {"a", "b", "c"}},
                    SplitCase{",a", ",", {"", "a"}},
                    SplitCase{"a,,b", ",", {"a", "", "b"}},
                    SplitCase{"a,", ",", {"a", ""}},
                    SplitCase{",", ",", {"", ""}},
                    SplitCase{"a;b,c", ";,", {"a", "b", "c"}},
                    // A set of characters, not a sequence.
                    SplitCase{"a;,b", ",;", {"a", "", "b"}},
                    // The delimiter set ends at its first zero byte.
                    SplitCase{"a;b,c", std::string(";\0,", 3), {"a", "b,c"}},
                    SplitCase{"1.2.3.4", ".", {"1", "2", "3", "4"}}));

struct JoinCase {
    Fields items;
    const char* separator;
    const char* expected;
};

class StdFormatVector : public testing::TestWithParam<JoinCase> {};

// The separator goes between items, including empty ones: a followed by an empty item gives "a,".
// Splitting that text at the comma gives the same two items back. The list is compared afterwards
// because the call must leave it unchanged.
TEST_P(StdFormatVector, JoinsWithoutTrailingSeparator) {
    const Fields before = GetParam().items;
    Fields items = before;
    EXPECT_EQ(STD_FormatVectorA(items, GetParam().separator), GetParam().expected);
    EXPECT_EQ(items, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdFormatVector,
                         testing::Values(JoinCase{{}, ",", ""},
                                         JoinCase{{"a"}, ",", "a"},
                                         JoinCase{{"a", "b", "c"}, ", ", "a, b, c"},
                                         JoinCase{{"a", ""}, ",", "a,"},
                                         JoinCase{{"a", "b"}, "", "ab"}));

// ---------------------------------------------------------------- trim / markers

struct TrimCase {
    const char* text;
    const char* expected;
};

class StdTrim : public testing::TestWithParam<TrimCase> {};

// A tab or line break is not a space and also stops the trimming on its side: in a space, ab and a
// line break, only the leading space goes.
TEST_P(StdTrim, RemovesOnlySpaces) {
    std::string text = GetParam().text;
    STD_TrimA(text);
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdTrim,
                         testing::Values(TrimCase{"  a b  ", "a b"}, TrimCase{"    ", ""},
                                         TrimCase{"", ""}, TrimCase{"\tab ", "\tab"},
                                         TrimCase{" ab\n", "ab\n"}, TrimCase{"x", "x"}));

struct MidCase {
    const char* text;
    const char* begin;
    const char* end;
    // An index into the text where the search for the begin marker starts. Negative values and
    // values beyond the end give an empty result.
    int start;
    const char* expected;
};

class StdGetMidStr : public testing::TestWithParam<MidCase> {};

// The begin marker is searched from start, then the end marker behind it, and the text between
// them is trimmed. For <a><b> with start 1, the next < is at index 3, so the result is b. In $$$
// the begin marker uses the first two characters and the one left over is too short for an end
// marker. An empty result does not tell a missing marker from markers with only spaces between
// them.
TEST_P(StdGetMidStr, TakesTrimmedTextBetweenMarkers) {
    const MidCase& c = GetParam();
    EXPECT_EQ(STD_GetMidStrA(c.text, c.begin, c.end, c.start), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdGetMidStr,
    testing::Values(MidCase{"x<a>y", "<", ">", 0, "a"},
                    MidCase{"<  a b  >", "<", ">", 0, "a b"},
                    MidCase{"plist$$PLIST_DATE$$__12345", "plist$$", "$$__", 0, "PLIST_DATE"},
                    MidCase{"_$!<Home>!$_", "_$!<", ">!$_", 0, "Home"},
                    MidCase{"<a><b>", "<", ">", 1, "b"},
                    MidCase{"<a>", "<", ">", 3, ""},       // start at the end
                    MidCase{"<a>", "<", ">", 4, ""},       // start beyond the text
                    MidCase{"<a>", "<", ">", -1, ""},      // negative start
                    MidCase{"<abc", "<", ">", 0, ""},      // no end marker
                    MidCase{"abc>", "<", ">", 0, ""},      // no begin marker
                    MidCase{"<   >", "<", ">", 0, ""},     // only spaces between
                    MidCase{"<a>", "", ">", 0, ""},        // empty begin marker
                    MidCase{"<a>", "<", "", 0, ""},        // empty end marker
                    // The end marker is searched behind the begin marker only.
                    MidCase{"$$x$$", "$$", "$$", 0, "x"},
                    MidCase{"$$$", "$$", "$$", 0, ""}));

// ---------------------------------------------------------------- numbers

struct IsNumCase {
    const char* text;
    bool expected;
};

class StdIsNum : public testing::TestWithParam<IsNumCase> {};

// Signs, spaces and dots are refused, and so is the empty text, although it holds no character
// that is not a digit.
TEST_P(StdIsNum, AllAsciiDigits) { EXPECT_EQ(STD_IsNumA(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, StdIsNum,
                         testing::Values(IsNumCase{"", false}, IsNumCase{"0", true},
                                         IsNumCase{"0123456789", true}, IsNumCase{"-1", false},
                                         IsNumCase{"+1", false}, IsNumCase{" 1", false},
                                         IsNumCase{"1 ", false}, IsNumCase{"1.5", false},
                                         IsNumCase{"12a", false},
                                         IsNumCase{"\xD9\xA1", false}));  // Arabic-Indic one

struct GetNumCase {
    const char* text;
    int expected;
};

class StdGetNum : public testing::TestWithParam<GetNumCase> {};

// Leading white space is skipped, one sign is accepted, and reading stops at the first character
// that is not a digit, so 3.9 gives 3. The sign must be directly in front of a digit: "- 7" gives
// 0. A text without a number also gives 0, so callers who must tell it from a real zero have to
// check the text first.
TEST_P(StdGetNum, ReadsLeadingDecimalNumber) {
    EXPECT_EQ(STD_GetNumA(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdGetNum,
                         testing::Values(GetNumCase{"12abc", 12}, GetNumCase{"abc", 0},
                                         GetNumCase{" -7", -7}, GetNumCase{"+5", 5},
                                         GetNumCase{"\t\n 42", 42}, GetNumCase{"", 0},
                                         GetNumCase{"-", 0}, GetNumCase{"- 7", 0},
                                         GetNumCase{"007", 7}, GetNumCase{"3.9", 3},
                                         GetNumCase{"2147483647", INT_MAX},
                                         GetNumCase{"-2147483648", INT_MIN},
                                         // Out of range clamps instead of overflowing.
                                         GetNumCase{"99999999999", INT_MAX},
                                         GetNumCase{"-99999999999", INT_MIN}));

struct PrintCase {
    // Holds its length, so the zero byte in one row is part of the tested text instead of its end.
    std::string text;
    bool expected;
};

class StdIsAllPrint : public testing::TestWithParam<PrintCase> {};

// The accepted bytes run from the space, 0x20, to the tilde, 0x7E. Tabs and line breaks fail, as
// does each byte of a UTF-8 letter outside ASCII. An empty text passes, unlike in STD_IsNumA.
TEST_P(StdIsAllPrint, PrintableAsciiOnly) {
    EXPECT_EQ(STD_IsAllPrintCharInStrA(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdIsAllPrint,
                         testing::Values(PrintCase{"", true}, PrintCase{" ", true},
                                         PrintCase{"Hello, World ~!", true},
                                         PrintCase{"a\tb", false}, PrintCase{"a\n", false},
                                         PrintCase{"\x7F", false},
                                         PrintCase{std::string("a\0b", 3), false},
                                         PrintCase{"caf\xC3\xA9", false}));

// ---------------------------------------------------------------- versions

struct VersionCase {
    const char* a;
    const char* b;
    // The exact difference, not just its sign.
    int expected;
};

class StdCompareVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(StdCompareVersion, DifferenceOfFirstDifferingPart) {
    EXPECT_EQ(STD_CompareVerionA(GetParam().a, GetParam().b), GetParam().expected);
}

// Keeping 8 bits makes different versions equal: 300 - 256 = 44, so 1.300 matches 1.44, and 256
// becomes 0. A part of -1 becomes 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdCompareVersion,
    testing::Values(VersionCase{"1.2", "1.2.0.0", 0},
                    VersionCase{"7", "7.0.0.0", 0},
                    VersionCase{"2", "10", -8},
                    VersionCase{"10", "2", 8},
                    VersionCase{"1.5", "1.2", 3},
                    VersionCase{"1.2.9.0", "1.3.0.0", -1},
                    VersionCase{"1.2.3.4", "1.2.3.5", -1},
                    VersionCase{"0.0.0.255", "0.0.0.0", 255},
                    VersionCase{"1.2.3.4.5", "1.2.3.4.9", 0},  // fifth part ignored
                    // Parts keep their low 8 bits.
                    VersionCase{"1.256", "1.0", 0},
                    VersionCase{"1.300", "1.44", 0},
                    VersionCase{"1.-1", "1.255", 0},
                    // Empty and non-numeric pieces are 0.
                    VersionCase{"1..3", "1.0.3", 0},
                    VersionCase{"1.x", "1.0", 0},
                    VersionCase{"", "0.0.0.0", 0},
                    VersionCase{"1.2b", "1.2", 0}));

// ---------------------------------------------------------------- percent-decoding

struct DecodeCase {
    std::string text;
    std::string expected;
};

class StdUrlDecoding : public testing::TestWithParam<DecodeCase> {};

// An escape becomes 16 * first + second, cut to its low 8 bits, where a character that is no
// hexadecimal digit, or is missing, counts as 255. For %zz this is 16 * 255 + 255 = 4335 = 0x10EF,
// which leaves 0xEF. For %4 at the end it is 16 * 4 + 255 = 319 = 0x13F, which leaves 0x3F, the
// question mark. Malformed input is thus decoded, not refused or copied through.
TEST_P(StdUrlDecoding, DecodesByDigitRule) {
    EXPECT_EQ(STD_UrlDecodingA(GetParam().text), GetParam().expected);
}

// A plus sign stays a plus and does not become a space. In %%41 the first escape takes the second
// percent sign and the 4, giving 16 * 255 + 4 = 0xFF4, so 0xF4 is written and the 1 is left as
// plain text.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdUrlDecoding,
    testing::Values(DecodeCase{"%41", "A"},
                    DecodeCase{"a+b", "a+b"},
                    DecodeCase{"plain text", "plain text"},
                    DecodeCase{"%2F%2f", "//"},
                    DecodeCase{"%e4%B8%AD", "\xE4\xB8\xAD"},
                    DecodeCase{"%00", std::string(1, '\0')},
                    DecodeCase{"100%", "100\xEF"},     // percent sign at the end
                    DecodeCase{"%zz", "\xEF"},         // two non-digits
                    DecodeCase{"%4", "?"},             // one digit, then the end
                    DecodeCase{"%g1x", "\xF1x"},       // 16 * 255 + 1 = 0xFF1
                    DecodeCase{"%%41", "\xF4" "1"},    // the escape takes the next two bytes
                    DecodeCase{"", ""}));

// ---------------------------------------------------------------- conversions and utilities

TEST(StdConversions, NarrowIdentitiesAndEmptyWideStubs) {
    // The final byte 0xFF cannot occur in valid UTF-8, so getting it back shows that the text is
    // neither checked nor converted.
    const std::string text = "\xE4\xB8\xAD x\xFF";
    EXPECT_EQ(STD_Utf8ToStringA(text), text);
    EXPECT_EQ(STD_ToUtf8A(text), text);
    EXPECT_EQ(STD_CA2W("abc"), L"");
    EXPECT_EQ(STD_CW2A(L"abc"), "");
}

TEST(StdMalloc, FillsEveryByte) {
    // The fill value is above 0x7F, so the block is read as unsigned char; as signed bytes the
    // comparison with 0xAB would fail.
    unsigned char* block = static_cast<unsigned char*>(STD_Malloc(64, 0xAB));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0xAB) << "byte " << i;
    // The block comes from the C heap and has to be released with free, not delete.
    std::free(block);
}

// Converted to an unsigned size, a negative value would become a huge request, so null is expected
// even for -1.
TEST(StdMalloc, NegativeSizeGivesNull) {
    EXPECT_EQ(STD_Malloc(-1, 0), nullptr);
    EXPECT_EQ(STD_Malloc(INT_MIN, 0), nullptr);
}

struct LastCharCase {
    const char* text;
    char c;
    const char* expected;
};

class StdRemoveLastChar : public testing::TestWithParam<LastCharCase> {};

// Only the last position is looked at, and only once: a// keeps one slash, and the slash inside
// a/b stays.
TEST_P(StdRemoveLastChar, DropsAtMostOne) {
    std::string text = GetParam().text;
    STD_RemoveLastCharIfExistA(text, GetParam().c);
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdRemoveLastChar,
                         testing::Values(LastCharCase{"", '/', ""}, LastCharCase{"a//", '/', "a/"},
                                         LastCharCase{"abc", '/', "abc"},
                                         LastCharCase{"/", '/', ""},
                                         LastCharCase{"a/b", '/', "a/b"}));

class StdEnsureLastChar : public testing::TestWithParam<LastCharCase> {};

// An empty text becomes the character itself, where STD_PATH_AddSlashA leaves it empty. Existing
// repeats are kept too: a// stays as it is, because nothing is normalised here.
TEST_P(StdEnsureLastChar, EndsWithTheCharacter) {
    std::string text = GetParam().text;
    STD_EnsureLastCharExistA(text, GetParam().c);
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdEnsureLastChar,
                         testing::Values(LastCharCase{"", '/', "/"}, LastCharCase{"a", '/', "a/"},
                                         LastCharCase{"a/", '/', "a/"},
                                         LastCharCase{"a//", '/', "a//"}));

}  // namespace
