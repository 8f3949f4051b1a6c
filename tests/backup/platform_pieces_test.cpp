// The platform pieces the backup-folder operations stand on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "Platform/DateFormatter.h"
#include "Platform/FileManager.h"
#include "Platform/Gestalt.h"
#include "Platform/PathUtilities.h"
#include "backup/support/BackupHome.h"

namespace fs = std::filesystem;
using backuptest::BackupHome;
using backuptest::readFile;
using backuptest::writeFile;

namespace {

// A move never replaces what is at the destination, whatever it is.
TEST(PlatformPieces, MoveNeverReplaces) {
    BackupHome home;
    const std::string a = home.root() + "/a";
    fs::create_directories(a);
    writeFile(a + "/f", "a");
    // Each entry's name serves both as the trace label and as the file name under the root. The
    // link dangles, so a check that followed links would wrongly find its place free.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
    } targets[] = {
        {"empty folder", [](const std::string& p) { fs::create_directories(p); }},
        {"file", [](const std::string& p) { writeFile(p, "x"); }},
        {"link", [](const std::string& p) { fs::create_symlink("/nonexistent", p); }},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.name);
        const std::string target = home.root() + "/" + t.name;
        t.make(target);
        // Declared inside the loop so that text from an earlier target cannot satisfy the
        // comparison below.
        std::string error;
        EXPECT_FALSE(platform::moveItemAtPath(a, target, &error));
        EXPECT_EQ(error, "File exists");
        // The source must survive each refusal, since the same folder is used again for the next
        // target and for the move that succeeds.
        EXPECT_EQ(readFile(a + "/f"), "a");
    }
    EXPECT_TRUE(platform::moveItemAtPath(a, home.root() + "/b"));
    EXPECT_EQ(readFile(home.root() + "/b/f"), "a");
    EXPECT_FALSE(platform::moveItemAtPath(a, home.root() + "/c"));  // gone
}

TEST(PlatformPieces, FoldersAreMadeAndListed) {
    BackupHome home;
    const std::string deep = home.root() + "/x/y/z";
    // Neither x nor x/y exists yet, so without the flag for intermediate folders the call has to
    // fail.
    EXPECT_FALSE(platform::createDirectoryAtPath(deep, false));
    EXPECT_TRUE(platform::createDirectoryAtPath(deep + "/", true));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(platform::createDirectoryAtPath(deep, true));   // already there
    EXPECT_FALSE(platform::createDirectoryAtPath(deep, false));  // already there, not asked for
    writeFile(deep + "/file", "");
    EXPECT_FALSE(platform::createDirectoryAtPath(deep + "/file", true));
    // Listing order is by byte value: '.' comes before capitals and capitals before small letters.
    // "A" and "a" are two entries only on a case-sensitive file system.
    for (const char* name : {"b", "A", "a", ".hidden"}) fs::create_directories(deep + "/" + name);
    EXPECT_THAT(platform::contentsOfDirectoryAtPath(deep), ::testing::ElementsAre(".hidden", "A", "a", "b", "file"));
    EXPECT_THAT(platform::contentsOfDirectoryAtPath(deep + "/missing"), ::testing::IsEmpty());
}

TEST(PlatformPieces, DatePatternsAndVersionSelectors) {
    BackupHome home;  // fixes the clock
    const std::string date = backuptest::fixedDate();  // "yyyy-MM-dd HH:mm:ss"
    EXPECT_EQ(platform::formatCurrentDate("yyyy-MM-dd HH:mm:ss"), date);
    // Inside quotes a doubled quote stands for one quote, so the literal part is y' and a 2026
    // date gives 26y'.
    EXPECT_EQ(platform::formatCurrentDate("yy'y'''"), date.substr(2, 2) + "y'");
    // Going through stoi drops a leading zero, as single-letter fields do: 2026-12-28 gives 28/12.
    EXPECT_EQ(platform::formatCurrentDate("d/M"), std::to_string(std::stoi(date.substr(8, 2))) + "/" +
                                                      std::to_string(std::stoi(date.substr(5, 2))));

    // A recognizable start value shows that a failed call leaves the output alone.
    int32_t value = 77;
    EXPECT_EQ(platform::Gestalt(0x61626364, &value), platform::gestaltUndefSelectorErr);
    EXPECT_EQ(value, 77);
    platform::testing::overrideSystemVersion(10, 13, 6);
    ASSERT_EQ(platform::Gestalt(platform::gestaltSystemVersionMinor, &value), platform::noErr);
    EXPECT_EQ(value, 13);
    platform::testing::resetSystemVersion();
    ASSERT_EQ(platform::Gestalt(platform::gestaltSystemVersionMajor, &value), platform::noErr);
    EXPECT_EQ(value, platform::kStandInSystemMajor);
}

TEST(PlatformPieces, HomeFolderComesFromTheUserDatabase) {
    platform::testing::overrideHomeDirectory(std::nullopt);
    const char* old = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("HOME", "/not/the/home", 1);
    // Read while HOME is false, then checked once it is restored, so a failed expectation cannot
    // leave the wrong value behind.
    const std::string home = platform::homeDirectory();
    old ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
    EXPECT_NE(home, "/not/the/home");
    EXPECT_FALSE(home.empty());
    // Accounts without a real home, as on some build machines, may have /nonexistent in the user
    // database.
    EXPECT_TRUE(fs::is_directory(home) || home == "/nonexistent");
    EXPECT_EQ(platform::sharedTemporaryDirectory(), "/tmp");
}

}  // namespace
