/*
 * Checks the STD_FILE functions against real files: sizes, folder listings, whole-file reads and
 * writes, copies, deletions, text templates and SHA-1 digests. Most tests build a small tree in a
 * scratch folder, call one function on it and then inspect the disk through the testutil helpers,
 * which do not share the code under test. Many checks run from a table of cases, with the path
 * streamed into the failure message. Output variables often start with odd values such as 42 or
 * 77, so that a failing call can be shown to leave them alone. Calls that could do harm outside
 * the scratch folder, or that need another working folder, go through testutil::runSandboxed.
 */
#include "UtilityLib/std_lib/std_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "util/support/Scratch.h"

using testutil::exists;
using testutil::isDir;
using testutil::makeDir;
using testutil::readFile;
using testutil::ScratchDir;
using testutil::writeFile;

namespace {

// Gives the backslash spelling of a path, used to check that a function normalises separators
// before it reaches the file system.
std::string withBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Brings a case path back to the real spelling for the helpers. On POSIX a backslash is an
// ordinary character in a file name, so exists() and readFile() would look for a different file.
std::string withSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own scratch
// folder and sees no files from another.
class FileTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string at(const std::string& name) const { return dir / name; }
};

// ---- opening and sizes ------------------------------------------------------

TEST_F(FileTest, OpenTakesThePathAsGivenAndTheCallersMode) {
    writeFile(at("f"), "0123456789");
    FILE* file = STD_FILE_OpenA(at("f"), "rb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // The backslash is taken as part of the name, so this asks for a file called "\f" appended to
    // the scratch folder's own name, and no such file exists.
    EXPECT_EQ(STD_FILE_OpenA(dir.path() + "\\f", "rb"), nullptr);  // no normalisation
    FILE* created = STD_FILE_OpenA(at("new"), "w");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
    EXPECT_TRUE(exists(at("new")));
}

TEST_F(FileTest, SizesOfFiles) {
    writeFile(at("ten"), "0123456789");
    writeFile(at("empty"), "");
    // The two size functions differ only in the row with backslashes: the plain one takes the path
    // literally, finds nothing and answers 0, while the other normalises it and finds the 10
    // bytes. Empty and missing files both give 0, so a size of 0 does not tell them apart.
    struct Case {
        std::string path;
        int plain;       // STD_FILE_GetFileSizeA: path unchanged
        int normalised;  // STD_FILE_CalcSizeA
    } cases[] = {
        {at("ten"), 10, 10},
        {dir.path() + "\\\\ten", 0, 10},
        {dir.path() + "//ten", 10, 10},
        {at("empty"), 0, 0},
        {at("missing"), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(STD_FILE_GetFileSizeA(c.path), c.plain) << c.path;
        EXPECT_EQ(STD_FILE_CalcSizeA(c.path), c.normalised) << c.path;
    }
}

// Files beyond the int range have no length: every size answers the marker
// and nothing is read into a buffer too short for them.
TEST_F(FileTest, FilesOfTwoGibibytesHaveNoIntLength) {
    const std::string path = at("huge");
    writeFile(path, "");
    // The cast comes before the addition because INT_MAX + 1 would overflow as an int. The
    // resulting 2147483648 bytes are one more than an int can hold, and being sparse they take up
    // almost no disk space.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(INT_MAX) + 1), 0);  // sparse
    EXPECT_EQ(STD_FILE_GetFileSizeA(path), kFileTooLargeForInt);
    EXPECT_EQ(STD_FILE_CalcSizeA(path), kFileTooLargeForInt);
    int length = 77;
    EXPECT_EQ(STD_FILE_ReadBufA(path, &length), nullptr);
    // A refused read leaves the caller's length as it was; the size marker is not passed out
    // through it.
    EXPECT_EQ(length, 77);
    unsigned char* digest = nullptr;
    int digestLength = 0;
    EXPECT_FALSE(STD_FILE_CalcFileSha1A(path, digest, digestLength));
    EXPECT_EQ(digest, nullptr);
}

// ---- folders ----------------------------------------------------------------

TEST_F(FileTest, EnsureDirExistCreatesTheWholeChainWithMode0755) {
    // The mask is cleared so that the mode seen on disk is exactly the one requested. Under a
    // common mask of 022, folders requested with 0777 would also end up as 0755 and the check
    // would prove nothing. The old mask is put back before the first ASSERT, which could leave the
    // test early.
    const mode_t old = ::umask(0);
    const bool made = STD_FILE_EnsureDirExistA(dir.path() + "/a/b/c/");
    ::umask(old);
    ASSERT_TRUE(made);
    for (const char* sub : {"a", "a/b", "a/b/c"}) {
        struct stat st;
        ASSERT_EQ(::stat(at(sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
    }
}

TEST_F(FileTest, EnsureDirExistCases) {
    writeFile(at("plain"), "x");
    makeDir(at("there"));
    // An empty path is refused, while the root and an existing folder count as success. Mixed,
    // doubled and trailing separators collapse, so "/x//y\" makes x/y. A regular file within the
    // chain makes the call fail, whether it is the direct parent or further up.
    struct Case {
        std::string path;
        bool result;
        std::string made;  // folder that exists afterwards ("" for none)
    } cases[] = {
        {"", false, ""},
        {"/", true, ""},
        {at("there"), true, at("there")},
        {withBackslashes(dir.path() + "/x//y\\"), true, at("x/y")},
        {at("plain/b"), false, ""},
        {at("plain/b/c"), false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(STD_FILE_EnsureDirExistA(c.path), c.result) << c.path;
        if (!c.made.empty()) {
            EXPECT_TRUE(isDir(c.made)) << c.path;
        }
    }
    EXPECT_FALSE(exists(at("plain/b")));
}

// The vectors and the total start with content, so the test sees both that nothing is added and
// that nothing is cleared.
TEST_F(FileTest, GetDirInfoOnAMissingFolderAppendsNothing) {
    std::vector<std::string> files{"keep"}, folders{"keep"};
    int64_t total = 3;
    EXPECT_FALSE(STD_FILE_GetDirInfoA(at("missing"), files, folders, total, true));
    EXPECT_EQ(files, std::vector<std::string>{"keep"});
    EXPECT_EQ(folders, std::vector<std::string>{"keep"});
    EXPECT_EQ(total, 3);
}

TEST_F(FileTest, GetDirInfoAppendsFullPathsWithOneSeparator) {
    writeFile(at("ten"), "0123456789");
    makeDir(at("sub"));
    // Four spellings of one folder have to give identical entries: trailing separators are dropped
    // and one slash is put before each name.
    for (const std::string& given : {dir.path(), dir.path() + "/", dir.path() + "//",
                                     withBackslashes(dir.path()) + "\\"}) {
        std::vector<std::string> files{"old"}, folders;
        int64_t total = 5;
        ASSERT_TRUE(STD_FILE_GetDirInfoA(given, files, folders, total, false)) << given;
        EXPECT_EQ(files, (std::vector<std::string>{"old", at("ten")})) << given;
        EXPECT_EQ(folders, std::vector<std::string>{at("sub")}) << given;
        // The function adds to the caller's total and does not reset it: 5 from before plus the 10
        // bytes of "ten" gives 15.
        EXPECT_EQ(total, 15) << given;
    }
}

TEST_F(FileTest, RecursiveListingIsDepthFirstPreOrder) {
    makeDir(at("a/b/c"));
    makeDir(at("d"));
    writeFile(at("a/x"), "12");
    writeFile(at("a/b/y"), "123");
    writeFile(at("a/b/c/z"), "1234");
    writeFile(at("top"), "1");
    std::vector<std::string> files, folders;
    int64_t total = 0;
    ASSERT_TRUE(STD_FILE_GetDirInfoA(dir.path(), files, folders, total, true));
    // Compared as sets because the order in which a folder yields its entries is not fixed.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{at("a/x"), at("a/b/y"), at("a/b/c/z"), at("top")}));
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()),
              (std::set<std::string>{at("a"), at("a/b"), at("a/b/c"), at("d")}));
    // Sizes of the files at all levels: 2 for a/x, 3 for a/b/y, 4 for a/b/c/z and 1 for top.
    EXPECT_EQ(total, 10);
    // A folder comes before the folders inside it, and those come as one run.
    auto pos = [&](const std::string& p) { return std::find(folders.begin(), folders.end(), p) - folders.begin(); };
    // Whichever of "a" and "d" is read first, a/b must directly follow a, and a/b/c must directly
    // follow a/b. A breadth-first walk could put d between them.
    EXPECT_EQ(pos(at("a/b")), pos(at("a")) + 1);
    EXPECT_EQ(pos(at("a/b/c")), pos(at("a")) + 2);

    std::vector<std::string> flatFiles, flatFolders;
    int64_t flatTotal = 0;
    ASSERT_TRUE(STD_FILE_GetDirInfoA(dir.path(), flatFiles, flatFolders, flatTotal, false));
    EXPECT_EQ(flatFiles, std::vector<std::string>{at("top")});
    // Without recursion the folders "a" and "d" are still reported, but nothing inside them is
    // listed or counted.
    EXPECT_EQ(flatFolders.size(), 2u);
    EXPECT_EQ(flatTotal, 1);

    std::vector<std::string> listed{"old"};
    ASSERT_TRUE(STD_FILE_GetDirFileListA(dir.path(), listed));
    // The old entry plus the four files of the tree: this listing is recursive and appends, and it
    // leaves folders out.
    EXPECT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed.front(), "old");
    EXPECT_EQ(std::set<std::string>(listed.begin() + 1, listed.end()),
              std::set<std::string>(files.begin(), files.end()));
    EXPECT_FALSE(STD_FILE_GetDirFileListA(at("missing"), listed));
}

TEST_F(FileTest, LinksAreListedAsFilesOfTheirOwnSizeAndNeverFollowed) {
    ScratchDir outside;
    writeFile(outside / "big", std::string(1000, 'x'));
    makeDir(at("tree"));
    ASSERT_EQ(::symlink(outside.path().c_str(), at("tree/link").c_str()), 0);
    // The size of a symbolic link is the length of the path stored in it. The 1000 bytes behind
    // the link would show up here if it were followed.
    EXPECT_EQ(STD_FILE_GetDirSizeA(at("tree")), static_cast<int64_t>(outside.path().size()));
    std::vector<std::string> files;
    ASSERT_TRUE(STD_FILE_GetDirFileListA(at("tree"), files));
    EXPECT_EQ(files, std::vector<std::string>{at("tree/link")});
}

TEST_F(FileTest, SocketsCountAsFolders) {
    makeDir(at("s"));
    const std::string path = at("s/sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. The comparison is strict so that strcpy also has room for
    // the terminating zero.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<std::string> files, folders;
    int64_t total = 0;
    // The listing is recursive, yet the socket, which cannot be opened as a folder, does not turn
    // the result into a failure.
    EXPECT_TRUE(STD_FILE_GetDirInfoA(at("s"), files, folders, total, true));
    ::close(fd);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(folders, std::vector<std::string>{path});
}

TEST_F(FileTest, DirSizeAndEmptiness) {
    makeDir(at("full/sub"));
    writeFile(at("full/a"), "12345");
    writeFile(at("full/sub/b"), std::string(300, 'b'));
    makeDir(at("onlyfolder/inner"));
    makeDir(at("empty"));
    makeDir(at("onlyfile"));
    // A file of zero bytes still makes its folder non-empty: emptiness depends on the entries and
    // not on their total size.
    writeFile(at("onlyfile/f"), "");

    // 5 bytes in full/a plus 300 in full/sub/b, so subfolders are included.
    EXPECT_EQ(STD_FILE_GetDirSizeA(at("full")), 305);
    EXPECT_EQ(STD_FILE_GetDirSizeA(at("missing")), 0);
    EXPECT_EQ(STD_FILE_GetDirSizeA(at("empty")), 0);

    struct Case {
        std::string folder;
        bool empty;
    } cases[] = {
        {at("missing"), true},
        {at("empty"), true},
        {at("onlyfolder"), false},
        {at("onlyfile"), false},
        {at("full"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(STD_FILE_IsDirEmptyA(c.folder), c.empty) << c.folder;
}

// ---- whole files ------------------------------------------------------------

TEST_F(FileTest, ReadBufGivesAZeroTerminatedCopy) {
    writeFile(at("three"), "abc");
    int length = 0;
    char* buffer = STD_FILE_ReadBufA(withBackslashes(at("three")), &length);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, 3);
    // Four characters are compared on purpose: the three bytes of the file and the zero placed
    // after them, which the reported length of 3 leaves out.
    EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));
    // The buffer belongs to the caller and is released with free(), unlike the SHA-1 digests
    // further down, which need delete[].
    std::free(buffer);

    const std::string binary("a\0b\0c", 5);
    writeFile(at("bin"), binary);
    buffer = STD_FILE_ReadBufA(at("bin"));  // no length wanted
    ASSERT_NE(buffer, nullptr);
    // Zero bytes within the content do not end the read: all 5 bytes arrive, followed by the added
    // terminator.
    EXPECT_EQ(std::string(buffer, 6), binary + '\0');
    std::free(buffer);
}

// An empty file gives null just as a missing one does, so a caller cannot tell the two apart from
// the result. The length keeps its 42 in both cases.
TEST_F(FileTest, ReadBufGivesNullForEmptyOrMissingFiles) {
    writeFile(at("empty"), "");
    for (const std::string& path : {at("empty"), at("missing"), std::string()}) {
        int length = 42;
        EXPECT_EQ(STD_FILE_ReadBufA(path, &length), nullptr) << path;
        EXPECT_EQ(length, 42) << path;
    }
}

TEST_F(FileTest, WriteBufWritesTheWholeNewContent) {
    writeFile(at("old"), "a much longer old content");
    struct Case {
        std::string path;
        std::string data;
    } cases[] = {
        {at("old"), "new"},
        {at("fresh"), std::string("x\0y", 3)},
        {withBackslashes(at("slashes")), "s"},
        {at("zero"), ""},
        {at("old"), ""},
    };
    // The rows run in order and "old" appears twice. Its 25 characters are first replaced by 3 and
    // later by none, so any remainder of longer content would show in the comparison.
    for (const Case& c : cases) {
        ASSERT_TRUE(STD_FILE_WriteBufA(c.path, c.data.data(), static_cast<int>(c.data.size()))) << c.path;
        const std::string normal = withSlashes(c.path);
        EXPECT_TRUE(exists(normal));
        EXPECT_EQ(readFile(normal), c.data) << c.path;
    }
}

TEST_F(FileTest, WriteBufFailures) {
    EXPECT_FALSE(STD_FILE_WriteBufA(at("missing/f"), "x", 1));
    writeFile(at("kept"), "kept");
    EXPECT_FALSE(STD_FILE_WriteBufA(at("kept"), "x", -1));  // a negative length touches nothing
    EXPECT_EQ(readFile(at("kept")), "kept");
    // On Linux each write to /dev/full fails for lack of space. A buffered write can accept the
    // byte and fail only when it is flushed, so success may not be reported before the flush or
    // close has been checked.
    if (exists("/dev/full")) {
        // The write cannot reach the disk: not reported as saved.
        EXPECT_FALSE(STD_FILE_WriteBufA("/dev/full", "x", 1));
    }
}

TEST_F(FileTest, CopyFileCopiesTheBytes) {
    std::string data;
    // The product i * 7 repeats every 256 bytes, and i / 256 shifts each such run by one: byte 0
    // is 0, while byte 256 is (1792 + 1) & 0xff = 1. Neighbouring blocks therefore differ, and a
    // copy that repeats or swaps them is noticed.
    for (int i = 0; i < 10000; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xff);
    writeFile(at("src"), data);
    // Twice as long as the source, so the old tail has to be cut off for the comparison to hold.
    writeFile(at("dst"), std::string(20000, 'o'));
    struct Case {
        std::string source, destination;
    } cases[] = {
        {at("src"), at("dst")},  // replaces a longer file
        {at("src"), at("new")},
        {withBackslashes(at("src")), dir.path() + "//new2"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(STD_FILE_CopyFileA(c.source, c.destination, true));
        STD_FILE_CopyFileA(c.source, c.destination, false);  // the flag changes nothing
        EXPECT_EQ(readFile(withSlashes(c.destination)), data) << c.destination;
    }
}

TEST_F(FileTest, CopyFileFromASourceThatCannotBeReadLeavesTheDestination) {
    makeDir(at("folder"));
    // Each unreadable source is tried with an existing and with an absent destination. The first
    // must keep its content and the second must not appear, so the source has to prove readable
    // before the destination is opened for writing.
    for (const std::string& source : {at("missing"), at("folder"), at("folder/")}) {
        writeFile(at("dst"), "old");
        EXPECT_FALSE(STD_FILE_CopyFileA(source, at("dst"))) << source;
        EXPECT_EQ(readFile(at("dst")), "old") << source;
        EXPECT_FALSE(STD_FILE_CopyFileA(source, at("created"))) << source;
        EXPECT_FALSE(exists(at("created"))) << source;
    }
}

TEST_F(FileTest, CopyFileOfAnEmptySourceEmptiesTheDestination) {
    writeFile(at("empty"), "");
    writeFile(at("dst"), "old");
    // An empty source counts as a successful copy here, although ReadBuf answers null for the same
    // file.
    EXPECT_TRUE(STD_FILE_CopyFileA(at("empty"), at("dst")));
    EXPECT_EQ(readFile(at("dst")), "");
}

TEST_F(FileTest, CopyFileOntoItselfKeepsTheContent) {
    writeFile(at("f"), "precious");
    ASSERT_EQ(::symlink(at("f").c_str(), at("link").c_str()), 0);
    // Three names for the same file: the identical path, one with a doubled slash and a symbolic
    // link. Opening any of them for writing would truncate the source before it was read, and
    // comparing the path texts alone would not reveal the link.
    for (const std::string& destination : {at("f"), dir.path() + "//f", at("link")}) {
        EXPECT_TRUE(STD_FILE_CopyFileA(at("f"), destination)) << destination;
        EXPECT_EQ(readFile(at("f")), "precious") << destination;
    }
}

TEST_F(FileTest, DeleteFile) {
    writeFile(at("f"), "x");
    makeDir(at("empty"));
    makeDir(at("full"));
    writeFile(at("full/f"), "x");
    // An empty folder is removed like a file, a folder with content is refused and stays whole,
    // and a missing path is a failure. The last point differs from DeleteEmptyDir and DeleteDir,
    // where a missing path counts as success.
    struct Case {
        std::string path;
        bool result;
        bool existsAfter;
    } cases[] = {
        {withBackslashes(at("f")), true, false},
        {at("empty"), true, false},
        {at("full"), false, true},
        {at("missing"), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(STD_FILE_DeleteFileA(c.path), c.result) << c.path;
        EXPECT_EQ(exists(withSlashes(c.path)), c.existsAfter) << c.path;
    }
}

TEST_F(FileTest, TemplatePlaceholders) {
    // Placeholders are replaced one number after another, up to count. "$$10" is therefore $$1
    // followed by a 0, and with a count of 1 the text "$$2" stays. A count of zero or less
    // replaces nothing. Text inserted for $$1 is open to the $$2 step but is not searched again
    // for $$1, so a value that contains its own placeholder does not loop. A zero byte in the file
    // ends the template.
    struct Case {
        std::string content;
        int count;
        const char* first;
        const char* second;
        std::string expected;
    } cases[] = {
        {"$$1 $$2", 2, "x", "y", "x y"},
        {"$$10", 1, "a", "b", "a0"},
        {"$$1-$$1-$$2", 2, "x", "y", "x-x-y"},
        {"$$1 $$2", 1, "x", "y", "x $$2"},
        {"$$1 $$2", 0, "x", "y", "$$1 $$2"},
        {"$$1 $$2", -3, "x", "y", "$$1 $$2"},
        {"$$1", 2, "<$$2>", "z", "<z>"},  // a later step sees what an earlier one inserted
        {"$$1", 1, "$$1", "", "$$1"},
        {std::string("ab\0$$1", 6), 1, "x", "y", "ab"},
        {"no placeholders", 2, "x", "y", "no placeholders"},
    };
    for (const Case& c : cases) {
        writeFile(at("t.txt"), c.content);
        EXPECT_EQ(STD_FILE_LoadTextTempleteA(dir.path(), "t.txt", c.count, c.first, c.second), c.expected)
            << c.content;
    }
    // Reads the t.txt written by the last row of the table, so a row added at the end changes the
    // text expected here.
    EXPECT_EQ(STD_FILE_LoadTextTempleteA(withBackslashes(dir.path()) + "\\", "t.txt", 0), "no placeholders");
}

TEST_F(FileTest, TemplateMissingOrEmptyGivesEmptyText) {
    writeFile(at("empty"), "");
    EXPECT_EQ(STD_FILE_LoadTextTempleteA(dir.path(), "missing", 1, "x"), "");
    EXPECT_EQ(STD_FILE_LoadTextTempleteA(dir.path(), "empty", 1, "x"), "");
}

// The configuration path comes back as given, doubled separators included, and the shell operation
// answers 0 for paths that were never set up.
TEST(FileStubs, InitConfigFileAndShellOperation) {
    EXPECT_EQ(STD_PATH_InitConfigFileA("a\\\\b//c"), "a\\\\b//c");
    EXPECT_EQ(STD_FILE_SHFileOperationA(3, "/a", "/b"), 0);
}

// ---- trees ------------------------------------------------------------------

TEST_F(FileTest, DeleteEmptyDir) {
    makeDir(at("empty"));
    makeDir(at("full"));
    writeFile(at("full/f"), "x");
    // A missing folder counts as deleted, so the call can be repeated. A folder with content is
    // refused and its file is left in place.
    struct Case {
        std::string path;
        bool result;
        bool existsAfter;
    } cases[] = {
        {at("missing"), true, false},
        {withBackslashes(at("empty")) + "\\", true, false},
        {at("full"), false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(STD_FILE_DeleteEmptyDirA(c.path), c.result) << c.path;
    }
    EXPECT_FALSE(exists(at("empty")));
    EXPECT_TRUE(exists(at("full/f")));
}

TEST_F(FileTest, DeleteDirRemovesTheTreeButNothingBehindItsLinks) {
    ScratchDir outside;
    writeFile(outside / "keep", "keep");
    makeDir(at("tree/a/b"));
    writeFile(at("tree/f"), "1");
    writeFile(at("tree/a/b/g"), "2");
    ASSERT_EQ(::symlink(outside.path().c_str(), at("tree/a/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "keep").c_str(), at("tree/filelink").c_str()), 0);
    // The target of this link does not exist, so a check that looks through the link would take
    // the entry for missing. The link itself has to be removed, or its folder could not be
    // deleted.
    ASSERT_EQ(::symlink("nowhere", at("tree/dangling").c_str()), 0);

    EXPECT_TRUE(STD_FILE_DeleteDirA(withBackslashes(at("tree")) + "\\\\"));
    EXPECT_FALSE(exists(at("tree")));
    EXPECT_EQ(readFile(outside / "keep"), "keep");
}

TEST_F(FileTest, DeleteDirOfALinkRemovesOnlyTheLink) {
    ScratchDir outside;
    writeFile(outside / "keep", "keep");
    ASSERT_EQ(::symlink(outside.path().c_str(), at("link").c_str()), 0);
    // With a trailing slash the system resolves a link to the folder it points at. The slash has
    // to be stripped first for the call to act on the link alone.
    EXPECT_TRUE(STD_FILE_DeleteDirA(at("link") + "/"));
    EXPECT_FALSE(exists(at("link")));
    EXPECT_EQ(readFile(outside / "keep"), "keep");
}

TEST_F(FileTest, DeleteDirCases) {
    writeFile(at("file"), "x");
    makeDir(at("sub/inner"));
    writeFile(at("sub/inner/f"), "x");
    // A missing path and a plain file both succeed. Paths whose last part is "." or ".." are
    // refused in either separator style, since sub/inner/.. really names sub and deleting it would
    // take more than the path seems to say.
    struct Case {
        std::string path;
        bool result;
    } cases[] = {
        {at("missing"), true},
        {at("file"), true},
        {at("sub/."), false},
        {at("sub/inner/.."), false},
        {at("sub/inner/../"), false},
        {withBackslashes(at("sub/inner")) + "\\..", false},
    };
    for (const Case& c : cases) EXPECT_EQ(STD_FILE_DeleteDirA(c.path), c.result) << c.path;
    EXPECT_FALSE(exists(at("file")));
    EXPECT_TRUE(exists(at("sub/inner/f")));
}

// "/", "." and ".." are refused before anything is touched. The calls run in a
// sandbox whose working or root folder is a scratch folder, so that even a
// wrong answer could only reach scratch files.
TEST_F(FileTest, DeleteDirRefusesDotFolders) {
    makeDir(at("work/inner"));
    writeFile(at("work/inner/f"), "x");
    writeFile(at("work/g"), "x");
    // The sandbox starts in the inner folder, so "." means work/inner and ".." means work. The
    // files f and g each stand guard over one of them.
    const std::string inner = at("work/inner");
    EXPECT_EQ(testutil::runSandboxed([&] {
                  // The result 10 marks a failed setup and 1 a deletion that claimed success, so a
                  // wrong result tells which of the two happened.
                  if (::chdir(inner.c_str()) != 0) return 10;
                  for (const char* path : {".", "./", "..", "../", ".\\"}) {
                      if (STD_FILE_DeleteDirA(path)) return 1;
                  }
                  return 0;
              }),
              0);
    EXPECT_TRUE(exists(at("work/inner/f")));
    EXPECT_TRUE(exists(at("work/g")));
}

TEST_F(FileTest, DeleteDirRefusesTheRoot) {
    makeDir(at("root/sub"));
    writeFile(at("root/sub/f"), "x");
    const int result = testutil::runSandboxed(
        [] {
            // A single backslash turns into "/" when separators are normalised, and "/.." names
            // the root as well, so all these spellings have to be caught.
            for (const char* root : {"/", "//", "\\", "/.", "/.."}) {
                if (STD_FILE_DeleteDirA(root)) return 1;
            }
            return 0;
        },
        false, at("root"));
    // -2 stands for a sandbox that could not change its root folder. The test is then skipped,
    // because no deletion was tried.
    if (result == -2) GTEST_SKIP() << "changing the root folder needs root";
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(exists(at("root/sub/f")));
}

// Creating the subfolder creates the root with it, so the root need not exist beforehand. The
// counterpart expectTree knows the same two files and contents, and both have to change together.
void makeTree(const std::string& root) {
    makeDir(root + "/sub");
    writeFile(root + "/a", "A");
    writeFile(root + "/sub/b", "B");
}

void expectTree(const std::string& root) {
    EXPECT_EQ(readFile(root + "/a"), "A") << root;
    EXPECT_EQ(readFile(root + "/sub/b"), "B") << root;
}

TEST_F(FileTest, CopyDirMakesOrFillsTheDestination) {
    makeTree(at("src"));
    makeDir(at("existing"));
    int pid = 0;
    // The destination does not exist yet, so it becomes the copy itself. The trailing slash on the
    // source and the backslashes in the destination must not alter that.
    EXPECT_TRUE(STD_FILE_CopyDirA(at("src") + "/", withBackslashes(at("copy")), &pid));
    EXPECT_GT(pid, 0);
    expectTree(at("copy"));
    // Here the destination is already a folder, so the source is placed inside it under its own
    // name, as existing/src. Passing no pid pointer is allowed.
    EXPECT_TRUE(STD_FILE_CopyDirA(at("src"), at("existing") + "//"));
    expectTree(at("existing/src"));
    expectTree(at("src"));
}

TEST_F(FileTest, CopyDirOfAMissingSourceFails) {
    int pid = 0;
    EXPECT_FALSE(STD_FILE_CopyDirA(at("missing"), at("copy"), &pid));
    EXPECT_FALSE(exists(at("copy")));
}

TEST_F(FileTest, RenameDirMovesOrRenames) {
    makeTree(at("src"));
    makeDir(at("target"));
    writeFile(at("file"), "F");
    EXPECT_TRUE(STD_FILE_RenameDirA(at("src"), withBackslashes(at("renamed"))));
    EXPECT_FALSE(exists(at("src")));
    expectTree(at("renamed"));
    // The same rule as for copying: an existing target folder receives the item under its own
    // name, giving target/renamed.
    EXPECT_TRUE(STD_FILE_RenameDirA(at("renamed") + "/", at("target")));
    expectTree(at("target/renamed"));
    EXPECT_TRUE(STD_FILE_RenameDirA(at("file"), at("file2")));
    EXPECT_EQ(readFile(at("file2")), "F");
    EXPECT_FALSE(STD_FILE_RenameDirA(at("missing"), at("nowhere")));
}

TEST_F(FileTest, RenameDirOntoItselfDoesNothing) {
    makeTree(at("x"));
    // Taken as an ordinary move, an existing folder as destination would mean moving x into
    // itself. Both spellings have to be recognised as the same place and reported as success.
    EXPECT_TRUE(STD_FILE_RenameDirA(at("x") + "/", at("x")));
    EXPECT_TRUE(STD_FILE_RenameDirA(withBackslashes(at("x")), at("x")));
    expectTree(at("x"));
}

// Paths that begin with "-" are paths, never options of cp or mv.
TEST_F(FileTest, CopyAndMoveTakeDashPathsAsPaths) {
    makeTree(at("-R"));
    const std::string work = dir.path();
    // The sandbox changes its working folder so that the paths can be relative and really begin
    // with "-"; at() would put the scratch folder in front. The second step moves the "-f" made by
    // the first, and the codes 1 and 2 tell which step failed.
    EXPECT_EQ(testutil::runSandboxed([&] {
                  if (::chdir(work.c_str()) != 0) return 10;
                  if (!STD_FILE_CopyDirA("-R", "-f")) return 1;
                  if (!STD_FILE_RenameDirA("-f", "--help")) return 2;
                  return 0;
              }),
              0);
    expectTree(at("-R"));
    expectTree(at("--help"));
    EXPECT_FALSE(exists(at("-f")));
}

// ---- SHA-1 ------------------------------------------------------------------

struct Sha1Case {
    // A std::string and not a C string, because one of the messages holds a zero byte.
    std::string message;
    const char* hex;
};

// The last message fills exactly 15625 SHA-1 blocks of 64 bytes, so its padding needs a block of
// its own. The row with the zero byte shows that the length decides where a message ends.
const Sha1Case kSha1Cases[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Sha1, DigestsOfMemoryAndTexts) {
    for (const Sha1Case& c : kSha1Cases) {
        EXPECT_EQ(STD_FILE_CalcSha1A(c.message.data(), static_cast<int>(c.message.size())), c.hex);
        EXPECT_EQ(STD_FILE_CalcStringSha1A(c.message), c.hex);
    }
}

TEST(Sha1, RawDigestMatchesTheText) {
    unsigned char* digest = nullptr;
    int length = 0;
    const std::string hex = STD_FILE_CalcSha1A("abc", 3, &digest, &length);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(length, 20);
    std::string again;
    for (int i = 0; i < 20; ++i) {
        // Two hexadecimal digits and the terminating zero; 20 bytes give the 40 characters of the
        // text form.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        again += two;
    }
    EXPECT_EQ(again, hex);
    // The digest is allocated for the caller, who releases it with delete[].
    delete[] digest;

    int untouched = 7;
    // Without a digest pointer the length is not written either, even though a place for it was
    // given.
    EXPECT_EQ(STD_FILE_CalcSha1A("abc", 3, nullptr, &untouched).size(), 40u);
    EXPECT_EQ(untouched, 7);
}

TEST(Sha1, ImpossibleInputsHaveNoDigest) {
    unsigned char* digest = nullptr;
    int length = 0;
    EXPECT_EQ(STD_FILE_CalcSha1A("abc", -1, &digest, &length), "");
    EXPECT_EQ(STD_FILE_CalcSha1A(nullptr, 5, &digest, &length), "");
    EXPECT_EQ(digest, nullptr);
    EXPECT_EQ(length, 0);
    // A null pointer is acceptable when the length is 0: it stands for the empty message and gives
    // the same digest as the first row of the table.
    EXPECT_EQ(STD_FILE_CalcSha1A(nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, DomainPathIsTheDigestOfDomainDashPath) {
    // The hashed text is the domain, a dash and the path; the slash within the path stays as it
    // is.
    EXPECT_EQ(STD_FILE_CalcDomainPathSha1A("D", "p/q"), STD_FILE_CalcStringSha1A("D-p/q"));
    EXPECT_EQ(STD_FILE_CalcDomainPathSha1A("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"),
              "31bb7ba8914766d4ba40d6dfb6113c8b614be442");
}

TEST_F(FileTest, FileDigest) {
    writeFile(at("abc"), "abc");
    writeFile(at("empty"), "");
    unsigned char* digest = nullptr;
    int length = 0;
    ASSERT_TRUE(STD_FILE_CalcFileSha1A(withBackslashes(at("abc")), digest, length));
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(length, 20);
    unsigned char* expected = nullptr;
    STD_FILE_CalcSha1A("abc", 3, &expected);
    EXPECT_EQ(std::memcmp(digest, expected, 20), 0);
    delete[] digest;
    delete[] expected;

    // An empty file has no digest here, although an empty message in memory does. Both outputs
    // keep their earlier values.
    for (const std::string& path : {at("empty"), at("missing")}) {
        unsigned char* none = nullptr;
        int noLength = 9;
        EXPECT_FALSE(STD_FILE_CalcFileSha1A(path, none, noLength)) << path;
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(noLength, 9);
    }
}

}  // namespace
