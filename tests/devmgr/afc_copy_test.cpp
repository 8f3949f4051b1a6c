// Copies between the host's files and the device's, with their notifications, against the
// simulated device; and copies that cannot finish, which answer no and leave no partial file
// that looks complete.
#include "devmgr/support/MediaDirectoryTest.h"
#include "Platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using devmgrtest::LogCapture;
using devmgrtest::MediaDirectoryTest;

namespace {

namespace fs = std::filesystem;

// Checks both copy directions by placing real files in a temporary host folder, copying through
// dir, and reading the simulated device's files directly under media. An observer bound to dir
// turns each notification into a Seen row, so order and byte counts can be compared after the
// copy. Failures are planted in the simulator at a chosen request, and the tests then look at the
// answer, lasterror and what is left on disk. The observer needs dir, so it is added after the
// base set-up and removed before the base tear-down.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent folders are made first, so tests can name deep paths directly. The temporary stream
// closes at the end of the statement, which puts the bytes on disk before a copy starts.
void write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The values run 7, 138, 18 and so on, repeating after 251 bytes. A chunk of 10,240 bytes is not a
// multiple of that (remainder 200), so neighbouring chunks differ and a swapped or repeated one
// breaks the comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

// What one notification said when it was posted.
struct Seen {
    std::string name;
    // -1 stands for a key that the notification did not carry, which keeps it apart from a real 0.
    int64_t size = -1;
    int64_t done = -1;
    std::string source, target;
};

class AfcCopy : public MediaDirectoryTest {
protected:
    void SetUp() override {
        MediaDirectoryTest::SetUp();
        // A fatal assertion in the base set-up returns from that function alone. Without this
        // check the code below would go on with a dir that may not exist.
        if (HasFatalFailure()) return;
        char tmpl[] = "/tmp/afc-copy-test.XXXXXX";
        // mkdtemp writes the final name into its argument, hence the writable array.
        ASSERT_TRUE(mkdtemp(tmpl));
        host = tmpl;
        NotificationCenter::defaultCenter().addObserver(
            this,
            [this](const Notification& n) {
                // Takes plain values out of the notification while it is being delivered, so the
                // rows do not depend on its property list later.
                Seen s;
                s.name = n.name;
                s.size = PlistRef::int64Of(PlistRef::member(n.userInfo, "Size")).value_or(-1);
                s.done = PlistRef::int64Of(PlistRef::member(n.userInfo, "Done")).value_or(-1);
                s.source = PlistRef::stringOf(PlistRef::member(n.userInfo, "Source")).value_or("");
                s.target = PlistRef::stringOf(PlistRef::member(n.userInfo, "Target")).value_or("");
                seen.push_back(s);
            },
            "", dir.get());
    }
    void TearDown() override {
        // The callback captures this, so it has to be gone before the fixture is.
        NotificationCenter::defaultCenter().removeObserver(this);
        // Empty when set-up stopped before the folder was made.
        if (!host.empty()) fs::remove_all(host);
        MediaDirectoryTest::TearDown();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Seen& s : seen) out.push_back(s.name);
        return out;
    }

    std::string host;
    std::vector<Seen> seen;
};

TEST_F(AfcCopy, UploadPostsProgressBeforeEveryChunkAndOnceAtTheEnd) {
    // 25,000 bytes make two full chunks of 10,240 and one of 4,520. Progress is posted before each
    // of the three with the bytes sent so far, and once more with the total.
    const std::string bytes = pattern(25000);
    write(host + "/up.bin", bytes);
    ASSERT_TRUE(dir->copyLocalFileToRemoteFile(host + "/up.bin", "/up.bin")) << dir->lasterror().value_or("");
    EXPECT_FALSE(dir->lasterror());
    EXPECT_EQ(contents(media + "/up.bin"), bytes);
    EXPECT_EQ(names(), (std::vector<std::string>{"AFCFileCopyBegin", "AFCFileCopyProgress", "AFCFileCopyProgress",
                                                 "AFCFileCopyProgress", "AFCFileCopyProgress", "AFCFileCopyDone"}));
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].done, -1);  // no "Done" yet
    const int64_t done[] = {0, 10240, 20480, 25000};
    // Row 0 is the beginning, so progress number i sits at row 1 + i.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[1 + i].done, done[i]) << i;
    EXPECT_EQ(seen[5].done, 25000);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.size, 25000);
        EXPECT_EQ(s.source, host + "/up.bin");
        EXPECT_EQ(s.target, "/up.bin");
    }
    // 10,240 bytes per device write.
    EXPECT_EQ(sim->countRequests("com.apple.afc", "FileRefWrite"), 3u);
}

