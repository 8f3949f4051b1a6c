/*
 * Turns each call into one finished line, first expanding the printf arguments and then adding
 * time, level and source position. Only then is the lock taken and the line handed to the sink, or
 * else written to the chosen file or standard error. The two setters change these targets under
 * the same lock, so a target stays valid for as long as a line is using it.
 */
#include "Platform/LogHandler/LogHandler.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <sys/time.h>

namespace {

// One lock guards the output choice, the sink and every write, so lines from
// several threads never interleave and a sink is never removed mid-call.
std::mutex g_lock;
// Null stands for standard error, which is never stored here and so never closed.
FILE* g_file = nullptr;
LogHandlerSinkFn g_sink = nullptr;
void* g_sinkContext = nullptr;

std::string FormatMessage(const char* format, va_list args) {
    if (!format) return std::string();
    // A va_list can be walked only once, so measuring uses a copy and args stays fresh for the
    // second pass.
    va_list measure;
    va_copy(measure, args);
    char small[512];
    // The return value is the full length without the terminator, even when the text was cut: 511
    // fits in small, while 512 needs a second pass into 513 bytes.
    const int needed = std::vsnprintf(small, sizeof(small), format, measure);
    va_end(measure);
    if (needed < 0) return std::string();
    if (static_cast<size_t>(needed) < sizeof(small)) return std::string(small, needed);
    std::vector<char> big(static_cast<size_t>(needed) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), needed);
}

// "2026-12-27 13:29:06.123 [2] Function (Module/Path:123) message\n"; the
// message's own trailing line feeds are folded into the one that ends the line.
std::string LayOutLine(const char* function, const char* file, int line, int level,
                       const std::string& message) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    // Starts empty so that the line can still be built, without a time, when the local time cannot
    // be found.
    char stamp[64] = "";
    const time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local)) {
        std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
    }
    // Only line ends at the very end are dropped; those inside the message stay.
    size_t end = message.size();
    while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r')) --end;
    std::string text = stamp;
    text += " [" + std::to_string(level) + "] ";
    text += function ? function : "?";
    text += " (";
    text += file ? file : "?";
    text += ":" + std::to_string(line) + ") ";
    text.append(message, 0, end);
    text += '\n';
    return text;
}

}  // namespace

extern "C" {

void LogHandlerVA(const char* function, const char* file, int line, int level,
                  const char* format, va_list args) {
    // Both texts are built before locking, so formatting does not hold up other threads. Lines may
    // therefore be written in a slightly different order than their times.
    const std::string message = FormatMessage(format, args);
    const std::string text = LayOutLine(function, file, line, level, message);

    std::lock_guard<std::mutex> hold(g_lock);
    if (g_sink) {
        // The record points into this call's strings, which end with it. A missing function or
        // file is empty here but "?" in the line.
        LogHandlerRecord record{function ? function : "", file ? file : "", line, level,
                                message.c_str(), text.c_str()};
        // g_lock is held and not recursive, so a sink must not call any function here that takes
        // it, the setters included.
        g_sink(g_sinkContext, &record);
        return;
    }
    FILE* out = g_file ? g_file : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    // Flushing each line hands it to the system at once, so it is not left in the process's buffer
    // if the process dies.
    std::fflush(out);
}

void LogHandlerA(const char* function, const char* file, int line, int level,
                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogHandlerVA(function, file, line, level, format, args);
    va_end(args);
}

bool LogHandlerSetLogFile(const char* path) {
    FILE* opened = nullptr;
    // Opened before locking, so a slow open does not stall threads that are logging.
    if (path && *path) opened = std::fopen(path, "a");
    std::lock_guard<std::mutex> hold(g_lock);
    // The old file is closed even if the new one did not open; under the lock no writer can still
    // be using it.
    if (g_file) std::fclose(g_file);
    g_file = opened;
    // Choosing no file is a success; only a named file that did not open gives false.
    return opened != nullptr || !(path && *path);
}

void LogHandlerSetSink(LogHandlerSinkFn sink, void* context) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_sink = sink;
    g_sinkContext = sink ? context : nullptr;
}

}  // extern "C"
