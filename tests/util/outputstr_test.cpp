/*
 * Checks the text log, the debug printing and the alerts by what they leave behind: file contents,
 * captured standard streams and the texts handed to an observer. The log tests share a scratch
 * folder and a log that starts closed, so Init must succeed before a write can reach a file. They
 * read the file while the log is still open, which works because texts are flushed at once. The
 * alert tests register their observer before each test and remove it afterwards, since it points
 * into the fixture.
 */
#include "UtilityLib/std_lib/outputstr.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/Alert.h"
#include "util/support/Scratch.h"

using testutil::readFile;
using testutil::ScratchDir;
using testutil::writeFile;

namespace {

// ---- the text log -----------------------------------------------------------

class LogTest : public ::testing::Test {
protected:
    // The folder is declared before the log, so the log is destroyed first.
    ScratchDir dir;
    CDbgSimpleLog log;
    std::string path() const { return dir / "test.log"; }
};

TEST_F(LogTest, AClosedLogSwallowsEveryWrite) {
    EXPECT_FALSE(log.m_bTimePrefix);
    EXPECT_EQ(log.m_pFile, nullptr);
    EXPECT_EQ(log.m_strPath, "");
    log.LogA("a %d\n", 1);
    log.Log("b\n");
    log.LogW(L"c\n");
    log.WriteText("d\n");
    log.Write("e", 1);

    // Init does not create missing folders. It fails, yet still records the path, and the log goes
    // on swallowing writes as if it had never been opened.
    EXPECT_FALSE(log.Init(dir / "missing/folder/x.log", false));
    EXPECT_EQ(log.m_pFile, nullptr);
    EXPECT_EQ(log.m_strPath, dir / "missing/folder/x.log");
    // The prefix is switched on to show that it does not reach a closed log either, not even with
    // an empty text.
    log.m_bTimePrefix = true;
    log.LogA("a\n");
    log.WriteText("");
    EXPECT_FALSE(testutil::exists(dir / "missing"));
}

TEST_F(LogTest, InitNormalisesAndRecordsThePath) {
    // The path mixes doubled backslashes with slashes; each run of separators has to shrink to a
    // single slash.
    std::string given = dir.path() + "\\\\sub\\//test.log";
    testutil::makeDir(dir / "sub");
    ASSERT_TRUE(log.Init(given, false));
    EXPECT_EQ(log.m_strPath, dir / "sub/test.log");
    log.LogA("x");
    EXPECT_EQ(readFile(dir / "sub/test.log"), "x");
}

TEST_F(LogTest, InitEmptiesOrAppends) {
    writeFile(path(), "old\n");
    ASSERT_TRUE(log.Init(path(), true));
    log.LogA("new\n");
    EXPECT_EQ(readFile(path()), "old\nnew\n");
    log.Close();
    ASSERT_TRUE(log.Init(path(), false));
    // The old text is gone as soon as Init returns, before anything is written.
    EXPECT_EQ(readFile(path()), "");
    log.LogA("fresh");
    EXPECT_EQ(readFile(path()), "fresh");
}

TEST_F(LogTest, TextsGoOutAsFormattedAndFlushedWithNoLineBreakAdded) {
    ASSERT_TRUE(log.Init(path(), false));
    log.LogA("a%d", 1);
    EXPECT_EQ(readFile(path()), "a1");  // on disk before the next write
    log.LogA("b %s\n", "two");
    log.Log("c%03d\n", 7);
    log.WriteText("100% plain\n");
    // The length of 10 covers the zero byte in the middle, so Write must go by the count and not
    // stop at the zero. With it the expected content is 8 + 5 + 11 + 10 = 34 bytes.
    log.Write("bytes\0more", 10);
    log.Write("ignored", 0);
    log.Write(nullptr, 3);
    log.WriteText("");
    log.LogW(L"wide %d\n", 3);  // no narrow form: nothing reaches the file
    EXPECT_EQ(readFile(path()), std::string("a1b two\nc007\n100% plain\nbytes\0more", 34));
}

TEST_F(LogTest, FormattingIsCutAt8192Characters) {
    ASSERT_TRUE(log.Init(path(), false));
    const std::string longText(9000, 'x');
    log.LogA("%s", longText.c_str());
    log.Log("%s", longText.c_str());
    // Each call loses the last 808 of its 9000 characters, and both formatting methods cut at the
    // same place.
    EXPECT_EQ(readFile(path()), std::string(2 * 8192, 'x'));
}

// Collects the prefix of every second from the first time to the last, both included. The clock
// may tick while a test writes, so a comparison with a single time could fail by chance.
std::set<std::string> prefixesBetween(std::time_t from, std::time_t to) {
    std::set<std::string> out;
    for (std::time_t t = from; t <= to; ++t) {
        struct tm local;
        localtime_r(&t, &local);
        char text[32];
        std::snprintf(text, sizeof text, "[%02d-%02d-%02d] ", local.tm_hour, local.tm_min, local.tm_sec);
        out.insert(text);
    }
    return out;
}

TEST_F(LogTest, TimePrefixIsTheLocalHourMinuteAndSecond) {
    ASSERT_TRUE(log.Init(path(), false));
    log.m_bTimePrefix = true;
    const std::time_t before = std::time(nullptr);
    log.LogA("line %d\n", 1);
    log.WriteText("");
    log.LogW(L"x");
    const std::time_t after = std::time(nullptr);
    const std::string content = readFile(path());
    // Three prefixes are expected: the empty text and the wide text each leave one, although
    // neither adds any text of its own.
    const std::regex shape(R"(\[(\d\d)-(\d\d)-(\d\d)\] line 1\n\[\d\d-\d\d-\d\d\] \[\d\d-\d\d-\d\d\] )");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(content, m, shape)) << content;
    EXPECT_LT(std::stoi(m[1]), 24);
    // The prefix is 11 characters long: two brackets, eight characters of time and a space.
    EXPECT_TRUE(prefixesBetween(before, after).count(content.substr(0, 11))) << content;
}