TEST_F(AfcCopy, EmptyUploadAndDownloadRoundTrip) {
    write(host + "/empty", "");
    ASSERT_TRUE(dir->copyLocalFileToRemoteFile(host + "/empty", "/empty"));
    EXPECT_EQ(names(), (std::vector<std::string>{"AFCFileCopyBegin", "AFCFileCopyProgress", "AFCFileCopyDone"}));
    // With no bytes there is no chunk to announce, and the single progress row is the closing one
    // at 0.
    EXPECT_EQ(seen[1].done, 0);

    // 30,721 bytes is one more than three chunks of 10,240, so a dropped short remainder would be
    // noticed.
    const std::string bytes = pattern(3 * 10240 + 1);
    ASSERT_TRUE(sim->putFile("com.apple.afc", "down.bin", bytes));
    // A leftover error is planted to show that a successful copy clears it.
    dir->setLastError("earlier");
    ASSERT_TRUE(dir->copyRemoteFileToLocalFile("/down.bin", host + "/down.bin"));
    EXPECT_FALSE(dir->lasterror());
    EXPECT_EQ(contents(host + "/down.bin"), bytes);
    // Uses the file that the first upload of this test put on the device.
    ASSERT_TRUE(dir->copyRemoteFileToLocalFile("/empty", host + "/empty-back"));
    EXPECT_EQ(contents(host + "/empty-back"), "");
    EXPECT_EQ(seen.size(), 3u);  // downloads post nothing
}

TEST_F(AfcCopy, NothingIsEverOverwritten) {
    write(host + "/local", "host bytes");
    ASSERT_TRUE(sim->putFile("com.apple.afc", "remote", "device bytes"));
    EXPECT_FALSE(dir->copyLocalFileToRemoteFile(host + "/local", "/remote"));
    EXPECT_EQ(dir->lasterror(), "Won't overwrite existing file");
    // The refusal comes before the beginning is posted, so observers hear nothing of this copy.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(contents(media + "/remote"), "device bytes");

    EXPECT_FALSE(dir->copyRemoteFileToLocalFile("/remote", host + "/local"));
    EXPECT_EQ(dir->lasterror(), "Won't overwrite existing file");
    EXPECT_EQ(contents(host + "/local"), "host bytes");
    // A dangling link is an existing item too: nothing is written through it.
    ASSERT_EQ(symlink((host + "/elsewhere").c_str(), (host + "/dangling").c_str()), 0);
    EXPECT_FALSE(dir->copyRemoteFileToLocalFile("/remote", host + "/dangling"));
    EXPECT_FALSE(fs::exists(host + "/elsewhere"));
}

TEST_F(AfcCopy, HostSideRefusals) {
    struct Case {
        const char* label;
        std::function<bool()> run;
        const char* text;
    };
    // The device file has to exist, or the case with the missing output folder would already fail
    // on the device side with another text.
    ASSERT_TRUE(sim->putFile("com.apple.afc", "remote", "r"));
    const Case cases[] = {
        {"missing source", [&] { return dir->copyLocalFileToRemoteFile(host + "/missing", "/x"); }, "Can't open input file"},
        {"missing device file", [&] { return dir->copyRemoteFileToLocalFile("/missing", host + "/x"); },
         "AFCFileRefOpen failed: Return code = 0x0008"},
        {"output folder missing", [&] { return dir->copyRemoteFileToLocalFile("/remote", host + "/no/such/x"); },
         "Can't open output file"},
        {"upload into a missing folder", [&] { write(host + "/f", "f"); return dir->copyLocalFileToRemoteFile(host + "/f", "/no/such/f"); },
         "AFCFileRefOpen failed: Return code = 0x0008"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.run()) << c.label;
        EXPECT_EQ(dir->lasterror(), c.text) << c.label;
    }
    // A failed device open posts the beginning only.
    EXPECT_EQ(names(), std::vector<std::string>{"AFCFileCopyBegin"});
}

