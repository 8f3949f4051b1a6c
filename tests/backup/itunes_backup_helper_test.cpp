// Backup-folder management on real folders of a temporary home, through the
// script-runner and privacy-tool stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Module/Trellis/Trellis.h"
#include "Platform/Gestalt.h"
#include "Platform/ScriptRunner.h"
#include "UtilityLib/iTunesBackupHelper.h"
#include "backup/support/BackupHome.h"

namespace fs = std::filesystem;
using backuptest::BackupHome;
using backuptest::exists;
using backuptest::fixedDate;
using backuptest::readFile;
using backuptest::tree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Backup names as the backup tool makes them: 40 and 25 characters.
const std::string kUdid40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kUdid25 = "00008030-001A2B3C4D5E6F70";
// In byte order kUdid25 comes first, then kOther25, then kUdid40 (00008030, 00008101, 01234567).
// Expected listings and the choice of which move fails rest on that order.
const std::string kOther25 = "00008101-000E44AA1122EEFF";

// A std::string must not be built from null, which the tested functions return on failure. The
// placeholder makes such a result a readable mismatch instead of a crash.
std::string str(const char* text) { return text ? text : "(null)"; }

// A script runner of the test's own: a shell script in place of the stand-in.
void useFakeRunner(const BackupHome& home, const std::string& body) {
    const std::string folder = home.root() + "/fake";
    fs::create_directories(folder);
    // The body goes into the script unescaped, so callers do their own shell quoting, and its last
    // command decides the exit status. The file must be called osascript and be executable for the
    // runner to start it.
    backuptest::writeFile(folder + "/osascript", "#!/bin/sh\n" + body + "\n");
    ::chmod((folder + "/osascript").c_str(), 0755);
    platform::testing::overrideScriptRunnerFolder(folder);
}

// The paths come back although none of these folders has been made yet.
TEST(BackupFolders, PathsLieUnderTheHomeFolder) {
    BackupHome home;
    EXPECT_EQ(iTunesBackupSyncDir(), home.home() + "/Library/Application Support/MobileSync");
    EXPECT_EQ(iTunesBackupDir(), home.backupDir());
    EXPECT_EQ(iTunesMobileSyncBakDir(), home.asideDir());
    const char* first = GetDefualtiTunesBackupDir();
    EXPECT_EQ(str(first), home.asideBackupDir());
    // The same text comes back at the same place: a held text stays valid.
    EXPECT_EQ(GetDefualtiTunesBackupDir(), first);
}

