/*
 * Collects log records in memory so that tests can query them. The constructor registers the
 * static Sink with this object as its context, and the destructor unregisters it, so threads that
 * log should be joined before the object goes away. Sink appends under m_mutex, and the queries
 * take the same mutex, so they can run while other threads log.
 */
#include "LogCapture.h"

#include "Platform/LogHandler/LogHandler.h"

std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
    return out << "[" << entry.level << "] " << entry.function << " (" << entry.file << ":"
               << entry.line << ") \"" << entry.message << "\"";
}

LogCapture::LogCapture() { LogHandlerSetSink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { LogHandlerSetSink(nullptr, nullptr); }

// Copies the texts into strings, so an entry doesn't depend on the record's pointers later. Null
// texts become empty, since a std::string can't be built from null. The lock is taken only for the
// append.
void LogCapture::Sink(void* context, const LogHandlerRecord* record) {
    auto* self = static_cast<LogCapture*>(context);
    LogEntry entry;
    entry.function = record->function ? record->function : "";
    entry.file = record->file ? record->file : "";
    entry.line = record->line;
    entry.level = record->level;
    entry.message = record->message ? record->message : "";
    entry.lineText = record->line_text ? record->line_text : "";
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_entries.push_back(std::move(entry));
}

// Returns a copy, which the caller can walk without the lock while new entries arrive.
std::vector<LogEntry> LogCapture::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

// Level 0 selects every level; another value, such as 2, selects only that level.
std::vector<std::string> LogCapture::Messages(int level) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> result;
    for (const LogEntry& entry : m_entries)
        if (level == 0 || entry.level == level) result.push_back(entry.message);
    return result;
}

// Compares the whole message, including a trailing newline. Here level 0 is no wildcard.
bool LogCapture::Has(int level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const LogEntry& entry : m_entries)
        if (entry.level == level && entry.message == message) return true;
    return false;
}

bool LogCapture::Has(int level, const std::string& function, const std::string& file,
                     const std::string& message) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const LogEntry& entry : m_entries)
        if (entry.level == level && entry.function == function && entry.file == file &&
            entry.message == message)
            return true;
    return false;
}

std::size_t LogCapture::Count(const std::string& message) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t count = 0;
    for (const LogEntry& entry : m_entries)
        if (entry.message == message) ++count;
    return count;
}

std::string LogCapture::Dump() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    for (const LogEntry& entry : m_entries) {
        text += "[" + std::to_string(entry.level) + "] " + entry.function + " (" + entry.file +
                ":" + std::to_string(entry.line) + ") " + entry.message;
        // Adds a newline only where the message has none, so "a\n" and "b" take one line each.
        if (text.empty() || text.back() != '\n') text += '\n';
    }
    return text;
}

// The sink stays registered, so later calls are still collected.
void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}
