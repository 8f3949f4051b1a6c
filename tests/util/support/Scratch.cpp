/*
 * Gives tests a temporary folder, file helpers, a child process recognisable by its name, and a
 * forked sandbox. waitUntil is the shared polling loop, used both to see a child start and to wait
 * for its exit. In NamedChild a pid_ above zero stands for a child not yet reaped; waitExit and
 * running set it to -1 once they reap it, so later calls cannot touch a number the kernel may have
 * reused.
 */
#include "util/support/Scratch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testutil {

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so path_ is taken
    // only afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/trellis-util-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeDir(const std::string& path) { std::filesystem::create_directories(path); }

std::string uniqueName(std::size_t length) {
    static const char kPrefix[] = "trl";
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::mt19937_64 random(device() ^ (static_cast<uint64_t>(::getpid()) << 32) ^
                           static_cast<uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
    // A length below 3 cuts the prefix: 2 gives "tr", while 8 gives "trl" and five random
    // characters.
    std::string name = std::string(kPrefix).substr(0, length);
    while (name.size() < length) name += kChars[random() % (sizeof kChars - 1)];
    return name;
}

bool waitUntil(const std::function<bool()>& cond, int limitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    // The condition comes before the deadline check, so it is tested at least once, even with a
    // limit of 0.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

NamedChild::NamedChild(const ScratchDir& dir, const std::string& name)
    : name_(name), program_(dir / name) {
    std::filesystem::copy_file("/bin/sleep", program_);
    ::chmod(program_.c_str(), 0755);
}

NamedChild::~NamedChild() {
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

bool NamedChild::start() {
    char seconds[] = "600";
    char* argv[] = {program_.data(), seconds, nullptr};
    if (posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv, environ) != 0) {
        // A failed spawn leaves pid_ unspecified, so it goes back to the no-child value.
        pid_ = -1;
        return false;
    }
    // The kernel shows the new program's name once exec has completed.
    const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    // Linux keeps at most 15 characters of a process name, so a 20-character name is compared by
    // its first 15 plus the newline that ends comm.
    const std::string expected = name_.substr(0, 15) + "\n";
    return waitUntil([&] { return readFile(comm) == expected; });
}

bool NamedChild::waitExit(int& status) {
    if (pid_ <= 0) return false;
    bool ended = waitUntil([&] {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
    });
    if (ended) pid_ = -1;
    return ended;
}

bool NamedChild::running() {
    if (pid_ <= 0) return false;
    int status;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return r == 0;
}

bool isRoot() { return ::geteuid() == 0; }

int runSandboxed(const std::function<int()>& body, bool uniqueUser, const std::string& newRoot) {
    if ((uniqueUser || !newRoot.empty()) && !isRoot()) return -2;
    // A user id in a range no account uses, different for each run.
    const uid_t sandboxId = static_cast<uid_t>(3000000 + (::getpid() % 1000000));
    const pid_t child = ::fork();
    if (child < 0) return -2;
    // The child leaves by _exit, which skips the exit handlers and the stdio buffers copied from
    // the parent, so neither runs or prints twice.
    if (child == 0) {
        if (::setpgid(0, 0) != 0) ::_exit(100);
        if (!newRoot.empty() && (::chroot(newRoot.c_str()) != 0 || ::chdir("/") != 0)) ::_exit(101);
        // Group before user: once setuid has given up root, setgid would be refused. chroot needs
        // root as well, so it comes earlier still.
        if (uniqueUser && (::setgid(sandboxId) != 0 || ::setuid(sandboxId) != 0)) ::_exit(102);
        ::_exit(body());
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped and status
    // would still be 0, which reads as exit code 0.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace testutil
