/*
 * Walks the pattern once from left to right and turns quoted text, runs of one letter and other
 * characters into output. Every field comes from a single reading of the clock, so a result never
 * mixes two moments. The testing hook replaces that clock through two atomics.
 */
#include "Platform/DateFormatter.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_overridden{false};
std::atomic<std::time_t> g_now{0};

// Pads on the left and never cuts: 7 at width 2 gives "07", while 2026 at width 1 stays "2026".
std::string padded(int value, size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

std::string field(char letter, size_t count, const std::tm& t) {
    switch (letter) {
        case 'y': {
            const int year = t.tm_year + 1900;
            // Only a run of exactly two shortens the year: 2026 becomes "26" for yy, but "2026"
            // for y and "02026" for yyyyy.
            return count == 2 ? padded(year % 100, 2) : padded(year, count);
        }
        case 'M': return padded(t.tm_mon + 1, count);
        case 'd': return padded(t.tm_mday, count);
        case 'H': return padded(t.tm_hour, count);
        case 'm': return padded(t.tm_min, count);
        case 's': return padded(t.tm_sec, count);
        // A letter without a field here comes out as written, at its full run length.
        default: return std::string(count, letter);
    }
}

}  // namespace

std::string formatCurrentDate(const std::string& pattern) {
    const std::time_t now = g_overridden ? g_now.load() : std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            const size_t close = pattern.find('\'', i + 1);
            // An unclosed quote makes the rest of the pattern literal; i then moves past the end
            // and the loop stops.
            const size_t end = close == std::string::npos ? pattern.size() : close;
            out.append(pattern, i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c) ++run;
        out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? field(c, run, local) : pattern.substr(i, run);
        i += run;
    }
    return out;
}

namespace testing {

void overrideCurrentTime(std::optional<std::time_t> now) {
    // The time is stored before the flag is raised, so a formatter that sees the flag finds a time
    // already set.
    if (now) g_now = *now;
    g_overridden = now.has_value();
}

}  // namespace testing
}  // namespace platform
