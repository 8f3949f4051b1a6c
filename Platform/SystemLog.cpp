#include "Platform/SystemLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Observers {
    std::recursive_mutex mutex;  // an observer may itself log
    std::vector<std::pair<int, SystemLogObserver>> list;
    int next = 1;
};

Observers& observers() {
    static Observers* o = new Observers;  // lives past static destruction: logging may happen at exit
    return *o;
}

std::string processName() {
    char buf[256];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "trellis";
    buf[n] = 0;
    const char* slash = strrchr(buf, '/');
    return slash ? slash + 1 : buf;
}

}  // namespace

void SystemLogWrite(const std::string& text) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    static const std::string name = processName();

    std::string line = std::string(stamp) + "." + std::to_string(ts.tv_nsec / 1000000 + 1000).substr(1) + " " + name +
                       "[" + std::to_string(getpid()) + ":" + std::to_string(static_cast<long>(syscall(SYS_gettid))) +
                       "] " + text;
    if (line.empty() || line.back() != '\n') line += '\n';
    // One write call per line so that lines of concurrent writers do not interleave.
    ssize_t unused = write(STDERR_FILENO, line.data(), line.size());
    (void)unused;

    std::string observed = text;
    if (!observed.empty() && observed.back() == '\n') observed.pop_back();
    Observers& o = observers();
    std::lock_guard<std::recursive_mutex> lock(o.mutex);
    for (auto& entry : o.list) entry.second(observed);
}

void NSLog(const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    SystemLogWrite(text);
}

int SystemLogAddObserver(SystemLogObserver observer) {
    Observers& o = observers();
    std::lock_guard<std::recursive_mutex> lock(o.mutex);
    int token = o.next++;
    o.list.emplace_back(token, std::move(observer));
    return token;
}

void SystemLogRemoveObserver(int token) {
    Observers& o = observers();
    std::lock_guard<std::recursive_mutex> lock(o.mutex);
    for (auto it = o.list.begin(); it != o.list.end(); ++it) {
        if (it->first == token) {
            o.list.erase(it);
            return;
        }
    }
}