// One leading and one trailing slash are dropped and each slash left becomes a colon. In "//a" the
// first slash goes and the second stays as ":a"; "/" leaves nothing.
TEST(BackupFolders, AliasPathAndDate) {
    const struct {
        const char* path;
        const char* alias;
    } cases[] = {
        {"/Users/me/Backup", "Users:me:Backup"}, {"/Users/me/Backup/", "Users:me:Backup"},
        {"name", "name"},                        {"//a", ":a"},
        {"", ""},                                {"/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ToAliasPath(c.path), c.alias) << c.path;
    BackupHome home;
    EXPECT_EQ(GetFormatDate(), fixedDate());
    // The comparison above would hold for any fixed text; the pattern also pins the shape, with a
    // four-digit year and zero-padded parts.
    EXPECT_THAT(GetFormatDate(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

// The major number decides before the minor: 11.0 passes although its minor is below 14, and
// within 10 the first version to pass is 10.14.
TEST(BackupFolders, VersionRule) {
    BackupHome home;
    EXPECT_TRUE(IsMajaveOS());  // the platform's own version lets the operations run
    const struct {
        int major, minor;
        bool expected;
    } cases[] = {{10, 13, false}, {10, 12, false}, {10, 14, true}, {10, 15, true}, {11, 0, true}, {14, 2, true}};
    for (const auto& c : cases) {
        platform::testing::overrideSystemVersion(c.major, c.minor);
        EXPECT_EQ(IsMajaveOS(), c.expected) << c.major << "." << c.minor;
    }
}

TEST(BackupFolders, OnTenThirteenTheCheckedOperationsRefuseWithoutTouchingTheDisk) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    home.makeBackup(home.asideBackupDir(), kUdid25);
    fs::create_directories(home.copyFolder() + "/old");
    platform::testing::overrideSystemVersion(10, 13);
    // Taken with backups on both sides and a filled copy folder, so that a move, a copy or a
    // deletion in either direction would show in the comparison.
    const std::vector<std::string> before = tree(home.root());

    EXPECT_EQ(CreatelAllBackupList(), nullptr);
    EXPECT_EQ(MoveiTunesBackupToBak(kUdid40.c_str()), nullptr);
    EXPECT_EQ(RestoreiTunesBackupFromBak(kUdid25.c_str()), nullptr);
    EXPECT_EQ(MoveAlliTunesBackupToBak(), nullptr);
    EXPECT_EQ(MoveAlliTunesBackupToSyncBak(), nullptr);
    EXPECT_FALSE(RestoreAlliTunesBackupFromBak());
    EXPECT_FALSE(RestoreAlliTunesBackupFromSyncBak());
    EXPECT_EQ(tree(home.root()), before);

    // The path and the deletion do not depend on the version: both still work at 10.13, and the
    // copy folder goes together with what it holds.
    EXPECT_EQ(str(GetDefualtiTunesBackupDir()), home.asideBackupDir());
    EXPECT_TRUE(DeleteAllBackupList());
    EXPECT_FALSE(exists(home.copyFolder()));
}

TEST(BackupFolders, ListingGivesFolderNamesVerbatim) {
    BackupHome home;
    // value_or tells the two outcomes apart: a missing or empty folder gives an empty list, while
    // no list at all would show up as "(none)".
    EXPECT_THAT(ListiTunesBackup().value_or(std::vector<std::string>{"(none)"}), IsEmpty());  // no backup folder
    fs::create_directories(home.backupDir());
    EXPECT_THAT(ListiTunesBackup().value_or(std::vector<std::string>{"(none)"}), IsEmpty());  // empty

    // Quotes, a backslash, a line break and blanks could each upset the splitting of the reply
    // into names. Commas are not among them.
    const std::vector<std::string> names = {kUdid25, kUdid40, "a \"quoted\" name", "back\\slash-and-dash",
                                            "line\nbreak", "with blanks inside"};
    for (const std::string& n : names) home.makeBackup(home.backupDir(), n);
    backuptest::writeFile(home.backupDir() + "/loose file.txt", "not a backup");
    const auto listed = ListiTunesBackup();
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(*listed, sorted);  // the file piece names no backup and is skipped
}

TEST(BackupFolders, ListingNameRuleOnAFinderReply) {
    BackupHome home;
    // The Finder names an item together with its enclosing folders, so "folder" and "of" occur
    // several times in one piece. Only the name ahead of the first enclosing folder is the
    // backup's.
    const std::string chain = " of folder Backup of folder MobileSync of folder Application Support of startup disk";
    // Blanks and line breaks around a name are cut off, and the piece that starts with "document
    // file" gives no name.
    useFakeRunner(home, "printf '%s' 'folder   " + kUdid40 + "  " + chain + ", folder\n" + kUdid25 + "\n" + chain +
                            ", document file x" + chain + "'");
    const auto listed = ListiTunesBackup();
    ASSERT_TRUE(listed.has_value());
    // The order is that of the reply, not sorted: kUdid40 stays ahead of kUdid25, which would sort
    // first.
    EXPECT_THAT(*listed, ElementsAre(kUdid40, kUdid25));
}

TEST(BackupFolders, RefusedControlGivesNoListing) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    ASSERT_TRUE(home.standIn("--refuse-control=always"));
    // A refusal gives no value, unlike an empty folder, so callers can tell "not allowed" from
    // "nothing there". The log is counted before the next call, which asks for a listing again.
    EXPECT_FALSE(ListiTunesBackup().has_value());
    EXPECT_EQ(home.logCount("ListiTunesBackup not authorized"), 1u);
    EXPECT_EQ(CreatelAllBackupList(), nullptr);
}

TEST(BackupFolders, ManifestsAreCopiedIntoAnOwnerOnlyCopyFolder) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    // With false the folder is made without a Manifest.plist, so this backup ends up with the
    // Info.plist written below and nothing else.
    home.makeBackup(home.backupDir(), kUdid25, false);
    backuptest::writeFile(home.backupDir() + "/" + kUdid25 + "/Info.plist", "info only");
    fs::create_directories(home.copyFolder() + "/" + kUdid40);
    backuptest::writeFile(home.copyFolder() + "/" + kUdid40 + "/Info.plist", "stale copy");

    // One missing file does not fail the whole run: it is logged, the other files are still
    // copied, and the folder's path is returned. The stale Info.plist of kUdid40 is replaced by
    // the current one.
    EXPECT_EQ(str(CreatelAllBackupList()), home.copyFolder());
    EXPECT_THAT(tree(home.copyFolder()),
                ElementsAre(kUdid25 + "/", kUdid25 + "/Info.plist=info only", kUdid40 + "/",
                            kUdid40 + "/Info.plist=info of " + kUdid40,
                            kUdid40 + "/Manifest.plist=manifest of " + kUdid40));
    EXPECT_EQ(home.logCount("CopyiTunesFiles " + kUdid25 + " Manifest.plist Failed!"), 1u);
    EXPECT_EQ(home.logCount("CopyiTunesFiles " + kUdid25 + " Info.plist Failed!"), 0u);
    struct stat st;
    // The folder of kUdid25 is looked at because the copying made it, while the one of kUdid40 was
    // made by the test. lstat would show a link as a link instead of following it.
    ASSERT_EQ(::lstat((home.copyFolder() + "/" + kUdid25).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The whole folder, as the host may ask: the Finder's error that the item
    // exists names it, and is still no copy.
    EXPECT_FALSE(CopyiTunesDir(kUdid25));
    EXPECT_FALSE(exists(home.copyFolder() + "/" + kUdid25 + "/Manifest.plist"));
    // With the earlier copy out of the way the same call succeeds, so it was the existing folder
    // that stopped it.
    fs::remove_all(home.copyFolder() + "/" + kUdid25);
    EXPECT_TRUE(CopyiTunesDir(kUdid25));
    EXPECT_EQ(readFile(home.copyFolder() + "/" + kUdid25 + "/Info.plist"), "info only");

    EXPECT_TRUE(DeleteAllBackupList());
    EXPECT_FALSE(exists(home.copyFolder()));
    EXPECT_TRUE(DeleteAllBackupList());  // never there
}

// Nothing to move is reported as null, like a failure, and it leaves no trace: the empty backup
// folder stays and no aside folder is made.
TEST(BackupFolders, EmptyBackupFolderListsNothingToCopyOrMove) {
    BackupHome home;
    fs::create_directories(home.backupDir());
    EXPECT_EQ(CreatelAllBackupList(), nullptr);
    EXPECT_EQ(MoveAlliTunesBackupToBak(), nullptr);
    EXPECT_TRUE(exists(home.backupDir()));
    EXPECT_FALSE(exists(home.asideDir()));
}

// The copy folder lies where every user can write: links and folders of
// another user planted there are never followed or used.
TEST(BackupFolders, PlantedCopyFoldersAreRefused) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    const std::string elsewhere = home.root() + "/elsewhere";
    fs::create_directories(elsewhere);
    backuptest::writeFile(elsewhere + "/keep", "k");
    const std::string refusal = "Backup copy folder " + home.copyFolder() +
                                " is not a plain folder owned by this user: refused.";

    // The copy folder itself is a link here. The four calls below must each refuse it, hence at
    // least four log lines, and the folder behind the link must be neither written to nor emptied.
    fs::create_directory_symlink(elsewhere, home.copyFolder());
    EXPECT_EQ(CreatelAllBackupList(), nullptr);
    EXPECT_FALSE(CopyiTunesFiles(kUdid40, "Info.plist"));
    EXPECT_FALSE(CopyiTunesDir(kUdid40));
    EXPECT_FALSE(DeleteAllBackupList());
    EXPECT_THAT(tree(elsewhere), ElementsAre("keep=k"));
    EXPECT_GE(home.logCount(refusal), 4u);
    // fs::remove takes away the link alone and not the folder it points to, which the second half
    // uses again.
    fs::remove(home.copyFolder());

    // A link in place of the backup's own folder below it.
    fs::create_directory(home.copyFolder());
    // The outer folder is now a plain one of this user, so only a check of the inner folder can
    // stop the copy. The log line accordingly names the inner path.
    fs::create_directory_symlink(elsewhere, home.copyFolder() + "/" + kUdid40);
    EXPECT_FALSE(CopyiTunesFiles(kUdid40, "Info.plist"));
    EXPECT_THAT(tree(elsewhere), ElementsAre("keep=k"));
    EXPECT_EQ(home.logCount("Backup copy folder " + home.copyFolder() + "/" + kUdid40 +
                            " is not a plain folder owned by this user: refused."),
              1u);
    fs::remove(home.copyFolder() + "/" + kUdid40);

    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
    // Any id other than the running user's would do. The folder is otherwise plain, so ownership
    // alone is what gets it refused.
    ASSERT_EQ(::chown(home.copyFolder().c_str(), 4242, 4242), 0);
    // Drops the refusals logged above, so the count below covers just the two calls that follow.
    home.clearLog();
    EXPECT_EQ(CreatelAllBackupList(), nullptr);
    EXPECT_FALSE(DeleteAllBackupList());
    EXPECT_TRUE(exists(home.copyFolder()));
    EXPECT_GE(home.logCount(refusal), 2u);
}

TEST(BackupFolders, UnusableNamesAreRefusedLikeMissingBackups) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    home.makeBackup(home.asideBackupDir(), kUdid25);
    home.makeBackup(home.root(), "outside");
    const std::vector<std::string> before = tree(home.root());
    // These names would stand for no folder, for the backup folder itself, for its parent, or for
    // a path that leads elsewhere. Joined to a folder unchecked, ".." would move the whole parent.
    const char* names[] = {nullptr, "", ".", "..", "a/b", "../../../outside", "/"};
    for (const char* name : names) {
        SCOPED_TRACE(str(name));
        EXPECT_EQ(MoveiTunesBackupToBak(name), nullptr);
        EXPECT_EQ(RestoreiTunesBackupFromBak(name), nullptr);
        // The remaining calls take a std::string, which cannot be made from null.
        if (!name) continue;
        EXPECT_FALSE(CopyiTunesFiles(name, "Info.plist"));
        EXPECT_FALSE(CopyiTunesDir(name));
        EXPECT_FALSE(MoveiTunesDir(std::string(name), false));
        // The file name is held to the same rule as the backup name: here the backup exists, and
        // only the second argument is unusable.
        EXPECT_FALSE(CopyiTunesFiles(kUdid40, name));
    }
    // The refusal comes before any preparation, so not even the copy folder has been made.
    EXPECT_FALSE(exists(home.copyFolder()));
    EXPECT_EQ(tree(home.root()), before);
}

TEST(BackupFolders, OneBackupGoesAsideAndBack) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid25);
    EXPECT_EQ(MoveiTunesBackupToBak(kOther25.c_str()), nullptr);  // missing

    // On success the result is the aside backup folder, not the path of the moved backup in it.
    EXPECT_EQ(str(MoveiTunesBackupToBak(kUdid25.c_str())), home.asideBackupDir());
    EXPECT_FALSE(exists(home.backupDir() + "/" + kUdid25));
    EXPECT_EQ(readFile(home.asideBackupDir() + "/" + kUdid25 + "/Info.plist"), "info of " + kUdid25);

    EXPECT_EQ(RestoreiTunesBackupFromBak(kOther25.c_str()), nullptr);  // not aside
    // The returned path is where the backup lay aside, although it has left that place by now; the
    // next check finds it back in the backup folder.
    EXPECT_EQ(str(RestoreiTunesBackupFromBak(kUdid25.c_str())), home.asideBackupDir() + "/" + kUdid25);
    EXPECT_EQ(readFile(home.backupDir() + "/" + kUdid25 + "/Info.plist"), "info of " + kUdid25);
    EXPECT_THAT(tree(home.asideBackupDir()), IsEmpty());
}

