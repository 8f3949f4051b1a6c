// The platform stand-ins behave as their callers expect of the real platform.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/Alert.h"
#include "Platform/FileManager.h"
#include "Platform/ProcessTable.h"
#include "Platform/Task.h"
#include "util/support/Scratch.h"

using testutil::ScratchDir;

namespace {

const int kAllProcesses[4] = {platform::kCtlKern, platform::kKernProc, platform::kKernProcAll, 0};

// The first call passes no buffer and gets the byte count needed; the second fills the records.
// Processes may start between the two calls, so 64 spare records are added to keep the second call
// from running short. That call also rewrites length to the bytes stored, and the vector is cut
// down to match.
std::vector<platform::ProcRecord> readTable() {
    size_t size = 0;
    EXPECT_EQ(platform::sysctl(kAllProcesses, 4, nullptr, &size), 0);
    std::vector<platform::ProcRecord> records(size / sizeof(platform::ProcRecord) + 64);
    size_t length = records.size() * sizeof(platform::ProcRecord);
    EXPECT_EQ(platform::sysctl(kAllProcesses, 4, records.data(), &length), 0);
    EXPECT_EQ(length % sizeof(platform::ProcRecord), 0u);
    records.resize(length / sizeof(platform::ProcRecord));
    return records;
}

// The child gets a 20-character name so that the table has to shorten it: the record must hold its
// first 16 characters.
TEST(ProcessTable, HoldsThisProcessAndSixteenCharacterNames) {
    ScratchDir dir;
    const std::string name = testutil::uniqueName(20);
    testutil::NamedChild child(dir, name);
    ASSERT_TRUE(child.start());
    bool self = false, found = false;
    for (const platform::ProcRecord& r : readTable()) {
        EXPECT_LE(std::strlen(r.shortName), platform::kProcShortNameMax);
        if (r.pid == ::getpid()) self = true;
        if (r.pid == child.pid()) {
            found = true;
            EXPECT_EQ(std::string(r.shortName), name.substr(0, 16));
        }
    }
    EXPECT_TRUE(self);
    EXPECT_TRUE(found);
}

TEST(ProcessTable, ShortBuffersAndUnknownNamesAreRefused) {
    platform::ProcRecord one[1];
    // Room for a single record, while the table holds several processes, so the call has to refuse
    // instead of returning part of the table.
    size_t length = sizeof one;
    errno = 0;
    EXPECT_EQ(platform::sysctl(kAllProcesses, 4, one, &length), -1);  // always more than one process here
    EXPECT_EQ(errno, ENOMEM);
    const int wrong[4] = {platform::kCtlKern, 99, 0, 0};
    errno = 0;
    EXPECT_EQ(platform::sysctl(wrong, 4, nullptr, &length), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A launched program is never left as a zombie child of this process.
TEST(Task, LaunchedProgramsAreNotChildrenOfThisProcess) {
    ScratchDir dir;
    const std::string marker = dir / "ran";
    ASSERT_TRUE(platform::launchTask("/bin/sh", {"-c", "echo yes > '" + marker + "'"}));
    // Waits for the content and not just for the file, because the shell creates the file for the
    // redirection before echo writes into it.
    ASSERT_TRUE(testutil::waitUntil([&] { return testutil::readFile(marker) == "yes\n"; }));
    int status;
    errno = 0;
    // With pid -1, ECHILD means that this process has no child at all, running or ended. A child
    // left unreaped by another test in the same process would therefore fail this check too.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(FileManager, RemoveItemTakesLinksNotWhatTheyPointAt) {
    ScratchDir dir, outside;
    testutil::writeFile(outside / "keep", "k");
    testutil::makeDir(dir / "tree/sub");
    testutil::writeFile(dir / "tree/sub/f", "f");
    // The link sits inside the tree that is about to be removed and points at a folder outside it.
    // A removal that followed links would delete "keep".
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "tree/link").c_str()), 0);
    EXPECT_TRUE(platform::removeItemAtPath(dir / "tree"));
    EXPECT_FALSE(testutil::exists(dir / "tree"));
    EXPECT_EQ(testutil::readFile(outside / "keep"), "k");
    EXPECT_FALSE(platform::removeItemAtPath(dir / "missing"));
}

TEST(FileManager, CopyNeverOverwrites) {
    ScratchDir dir;
    testutil::writeFile(dir / "a", "a");
    testutil::writeFile(dir / "b", "b");
    EXPECT_FALSE(platform::copyItemAtPath(dir / "a", dir / "b"));
    EXPECT_EQ(testutil::readFile(dir / "b"), "b");
}

TEST(Alert, ShownOnStandardError) {
    ::testing::internal::CaptureStderr();
    unsigned long response = 99;
    EXPECT_EQ(platform::displayAlert(0, platform::kAlertNoteLevel, "Header", "Message", &response), 0);
    // Ends the capture as well as returning the text, so it has to come after the alert call.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response, platform::kAlertDefaultResponse);
    EXPECT_NE(err.find("Header"), std::string::npos);
    EXPECT_NE(err.find("Message"), std::string::npos);
}

}  // namespace
