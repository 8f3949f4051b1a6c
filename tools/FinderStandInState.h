// The state the script-runner stand-in ("osascript") and the privacy-tool
// stand-in ("tccutil") share: the user's automation decision for the Finder
// and a move failure a test asked for. It is kept per user, in the file
// ".finder-stand-in" of the home folder named by HOME, as "key=value" lines.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace standin {

struct State {
    // Resets of the privacy tool still needed before the Finder accepts
    // control again: 0 allowed, -1 refused until control is allowed again.
    int refusals = 0;
    // The move request that fails: 1 the next one, 2 the one after; 0 none.
    int failMove = 0;
};

// Holds the state file locked from load to store, so that stand-ins started
// side by side do not lose each other's changes.
class StateFile {
public:
    // Only a change makes the file: reading a missing one gives the defaults.
    explicit StateFile(bool forChange) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return;
        fd_ = ::open((std::string(home) + "/.finder-stand-in").c_str(),
                     O_RDWR | O_CLOEXEC | (forChange ? O_CREAT : 0), 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~StateFile() {
        if (fd_ >= 0) ::close(fd_);  // also releases the lock
    }
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    bool usable() const { return fd_ >= 0; }

    State load() const {
        State state;
        if (fd_ < 0) return state;
        std::string text;
        char buffer[512];
        ::lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            const size_t equals = line.find('=');
            if (equals != std::string::npos) {
                const std::string key = line.substr(0, equals);
                const int value = std::atoi(line.c_str() + equals + 1);
                if (key == "refusals") state.refusals = value;
                if (key == "fail-move") state.failMove = value;
            }
            start = end + 1;
        }
        return state;
    }

    bool store(const State& state) const {
        if (fd_ < 0) return false;
        const std::string text = "refusals=" + std::to_string(state.refusals) + "\nfail-move=" +
                                 std::to_string(state.failMove) + "\n";
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
        return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

private:
    int fd_ = -1;
};

}  // namespace standin
