// The logging library the host loads beside libTrellis (libLogHandler.so).
//
// Each call becomes one line holding the local time, the level, the calling
// function, its source file and line, and the formatted message. Lines go to
// the file the host chose with LogHandlerSetLogFile, or to standard error
// while none is chosen. Every entry point may be called from several threads
// at once; a message that cannot be written is dropped.
#ifndef TRELLIS_PLATFORM_LOGHANDLER_LOGHANDLER_H
#define TRELLIS_PLATFORM_LOGHANDLER_LOGHANDLER_H

#include <cstdarg>

extern "C" {

// Writes one log line. function: the logging operation's name; file: its
// source path from "Module/" on without extension; level: 1 or 2 (any other
// number is written as given); format: printf-style, UTF-8.
void LogHandlerA(const char* function, const char* file, int line, int level,
                 const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

// The same with an argument list.
void LogHandlerVA(const char* function, const char* file, int line, int level,
                  const char* format, va_list args);

// Chooses the log file: lines are appended to it from now on. A null or empty
// path returns to standard error. False (and standard error in use) when the
// file cannot be opened. The host decides; libTrellis never calls this.
bool LogHandlerSetLogFile(const char* path);

// One log call as the library received it. The texts are valid only during
// the sink call; message is the formatted text exactly as the caller's
// format produced it (a trailing line feed included), and line_text the
// complete line as it would be written to the log file.
struct LogHandlerRecord {
    const char* function;
    const char* file;
    int line;
    int level;
    const char* message;
    const char* line_text;
};

typedef void (*LogHandlerSinkFn)(void* context, const LogHandlerRecord* record);

// Test hook: while a sink is installed every line goes to it (under the
// library's lock, so sink calls never overlap) instead of the file or
// standard error. A null sink removes it. The sink must not log itself.
void LogHandlerSetSink(LogHandlerSinkFn sink, void* context);

}  // extern "C"

#endif  // TRELLIS_PLATFORM_LOGHANDLER_LOGHANDLER_H
