// The current date formatted with a date pattern in the current locale.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace platform {

// Formats the current local time with a pattern of the usual date-pattern
// letters: y (year), M (month), d (day), H (hour 0-23), m (minute), s
// (second), each padded to its run length (yy: two-digit year); text between
// single quotes is literal and '' is one quote; other characters are copied.
// Digits are the ASCII digits whatever the locale.
std::string formatCurrentDate(const std::string& pattern);

namespace testing {
// Makes "now" this moment (seconds since the epoch) until reset with nothing.
void overrideCurrentTime(std::optional<std::time_t> now);
}  // namespace testing

}  // namespace platform