TEST(BackupFolders, MovingAsideReplacesAnOlderAsideCopy) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    fs::create_directories(home.asideBackupDir() + "/" + kUdid40);
    backuptest::writeFile(home.asideBackupDir() + "/" + kUdid40 + "/old", "older copy");
    EXPECT_EQ(str(MoveiTunesBackupToBak(kUdid40.c_str())), home.asideBackupDir());
    // The older copy is replaced and not merged, so its file "old" is gone. Moving everything
    // aside works differently and keeps an older copy under a dated name.
    EXPECT_THAT(tree(home.asideBackupDir()),
                ElementsAre(kUdid40 + "/", kUdid40 + "/Info.plist=info of " + kUdid40,
                            kUdid40 + "/Manifest.plist=manifest of " + kUdid40));
    EXPECT_FALSE(exists(home.backupDir() + "/" + kUdid40));
}

// A failed move leaves both the backup and the older aside copy as they were.
TEST(BackupFolders, FailedMoveAsideKeepsTheOlderAsideCopy) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    fs::create_directories(home.asideBackupDir() + "/" + kUdid40);
    backuptest::writeFile(home.asideBackupDir() + "/" + kUdid40 + "/old", "older copy");
    // Spans the backup folder and the aside folder at once, so an older copy left under a
    // temporary name would show up as well.
    const std::vector<std::string> before = tree(home.home() + "/Library");
    ASSERT_TRUE(home.standIn("--fail-move=1"));
    // The Finder's error names the backup; it is still a failure.
    EXPECT_EQ(MoveiTunesBackupToBak(kUdid40.c_str()), nullptr);
    EXPECT_EQ(tree(home.home() + "/Library"), before);
}

TEST(BackupFolders, RestoringBesideABackupOfTheSameNameAddsTheDate) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid25);
    home.makeBackup(home.asideBackupDir(), kUdid25, false);
    backuptest::writeFile(home.asideBackupDir() + "/" + kUdid25 + "/Info.plist", "aside");
    // The aside copy takes the dated name, and the backup already in place keeps its own. The
    // returned path is still the undated one.
    EXPECT_EQ(str(RestoreiTunesBackupFromBak(kUdid25.c_str())), home.asideBackupDir() + "/" + kUdid25);
    const std::string dated = kUdid25 + "-" + fixedDate();
    EXPECT_EQ(readFile(home.backupDir() + "/" + dated + "/Info.plist"), "aside");
    EXPECT_EQ(readFile(home.backupDir() + "/" + kUdid25 + "/Info.plist"), "info of " + kUdid25);
    EXPECT_THAT(tree(home.asideBackupDir()), IsEmpty());

    // A failed move back leaves the aside copy on disk (under its dated name).
    home.makeBackup(home.asideBackupDir(), kOther25);
    home.makeBackup(home.backupDir(), kOther25);
    // The date is added on the aside side before the Finder is asked to move. When that move
    // fails, the copy is therefore found aside under its dated name, and this name is not taken
    // back.
    ASSERT_TRUE(home.standIn("--fail-move=1"));
    EXPECT_EQ(RestoreiTunesBackupFromBak(kOther25.c_str()), nullptr);
    EXPECT_EQ(readFile(home.asideBackupDir() + "/" + kOther25 + "-" + fixedDate() + "/Info.plist"),
              "info of " + kOther25);
}

