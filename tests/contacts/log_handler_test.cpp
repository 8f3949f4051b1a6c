// The logging library: exact messages to the sink, line layout, log file,
// several threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/LogHandler/LogHandler.h"
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"

namespace {

using ::testing::MatchesRegex;

// Matches the date and time prefix by digit counts only, not by valid ranges. Tests append the
// rest of the line, because MatchesRegex has to match the whole text.
const char kLineLayout[] =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";

TEST(LogHandler, SinkReceivesTheCallExactly) {
    LogCapture log;
    const int line = __LINE__ + 1;
    // The double space and the missing newline are deliberate parts of the input: the sink has to
    // receive "save  file[/x y] fail!!" with nothing trimmed or added. The next call ends in a
    // newline, which has to survive too.
    LogHandlerA("SaveContactToFile", "Module/Trellis/tool/DBSave", line, 2, "[CDBSave] save  file[%s] fail!!", "/x y");
    LogHandlerA("BackupContact", "Module/Trellis/ContactBackupRestore", 77, 1, "成功备份%d条联系人!\n", 12);
    const std::vector<LogEntry> entries = log.Entries();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("SaveContactToFile", entries[0].function);
    EXPECT_EQ("Module/Trellis/tool/DBSave", entries[0].file);
    EXPECT_EQ(line, entries[0].line);
    EXPECT_EQ(2, entries[0].level);
    EXPECT_EQ("[CDBSave] save  file[/x y] fail!!", entries[0].message);
    EXPECT_EQ("成功备份12条联系人!\n", entries[1].message);
    EXPECT_TRUE(log.Has(1, "BackupContact", "Module/Trellis/ContactBackupRestore", "成功备份12条联系人!\n"));
}

TEST(LogHandler, LineCarriesTimeLevelFunctionFileAndLine) {
    LogCapture log;
    LogHandlerA("RestoreContact", "Module/Trellis/ContactBackupRestore", 123, 1, "ERR:%s\n", "x");
    ASSERT_EQ(1u, log.Entries().size());
    // The message brings its own newline, and the pattern allows exactly one at the end of the
    // finished line.
    EXPECT_THAT(log.Entries()[0].lineText,
                MatchesRegex(std::string(kLineLayout) +
                             "\\[1\\] RestoreContact \\(Module/Trellis/ContactBackupRestore:123\\) ERR:x\n"));
}

TEST(LogHandler, LongMessagesAreNotCut) {
    LogCapture log;
    // With the two brackets the message is 20002 characters long, so a formatter with a smaller
    // fixed buffer would lose the closing ">".
    const std::string longText(20000, 'z');
    LogHandlerA("F", "Module/F", 1, 1, "<%s>", longText.c_str());
    EXPECT_EQ("<" + longText + ">", log.Messages()[0]);
}

TEST(LogHandler, LinesGoToTheChosenFile) {
    TempDir dir;
    const std::string path = dir.File("trellis.log");
    ASSERT_TRUE(LogHandlerSetLogFile(path.c_str()));
    LogHandlerA("InitProtocolSocket", "Module/Trellis/SyncSocket", 9, 2, "[CSyncSocket] %s\n", "first");
    // Unlike the first message, this one has no newline. If the first message's newline were
    // doubled, the second getline would return an empty line and the match on "second" would fail.
    LogHandlerA("InitProtocolSocket", "Module/Trellis/SyncSocket", 10, 1, "second");
    // Passing null ends logging to the file, so the next call must leave no third line there.
    ASSERT_TRUE(LogHandlerSetLogFile(nullptr));
    LogHandlerA("F", "Module/F", 1, 1, "to standard error");

    std::ifstream in(path);
    std::string first, second, rest;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_THAT(first, MatchesRegex(std::string(kLineLayout) +
                                    "\\[2\\] InitProtocolSocket \\(Module/Trellis/SyncSocket:9\\) \\[CSyncSocket\\] first"));
    EXPECT_THAT(second, MatchesRegex(std::string(kLineLayout) + "\\[1\\] .*:10\\) second"));
    EXPECT_FALSE(std::getline(in, rest)) << rest;

    // The new temporary folder has no "no/such" inside, so the file cannot be opened and the call
    // has to return false.
    EXPECT_FALSE(LogHandlerSetLogFile(dir.File("no/such/folder.log").c_str()));
}

TEST(LogHandler, CallsFromSeveralThreadsArriveWhole) {
    TempDir dir;
    const std::string path = dir.File("threads.log");
    ASSERT_TRUE(LogHandlerSetLogFile(path.c_str()));
    // Both are constants, so the lambda can use kLines without capturing it.
    const int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    // Each thread fills its lines with its own letter, 'a' for thread 0 up to 'h' for thread 7, so
    // text mixed in from another thread shows up.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogHandlerA("Worker", "Module/W", i, 1, "thread %d line %d %s\n", t, i, std::string(100, 'a' + t).c_str());
        });
    for (auto& thread : threads) thread.join();
    LogHandlerSetLogFile(nullptr);

    std::ifstream in(path);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        // Skips the time and location prefix, which ends with the parenthesis before the message.
        const size_t at = line.find(") thread ");
        ASSERT_NE(std::string::npos, at) << line;
        int t = -1, i = -1;
        // Holds the 127 characters that sscanf may store plus the terminator; the expected filler
        // is 100 characters.
        char filler[128] = "";
        ASSERT_EQ(3, std::sscanf(line.c_str() + at, ") thread %d line %d %127s", &t, &i, filler)) << line;
        EXPECT_EQ(std::string(100, 'a' + t), filler) << line;
        seen.insert(std::to_string(t) + ":" + std::to_string(i));
    }
    // Counts distinct thread and line pairs, so 8 * 500 = 4000 means that no line was lost.
    EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}

TEST(LogHandler, SinkSeesEveryLineOfConcurrentCallers) {
    LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) LogHandlerA("Worker", "Module/W", i, 2, "%d/%d", t, i);
        });
    // All threads are joined before the messages are read, so the count covers every call.
    for (auto& thread : threads) thread.join();
    const std::vector<std::string> messages = log.Messages(2);
    EXPECT_EQ(1000u, std::set<std::string>(messages.begin(), messages.end()).size());
}

}  // namespace