TEST_F(LogTest, CloseStopsWritingUntilTheNextInit) {
    ASSERT_TRUE(log.Init(path(), false));
    log.LogA("one\n");
    log.Close();
    EXPECT_EQ(log.m_pFile, nullptr);
    log.LogA("lost\n");
    log.Close();  // closing twice is harmless
    // Opening for append keeps the first line, so the missing "lost" proves that the closed log
    // dropped it.
    ASSERT_TRUE(log.Init(path(), true));
    log.LogA("two\n");
    EXPECT_EQ(readFile(path()), "one\ntwo\n");
}

TEST_F(LogTest, ASecondInitMovesTheLogToTheNewFile) {
    ASSERT_TRUE(log.Init(dir / "first.log", false));
    log.LogA("1");
    // The log is still open on the first file; Init has to switch over without a Close in between.
    ASSERT_TRUE(log.Init(dir / "second.log", false));
    log.LogA("2");
    EXPECT_EQ(readFile(dir / "first.log"), "1");
    EXPECT_EQ(readFile(dir / "second.log"), "2");
}

// Every text is written and flushed whole under the lock: texts from several
// threads never interleave.
TEST_F(LogTest, SeveralThreadsNeverInterleave) {
    ASSERT_TRUE(log.Init(path(), false));
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const std::string padding(600, '.');  // longer than one stdio buffer chunk of writes
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                // Alternating between the two methods shows that they exclude each other and not
                // just themselves.
                if (n % 2)
                    log.LogA("T%d-%d-%s\n", t, n, padding.c_str());
                else
                    log.Log("T%d-%d-%s\n", t, n, padding.c_str());
            }
        });
    }
    for (std::thread& th : threads) th.join();

    std::istringstream in(readFile(path()));
    std::map<int, int> next;
    std::string line;
    int count = 0;
    const std::regex shape("T(\\d+)-(\\d+)-(\\.+)");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        EXPECT_EQ(m[3].length(), static_cast<long>(padding.size()));
        const int t = std::stoi(m[1]);
        // Each thread's numbers must appear as 0, 1, 2 and so on, which catches lost, doubled and
        // reordered lines. How the threads mix with each other is left open.
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// ---- debug output -----------------------------------------------------------

