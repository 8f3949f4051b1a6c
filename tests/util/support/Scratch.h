// Helpers for the utility tests: a private temporary folder, small file
// helpers, children running under a unique name, and a sandbox for calls that
// could reach processes or folders beyond the test's own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testutil {

// A fresh folder from mkdtemp, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);  // empty when missing
bool exists(const std::string& path);           // without following links
bool isDir(const std::string& path);
void makeDir(const std::string& path);

// A name no other process carries: prefix letters then random lowercase
// letters and digits, length characters in all.
std::string uniqueName(std::size_t length);

// A copy of a small program (sleep) under a unique file name, started as a
// child of the test; killed and reaped at the end if still running.
class NamedChild {
public:
    NamedChild(const ScratchDir& dir, const std::string& name);
    ~NamedChild();
    NamedChild(const NamedChild&) = delete;
    NamedChild& operator=(const NamedChild&) = delete;

    // Starts it and waits until the kernel shows the new program.
    bool start();
    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }
    // Waits (up to a generous limit) for the child to end; true with its raw
    // status when it did.
    bool waitExit(int& status);
    // Whether it still runs (not yet ended).
    bool running();

private:
    std::string name_;
    std::string program_;
    pid_t pid_ = -1;
};

// Polls cond every few milliseconds until it holds or a generous limit passes.
bool waitUntil(const std::function<bool()>& cond, int limitSeconds = 30);

// Runs body in a forked child that leads its own process group. With
// uniqueUser set (possible only as root) the child also takes a user id no
// other process has, so that signals sent by mistake reach nothing beyond the
// sandbox; newRoot, when not empty, becomes the child's root folder (root only).
// body returns the exit code; the result is that code, or -1 when the child
// died otherwise. Returns -2 when the sandbox cannot be made here.
int runSandboxed(const std::function<int()>& body, bool uniqueUser = false,
                 const std::string& newRoot = std::string());

bool isRoot();

}  // namespace testutil
