// A temporary user for the backup-folder tests: a home folder and a shared
// temporary folder of its own, the build's script-runner and privacy-tool
// stand-ins, the stand-in system version, a fixed clock, and the system-log
// lines written meanwhile. Everything is put back and removed at the end.
#pragma once

#include "util/support/Scratch.h"

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace backuptest {

// A moment the tests fix the clock at, and the date text it gives.
constexpr std::time_t kFixedTime = 1798453845;  // 2026-12-28, local time decides the text
std::string fixedDate();  // "yyyy-MM-dd HH:mm:ss" of kFixedTime

class BackupHome {
public:
    BackupHome();
    ~BackupHome();
    BackupHome(const BackupHome&) = delete;
    BackupHome& operator=(const BackupHome&) = delete;

    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home"; }
    std::string shared() const { return root_ + "/shared"; }  // stands in for /tmp
    std::string backupDir() const;       // .../MobileSync/Backup
    std::string asideDir() const;        // .../MobileSyncBak
    std::string asideBackupDir() const;  // .../MobileSyncBak/Backup
    std::string copyFolder() const { return shared() + "/Backup"; }

    // A backup folder holding "Info.plist" and "Manifest.plist" whose texts
    // name it (and where), unless manifests is false.
    void makeBackup(const std::string& folder, const std::string& name, bool manifests = true) const;

    // Runs a switch of the script-runner stand-in for this user
    // ("--refuse-control=2", "--fail-move=1"); true when it took it.
    bool standIn(const std::string& option) const;

    std::vector<std::string> log() const;
    size_t logCount(const std::string& line) const;
    void clearLog();

private:
    std::string root_;
    int token_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Files below a folder, each as "relative/path=content" ("relative/path/" for
// a folder), sorted: a picture of what is on disk.
std::vector<std::string> tree(const std::string& folder);
using testutil::exists;  // without following links
using testutil::readFile;
using testutil::writeFile;

}  // namespace backuptest
