// AFC file access: the directory objects, their files and the recursive listing, end to end
// against the simulated device's AFC services.
#include "devmgr/support/MediaDirectoryTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

using devmgrtest::LogCapture;
using devmgrtest::MediaDirectoryTest;

namespace {

using Strings = std::vector<std::string>;

// Runs the directory and file objects against the simulated device, and checks their answers as
// well as what lies on disk under media and how many requests were sent. A failing call answers
// false, zero or an empty optional and leaves its reason in lasterror, on the directory or on the
// file object. Test data is put on the device through the simulator, not through the object under
// test. The later tests cover lifetime: closed connections, files that outlive their directory,
// and initialisers that give no object.
class AfcDirectory : public MediaDirectoryTest {
protected:
    void put(const std::string& path, const std::string& contents) { ASSERT_TRUE(sim->putFile("com.apple.afc", path, contents)); }
};

TEST_F(AfcDirectory, RecursiveListingIsSortedWithFoldersMarkedAndPathsJoinedPlainly) {
    put("Books/b.txt", "b");
    put("Books/A/z", "z");
    ASSERT_TRUE(dir->mkdir("/Empty"));
    struct Case {
        const char* path;
        Strings expected;
    };
    // The starting path comes first in its own listing, with a slash added if it is a folder.
    // Names are then joined with a plain "/", so "/Books/" gives "/Books//A/" without any tidying.
    for (const Case& c : {Case{"/Books", {"/Books/", "/Books/A/", "/Books/A/z", "/Books/b.txt"}},
                          Case{"/Books/b.txt", {"/Books/b.txt"}},
                          Case{"/Empty", {"/Empty/"}},
                          Case{"/Books/", {"/Books//", "/Books//A/", "/Books//A/z", "/Books//b.txt"}}}) {
        auto got = dir->recursiveDirectoryContents(c.path);
        ASSERT_TRUE(got) << c.path << ": " << dir->lasterror().value_or("");
        EXPECT_EQ(*got, c.expected) << c.path;
    }
    auto root = dir->recursiveDirectoryContents("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->front(), "//");
    // Looks for one known entry instead of comparing the whole list, so other items in the
    // device's root do not matter.
    EXPECT_NE(std::find(root->begin(), root->end(), "//Books/A/z"), root->end());

    EXPECT_FALSE(dir->recursiveDirectoryContents("/missing"));
    EXPECT_EQ(dir->lasterror(), "AFCDirectoryOpen failed: Return code = 0x0008");
}

TEST_F(AfcDirectory, FlatListingKeepsTheDevicesOrderAndHiddenNames) {
    put("Books/.hidden", "");
    put("Books/b.txt", "b");
    ASSERT_TRUE(dir->mkdir("/Books/A"));
    auto got = dir->directoryContents("/Books");
    ASSERT_TRUE(got);
    // The device's order is not fixed, so a sorted copy is compared. The names are bare, without
    // the folder path and without the "." and ".." entries.
    Strings sorted = *got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Strings{".hidden", "A", "b.txt"}));
    ASSERT_TRUE(dir->mkdir("/Empty"));
    // An empty folder gives a list with nothing in it, which is a success and differs from the
    // empty optional of a failure.
    EXPECT_EQ(dir->directoryContents("/Empty"), Strings{});
    EXPECT_FALSE(dir->directoryContents("/Books/b.txt"));
    // Listing a file gives status 4, while a missing path gives 8 in the recursive test above.
    EXPECT_EQ(dir->lasterror(), "AFCDirectoryOpen failed: Return code = 0x0004");
}