TEST(DebugPrint, WritesToStandardOutputUnchanged) {
    ::testing::internal::CaptureStdout();
    // The first function prints its text as it stands, so %s survives; the second one formats.
    // Null prints nothing in either.
    DbgFinalPrintA("100%s as is\n");
    DbgFinalPrintA(nullptr);
    DbgPrintAImp("n=%d,", 5);
    DbgPrintAImp("");
    DbgPrintAImp(nullptr);
    DbgPrintAImp("%s", "end");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "100%s as is\nn=5,end");
}

class AlertTest : public ::testing::Test {
protected:
    struct Shown {
        std::string header, message;
    };
    std::vector<Shown> shown;
    void SetUp() override {
        platform::testing::setAlertObserver(
            [this](const std::string& header, const std::string& message) { shown.push_back({header, message}); });
    }
    void TearDown() override { platform::testing::setAlertObserver(nullptr); }
};

TEST_F(AlertTest, MessageBoxShowsTextAsHeaderAndCaptionAsMessage) {
    ::testing::internal::CaptureStderr();
    // The text becomes the header and the caption the message, and both also go to standard error.
    // The call returns -1.
    EXPECT_EQ(DbgMessageBoxA(nullptr, "The text", "The caption", 0x30), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].header, "The text");
    EXPECT_EQ(shown[0].message, "The caption");
    EXPECT_NE(err.find("The text"), std::string::npos);
    EXPECT_NE(err.find("The caption"), std::string::npos);
}

TEST_F(AlertTest, Alerts) {
    // Each row lists the exact alerts a call must raise. A null format raises none, while an empty
    // one still shows an alert with an empty header. A condition that holds stays silent. The
    // extended assertion puts its formatted text where the plain one leaves an empty line.
    struct Case {
        const char* what;
        std::function<void()> call;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"msgbox", [] { DbgMsgBoxAImp("n=%d", 3); }, {{"n=3", "info"}}},
        {"msgbox null", [] { DbgMsgBoxAImp(nullptr); }, {}},
        {"msgbox empty", [] { DbgMsgBoxAImp(""); }, {{"", "info"}}},
        {"assert holds", [] { DbgAssertImp(true, "x > 0", "f", 7); }, {}},
        {"assert fails",
         [] { DbgAssertImp(false, "x > 0", "f", 7); },
         {{"Assert(x > 0);\n (in function f,at line 7)\n is Debug?\n\n", "AssertError!"}}},
        {"assert ex holds", [] { DbgAssertExImpA(true, "p", "g", 9, "v=%d", 1); }, {}},
        {"assert ex fails",
         [] { DbgAssertExImpA(false, "p != 0", "g", 9, "v=%d", 42); },
         {{"Assert(p != 0);\n (in function g,at line 9)\n is Debug?\nv=42\n", "AssertError!"}}},
        {"inner error",
         [] { DbgInnerErrImp("h", "src/file.cpp", 12, "bad %s", "thing"); },
         {{"bad thing\n  (in function h,at line 12,file src/file.cpp)\n ", "std_lib inner err!"}}},
    };
    for (const Case& c : cases) {
        // One list collects the alerts of all rows, so it is emptied before each call.
        shown.clear();
        ::testing::internal::CaptureStderr();
        c.call();
        ::testing::internal::GetCapturedStderr();
        // Shown has no comparison of its own, so the entries are turned into pairs, which can be
        // compared with the expected ones.
        std::vector<std::pair<std::string, std::string>> got;
        for (const Shown& s : shown) got.emplace_back(s.header, s.message);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace
