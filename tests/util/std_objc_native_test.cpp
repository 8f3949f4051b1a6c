/*
 * Checks the STD_OBJC functions that run shell commands, look up and end processes, start
 * background work, report the executable path and system version, and copy files. Much of the work
 * happens in other processes or threads, so the tests wait for a visible effect, such as a file,
 * an exit status or a shared flag, before they compare anything. Overrides of the executable path
 * and the system information are shared by the whole process, and the tests that set them reset
 * them at the end. The copy tests mainly guard one rule: replacing a destination must not destroy
 * the source.
 */
#include "UtilityLib/std_lib/std_objc_native.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Platform/Bundle.h"
#include "Platform/ProcessInfo.h"
#include "util/support/Scratch.h"

using testutil::NamedChild;
using testutil::readFile;
using testutil::ScratchDir;
using testutil::writeFile;

namespace {

// ---- the shell runner -------------------------------------------------------

TEST(System, NullCommandLineWritesNothing) {
    int pid = 5, status = 6;
    EXPECT_EQ(STD_OBJC_System(nullptr, &pid, true, &status), -1);
    EXPECT_EQ(pid, 5);
    EXPECT_EQ(status, 6);
}

// The status is the raw value from wait and has to be decoded with WIFEXITED and WEXITSTATUS. A
// program that cannot be found still returns 0 from the call itself, because the shell did start;
// the failure shows as the shell's exit code 127.
TEST(System, WaitingKeepsTheRawStatus) {
    struct Case {
        const char* command;
        int exitCode;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"test \"$0\" = sh", 0},
        {"/no/such/program", 127},
    };
    for (const Case& c : cases) {
        int pid = 0, status = -1;
        ASSERT_EQ(STD_OBJC_System(c.command, &pid, true, &status), 0) << c.command;
        EXPECT_GT(pid, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.command;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.command;
    }
}

TEST(System, WithoutWaitingTheStatusIsZero) {
    int pid = 0, status = -1;
    // With exec the shell turns into sleep and keeps its pid, so the later SIGKILL reaches the
    // sleep itself and leaves no process behind.
    ASSERT_EQ(STD_OBJC_System("exec sleep 600", &pid, false, &status), 0);
    EXPECT_EQ(status, 0);
    ASSERT_GT(pid, 0);
    int real = 0;
    EXPECT_EQ(::waitpid(pid, &real, WNOHANG), 0);  // the command has not ended
    ::kill(pid, SIGKILL);
    // The caller who did not wait still has to collect the child, or it would remain as a zombie.
    EXPECT_EQ(::waitpid(pid, &real, 0), pid);
}

// ---- the process table ------------------------------------------------------

TEST(ProcessExist, FindsAChildByItsShortName) {
    ScratchDir dir;
    // With 13 characters, and 14 with the "x" added below, the names stay under the 16 that the
    // process table keeps, so whole names are compared.
    NamedChild child(dir, testutil::uniqueName(13));
    EXPECT_FALSE(STD_OBJC_ProcessExist(child.name()));
    ASSERT_TRUE(child.start());
    EXPECT_TRUE(STD_OBJC_ProcessExist(child.name()));
    EXPECT_FALSE(STD_OBJC_ProcessExist(child.name() + "x"));
    EXPECT_FALSE(STD_OBJC_ProcessExist(""));
}

// ---- launching --------------------------------------------------------------

TEST(CreateProcessObjc, LaunchesWithExactlyOneArgument) {
    ScratchDir dir;
    const std::string script = dir / "record.sh";
    const std::string out = dir / "out";
    // The script records its argument count and first argument in out.tmp and then renames that to
    // "out". The rename makes the finished file appear in one step, so the waiting test cannot
    // read half of it.
    writeFile(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/out.tmp\"\n"
                      "mv \"$(dirname \"$0\")/out.tmp\" \"$(dirname \"$0\")/out\"\n");
    ::chmod(script.c_str(), 0755);
    EXPECT_TRUE(STD_OBJC_CreateProcess(script, "two words; $HOME"));
    ASSERT_TRUE(testutil::waitUntil([&] { return testutil::exists(out); }));
    // One argument arrived, with the space, the semicolon and $HOME unchanged, so no shell split
    // or expanded it.
    EXPECT_EQ(readFile(out), "1|two words; $HOME");
}

TEST(CreateProcessObjc, ProgramsThatCannotBeLaunched) {
    ScratchDir dir;
    writeFile(dir / "plain", "#!/bin/sh\n");
    ::chmod((dir / "plain").c_str(), 0644);
    // In turn: no such file, a script without the execute permission, a folder and an empty path.
    for (const std::string& program : {dir / "missing", dir / "plain", dir.path(), std::string()}) {
        EXPECT_FALSE(STD_OBJC_CreateProcess(program, "x")) << program;
    }
}

// ---- background tasks -------------------------------------------------------

struct Rendezvous {
    // Guards the other members, which the tasks and the test thread both use. The object lives on
    // the test's stack, so the test may not return before the last task has finished with it.
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int expected = 0;
    // Counts the tasks that have passed the meeting point; the test waits for it to reach expected
    // before the object goes away.
    int left = 0;
    bool allMet = false;
};

void meet(void* context) {
    auto* r = static_cast<Rendezvous*>(context);
    std::unique_lock<std::mutex> lock(r->mutex);
    // The last task to arrive opens the meeting point for the others. The flag stays set, so a
    // task that wakes late still gets through.
    if (++r->arrived == r->expected) r->allMet = true;
    r->changed.notify_all();
    // Each task waits for all the others: this only ends if they run at once.
    r->changed.wait_for(lock, std::chrono::seconds(60), [r] { return r->allMet; });
    ++r->left;
    r->changed.notify_all();
}

TEST(AsyncTask, TasksRunAtTheSameTimeOnBackgroundThreads) {
    Rendezvous r;
    // Set before the first task starts, because meet compares against it. If the tasks ran one
    // after another, the first would wait alone for 60 seconds, and so would the test, whose check
    // would then fail.
    r.expected = 6;
    for (int i = 0; i < r.expected; ++i) STD_OBJC_ExcuteAsyncTask(meet, &r);
    std::unique_lock<std::mutex> lock(r.mutex);
    EXPECT_TRUE(r.changed.wait_for(lock, std::chrono::seconds(60), [&] { return r.allMet; }));
    // The tasks use r until they have left.
    r.changed.wait(lock, [&] { return r.left == r.expected; });
}

void recordThread(void* context) {
    auto* seen = static_cast<std::atomic<pthread_t>*>(context);
    seen->store(pthread_self());
}

TEST(AsyncTask, ANullFunctionIsAccepted) {
    STD_OBJC_ExcuteAsyncTask(nullptr, nullptr);
    // The empty value means that no thread has been recorded yet. The variable is atomic because a
    // background thread writes it while the test polls it.
    std::atomic<pthread_t> seen{pthread_t{}};
    STD_OBJC_ExcuteAsyncTask(recordThread, &seen);
    ASSERT_TRUE(testutil::waitUntil([&] { return seen.load() != pthread_t{}; }));
    EXPECT_FALSE(pthread_equal(seen.load(), pthread_self()));
}

TEST(KillProcessByPid, SendsTheTerminationSignalLater) {
    ScratchDir dir;
    NamedChild child(dir, testutil::uniqueName(12));
    ASSERT_TRUE(child.start());
    STD_OBJC_KillProcessByPid(child.pid());
    int status = 0;
    // The signal is sent some time after the call returns, so the test waits for the child to end.
    // The status then shows that SIGTERM ended it and that it did not exit by itself.
    ASSERT_TRUE(child.waitExit(status));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// ---- executable path and system version -------------------------------------

TEST(AppPath, IsThisProcesssExecutable) {
    const std::string path = STD_OBJC_GetCurrentAppPath();
    EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_NE(path.find("util_std_objc_native_test"), std::string::npos);
}

TEST(AppPath, EmptyWhenThePlatformGivesNone) {
    platform::testing::overrideMainBundleExecutablePath(std::nullopt);
    EXPECT_EQ(STD_OBJC_GetCurrentAppPath(), "");
    platform::testing::overrideMainBundleExecutablePath("/Applications/Host.app/Contents/MacOS/Host");
    EXPECT_EQ(STD_OBJC_GetCurrentAppPath(), "/Applications/Host.app/Contents/MacOS/Host");
    // Removes the override so that later tests get the real path again; the next check confirms
    // it.
    platform::testing::resetMainBundleExecutablePath();
    EXPECT_EQ(STD_OBJC_GetCurrentAppPath(), std::filesystem::canonical("/proc/self/exe").string());
}

TEST(OsVersion, TheVersionTextThenTheNameWithoutSeparator) {
    struct utsname u;
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(GetOSXVersion(), std::string(u.release) + u.sysname);
}

TEST(OsVersion, AbsentParts) {
    // The version decides the result: without it the text is empty, even when a name is known. A
    // version without a name gets a trailing comma, so "6.1" becomes "6.1,". With both present
    // they are joined directly, and two empty texts give an empty one.
    struct Case {
        std::optional<std::string> version, name;
        std::string expected;
    } cases[] = {
        {"Version 10.15.7 (Build 19H2)", "NSMACHOperatingSystem",
         "Version 10.15.7 (Build 19H2)NSMACHOperatingSystem"},
        {"6.1", std::nullopt, "6.1,"},
        {std::nullopt, "Linux", ""},
        {std::nullopt, std::nullopt, ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        platform::testing::overrideOsInfo({c.version, c.name});
        EXPECT_EQ(GetOSXVersion(), c.expected);
    }
    platform::testing::resetOsInfo();
}

// ---- file copy through the file manager -------------------------------------

TEST(FileManagerCopy, ReplacesAnExistingDestination) {
    ScratchDir dir;
    writeFile(dir / "src", "new content");
    writeFile(dir / "dst", "old and longer content");
    EXPECT_TRUE(STD_OBJC_FILE_CopyFile((dir / "src").c_str(), (dir / "dst").c_str()));
    EXPECT_EQ(readFile(dir / "dst"), "new content");
    EXPECT_TRUE(STD_OBJC_FILE_CopyFile((dir / "src").c_str(), (dir / "fresh").c_str()));
    EXPECT_EQ(readFile(dir / "fresh"), "new content");
    EXPECT_EQ(readFile(dir / "src"), "new content");
    // A link to the source is an item of its own: it is replaced by a copy.
    ASSERT_EQ(::symlink((dir / "src").c_str(), (dir / "link").c_str()), 0);
    EXPECT_TRUE(STD_OBJC_FILE_CopyFile((dir / "src").c_str(), (dir / "link").c_str()));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(readFile(dir / "link"), "new content");
    EXPECT_EQ(readFile(dir / "src"), "new content");
}

TEST(FileManagerCopy, FailuresLeaveTheDestination) {
    ScratchDir dir;
    writeFile(dir / "dst", "stays");
    writeFile(dir / "src", "source");
    ASSERT_EQ(::symlink((dir / "src").c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile((dir / "missing").c_str(), (dir / "dst").c_str()));
    EXPECT_EQ(readFile(dir / "dst"), "stays");
    // Copying an item onto itself must not remove it first.
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile((dir / "src").c_str(), (dir / "src").c_str()));
    // The link resolves to the destination itself. Removing src first would leave the link
    // pointing at nothing and lose the content.
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile((dir / "link").c_str(), (dir / "src").c_str()));
    // A hard link has a path of its own but is the same file, so comparing resolved paths would
    // not reveal it. This copy is refused as well.
    ASSERT_EQ(::link((dir / "src").c_str(), (dir / "hard").c_str()), 0);
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile((dir / "src").c_str(), (dir / "hard").c_str()));
    EXPECT_EQ(readFile(dir / "src"), "source");
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile((dir / "src").c_str(), (dir / "no/folder").c_str()));
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile(nullptr, (dir / "dst").c_str()));
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile((dir / "src").c_str(), nullptr));
}

