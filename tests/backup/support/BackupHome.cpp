/*
 * Builds a throwaway folder tree and points the platform layer's home, temporary folder, script
 * runner, version and clock at it for as long as the object lives. The constructor installs these
 * overrides and a log observer, and the destructor takes them out before deleting the tree. The
 * overrides are shared by the whole process, so two live objects would disturb each other.
 * Captured log lines sit behind a mutex, and readers get copies.
 */
#include "backup/support/BackupHome.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Platform/DateFormatter.h"
#include "Platform/Gestalt.h"
#include "Platform/PathUtilities.h"
#include "Platform/ScriptRunner.h"
#include "Platform/SystemLog.h"
#include "Platform/Task.h"

namespace fs = std::filesystem;

namespace backuptest {

std::string fixedDate() {
    std::tm local{};
    // The text follows the machine's time zone: in UTC it is 2026-12-28 10:30:45, so tests compare
    // with this function, not a literal.
    const std::time_t t = kFixedTime;
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

BackupHome::BackupHome() {
    // An empty TMPDIR counts as unset, otherwise the folder would be made directly under the file
    // system root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/trellis-backup-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so pattern is the real path
    // only after this call. A throw here leaves no override behind.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(home() + "/Library/Application Support");
    fs::create_directories(shared());
    platform::testing::overrideHomeDirectory(home());
    platform::testing::overrideSharedTemporaryDirectory(shared());
    platform::testing::overrideScriptRunnerFolder(std::string(TRELLIS_BINARY_DIR));
    platform::testing::resetSystemVersion();
    platform::testing::overrideCurrentTime(kFixedTime);
    // The callback holds this object's address, so it must be removed before the lines and the
    // mutex are destroyed.
    token_ = SystemLogAddObserver([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}

BackupHome::~BackupHome() {
    SystemLogRemoveObserver(token_);
    platform::testing::overrideHomeDirectory(std::nullopt);
    platform::testing::overrideSharedTemporaryDirectory(std::nullopt);
    platform::testing::overrideScriptRunnerFolder(std::nullopt);
    platform::testing::resetSystemVersion();
    platform::testing::overrideCurrentTime(std::nullopt);
    // The error_code form does not throw on a failed removal; an exception leaving a destructor
    // would end the program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string BackupHome::backupDir() const { return home() + "/Library/Application Support/MobileSync/Backup"; }
std::string BackupHome::asideDir() const { return home() + "/Library/Application Support/MobileSyncBak"; }
std::string BackupHome::asideBackupDir() const { return asideDir() + "/Backup"; }

void BackupHome::makeBackup(const std::string& folder, const std::string& name, bool manifests) const {
    fs::create_directories(folder + "/" + name);
    if (!manifests) return;
    writeFile(folder + "/" + name + "/Info.plist", "info of " + name);
    writeFile(folder + "/" + name + "/Manifest.plist", "manifest of " + name);
}

bool BackupHome::standIn(const std::string& option) const {
    const std::vector<std::string> environment = platform::scriptRunnerEnvironment();
    platform::TaskResult result;
    // The exit status is read only if the task could be run.
    return platform::runTask(platform::scriptRunnerPath(), {option}, &environment, result) && result.exitStatus == 0;
}

std::vector<std::string> BackupHome::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t BackupHome::logCount(const std::string& line) const {
    size_t n = 0;
    // log() takes the lock itself; holding it here as well would deadlock, as the mutex is not
    // recursive.
    for (const std::string& l : log()) n += l == line;
    return n;
}

void BackupHome::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::vector<std::string> tree(const std::string& folder) {
    std::vector<std::string> items;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return items;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), folder, ec).string();
        // is_directory follows links, so the second test keeps a link to a folder from being
        // listed as a folder.
        if (it->is_directory() && !it->is_symlink())
            items.push_back(relative + "/");
        else
            items.push_back(relative + "=" + readFile(it->path().string()));
    }
    // Directory order is unspecified; sorting lets two pictures be compared directly.
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace backuptest
