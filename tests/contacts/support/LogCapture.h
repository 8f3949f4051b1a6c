// Reads the lines the code under test sends to LogHandlerA.
// #include "contacts/support/LogCapture.h" (tests/ is on the include path).
//
//   LogCapture log;                 // installs the sink; lines no longer reach stderr
//   ... run the code ...
//   EXPECT_TRUE(log.Has(2, "[CDBSave] read file[/tmp/x] fail!!"));
//   EXPECT_THAT(log.Messages(2), ElementsAre(...));
//
// Messages are compared exactly as the caller's format produced them, a
// trailing "\n" included. Only one LogCapture may exist at a time; the
// destructor removes the sink. Safe while other threads log.
#ifndef TRELLIS_TESTS_CONTACTS_SUPPORT_LOGCAPTURE_H
#define TRELLIS_TESTS_CONTACTS_SUPPORT_LOGCAPTURE_H

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

struct LogEntry {
    std::string function;
    std::string file;
    int line = 0;
    int level = 0;
    std::string message;  // the formatted text
    std::string lineText; // the whole line as the log file would get it
};

std::ostream& operator<<(std::ostream& out, const LogEntry& entry);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line received so far, in order.
    std::vector<LogEntry> Entries() const;
    // The messages of one level (0: every level), in order.
    std::vector<std::string> Messages(int level = 0) const;
    // Whether a line of that level carries exactly that message.
    bool Has(int level, const std::string& message) const;
    // Whether a line of that level, function and source file carries exactly
    // that message.
    bool Has(int level, const std::string& function, const std::string& file,
             const std::string& message) const;
    // Number of lines whose message is exactly that text (any level).
    std::size_t Count(const std::string& message) const;
    // All lines, one per line, for failure output.
    std::string Dump() const;
    void Clear();

private:
    static void Sink(void* context, const struct LogHandlerRecord* record);

    mutable std::mutex m_mutex;
    std::vector<LogEntry> m_entries;
};

#endif  // TRELLIS_TESTS_CONTACTS_SUPPORT_LOGCAPTURE_H