TEST(FileManagerCopy, CopiesAFolderTree) {
    ScratchDir dir;
    testutil::makeDir(dir / "tree/sub");
    writeFile(dir / "tree/sub/f", "f");
    // The target is relative, so the copied link has to keep the text "f" and then points at the
    // copied file beside it.
    ASSERT_EQ(::symlink("f", (dir / "tree/sub/l").c_str()), 0);
    EXPECT_TRUE(STD_OBJC_FILE_CopyFile((dir / "tree").c_str(), (dir / "copy").c_str()));
    EXPECT_EQ(readFile(dir / "copy/sub/f"), "f");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "copy/sub/l").string(), "f");
    // A folder cannot be copied to a place inside itself. The "./tree" spelling below names the
    // same folder, so a plain comparison of path prefixes would miss it.
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile((dir / "tree").c_str(), (dir / "tree/sub/inside").c_str()));
    EXPECT_FALSE(STD_OBJC_FILE_CopyFile((dir / "./tree").c_str(), (dir / "tree/sub/inside").c_str()));
    EXPECT_FALSE(testutil::exists(dir / "tree/sub/inside"));
}

// The destination is removed before the copy: a source inside it, or one that a
// source link names, would go with it.
TEST(FileManagerCopy, NeverRemovesADestinationHoldingTheSource) {
    ScratchDir dir;
    testutil::makeDir(dir / "tree/sub");
    writeFile(dir / "tree/sub/f", "f");
    ASSERT_EQ(::symlink((dir / "tree/sub/f").c_str(), (dir / "to_f").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "tree").c_str(), (dir / "to_tree").c_str()), 0);
    // Each source lies inside its destination, directly, by way of "..", through a linked folder
    // or as the target of a link. Both paths have to be resolved before they are compared, or
    // removing the destination would take f with it.
    struct Case {
        std::string source, destination;
    } refused[] = {
        {dir / "tree/sub/f", dir / "tree"},
        {dir / "tree/sub/f", dir / "tree/sub/"},
        {dir / "tree/sub/../sub/f", dir / "tree/sub"},
        {dir / "to_tree/sub/f", dir / "tree"},
        {dir / "to_f", dir / "tree"},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(STD_OBJC_FILE_CopyFile(c.source.c_str(), c.destination.c_str())) << c.source;
        EXPECT_EQ(readFile(dir / "tree/sub/f"), "f") << c.source;
    }
    // Removing a link to the folder leaves the folder: the copy replaces the link.
    EXPECT_TRUE(STD_OBJC_FILE_CopyFile((dir / "tree/sub/f").c_str(), (dir / "to_tree").c_str()));
    EXPECT_EQ(readFile(dir / "to_tree"), "f");
    EXPECT_EQ(readFile(dir / "tree/sub/f"), "f");
}

}  // namespace