TEST_F(AfcDirectory, KeyValueTextsOfDigitsOnlyAreNumbers) {
    // "0012" loses its zeros and becomes 12, and an empty text counts as 0. A minus sign or a
    // point is not a digit, so "-1" and "1.5" stay texts. "Big" is the largest value that fits a
    // signed 64-bit number.
    sim->setAfcDeviceInfo({{"Twelve", "0012"}, {"Empty", ""}, {"Minus", "-1"}, {"Point", "1.5"},
                           {"Model", "iPhone14,5"}, {"Big", "9223372036854775807"}});
    PlistRef info = dir->deviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(PlistRef::int64Of(info["Twelve"]), 12);
    EXPECT_EQ(PlistRef::int64Of(info["Empty"]), 0);
    EXPECT_EQ(PlistRef::stringOf(info["Minus"]), "-1");
    EXPECT_EQ(PlistRef::stringOf(info["Point"]), "1.5");
    EXPECT_EQ(PlistRef::stringOf(info["Model"]), "iPhone14,5");
    EXPECT_EQ(PlistRef::int64Of(info["Big"]), INT64_MAX);
    EXPECT_FALSE(dir->lasterror());
}

TEST_F(AfcDirectory, FileInformationCarriesThePathAndWholeSecondDates) {
    put("a.txt", "abc");
    // The first entry leaves the access time as it is; the second sets the modification time just
    // short of one full second.
    timespec times[2] = {{0, UTIME_OMIT}, {0, 999999999}};  // 999,999,999 ns after 1970
    ASSERT_EQ(utimensat(AT_FDCWD, (media + "/a.txt").c_str(), times, 0), 0);
    // A key the device does not send must stay absent from the result, not turn up with a made-up
    // date.
    sim->omitFileInfoKeys({"st_birthtime"});
    PlistRef info = dir->getFileInfo("/a.txt");
    ASSERT_TRUE(info);
    EXPECT_EQ(PlistRef::stringOf(info["path"]), "/a.txt");
    EXPECT_EQ(PlistRef::int64Of(info["st_size"]), 3);
    EXPECT_EQ(PlistRef::stringOf(info["st_ifmt"]), "S_IFREG");
    EXPECT_EQ(info["st_birthtime"], nullptr);
    // The copy gives the temporary PlistRef a node of its own, so the one inside info is left
    // alone.
    ASSERT_EQ(PlistRef(plist_copy(info["st_mtime"])).type(), PLIST_DATE);
    // Starting from 1 shows that the call really wrote both values, since the expected
    // microseconds are 0.
    int32_t sec = 1, usec = 1;
    plist_get_date_val(info["st_mtime"], &sec, &usec);
    // Property list dates count from 2001, which is 978,307,200 seconds after 1970. Rounding the
    // 0.999999999 up would have given -978307199.
    EXPECT_EQ(sec, -978307200);  // 1970-01-01 00:00:00 UTC: the fraction is dropped
    EXPECT_EQ(usec, 0);

    sim->omitFileInfoKeys({});
    // A half second is dropped too: the result is 721692800 with no fraction.
    times[1] = {1700000000, 500000000};
    ASSERT_EQ(utimensat(AT_FDCWD, (media + "/a.txt").c_str(), times, 0), 0);
    info = dir->getFileInfo("/a.txt");
    plist_get_date_val(info["st_mtime"], &sec, &usec);
    EXPECT_EQ(sec, 1700000000 - 978307200);
    EXPECT_EQ(PlistRef(plist_copy(info["st_birthtime"])).type(), PLIST_DATE);

    EXPECT_FALSE(dir->getFileInfo("/missing"));
    EXPECT_EQ(dir->lasterror(), "AFCFileInfoOpen failed: Return code = 0x0008");
}

TEST_F(AfcDirectory, ExistenceTestKeepsThePreviousErrorWhenItAnswersNo) {
    put("file", "x");
    // A folder cannot be made below a file; this plants a known error for the checks that follow.
    EXPECT_FALSE(dir->mkdir("/file/sub"));
    EXPECT_EQ(dir->lasterror(), "AFCDirectoryCreate failed: Return code = 0x0010");
    // "No" is an ordinary answer here and leaves the old error standing, whereas a "yes" clears
    // it. The text after a "no" may therefore belong to an earlier call.
    EXPECT_FALSE(dir->fileExistsAtPath("/missing"));
    EXPECT_EQ(dir->lasterror(), "AFCDirectoryCreate failed: Return code = 0x0010");
    EXPECT_TRUE(dir->fileExistsAtPath("/file"));
    EXPECT_FALSE(dir->lasterror());
}

TEST_F(AfcDirectory, PathOperationsEndToEnd) {
    put("Books/a.txt", "alpha");
    // /Books/deep does not exist yet, so one call has to make both levels.
    ASSERT_TRUE(dir->mkdir("/Books/deep/er"));
    ASSERT_TRUE(dir->renameTo("/Books/a.txt", "/Books/deep/b.txt"));
    // The new name comes first and the existing file second, in linkTo and symlinkTo alike.
    ASSERT_TRUE(dir->linkTo("/Books/hard", "/Books/deep/b.txt"));
    ASSERT_TRUE(dir->symlinkTo("/Books/soft", "deep/b.txt"));
    struct stat st;
    ASSERT_EQ(stat((media + "/Books/hard").c_str(), &st), 0);
    // Two names for one file: the hard link and the renamed original.
    EXPECT_EQ(st.st_nlink, 2u);
    char target[64] = {};
    ASSERT_GT(readlink((media + "/Books/soft").c_str(), target, sizeof target - 1), 0);
    // The relative target is stored as given, not turned into a full path.
    EXPECT_STREQ(target, "deep/b.txt");
    EXPECT_FALSE(dir->unlink("/Books/deep"));  // not empty: the device's code 1
    EXPECT_EQ(dir->lasterror(), "AFCRemovePath failed: Return code = 0x0001");
    // Order matters: the contents go before /Books/deep, because a folder that is not empty is
    // refused, as just shown.
    for (const char* p : {"/Books/hard", "/Books/soft", "/Books/deep/b.txt", "/Books/deep/er", "/Books/deep"})
        EXPECT_TRUE(dir->unlink(p)) << p;
    EXPECT_FALSE(dir->renameTo("/nowhere", "/else"));
    EXPECT_EQ(dir->lasterror(), "AFCRenamePath failed: Return code = 0x0008");
}

