/*
 * Handles paths as plain text: the helpers normalise through STD_PATH_FormatA, then cut or extend
 * the text around its last slash. Those taking a path by value work on a private copy, while those
 * taking a reference rewrite the caller's string. Only STD_PATH_ExistA consults the file system.
 */
#include "UtilityLib/std_lib/std_path.h"

#include <unistd.h>

#include <algorithm>

#include "UtilityLib/std_lib/std_objc_native.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {
const char kSeparator[] = "/";
}  // namespace

const char* STD_PATH_GetDefaultSeparatorA() { return kSeparator; }

void STD_PATH_FormatA(std::string& path) {
    // Converting first lets mixed runs collapse too: "a\/b" becomes "a//b", then "a/b".
    std::replace(path.begin(), path.end(), '\\', '/');
    // One pass keeps the first slash of every run.
    path.erase(std::unique(path.begin(), path.end(),
                           [](char a, char b) { return a == '/' && b == '/'; }),
               path.end());
}

bool STD_PATH_ExistA(std::string path) {
    STD_PATH_FormatA(path);
    if (path.empty()) return false;
    return access(path.c_str(), F_OK) == 0;
}

void STD_PATH_RemoveSlashA(std::string& path) {
    if (path.empty()) return;
    STD_PATH_FormatA(path);
    if (path.size() < 2) return;
    if (path.back() == '/') path.pop_back();
}

void STD_PATH_AddSlashA(std::string& path) {
    if (path.empty()) return;
    STD_PATH_FormatA(path);
    if (path.size() < 2) return;
    if (path.back() != '/') path += kSeparator;
}

bool STD_PATH_GetUpFolderA(std::string path, std::string& parent) {
    STD_PATH_FormatA(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    // "/usr" gives an empty parent, and "/usr/bin/" gives "/usr/bin" because the trailing slash is
    // the last one.
    parent = path.substr(0, slash);
    return true;
}

std::string STD_PATH_GetNameA(std::string path, bool withExtension) {
    STD_PATH_FormatA(path);
    std::string name;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return name;
    name = path.substr(slash + 1);
    if (withExtension) return name;
    std::vector<std::string> pieces;
    STD_SplitA(name, ".", pieces);
    // The cut is at the first dot: "a.tar.gz" gives "a", and ".profile" gives an empty name.
    if (pieces.size() >= 2) name = pieces[0];
    return name;
}

std::string STD_PATH_CombinedA(std::string first, const std::string& second) {
    // Doubled separators vanish in the normalising, so "a/" and "/b" give "a/b"; an empty first
    // part makes the result start with "/".
    first += '\\';
    first += second;
    STD_PATH_FormatA(first);
    return first;
}

std::string STD_PATH_GetExeDirA() {
    const std::string exe = STD_OBJC_GetCurrentAppPath();
    std::string dir;
    // With an empty executable path there is no slash, so dir stays empty and the result can be
    // ignored.
    STD_PATH_GetUpFolderA(exe, dir);  // already normalised
    return dir;
}

int STD_PATH_GetAllDriverPathA(std::vector<std::string>&) { return 0; }

std::int64_t STD_PATH_GetDriverByteSizeA(std::string) { return 0; }

std::int64_t STD_PATH_GetMaximumFreeSpaceDiskA(std::string&) { return 0; }

void STD_PATH_SplitA(const char*, char*, char*, char*, char*) {}
