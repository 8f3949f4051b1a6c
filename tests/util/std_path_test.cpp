/*
 * Checks the path helpers against expected texts and against real files. Most groups are tables: a
 * row struct feeds a value-parameterised test, which copies the input into a string, makes one
 * call and compares the result, so a new case needs only a new row. The existence tests work in a
 * scratch folder that their fixture fills before each test. The executable-folder tests replace a
 * process-wide path in the platform layer, and their fixture resets it after each test so that the
 * replacement cannot reach a later one.
 */
#include "UtilityLib/std_lib/std_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bundle.h"
#include "UtilityLib/std_lib/std_objc_native.h"
#include "util/support/Scratch.h"

namespace {

struct InOut {
    const char* in;
    const char* out;
};

// The second check compares the two pointers, not their characters: both calls must return the
// same address.
TEST(StdPathSeparator, IsOneConstantSlash) {
    EXPECT_STREQ(STD_PATH_GetDefaultSeparatorA(), "/");
    EXPECT_EQ(STD_PATH_GetDefaultSeparatorA(), STD_PATH_GetDefaultSeparatorA());
}

// ---------------------------------------------------------------- normalisation

class StdPathFormat : public testing::TestWithParam<InOut> {};

TEST_P(StdPathFormat, TurnsBackslashesIntoSlashesAndCollapsesRuns) {
    std::string path = GetParam().in;
    STD_PATH_FormatA(path);
    EXPECT_EQ(path, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdPathFormat,
    testing::Values(InOut{"", ""},
                    InOut{"\\\\\\", "/"},
                    InOut{"////", "/"},
                    InOut{"a\\\\b", "a/b"},
                    InOut{"//a", "/a"},
                    InOut{"a/", "a/"},
                    InOut{"/a/b", "/a/b"},
                    InOut{"a/////////b", "a/b"},  // a long run ends as one slash
                    InOut{"\\/\\/a\\", "/a/"},
                    InOut{"cache\\contact_backup\\imageData", "cache/contact_backup/imageData"},
                    InOut{"./a/../b/.", "./a/../b/."},  // never resolved
                    InOut{"~\\x", "~/x"}));

// ---------------------------------------------------------------- existence

class StdPathExist : public testing::Test {
protected:
    // Runs before each test, because googletest builds a new fixture object for every one.
    void SetUp() override { testutil::writeFile(scratch_ / "file.txt", "x"); }
    testutil::ScratchDir scratch_;
    // Bound to a string reached through scratch_, so scratch_ has to stay declared above it:
    // members are initialised in declaration order.
    const std::string& dir_ = scratch_.path();
};

TEST_F(StdPathExist, FindsFilesAndFolders) {
    EXPECT_TRUE(STD_PATH_ExistA(dir_));
    EXPECT_TRUE(STD_PATH_ExistA(dir_ + "/"));
    EXPECT_TRUE(STD_PATH_ExistA(dir_ + "/file.txt"));
    EXPECT_FALSE(STD_PATH_ExistA(dir_ + "/missing"));
    EXPECT_FALSE(STD_PATH_ExistA(""));
}

TEST_F(StdPathExist, TestsBackslashPathInSlashFormAndKeepsCallersText) {
    std::string written = dir_;
    // With each slash swapped, the text names no existing file on Linux, where a backslash is an
    // ordinary name character. The lookup can only succeed through the converted form.
    for (char& c : written)
        if (c == '/') c = '\\';
    written += "\\\\file.txt";
    const std::string before = written;
    EXPECT_TRUE(STD_PATH_ExistA(written));
    EXPECT_EQ(written, before);
}

// ---------------------------------------------------------------- trailing separator

class StdPathRemoveSlash : public testing::TestWithParam<InOut> {};

// One drop is enough because runs are collapsed first: a// becomes a/ and then a. A path that is
// only the root keeps its slash, so // ends as / and not as an empty text.
TEST_P(StdPathRemoveSlash, NormalisesThenDropsOneTrailingSlash) {
    std::string path = GetParam().in;
    STD_PATH_RemoveSlashA(path);
    EXPECT_EQ(path, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdPathRemoveSlash,
                         testing::Values(InOut{"", ""}, InOut{"/", "/"}, InOut{"\\", "/"},
                                         InOut{"//", "/"}, InOut{"a//", "a"}, InOut{"a\\", "a"},
                                         InOut{"/a/b/", "/a/b"}, InOut{"a", "a"},
                                         InOut{"a\\\\b\\", "a/b"}, InOut{"/a", "/a"}));

class StdPathAddSlash : public testing::TestWithParam<InOut> {};

// Texts of fewer than two characters get no slash added: the empty text and a come back unchanged,
// while ab becomes ab/ and /a becomes /a/. A slash that is already there is not doubled.
TEST_P(StdPathAddSlash, NormalisesThenEndsWithOneSlash) {
    std::string path = GetParam().in;
    STD_PATH_AddSlashA(path);
    EXPECT_EQ(path, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdPathAddSlash,
                         testing::Values(InOut{"", ""}, InOut{"a", "a"}, InOut{"/", "/"},
                                         InOut{"\\\\", "/"}, InOut{"ab", "ab/"},
                                         InOut{"a\\", "a/"}, InOut{"ab\\\\", "ab/"},
                                         InOut{"/a", "/a/"}, InOut{"a/b/", "a/b/"}));

// ---------------------------------------------------------------- parent and name

struct UpCase {
    const char* path;
    bool found;
    const char* parent;  // expected output; "<untouched>" stays when not found
};

class StdPathGetUpFolder : public testing::TestWithParam<UpCase> {};

// The marker text in parent separates two results that would otherwise look alike: /a is found and
// writes an empty parent, while a has no slash and leaves the output unwritten. The last check
// shows that normalising happens on a copy, since the caller's path keeps its backslashes.
TEST_P(StdPathGetUpFolder, GivesEverythingBeforeLastSlash) {
    std::string parent = "<untouched>";
    std::string path = GetParam().path;
    EXPECT_EQ(STD_PATH_GetUpFolderA(path, parent), GetParam().found);
    EXPECT_EQ(parent, GetParam().parent);
    EXPECT_EQ(path, GetParam().path);
}

// A trailing slash counts as the last one, so /a/b/ gives /a/b and not /a. The path a\b\\c is read
// as a/b/c, which gives a/b.
INSTANTIATE_TEST_SUITE_P(Cases, StdPathGetUpFolder,
                         testing::Values(UpCase{"/a", true, ""}, UpCase{"/", true, ""},
                                         UpCase{"a", false, "<untouched>"},
                                         UpCase{"", false, "<untouched>"},
                                         UpCase{"/a/b/", true, "/a/b"},
                                         UpCase{"/a/b/c.txt", true, "/a/b"},
                                         UpCase{"a\\b\\\\c", true, "a/b"},
                                         UpCase{"a//b", true, "a"}));

struct NameCase {
    const char* path;
    // When false, the name is cut at its first dot, not its last, so a name that begins with a dot
    // becomes empty.
    bool withExtension;
    const char* name;
};

class StdPathGetName : public testing::TestWithParam<NameCase> {};

TEST_P(StdPathGetName, GivesLastComponent) {
    EXPECT_EQ(STD_PATH_GetNameA(GetParam().path, GetParam().withExtension), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdPathGetName,
    testing::Values(NameCase{"a.txt", true, ""},  // a bare name has no slash
                    NameCase{"a.txt", false, ""},
                    NameCase{"/x/a.b.c", true, "a.b.c"},
                    NameCase{"/x/a.b.c", false, "a"},  // up to the first dot
                    NameCase{"/x/.hidden", true, ".hidden"},
                    NameCase{"/x/.hidden", false, ""},
                    NameCase{"/x/", true, ""},
                    NameCase{"/x/", false, ""},
                    NameCase{"/x/name", false, "name"},
                    NameCase{"/x/a.", false, "a"},
                    NameCase{"c:\\dir\\\\img.png", true, "img.png"},
                    NameCase{"c:\\dir\\img.png", false, "img"}));

// ---------------------------------------------------------------- joining

struct JoinCase {
    const char* first;
    const char* second;
    const char* joined;
};

class StdPathCombined : public testing::TestWithParam<JoinCase> {};

TEST_P(StdPathCombined, JoinsWithExactlyOneSlash) {
    const std::string second = GetParam().second;
    EXPECT_EQ(STD_PATH_CombinedA(GetParam().first, second), GetParam().joined);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdPathCombined,
                         testing::Values(JoinCase{"a", "b", "a/b"}, JoinCase{"", "b", "/b"},
                                         JoinCase{"a", "", "a/"}, JoinCase{"a\\", "/b", "a/b"},
                                         JoinCase{"/x/", "\\y\\z", "/x/y/z"},
                                         JoinCase{"", "", "/"}));

// ---------------------------------------------------------------- executable folder

class StdPathExeDir : public testing::Test {
protected:
    // The derived parameterised fixture relies on this too. Without it, IsFolderOfThisExecutable
    // could see a path set by an earlier case.
    void TearDown() override { platform::testing::resetMainBundleExecutablePath(); }
};

TEST_F(StdPathExeDir, IsFolderOfThisExecutable) {
    char buffer[PATH_MAX + 1] = {};
    // readlink writes no terminating zero, so the string below is built from the returned count.
    const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    // Must stop the test here: a result of -1 would turn into a huge length in the cast below.
    ASSERT_GT(n, 0);
    std::string expected(buffer, static_cast<size_t>(n));
    expected.erase(expected.rfind('/'));

    const std::string dir = STD_PATH_GetExeDirA();
    EXPECT_EQ(dir, expected);
    // Cutting the application path to the folder's length checks that it begins with that folder.
    EXPECT_EQ(dir, STD_OBJC_GetCurrentAppPath().substr(0, dir.size()));
    EXPECT_TRUE(STD_PATH_ExistA(dir));
}

struct ExeCase {
    // An empty optional means that the platform has no path at all, which is a different case from
    // an empty path.
    std::optional<std::string> executable;
    const char* dir;
};

// Takes the reset from StdPathExeDir and adds only the parameter interface. TestWithParam would
// bring in a second testing::Test base.
class StdPathExeDirOf : public StdPathExeDir, public testing::WithParamInterface<ExeCase> {};

// The override has to be set before the call. For /host the last slash is also the first
// character, so nothing remains in front of it and the folder is empty.
TEST_P(StdPathExeDirOf, GivesParentFolderWithoutTrailingSlash) {
    platform::testing::overrideMainBundleExecutablePath(GetParam().executable);
    EXPECT_EQ(STD_PATH_GetExeDirA(), GetParam().dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdPathExeDirOf,
    testing::Values(ExeCase{"/Applications/Host.app/Contents/MacOS/Host",
                            "/Applications/Host.app/Contents/MacOS"},
                    ExeCase{"/opt//host\\bin\\host", "/opt/host/bin"},
                    ExeCase{"/host", ""},
                    ExeCase{"host", ""},           // no slash
                    ExeCase{std::string(), ""},    // empty path
                    ExeCase{std::nullopt, ""}));   // the platform gives none

// ---------------------------------------------------------------- drives and disks

TEST(StdPathDrives, AnswerZeroAndLeaveOutputsAlone) {
    // The outputs start with a known value, so that an untouched output can be told from one that
    // was cleared.
    std::vector<std::string> drives = {"keep"};
    EXPECT_EQ(STD_PATH_GetAllDriverPathA(drives), 0);
    EXPECT_EQ(drives, std::vector<std::string>{"keep"});

    EXPECT_EQ(STD_PATH_GetDriverByteSizeA("/"), 0);

    std::string disk = "keep";
    EXPECT_EQ(STD_PATH_GetMaximumFreeSpaceDiskA(disk), 0);
    EXPECT_EQ(disk, "keep");

    // Each buffer gets its own letter, so a write to one of them would show.
    char drive[8] = "d", dir[8] = "p", name[8] = "n", ext[8] = "e";
    STD_PATH_SplitA("/a/b.c", drive, dir, name, ext);
    EXPECT_STREQ(drive, "d");
    EXPECT_STREQ(dir, "p");
    EXPECT_STREQ(name, "n");
    EXPECT_STREQ(ext, "e");
}

}  // namespace
