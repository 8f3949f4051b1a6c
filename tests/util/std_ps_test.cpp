/*
 * Checks the process, sleep and library helpers against the running system. The kill and lookup
 * tests start real children under unique names, so matching by name does not hit unrelated
 * processes, and then read from the wait status which signal ended them. Hooks in the platform
 * layer count process-table reads and make a chosen number of them fail; this state is shared by
 * the whole test process, so counts are compared as differences and unused failures are cleared.
 */
#include "UtilityLib/std_lib/std_ps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <chrono>

#include "Platform/ProcessTable.h"
#include "util/support/Scratch.h"

using testutil::NamedChild;
using testutil::ScratchDir;

namespace {

// The inner cast is needed because toupper is undefined for negative values other than EOF, which
// a plain char can hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// WTERMSIG has a meaning only when WIFSIGNALED holds, so the order of the checks matters. A child
// that exited by itself does not count as ended by the signal.
bool endedBy(NamedChild& child, int signal) {
    int status = 0;
    return child.waitExit(status) && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

TEST(CreateProcess, WaitingReturnsAfterTheCommandEvenWhenItFails) {
    ScratchDir dir;
    const std::string marker = dir / "marker";
    int pid = 0;
    // The result tells that the command was started, not that it succeeded: exit code 3 still
    // gives true. The marker can be read at once because the call waited for the command.
    EXPECT_TRUE(ps_createProcess("echo done > '" + marker + "'; exit 3", &pid, true));
    EXPECT_GT(pid, 0);
    EXPECT_EQ(testutil::readFile(marker), "done\n");
    // The process id is optional; a null pointer is accepted.
    EXPECT_TRUE(ps_createProcess("exit 1", nullptr, true));
}

TEST(CreateProcess, WithoutWaitingReturnsWhileTheCommandRuns) {
    int pid = 0;
    // exec lets sleep take the place of the shell, so the id belongs to sleep itself and the later
    // kill leaves no orphan running for ten minutes.
    ASSERT_TRUE(ps_createProcess("exec sleep 600", &pid, false));
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
    ::kill(pid, SIGKILL);
    // Collects the killed child so that no zombie is left behind.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(KillProcess, SendsTheKillSignal) {
    ScratchDir dir;
    NamedChild child(dir, testutil::uniqueName(12));
    ASSERT_TRUE(child.start());
    EXPECT_TRUE(ps_killProcess(child.pid()));
    EXPECT_TRUE(endedBy(child, SIGKILL));
}

// 0 and -1 would reach a process group or every process of the user. The
// calls run in a sandbox of their own process group (and, as root, their own
// user id) beside a second sandbox process that must survive them.
TEST(KillProcess, IdsOfZeroOrLessSignalNothing) {
    // For kill, -1 means every process the caller may signal, so that call is made only when the
    // sandbox runs under its own user id.
    const bool isolatedUser = testutil::isRoot();
    const int result = testutil::runSandboxed(
        [isolatedUser] {
            // The witness inherits the sandbox's process group, so a signal sent to group 0 would
            // reach it.
            const pid_t witness = ::fork();
            if (witness == 0) {
                // Keeps the forked child from ever returning into the test code.
                for (;;) ::pause();
            }
            // Result 10 marks a failed fork, apart from 1 for a failed check.
            if (witness < 0) return 10;
            bool ok = ps_killProcess(0);
            // The call stands left of the && so that it runs even when the first one returned
            // false.
            if (isolatedUser) ok = ps_killProcess(-1) && ok;
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child lives and its id once it has died.
            const bool alive = ::waitpid(witness, &status, WNOHANG) == 0;
            ::kill(witness, SIGKILL);
            ::waitpid(witness, &status, 0);
            return ok && alive ? 0 : 1;
        },
        isolatedUser);
    EXPECT_EQ(result, 0);
}

// The stem is at the start of one name and at the end of the other, so both positions must match.
// This call ends processes with SIGTERM, where ps_killProcess uses SIGKILL.
TEST(KillAllProcess, SignalsEveryProcessWhoseNameContainsTheText) {
    ScratchDir dir;
    const std::string stem = testutil::uniqueName(10);
    NamedChild first(dir, stem + "a1");
    NamedChild second(dir, "x" + stem);
    NamedChild other(dir, testutil::uniqueName(12));
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(other.start());
    EXPECT_TRUE(ps_killAllProcess(stem.c_str()));
    EXPECT_TRUE(endedBy(first, SIGTERM));
    EXPECT_TRUE(endedBy(second, SIGTERM));
    EXPECT_TRUE(other.running());
}

// Read as a regular expression, the dot would also match the x of the second name.
TEST(KillAllProcess, TheNameIsPlainText) {
    ScratchDir dir;
    const std::string stem = testutil::uniqueName(10);
    NamedChild dotted(dir, stem + ".b");
    NamedChild lookalike(dir, stem + "xb");
    ASSERT_TRUE(dotted.start());
    ASSERT_TRUE(lookalike.start());
    EXPECT_TRUE(ps_killAllProcess((stem + ".b").c_str()));
    EXPECT_TRUE(endedBy(dotted, SIGTERM));
    EXPECT_TRUE(lookalike.running());
}

// An empty text is contained in every name, so it has to be refused before any matching.
TEST(KillAllProcess, NullOrEmptyNameIsRefused) {
    const int before = platform::testing::procTableCalls();
    EXPECT_FALSE(ps_killAllProcess(nullptr));
    EXPECT_FALSE(ps_killAllProcess(""));
    EXPECT_EQ(platform::testing::procTableCalls(), before);  // the table was not even read
}

TEST(KillAllProcess, NoMatchEndsAfterOneAttempt) {
    const int before = platform::testing::procTableCalls();
    EXPECT_TRUE(ps_killAllProcess(testutil::uniqueName(14).c_str()));
    const int calls = platform::testing::procTableCalls() - before;
    EXPECT_GE(calls, 2);  // size, then records (more only if the table grew meanwhile)
    // Five full attempts of two reads each would make at least ten calls, so this limit shows that
    // finding no match is not retried.
    EXPECT_LE(calls, 6);
}

TEST(KillAllProcess, RetriesWhileTheTableCannotBeRead) {
    ScratchDir dir;
    NamedChild child(dir, testutil::uniqueName(12));
    ASSERT_TRUE(child.start());
    // Each failed read ends one attempt, so four failures use up attempts one to four.
    platform::testing::failNextProcTableReads(4, EIO);
    EXPECT_TRUE(ps_killAllProcess(child.name().c_str()));  // the fifth attempt reads it
    EXPECT_TRUE(endedBy(child, SIGTERM));
}

TEST(KillAllProcess, GivesUpAfterFiveAttempts) {
    ScratchDir dir;
    NamedChild child(dir, testutil::uniqueName(12));
    ASSERT_TRUE(child.start());
    platform::testing::failNextProcTableReads(5, EIO);
    // The answer is true even though nothing was signalled, so callers cannot take it as proof
    // that the process ended.
    EXPECT_TRUE(ps_killAllProcess(child.name().c_str()));
    // Clears failures that may be left over, which would otherwise hit the next test that reads
    // the table.
    platform::testing::failNextProcTableReads(0, 0);
    EXPECT_TRUE(child.running());
}

// Unlike the kill by name, a part of the name is not enough, and case matters. A process with a
// 17-character name is found by its first 16 characters but not by its full name.
TEST(ExistProcess, MatchesTheWholeShortNameExactly) {
    ScratchDir dir;
    const std::string name16 = testutil::uniqueName(16);
    const std::string name17 = testutil::uniqueName(17);
    NamedChild sixteen(dir, name16);
    NamedChild seventeen(dir, name17);
    ASSERT_TRUE(sixteen.start());
    ASSERT_TRUE(seventeen.start());
    struct Case {
        std::string name;
        bool exists;
    } cases[] = {
        {name16, true},
        {name17.substr(0, 16), true},  // the table keeps 16 characters
        {name17, false},
        {name16.substr(0, 15), false},
        {name16.substr(1), false},
        {upper(name16), false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ps_ExistProcess(c.name.c_str()), c.exists) << c.name;
    EXPECT_FALSE(ps_ExistProcess(nullptr));
}

// There is no retry here: one failed read gives false. The second call finds the child because the
// single failure is used up.
TEST(ExistProcess, AnUnreadableTableFindsNothing) {
    ScratchDir dir;
    NamedChild child(dir, testutil::uniqueName(12));
    ASSERT_TRUE(child.start());
    platform::testing::failNextProcTableReads(1, EIO);
    EXPECT_FALSE(ps_ExistProcess(child.name().c_str()));
    EXPECT_TRUE(ps_ExistProcess(child.name().c_str()));
}

// Sleeping is checked only for never ending early.
TEST(Sleep, PausesAtLeastTheGivenTime) {
    for (int ms : {0, 1, 250, 1500}) {
        // A steady clock cannot be set back, so a change of the system time does not disturb the
        // measurement.
        const auto start = std::chrono::steady_clock::now();
        ps_sleep(ms);
        const auto slept = std::chrono::steady_clock::now() - start;
        EXPECT_GE(slept, std::chrono::milliseconds(ms)) << ms;
    }
}

TEST(Library, LoadAndLookUp) {
    void* library = ps_loadLibrary("libm.so.6");
    ASSERT_NE(library, nullptr);
    auto* cosine = reinterpret_cast<double (*)(double)>(ps_getProcAddress(library, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(ps_getProcAddress(library, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(ps_getProcAddress(static_cast<void*>(nullptr), "cos"), nullptr);
    EXPECT_EQ(ps_getProcAddress(library, static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(ps_loadLibrary("/no/such/library.so"), nullptr);
    EXPECT_EQ(ps_loadLibrary(nullptr), nullptr);
}

TEST(Library, AHugeNameIsRefused) {
    // Ten megabytes: the loader would copy it onto its stack.
    const std::string huge(10 * 1024 * 1024, 'a');
    EXPECT_EQ(ps_loadLibrary(huge.c_str()), nullptr);
    // PATH_MAX counts the terminating zero, so a text of PATH_MAX characters is one byte too long.
    const std::string justTooLong(PATH_MAX, 'a');
    EXPECT_EQ(ps_loadLibrary(justTooLong.c_str()), nullptr);
}

// Null is the answer both for a library that the test above loads and for a path that does not
// exist.
TEST(Library, ThePathAndOffsetFormGivesNull) {
    EXPECT_EQ(ps_getProcAddress("libm.so.6", 16), nullptr);
    EXPECT_EQ(ps_getProcAddress("/no/such/library.so", 0), nullptr);
}

// The outputs differ: the id list is emptied although the call returns true, while the strings
// keep their text and come with false. A true result therefore does not mean that the list holds
// any process.
TEST(ProcessStubs, AnswerWithoutDoingAnything) {
    std::vector<int> ids{1, 2, 3};
    EXPECT_TRUE(ps_getAllProcessID(ids));
    EXPECT_TRUE(ids.empty());
    std::string name = "kept";
    EXPECT_FALSE(ps_getProcessNameByID(::getpid(), name));
    EXPECT_EQ(name, "kept");
    std::string value = "kept";
    EXPECT_FALSE(ps_getEnv("PATH", value));
    EXPECT_EQ(value, "kept");
    EXPECT_FALSE(ps_addEnv("TRELLIS_PS_ADD_ENV_TEST", "1"));
    EXPECT_EQ(std::getenv("TRELLIS_PS_ADD_ENV_TEST"), nullptr);
    EXPECT_FALSE(ps_killProcessWhenPathInFolder({"/a"}, {"/"}));
}

}  // namespace