TEST_F(AfcCopy, TreeCopyKeepsLinksAsLinksAndMakesEmptyFolders) {
    write(host + "/tree/a.txt", "a");
    write(host + "/tree/.hidden", "h");
    // 12,000 bytes need two chunks, so the tree copy is also checked past the first write.
    write(host + "/tree/sub/deep/z.bin", pattern(12000));
    fs::create_directories(host + "/tree/empty/inner");
    write(host + "/shared/a.txt", "shared");  // the link resolves on the host (a dangling one is refused)
    // The target is relative, so it resolves from wherever the link lies: to the host's shared
    // folder here, and to Target/shared once copied.
    ASSERT_EQ(symlink("../shared/a.txt", (host + "/tree/link").c_str()), 0);
    write(host + "/outside/o.txt", "o");
    ASSERT_EQ(symlink((host + "/outside").c_str(), (host + "/tree/folderlink").c_str()), 0);
    ASSERT_TRUE(dir->mkdir("/Target"));
    // The slash at the end of the destination must not double up: the result is /Target/tree. The
    // later calls pass "/Target" without it and land in the same folder.
    ASSERT_TRUE(dir->copyLocalFileToRemoteDir(host + "/tree", "/Target/")) << dir->lasterror().value_or("");

    // The device's link resolves there too, so the listing shows it as a leaf.
    ASSERT_TRUE(sim->putFile("com.apple.afc", "Target/shared/a.txt", "device shared"));
    auto all = dir->recursiveDirectoryContents("/Target/tree");
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{
                        "/Target/tree/", "/Target/tree/.hidden", "/Target/tree/a.txt", "/Target/tree/empty/",
                        "/Target/tree/empty/inner/", "/Target/tree/folderlink/", "/Target/tree/folderlink/o.txt",
                        "/Target/tree/link", "/Target/tree/sub/", "/Target/tree/sub/deep/", "/Target/tree/sub/deep/z.bin"}));
    char target[64] = {};
    // readlink does not end the text with a zero, so the buffer is cleared and one byte is held
    // back.
    ASSERT_GT(readlink((media + "/Target/tree/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../shared/a.txt");
    EXPECT_EQ(contents(media + "/Target/tree/sub/deep/z.bin"), pattern(12000));

    // A single file, and a link to a file, land in the folder under their own names.
    ASSERT_TRUE(dir->copyLocalFileToRemoteDir(host + "/tree/a.txt", "/Target"));
    EXPECT_EQ(contents(media + "/Target/a.txt"), "a");
    ASSERT_TRUE(dir->copyLocalFileToRemoteDir(host + "/tree/link", "/Target"));
    // is_symlink looks at the link itself. From /Target the text "../shared/a.txt" leads to a file
    // that was not put on the device, so a test that follows the link would fail.
    EXPECT_TRUE(fs::is_symlink(media + "/Target/link"));
}

TEST_F(AfcCopy, TreeCopyFailureIsLoggedByEachLevelAndAMissingSourceKeepsTheError) {
    write(host + "/t/inner/f.txt", "f");
    // This also creates T/t/inner in advance. Folders that exist do not stop the tree copy; the
    // file that exists does.
    ASSERT_TRUE(sim->putFile("com.apple.afc", "T/t/inner/f.txt", "already there"));
    LogCapture log;
    EXPECT_FALSE(dir->copyLocalFileToRemoteDir(host + "/t", "/T"));
    EXPECT_EQ(dir->lasterror(), "Won't overwrite existing file");
    std::vector<std::string> lines;
    for (const auto& l : log.lines())
        if (l.rfind("failed on ", 0) == 0) lines.push_back(l);
    // The innermost level logs first, then the folder that holds it. The top folder gets no line
    // of its own, so "/t" is missing from the list.
    EXPECT_EQ(lines, (std::vector<std::string>{"failed on " + host + "/t/inner/f.txt: Won't overwrite existing file",
                                               "failed on " + host + "/t/inner: Won't overwrite existing file"}));

    // The two failures that follow, a missing source and a dangling link, leave this text in
    // place. Callers must go by the answer, because lasterror may be about an earlier call.
    dir->setLastError("earlier");
    EXPECT_FALSE(dir->copyLocalFileToRemoteDir(host + "/nothing", "/T"));
    ASSERT_EQ(symlink((host + "/gone").c_str(), (host + "/dangling").c_str()), 0);
    EXPECT_FALSE(dir->copyLocalFileToRemoteDir(host + "/dangling", "/T"));
    EXPECT_EQ(dir->lasterror(), "earlier");
}

// The copies' mends: a device write or read that fails makes the copy fail with that step's
// text, and no partial file that looks complete stays behind.
TEST_F(AfcCopy, UploadThatCannotFinishAnswersNoAndRemovesThePartialDeviceFile) {
    const std::string bytes = pattern(50000);
    write(host + "/up.bin", bytes);
    // The last argument counts the writes let through first: two succeed and the third of five
    // fails with 18.
    sim->failAfcOperation("FileRefWrite", 18, 2);  // the device's disk fills up on the third chunk
    EXPECT_FALSE(dir->copyLocalFileToRemoteFile(host + "/up.bin", "/up.bin"));
    EXPECT_EQ(dir->lasterror(), "AFCFileRefWrite failed: 18");
    EXPECT_FALSE(fs::exists(media + "/up.bin"));
    EXPECT_EQ(names().back(), "AFCFileCopyProgress");  // no "AFCFileCopyDone"

    // A host source that cannot be read (a folder opens but does not read).
    sim->allowAfcOperation("FileRefWrite");
    fs::create_directories(host + "/folder");
    EXPECT_FALSE(dir->copyLocalFileToRemoteFile(host + "/folder", "/folder"));
    EXPECT_EQ(dir->lasterror(), "Can't read input file");
    EXPECT_FALSE(fs::exists(media + "/folder"));

    // A device that takes every chunk but fails the close may not hold them all.
    seen.clear();
    // No count is given, so the first close already fails, after the data has been sent.
    sim->failAfcOperation("FileRefClose", 20);
    EXPECT_FALSE(dir->copyLocalFileToRemoteFile(host + "/up.bin", "/closed.bin"));
    EXPECT_EQ(dir->lasterror(), "AFCFileRefClose failed: 20");
    EXPECT_FALSE(fs::exists(media + "/closed.bin"));
    EXPECT_EQ(names().back(), "AFCFileCopyProgress");
    sim->allowAfcOperation("FileRefClose");
}

TEST_F(AfcCopy, DownloadThatCannotFinishAnswersNoAndRemovesThePartialHostFile) {
    ASSERT_TRUE(sim->putFile("com.apple.afc", "down.bin", pattern(60000)));
    // Three reads succeed before the failure, so the copy is under way when it has to clean up.
    sim->failAfcOperation("FileRefRead", 20, 3);
    EXPECT_FALSE(dir->copyRemoteFileToLocalFile("/down.bin", host + "/down.bin"));
    EXPECT_EQ(dir->lasterror(), "AFCFileRefRead failed: 20");
    EXPECT_FALSE(fs::exists(host + "/down.bin"));
}

struct CutCase {
    const char* label;
    bool upload;
};

// AfcCopy is a plain fixture, so the parameter comes in through the interface class instead of
// TestWithParam.
class AfcCopyCut : public AfcCopy, public ::testing::WithParamInterface<CutCase> {};

TEST_P(AfcCopyCut, DeviceCutInTheMiddleGivesNoAndNoCompleteLookingFile) {
    const std::string bytes = pattern(100000);
    write(host + "/src.bin", bytes);
    ASSERT_TRUE(sim->putFile("com.apple.afc", "src.bin", bytes));
    // 100,000 bytes need ten writes of 10,240 or less, so an upload that is cut around the fourth
    // is far from complete.
    sim->cutConnectionsAfter("com.apple.afc", GetParam().upload ? "FileRefWrite" : "FileRefRead", 4);
    if (GetParam().upload) {
        EXPECT_FALSE(dir->copyLocalFileToRemoteFile(host + "/src.bin", "/dst.bin"));
        EXPECT_EQ(dir->lasterror(), "AFCFileRefWrite failed: 30");
        // The device could not be asked to remove it: what it holds is visibly short.
        EXPECT_LT(fs::file_size(media + "/dst.bin"), bytes.size());
        EXPECT_EQ(names().back(), "AFCFileCopyProgress");
    } else {
        EXPECT_FALSE(dir->copyRemoteFileToLocalFile("/src.bin", host + "/dst.bin"));
        EXPECT_EQ(dir->lasterror(), "AFCFileRefRead failed: 30");
        // Removing the host file needs no device, so this direction can clean up even with the
        // connection lost.
        EXPECT_FALSE(fs::exists(host + "/dst.bin"));
    }
    // The connection is gone for good.
    EXPECT_FALSE(dir->mkdir("/after"));
    // The same status as the 30 above: file transfers print it in decimal, while path operations
    // print four hexadecimal digits.
    EXPECT_EQ(dir->lasterror(), "AFCDirectoryCreate failed: Return code = 0x001E");
}

INSTANTIATE_TEST_SUITE_P(Directions, AfcCopyCut, ::testing::Values(CutCase{"upload", true}, CutCase{"download", false}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.label); });

}  // namespace
