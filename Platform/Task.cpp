#include "Platform/Task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Tells the waiting parent why the program did not start (async-signal-safe).
void reportErrno(int fd) {
    const int error = errno;
    ssize_t ignored = ::write(fd, &error, sizeof error);
    (void)ignored;
}

}  // namespace

bool launchTask(const std::string& launchPath, const std::vector<std::string>& arguments) {
    struct stat st;
    if (launchPath.empty() || ::stat(launchPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(launchPath.c_str(), X_OK) != 0)
        return false;

    // Everything the children need is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launchPath.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;

    // The program runs as a grandchild, so the intermediate child is the only
    // one ever waited for and the program is adopted by init, not left a zombie.
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (middle == 0) {
        ::close(report[0]);
        const pid_t program = ::fork();
        if (program == 0) {
            ::execv(argv[0], argv.data());
            reportErrno(report[1]);
            ::_exit(127);
        }
        if (program < 0) reportErrno(report[1]);
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes on a successful exec: no bytes means launched.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    return n == 0;
}

}  // namespace platform