// Quotes, backslashes and line breaks reach the Finder as they are.
TEST(BackupFolders, NamesWithQuotesBackslashesAndLineBreaks) {
    BackupHome home;
    // The second name closes a quoted text and goes on with a command. Pasted into the script's
    // source it would run; handed over as a run argument it stays a name.
    const std::vector<std::string> names = {"say \"hi\" \\ to\nall", "end\"; do shell script \"touch x\" --"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        home.makeBackup(home.backupDir(), name);
        EXPECT_TRUE(CopyiTunesFiles(name, "Info.plist"));
        EXPECT_EQ(readFile(home.copyFolder() + "/" + name + "/Info.plist"), "info of " + name);
        EXPECT_EQ(str(MoveiTunesBackupToBak(name.c_str())), home.asideBackupDir());
        EXPECT_TRUE(exists(home.asideBackupDir() + "/" + name + "/Manifest.plist"));
        EXPECT_EQ(str(RestoreiTunesBackupFromBak(name.c_str())), home.asideBackupDir() + "/" + name);
        EXPECT_TRUE(exists(home.backupDir() + "/" + name + "/Manifest.plist"));
    }
    const auto listed = ListiTunesBackup();
    ASSERT_TRUE(listed.has_value());
    // Reversed because the listing is in byte order, where "end" comes before "say".
    EXPECT_EQ(*listed, (std::vector<std::string>{names[1], names[0]}));
    // The path is relative, so this looks in the test's working directory, where the command
    // hidden in the second name would most likely have left its file.
    EXPECT_FALSE(exists("x"));
}

TEST(BackupFolders, RenameFileTakesTheNextFreeNumber) {
    BackupHome home;
    const std::string probe = home.root() + "/probe";
    fs::create_directories(probe);
    // The number goes on rising between calls, and other tests in the same process may have raised
    // it already. The start is therefore read from the first result, and later numbers are checked
    // relative to it.
    const std::optional<std::string> first = RenameFile(probe);
    ASSERT_TRUE(first.has_value());
    const int counter = std::stoi(first->substr(probe.size()));
    EXPECT_GE(counter, 1);
    // The next number is taken: it is skipped, and still counted.
    fs::create_directories(probe);
    fs::create_directories(probe + std::to_string(counter + 1));
    EXPECT_EQ(RenameFile(probe).value_or("(none)"), probe + std::to_string(counter + 2));
    // A failed move still counts its candidate.
    EXPECT_FALSE(RenameFile(home.root() + "/missing").has_value());
    fs::create_directories(probe);
    EXPECT_EQ(RenameFile(probe).value_or("(none)"), probe + std::to_string(counter + 4));
}

TEST(BackupFolders, MovingEverythingAsideWithoutOlderAsideBackups) {
    BackupHome home;
    EXPECT_EQ(MoveAlliTunesBackupToBak(), nullptr);  // no backup folder
    home.makeBackup(home.backupDir(), kUdid40);
    home.makeBackup(home.backupDir(), kUdid25);
    // The call without a backup folder has logged too; clearing leaves only the lines of the one
    // move that is counted below.
    home.clearLog();
    EXPECT_EQ(str(MoveAlliTunesBackupToSyncBak()), home.asideBackupDir());
    EXPECT_FALSE(exists(home.backupDir()));
    EXPECT_TRUE(exists(home.asideBackupDir() + "/" + kUdid40 + "/Info.plist"));
    EXPECT_TRUE(exists(home.asideBackupDir() + "/" + kUdid25 + "/Info.plist"));
    const std::vector<std::string> log = home.log();
    // The call was made through MoveAlliTunesBackupToSyncBak, yet the line of
    // MoveAlliTunesBackupToBak appears once: the one does its work through the other.
    EXPECT_EQ(std::count(log.begin(), log.end(), "MoveAlliTunesBackupToBak begin!"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "list (\n    " + kUdid25 + ",\n    " + kUdid40 + "\n)"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "list is nil"), 0);
}

