// The platform's system log: NSLog writes one line to standard error.
// Observers see every message text exactly as it was formatted (without the
// time and process prefix of the standard-error line); tests use them to read
// the lines the system writes.
#pragma once

#include <functional>
#include <string>

// printf-style; a trailing line feed is added to the standard-error line when
// the text lacks one, and is not part of what observers see.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes an already formatted text.
void SystemLogWrite(const std::string& text);

using SystemLogObserver = std::function<void(const std::string& text)>;

// Test hook. Observers are called on the writing thread, in the order they
// were added, one line at a time; an observer may log but must not add or
// remove observers.
int SystemLogAddObserver(SystemLogObserver observer);
void SystemLogRemoveObserver(int token);