TEST_F(AfcDirectory, ModificationTimeGoesThroughAQueuedOperation) {
    put("m.txt", "m");
    // Seconds since 2001 plus 250,000 microseconds, which should arrive on the file as 1700000000
    // seconds and about 250,000,000 nanoseconds.
    PlistRef date = PlistRef::date(1700000000 - 978307200, 250000);
    ASSERT_TRUE(dir->setmodtimeTo("/m.txt", date.get())) << dir->lasterror().value_or("");
    struct stat st;
    ASSERT_EQ(stat((media + "/m.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    // One microsecond of tolerance allows for rounding on the way to nanoseconds.
    EXPECT_NEAR(st.st_mtim.tv_nsec, 250000000, 1000);

    EXPECT_FALSE(dir->setmodtimeTo("/missing", date.get()));
    EXPECT_EQ(dir->lasterror(), "Object not found");  // the device's own text for its status
    sim->failAfcOperation("SetModTime", 99);            // a status without a known text
    EXPECT_FALSE(dir->setmodtimeTo("/m.txt", date.get()));
    EXPECT_EQ(dir->lasterror(), "Error 99 occurred, no message");
    sim->allowAfcOperation("SetModTime");
    // One second before 1970. The planted failure has been lifted, so the text comes from the
    // range check and not from "Error 99".
    PlistRef before1970 = PlistRef::date(-978307201, 0);
    EXPECT_FALSE(dir->setmodtimeTo("/m.txt", before1970.get()));
    EXPECT_EQ(dir->lasterror(), "timestamp is out of range");
}

TEST_F(AfcDirectory, ArgumentsAreCheckedFirstThenTheConnection) {
    PlistRef date = PlistRef::date(0, 0);
    struct Case {
        const char* label;
        std::function<bool()> run;
        const char* text;
    };
    // The calls are wrapped in functions because the list runs twice, first with the connection
    // open and then closed. Where both arguments are missing, the text names the one that is
    // checked first.
    const Case nullCases[] = {
        {"getFileInfo", [&] { return bool(dir->getFileInfo(std::nullopt)); }, "Input path is nil"},
        {"fileExistsAtPath", [&] { return dir->fileExistsAtPath(std::nullopt); }, "Input path is nil"},
        {"directoryContents", [&] { return bool(dir->directoryContents(std::nullopt)); }, "Input path is nil"},
        {"recursive", [&] { return bool(dir->recursiveDirectoryContents(std::nullopt)); }, "Input path is nil"},
        {"mkdir", [&] { return dir->mkdir(std::nullopt); }, "Input path is nil"},
        {"unlink", [&] { return dir->unlink(std::nullopt); }, "Input path is nil"},
        {"rename both", [&] { return dir->renameTo(std::nullopt, std::nullopt); }, "Old path is nil"},
        {"rename new", [&] { return dir->renameTo("/a", std::nullopt); }, "New path is nil"},
        {"link path", [&] { return dir->linkTo(std::nullopt, "/a"); }, "Path is nil"},
        {"link target", [&] { return dir->linkTo("/a", std::nullopt); }, "Target is nil"},
        {"symlink path", [&] { return dir->symlinkTo(std::nullopt, std::nullopt); }, "Path is nil"},
        {"symlink target", [&] { return dir->symlinkTo("/a", std::nullopt); }, "Target is nil"},
        {"setmodtime path", [&] { return dir->setmodtimeTo(std::nullopt, date.get()); }, "Path is nil"},
        {"setmodtime date", [&] { return dir->setmodtimeTo("/a", nullptr); }, "timestamp is nil"},
    };
    const size_t before = sim->countRequests("com.apple.afc");
    for (const Case& c : nullCases) {
        EXPECT_FALSE(c.run()) << c.label;
        EXPECT_EQ(dir->lasterror(), c.text) << c.label;
    }
    // The count is unchanged, so bad arguments are turned away before the device is asked.
    EXPECT_EQ(sim->countRequests("com.apple.afc"), before);  // nothing was sent

    LogCapture log;
    dir->close();
    dir->close();
    // The second close finds nothing to do and logs nothing.
    EXPECT_EQ(log.count("disconnecting"), 1u);
    // The same texts must appear on a closed connection, which proves that arguments are checked
    // before the connection.
    for (const Case& c : nullCases) {
        EXPECT_FALSE(c.run()) << c.label;
        EXPECT_EQ(dir->lasterror(), c.text) << c.label << " (closed)";
    }
    // The arguments are present in these calls, so the closed connection is the reason for
    // refusal. The copies report it too, even where the host path could not be used.
    const std::function<bool()> closedCases[] = {
        [&] { return bool(dir->deviceInfo()); },
        [&] { return bool(dir->getFileInfo("/a")); },
        [&] { return dir->fileExistsAtPath("/a"); },
        [&] { return bool(dir->directoryContents("/")); },
        [&] { return bool(dir->recursiveDirectoryContents("/")); },
        [&] { return dir->mkdir("/a"); },
        [&] { return dir->unlink("/a"); },
        [&] { return dir->renameTo("/a", "/b"); },
        [&] { return dir->linkTo("/a", "/b"); },
        [&] { return dir->symlinkTo("/a", "/b"); },
        [&] { return dir->setmodtimeTo("/a", date.get()); },
        [&] { return bool(dir->openForRead("/a")); },
        [&] { return bool(dir->openForWrite("/a")); },
        [&] { return bool(dir->openForReadWrite("/a")); },
        [&] { return dir->copyLocalFileToRemoteFile("/etc/hostname", "/a"); },
        [&] { return dir->copyRemoteFileToLocalFile("/a", "/nonexistent/x"); },
    };
    for (size_t i = 0; i < std::size(closedCases); ++i) {
        // Cleared before each call, or the text left by the previous case would pass for this
        // one's.
        dir->clearLastError();
        EXPECT_FALSE(closedCases[i]()) << i;
        EXPECT_EQ(dir->lasterror(), "Connection is not open") << i;
    }
}

TEST_F(AfcDirectory, FilesReadWriteSeekTellAndSetSize) {
    std::shared_ptr<AFCFileReference> f = dir->openForWrite("/f.bin");
    ASSERT_TRUE(f);
    // Zero bytes with a null pointer is fine on an open file. After the close the same call fails
    // further down, so the open state is checked even when there is nothing to write.
    EXPECT_TRUE(f->writeNBytes(0, nullptr));  // nothing to send
    EXPECT_TRUE(f->writeNSData(std::vector<uint8_t>{'0', '1', '2', '3', '4', '5'}));
    EXPECT_TRUE(f->closeFile());
    f = dir->openForReadWrite("/f.bin");
    ASSERT_TRUE(f);
    // Two back from the end of six bytes is position 4, so the next read finds "45".
    ASSERT_TRUE(f->seekMode(-2, 2));
    uint64_t pos = 0;
    ASSERT_TRUE(f->tell(&pos));
    EXPECT_EQ(pos, 4u);
    char buf[8];
    // Asking for more than is left gives a short count of 2, not an error.
    EXPECT_EQ(f->readNBytes(sizeof buf, buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "45");
    EXPECT_EQ(f->readNBytes(sizeof buf, buf), 0u);
    // A read of 0 bytes may mean the end or a failure, and lasterror is what tells them apart.
    EXPECT_FALSE(f->lasterror());  // the end of the file, not a failure
    ASSERT_TRUE(f->setFileSize(3));
    ASSERT_TRUE(f->closeFile());
    EXPECT_FALSE(f->closeFile());
    EXPECT_EQ(f->lasterror(), "File is not open");
    EXPECT_FALSE(f->writeNBytes(0, nullptr));
    EXPECT_EQ(f->readNBytes(sizeof buf, buf), 0u);
    std::ifstream in(media + "/f.bin");
    // Cutting the file to 3 bytes kept the start of "012345".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "012");

    EXPECT_FALSE(dir->openForRead("/missing"));
    EXPECT_EQ(dir->lasterror(), "AFCFileRefOpen failed: Return code = 0x0008");
}

TEST_F(AfcDirectory, FileFailuresNameThePlatformFunctionWithTheStatusInDecimal) {
    put("f.txt", "data");
    std::shared_ptr<AFCFileReference> f = dir->openForRead("/f.txt");
    ASSERT_TRUE(f);
    sim->failAfcOperation("FileRefRead", 20);
    char buf[8];
    EXPECT_EQ(f->readNBytes(sizeof buf, buf), 0u);
    EXPECT_EQ(f->lasterror(), "AFCFileRefRead failed: 20");
    sim->allowAfcOperation("FileRefRead");
    // The file stays usable after a failed read, and its position has not moved: all 4 bytes still
    // arrive. The success also clears the error.
    EXPECT_EQ(f->readNBytes(sizeof buf, buf), 4u);
    EXPECT_FALSE(f->lasterror());
}

// A file kept after its directory object closed the connection is refused, never sent.
TEST_F(AfcDirectory, FileOutlivingItsConnectionIsRefusedWithoutTouchingIt) {
    put("f.txt", "data");
    std::shared_ptr<AFCFileReference> f = dir->openForRead("/f.txt");
    // The second file is kept for the harder case, a call after the directory object itself is
    // gone.
    std::shared_ptr<AFCFileReference> g = dir->openForRead("/f.txt");
    ASSERT_TRUE(f && g);
    dir->close();
    // Counted after the close, so its own requests are left out and anything sent later would
    // show.
    const size_t before = sim->countRequests("com.apple.afc");
    char buf[8];
    EXPECT_EQ(f->readNBytes(sizeof buf, buf), 0u);
    EXPECT_EQ(f->lasterror(), "File is not open");
    EXPECT_FALSE(f->seekMode(0, 0));
    EXPECT_FALSE(f->closeFile());
    dir.reset();  // released too: the file still only refuses
    uint64_t pos = 0;
    EXPECT_FALSE(g->tell(&pos));
    EXPECT_EQ(g->lasterror(), "File is not open");
    // Releasing a file that was not closed must not send a close over the lost connection either,
    // so the count is compared after this.
    f.reset();
    g.reset();
    EXPECT_EQ(sim->countRequests("com.apple.afc"), before);
}

TEST_F(AfcDirectory, ReleaseLogsAndClosesTheConnection) {
    LogCapture log;
    // Taken before the release because the log line contains the object's address, which cannot be
    // asked for afterwards.
    const std::string description = dir->description();
    EXPECT_TRUE(std::regex_match(description, std::regex("<AFCMediaDirectory: 0x[0-9a-f]+>"))) << description;
    dir.reset();
    EXPECT_TRUE(log.contains("deallocating " + description));
    EXPECT_EQ(log.count("disconnecting"), 1u);
    // The simulator notices the closed connection in its own time, so the test waits instead of
    // checking once.
    EXPECT_TRUE(devicesim::waitUntil([&] { return sim->openConnections() == 0; }));
}

TEST_F(AfcDirectory, EachSubclassOpensItsOwnService) {
    ASSERT_TRUE(sim->putFile("com.apple.crashreportcopymobile", "Notebook.ips", "crash"));
    auto crash = make(AFCCrashLogDirectory::initWithAMDevice);
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->directoryContents("/"), Strings{"Notebook.ips"});
    auto root = make(AFCRootDirectory::initWithAMDevice);
    ASSERT_TRUE(root);
    // The full device path is visible here, so this service starts at the root of the file system
    // and not at the media folder.
    EXPECT_TRUE(root->fileExistsAtPath("/var/mobile/Media"));
    // This initialiser needs the application's name as well, so a lambda reduces it to the
    // one-argument form that make takes.
    auto app = make([](AMDevice& d) { return AFCApplicationDirectory::initWithAMDeviceAndName(d, "com.example.notebook"); });
    ASSERT_TRUE(app);
    auto names = app->directoryContents("/");
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (Strings{"Documents", "Library", "tmp"}));
    ASSERT_TRUE(app->copyLocalFileToRemoteFile(TRELLIS_SOURCE_DIR "/README.md", "/Documents/README.md"));
    // Looks in the application's own container folder, which shows that "/" on this object means
    // that container.
    EXPECT_EQ(access((sim->containerFolder("com.example.notebook") + "/Documents/README.md").c_str(), R_OK), 0);
    // One request was enough for the listing and the upload: the container is asked for once, when
    // the object is made.
    EXPECT_EQ(sim->countRequests("com.apple.mobile.house_arrest", "VendContainer"), 1u);
}

TEST_F(AfcDirectory, InitialisersThatFailLogAndGiveNoObject) {
    LogCapture log;
    // An application that is not installed gives no object, and the reason named by the device
    // ends up in the log.
    EXPECT_FALSE(make([](AMDevice& d) { return AFCApplicationDirectory::initWithAMDeviceAndName(d, "com.example.missing"); }));
    EXPECT_TRUE(log.contains("House Arrest failed, ApplicationLookupFailed"));
    sim->refuseService("com.apple.afc2", "InvalidService");  // a device that is not jailbroken
    EXPECT_FALSE(make(AFCRootDirectory::initWithAMDevice));
    // Matches the beginning of the line, so the test does not depend on the status text that
    // follows.
    EXPECT_EQ(log.countPrefix("AMDeviceStartService failed: "), 1u);
    // No reply at all: the service base's text is logged.
    sim->cutConnectionsAfter("com.apple.mobile.house_arrest", "VendContainer", 1);
    // The same application opened without trouble in the previous test, so the cut connection is
    // what makes this one fail.
    EXPECT_FALSE(make([](AMDevice& d) { return AFCApplicationDirectory::initWithAMDeviceAndName(d, "com.example.notebook"); }));
    EXPECT_TRUE(log.contains("Can't receive reply size"));
}

}  // namespace