// The older aside folder is first renamed to a numbered one, then the whole backup folder takes
// its place, and at last the older backups join it one by one. A clash gives the older one a dated
// name, and the emptied numbered folder is removed.
TEST(BackupFolders, MovingEverythingAsideMergesOlderAsideBackups) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    home.makeBackup(home.backupDir(), kUdid25);
    home.makeBackup(home.asideBackupDir(), kUdid25, false);  // clashes with a backup moved now
    backuptest::writeFile(home.asideBackupDir() + "/" + kUdid25 + "/Info.plist", "older");
    home.makeBackup(home.asideBackupDir(), kOther25);
    home.makeBackup(home.asideBackupDir(), "short");  // not a backup: removed with the numbered folder

    EXPECT_EQ(str(MoveAlliTunesBackupToBak()), home.asideBackupDir());
    EXPECT_FALSE(exists(home.backupDir()));
    const std::string dated = "Backup/" + kUdid25 + "-" + fixedDate();
    auto backup = [](const std::string& name) {
        return std::vector<std::string>{"Backup/" + name + "/", "Backup/" + name + "/Info.plist=info of " + name,
                                        "Backup/" + name + "/Manifest.plist=manifest of " + name};
    };
    // The dated folder holds only the older Info.plist, the others are complete backups. Neither
    // "short" nor a numbered folder is in the list, so the comparison also proves that both are
    // gone.
    std::vector<std::string> expected = {"Backup/", dated + "/", dated + "/Info.plist=older"};
    for (const std::string& name : {kUdid25, kUdid40, kOther25})
        for (const std::string& item : backup(name)) expected.push_back(item);
    EXPECT_THAT(tree(home.asideDir()), ::testing::UnorderedElementsAreArray(expected));
}

// Every backup stays on disk when a step fails half way.
TEST(BackupFolders, MovingEverythingAsideFailingHalfWay) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    home.makeBackup(home.asideBackupDir(), kOther25);

    // The Finder's move fails: the backups stay, the older ones in the numbered folder.
    ASSERT_TRUE(home.standIn("--fail-move=1"));
    EXPECT_EQ(MoveAlliTunesBackupToBak(), nullptr);
    EXPECT_TRUE(exists(home.backupDir() + "/" + kUdid40 + "/Info.plist"));
    // The rename to a numbered folder had already happened when the Finder's move failed, and it
    // is not undone.
    EXPECT_FALSE(exists(home.asideBackupDir()));
    std::vector<std::string> aside = tree(home.asideDir());
    // The numbered folder, the backup in it and that backup's two files.
    ASSERT_EQ(aside.size(), 4u);
    EXPECT_THAT(aside[0], ::testing::MatchesRegex("Backup[0-9]+/"));
    const std::string numbered = aside[0].substr(0, aside[0].size() - 1);
    EXPECT_TRUE(exists(home.asideDir() + "/" + numbered + "/" + kOther25 + "/Info.plist"));

    // An older backup that cannot join the new aside backup folder keeps the numbered folder.
    fs::remove_all(home.asideDir());
    home.makeBackup(home.asideBackupDir(), kOther25, false);
    backuptest::writeFile(home.asideBackupDir() + "/" + kOther25 + "/Info.plist", "older aside");
    home.makeBackup(home.backupDir(), kOther25);
    // With both the plain and the dated name taken, the older backup has no name left under which
    // it could join. The move as a whole still counts as done, so the result is not null.
    home.makeBackup(home.backupDir(), kOther25 + "-" + fixedDate());
    EXPECT_EQ(str(MoveAlliTunesBackupToBak()), home.asideBackupDir());
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(home.asideDir())) folders.push_back(entry.path().filename());
    ASSERT_EQ(folders.size(), 2u);
    // A directory iterator gives its entries in no fixed order, so the numbered folder is
    // whichever of the two is not "Backup".
    const std::string kept = folders[0] == "Backup" ? folders[1] : folders[0];
    EXPECT_THAT(kept, ::testing::MatchesRegex("Backup[0-9]+"));
    EXPECT_EQ(readFile(home.asideDir() + "/" + kept + "/" + kOther25 + "/Info.plist"), "older aside");
    // kUdid40 is still there from the first half, where its move failed, and went aside with the
    // others this time.
    for (const std::string& name : {kUdid40, kOther25, kOther25 + "-" + fixedDate()})
        EXPECT_EQ(readFile(home.asideBackupDir() + "/" + name + "/Info.plist"), "info of " + name);
}

