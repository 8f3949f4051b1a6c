/*
 * Checks what log observers receive and what reaches standard error. The fixture registers an
 * observer that appends to lines, so its tests compare the whole sequence of texts; the last test
 * points standard error at a temporary file and reads the line back.
 */
#include "Platform/SystemLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class SystemLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        token = SystemLogAddObserver([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override { SystemLogRemoveObserver(token); }
    int token = 0;
    std::vector<std::string> lines;
};

TEST_F(SystemLogTest, ObserverSeesTheFormattedText) {
    NSLog("AMDeviceConnect failed: %x", 0xe800001au);
    NSLog("deallocating %s", "Quayside");
    EXPECT_EQ(lines, (std::vector<std::string>{"AMDeviceConnect failed: e800001a", "deallocating Quayside"}));
}

TEST_F(SystemLogTest, TrailingLineFeedIsNotPartOfTheText) {
    NSLog("with newline\n");
    SystemLogWrite("plain");
    EXPECT_EQ(lines, (std::vector<std::string>{"with newline", "plain"}));
}

TEST_F(SystemLogTest, RemovedObserverSeesNothing) {
    SystemLogRemoveObserver(token);
    NSLog("gone");
    EXPECT_TRUE(lines.empty());
    // TearDown removes whatever token holds, so it needs a live observer again.
    token = SystemLogAddObserver([this](const std::string& line) { lines.push_back(line); });
}

TEST_F(SystemLogTest, ObserverMayLogItself) {
    int nested = SystemLogAddObserver([](const std::string& line) {
        // The condition ends the recursion, because the nested "inner" is delivered to this
        // observer as well.
        if (line == "outer") NSLog("inner");
    });
    NSLog("outer");
    SystemLogRemoveObserver(nested);
    EXPECT_EQ(lines, (std::vector<std::string>{"outer", "inner"}));
}

TEST(SystemLog, WritesOneLineToStandardError) {
    char path[] = "/tmp/trellis-syslog-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    NSLog("hello %d", 42);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptors share one file offset, which the write moved to the end, so
    // reading needs a rewind.
    lseek(fd, 0, SEEK_SET);
    char buf[512] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    unlink(path);
    ASSERT_GT(n, 0);
    std::string text(buf, static_cast<size_t>(n));
    EXPECT_EQ(text.back(), '\n');
    // The first line feed being the last character means that exactly one line was written.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_NE(text.find("] hello 42\n"), std::string::npos);
}

}  // namespace
