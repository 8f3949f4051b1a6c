// The numbering counter starts at 1 when the library is loaded: this file holds
// the only test of its program, so the counter is fresh whichever way it runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "UtilityLib/iTunesBackupHelper.h"
#include "backup/support/BackupHome.h"

namespace {

TEST(RenameCounter, MovingEverythingAsideSkipsATakenNumberAndCountsIt) {
    backuptest::BackupHome home;
    home.makeBackup(home.backupDir(), "0123456789abcdef0123456789abcdef01234567");
    home.makeBackup(home.asideBackupDir(), "00008030-001A2B3C4D5E6F70");
    std::filesystem::create_directories(home.asideBackupDir() + "1");

    EXPECT_NE(MoveAlliTunesBackupToBak(), nullptr);
    EXPECT_TRUE(backuptest::exists(home.asideBackupDir() + "1"));
    EXPECT_TRUE(backuptest::exists(home.asideBackupDir() + "/00008030-001A2B3C4D5E6F70/Info.plist"));
    EXPECT_FALSE(backuptest::exists(home.asideBackupDir() + "2"));  // numbered as 2, emptied and removed
    // The counter is at 3: the next candidate is 3.
    const std::string probe = home.root() + "/probe";
    std::filesystem::create_directories(probe);
    EXPECT_EQ(RenameFile(probe).value_or("(none)"), probe + "3");
}

}  // namespace