// Each refused listing logs "list is nil", and up to two of them are followed by a reset and
// another try. Three refusals thus give three nil lines but two retries, and the move gives up
// with "list (null)".
TEST(BackupFolders, RefusedControlIsResetAtMostTwice) {
    const struct {
        const char* refusal;
        bool moved;
        size_t nilLines;
        size_t tryAgainLines;
    } cases[] = {{"--refuse-control=1", true, 1, 1},
                 {"--refuse-control=2", true, 2, 2},
                 {"--refuse-control=3", false, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        // Made inside the loop so that each case starts with its own folders, an empty log and no
        // refusals left over.
        BackupHome home;
        home.makeBackup(home.backupDir(), kUdid40);
        ASSERT_TRUE(home.standIn(c.refusal));
        EXPECT_EQ(MoveAlliTunesBackupToBak() != nullptr, c.moved);
        EXPECT_EQ(exists(home.asideBackupDir() + "/" + kUdid40), c.moved);
        EXPECT_EQ(home.logCount("list is nil"), c.nilLines);
        EXPECT_EQ(home.logCount("open appleevent try again"), c.tryAgainLines);
        EXPECT_EQ(home.logCount("list (null)"), c.moved ? 0u : 1u);
    }
}

// The privacy tool is started directly: a folder name a shell would act on
// is just a name.
TEST(BackupFolders, PrivacyToolIsStartedWithoutAShell) {
    BackupHome home;
    home.makeBackup(home.backupDir(), kUdid40);
    const std::string marker = home.root() + "/shell-ran";
    // A shell would create the marker in two ways: through the $( ) substitution, even inside
    // double quotes, and through the command after the semicolon.
    const std::string folder = home.root() + "/tools $(touch " + marker + "); touch " + marker;
    fs::create_directories(folder);
    // Both programs are linked into the oddly named folder, since the runner folder is where the
    // script runner and the privacy tool are looked up.
    for (const char* program : {"osascript", "tccutil"})
        fs::create_symlink(std::string(TRELLIS_BINARY_DIR) + "/" + program, folder + "/" + program);
    platform::testing::overrideScriptRunnerFolder(folder);
    // A single refusal forces one reset, which is the step that starts the privacy tool; without
    // it the test would not reach that tool.
    ASSERT_TRUE(home.standIn("--refuse-control=1"));
    EXPECT_EQ(str(MoveAlliTunesBackupToBak()), home.asideBackupDir());
    EXPECT_FALSE(exists(marker));
}

TEST(BackupFolders, RestoringEverything) {
    BackupHome home;
    EXPECT_FALSE(RestoreAlliTunesBackupFromBak());  // neither folder: the whole-folder move fails
    // No backup folder: the whole aside backup folder goes back into the sync folder.
    home.makeBackup(home.asideBackupDir(), kUdid40);
    EXPECT_FALSE(RestoreAlliTunesBackupFromBak());  // no sync folder to take it
    fs::create_directories(iTunesBackupSyncDir());
    // This name is too short to be moved one by one, but here the folder moves as a whole and
    // takes it along.
    home.makeBackup(home.asideBackupDir(), "short");
    EXPECT_TRUE(RestoreAlliTunesBackupFromSyncBak());
    EXPECT_TRUE(exists(home.backupDir() + "/" + kUdid40 + "/Info.plist"));
    EXPECT_TRUE(exists(home.backupDir() + "/short"));
    EXPECT_FALSE(exists(home.asideBackupDir()));
    EXPECT_TRUE(RestoreAlliTunesBackupFromBak());  // nothing aside: nothing to move

    // Beside a backup folder: one by one, short names stay, clashes get the date.
    home.makeBackup(home.asideBackupDir(), kUdid40);
    home.makeBackup(home.asideBackupDir(), kUdid25);
    home.makeBackup(home.asideBackupDir(), kOther25);
    // Names of 20 characters or more are taken for backups when moving one by one. The two lengths
    // on either side of that limit are tried, and the assertions below guard against a miscounted
    // name.
    home.makeBackup(home.asideBackupDir(), "nineteen-characters");
    home.makeBackup(home.asideBackupDir(), "twenty-characters-xx");
    ASSERT_EQ(std::string("nineteen-characters").size(), 19u);
    ASSERT_EQ(std::string("twenty-characters-xx").size(), 20u);
    ASSERT_TRUE(home.standIn("--fail-move=2"));  // kOther25, the second in listing order
    home.clearLog();
    // One backup that fails does not stop the rest or change the result: the third and fourth
    // moves still happen, and the failure shows only in the log.
    EXPECT_TRUE(RestoreAlliTunesBackupFromBak());
    EXPECT_TRUE(exists(home.backupDir() + "/" + kUdid25 + "/Info.plist"));
    // kUdid40 came back with the whole folder above, so the second copy gets the date and the
    // first stays as it was.
    EXPECT_TRUE(exists(home.backupDir() + "/" + kUdid40 + "-" + fixedDate() + "/Info.plist"));
    EXPECT_TRUE(exists(home.backupDir() + "/" + kUdid40 + "/Info.plist"));
    EXPECT_TRUE(exists(home.backupDir() + "/twenty-characters-xx/Info.plist"));
    // kOther25 met no backup of its name, so it was not renamed before its failed move and lies
    // here under its plain name.
    EXPECT_THAT(tree(home.asideBackupDir()),
                ElementsAre(kOther25 + "/", kOther25 + "/Info.plist=info of " + kOther25,
                            kOther25 + "/Manifest.plist=manifest of " + kOther25, "nineteen-characters/",
                            "nineteen-characters/Info.plist=info of nineteen-characters",
                            "nineteen-characters/Manifest.plist=manifest of nineteen-characters"));
    EXPECT_EQ(home.logCount("RestoreAlliTunesBackupFromBak " + kOther25 + " failed!"), 1u);
}

TEST(BackupFolders, RunnerRepliesAreReadWhole) {
    BackupHome home;
    // A listing of about 100,000 bytes from the stand-in.
    fs::create_directories(home.backupDir());
    std::vector<std::string> names;
    // Zero-padded numbers make the order of creation the byte order too, so the listing can be
    // compared with names directly. Each name has 8 + 1 + 16 = 25 characters and fits the buffer.
    for (int i = 0; i < 700; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%08d-0123456789ABCDEF", i);
        names.push_back(name);
        fs::create_directory(home.backupDir() + "/" + name);
    }
    // Run directly to measure the raw reply. The size check keeps the test meaningful: a short
    // reply would fit into a pipe's buffer and be read whole even by a single read.
    const std::string reply =
        OsascriptTask("on run argv\n tell application \"Finder\" to get items of folder (item 1 of argv)\nend run",
                      {ToAliasPath(home.backupDir())});
    EXPECT_GE(reply.size(), 100000u);
    const auto listed = ListiTunesBackup();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, names);

    // 100,000 bytes on each pipe, the error output first: neither pipe stalls the runner.
    useFakeRunner(home, "head -c 100000 /dev/zero | tr '\\0' e >&2; head -c 100000 /dev/zero | tr '\\0' o");
    // When the script succeeds, only the standard output is the reply and the error output is
    // dropped.
    EXPECT_EQ(OsascriptTask("x", {}), std::string(100000, 'o'));
    // With a failing exit status the error output becomes the reply. That is how the Finder's
    // error texts reach the code that looks for them.
    useFakeRunner(home, "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1");
    EXPECT_EQ(OsascriptTask("x", {}), std::string(100000, 'e'));
}

