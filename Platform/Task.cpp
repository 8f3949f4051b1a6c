#include "Platform/Task.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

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

bool runTask(const std::string& launchPath, const std::vector<std::string>& arguments,
             const std::vector<std::string>* environment, TaskResult& result) {
    result = TaskResult{};
    if (launchPath.empty()) return false;
    std::vector<char*> argv{const_cast<char*>(launchPath.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const std::string& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, launchPath.c_str(), &actions, nullptr, argv.data(),
                                      environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;  // poll skips negative descriptors
                --open;
            }
        }
    }
    for (const struct pollfd& f : fds)
        if (f.fd >= 0) ::close(f.fd);

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    result.exitStatus = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

}  // namespace platform