TEST(BackupFolders, ScriptTextAndRunArgumentsReachTheRunner) {
    BackupHome home;
    useFakeRunner(home, "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    // The brackets show where each argument begins and ends: the script follows -e as one
    // argument, and the run arguments come after it with quotes, backslash and line break
    // untouched.
    EXPECT_EQ(OsascriptTask("a \"script\"", {"one", "two \\ \"x\"\n"}), "[-e][a \"script\"][one][two \\ \"x\"\n]");
    EXPECT_EQ(home.logCount("got\n [-e][a \"script\"][one][two \\ \"x\"\n]"), 1u);
    // The bytes 0xFF and 0xFE never occur in UTF-8. The caller gets an empty text, while the log
    // says "(null)".
    useFakeRunner(home, "printf '\\377\\376'");
    EXPECT_EQ(OsascriptTask("x", {}), "");  // not UTF-8: no text
    EXPECT_EQ(home.logCount("got\n (null)"), 1u);
}

TEST(BackupFolders, StandInAnswersInTheFindersWording) {
    BackupHome home;
    const std::string list =
        "on run argv\n\ttell application \"Finder\" to get items of folder (item 1 of argv)\nend run";
    const std::string move = "on run argv\n\ttell application \"Finder\" to move (POSIX file (item 1 of argv) as alias) "
                             "to (POSIX file (item 2 of argv) as alias)\nend run";
    const std::string backupDir = home.backupDir();
    // Each enclosing folder, innermost first: "of folder Backup of folder MobileSync of ...".
    std::string chain;
    // Stops at the root, which has no relative part. For /Users/me/Backup this gives " of folder
    // Backup of folder me of folder Users", and the startup disk closes the chain.
    for (fs::path p = backupDir; p.has_relative_path(); p = p.parent_path())
        chain += " of folder " + p.filename().string();
    chain += " of startup disk";

    // An error text opens with the range of the script it concerns, here the whole of it: from 0
    // to the script's length.
    EXPECT_EQ(OsascriptTask(list, {ToAliasPath(backupDir)}),
              "0:" + std::to_string(list.size()) + ": execution error: Finder got an error: Can’t get folder \"" +
                  ToAliasPath(backupDir) + "\". (-1728)\n");
    home.makeBackup(backupDir, kUdid25);
    EXPECT_EQ(OsascriptTask(list, {ToAliasPath(backupDir)}), "folder " + kUdid25 + chain + "\n");
    // The same name now lies on both sides, so the move has to fail with the Finder's error for an
    // existing item.
    home.makeBackup(home.asideBackupDir(), kUdid25);
    EXPECT_THAT(OsascriptTask(move, {home.asideBackupDir() + "/" + kUdid25, backupDir}),
                ::testing::EndsWith("An item with the name “" + kUdid25 + "” already exists in this location. (-15267)\n"));
    ASSERT_TRUE(home.standIn("--refuse-control=always"));
    EXPECT_EQ(OsascriptTask(list, {ToAliasPath(backupDir)}),
              "0:" + std::to_string(list.size()) + ": execution error: Not authorized to send Apple events to Finder. (-1743)\n");
    // The refusal set with "always" lasts until it is lifted, and the listing then works as
    // before.
    ASSERT_TRUE(home.standIn("--allow-control"));
    EXPECT_THAT(OsascriptTask(list, {ToAliasPath(backupDir)}), ::testing::StartsWith("folder " + kUdid25));
}

}  // namespace
