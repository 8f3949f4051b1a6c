// Stand-in for the system's script runner "/usr/bin/osascript" and the Finder
// behind it, for the backup-folder moves on a platform without either.
//
//   osascript -e SCRIPT [-e SCRIPT ...] [ARGUMENT ...]
//       Runs the script (the -e texts joined by line breaks) with the
//       arguments as its run arguments (argv). It understands the Finder
//       requests the library sends, each as "on run argv / tell application
//       "Finder" to REQUEST / end run":
//         get items of folder (item N of argv)          N: a colon-form path
//         duplicate (POSIX file (item N of argv) as alias) to (POSIX file (item M of argv) as alias)
//         move (POSIX file (item N of argv) as alias) to (POSIX file (item M of argv) as alias)
//       and carries them out on the file system. Replies are in the Finder's
//       wording on standard output ("folder NAME of folder Backup of folder
//       MobileSync of ... of startup disk", several items joined by ", ");
//       errors go to standard error as "START:END: execution error: TEXT (NUMBER)"
//       with exit status 1.
//   osascript --refuse-control[=RESETS|always]
//       From now on the Finder refuses control, as for a program the user has
//       not allowed: every request gets the -1743 error. RESETS (default 1)
//       runs of "tccutil reset AppleEvents" lift it; "always" is lifted only
//       by --allow-control.
//   osascript --allow-control
//   osascript --fail-move=N
//       The N-th move from now that could be carried out fails instead, with
//       a Finder error that names the item; the others are carried out.
//
// The automation decision and the move failure are kept per user in the home
// folder (HOME), shared with the tccutil stand-in.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tools/FinderStandInState.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] = "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n";

struct Reply {
    std::string text;
    int number = 0;  // 0: success, else the error number
};

Reply error(const std::string& text, int number) { return Reply{text, number}; }

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// The Finder's name of an item: its kind and name, then each enclosing folder.
std::string describe(const std::string& path) {
    const std::vector<std::string> parts = components(path);
    if (parts.empty()) return "startup disk";
    std::string kind = "item";
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) kind = "alias file";
        else if (S_ISDIR(st.st_mode)) kind = "folder";
        else if (S_ISREG(st.st_mode)) kind = "document file";
    }
    std::string text = kind + " " + parts.back();
    for (size_t i = parts.size() - 1; i-- > 0;) text += " of folder " + parts[i];
    return text + " of startup disk";
}

std::string joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& p : parts) path += "/" + p;
    return path.empty() ? "/" : path;
}

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string baseName(const std::string& path) {
    const std::vector<std::string> parts = components(path);
    return parts.empty() ? std::string() : parts.back();
}

// "Users:me:Backup" (a leading disk name is not used here) to "/Users/me/Backup".
std::string fromColonForm(const std::string& colon) {
    std::string path = "/" + colon;
    for (char& c : path)
        if (c == ':') c = '/';
    return path;
}

Reply listItems(const std::string& colonPath) {
    const std::string folder = fromColonForm(colonPath);
    if (!isFolder(folder)) return error("Finder got an error: Can’t get folder \"" + colonPath + "\".", -1728);
    std::error_code ec;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;  // invisible items are not the Finder's
        names.push_back(name);
    }
    if (ec) return error("Finder got an error: Can’t get folder \"" + colonPath + "\".", -1728);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += describe(joined(components(folder)) + "/" + name);
    }
    return Reply{text, 0};
}

bool moveOrCopy(const std::string& source, const std::string& target, bool move) {
    std::error_code ec;
    if (move) {
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EXDEV) return false;
    }
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        fs::remove_all(target, ec);
        return false;
    }
    return !move || fs::remove_all(source, ec) != static_cast<std::uintmax_t>(-1);
}

Reply transfer(const std::string& source, const std::string& folder, bool move) {
    if (!exists(source)) return error("File " + source + " wasn’t found.", -43);
    if (!isFolder(folder)) return error("File " + folder + " wasn’t found.", -43);
    const std::string name = baseName(source);
    const std::string target = joined(components(folder)) + "/" + name;
    const std::string from = joined(components(source));
    if (target == from || (target.compare(0, from.size() + 1, from + "/") == 0))
        return error("Finder got an error: AppleEvent handler failed.", -10000);
    if (exists(target))
        return error("Finder got an error: An item with the name “" + name + "” already exists in this location.",
                     -15267);
    if (move) {
        standin::StateFile file(false);
        standin::State state = file.load();
        if (state.failMove > 0) {
            const bool failNow = --state.failMove == 0;
            file.store(state);
            if (failNow)
                return error("Finder got an error: The operation can’t be completed because you don’t have "
                             "permission to access “" + name + "”.",
                             -5000);
        }
    }
    if (!moveOrCopy(source, target, move))
        return error("Finder got an error: The operation can’t be completed because an unexpected error "
                     "occurred.", -8058);
    return Reply{describe(target), 0};
}

std::string normalised(const std::string& script) {
    std::string out;
    bool blank = false;
    for (char c : script) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

bool controlRefused() {
    standin::StateFile file(false);
    return file.load().refusals != 0;
}

int finish(const std::string& script, const Reply& reply) {
    if (reply.number == 0) {
        std::fwrite(reply.text.data(), 1, reply.text.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    std::fprintf(stderr, "0:%zu: execution error: %s (%d)\n", script.size(), reply.text.c_str(), reply.number);
    return 1;
}

int runScript(const std::string& script, const std::vector<std::string>& argv) {
    static const std::regex wrapper(R"(^on run argv tell application "Finder" to (.*) end run$)");
    static const std::regex list(R"(^get items of folder \(item (\d+) of argv\)$)");
    static const std::regex transferRequest(
        R"(^(duplicate|move) \(POSIX file \(item (\d+) of argv\) as alias\) to \(POSIX file \(item (\d+) of argv\) as alias\)$)");
    std::smatch match, request;
    const std::string text = normalised(script);
    if (!std::regex_match(text, match, wrapper)) {
        std::fprintf(stderr, "0:%zu: syntax error: Expected end of line but found unknown token. (-2741)\n",
                     script.size());
        return 1;
    }
    const std::string command = match[1].str();
    auto argument = [&](const std::string& index, std::string& value) {
        const unsigned long n = std::strtoul(index.c_str(), nullptr, 10);
        if (n < 1 || n > argv.size()) return false;
        value = argv[n - 1];
        return true;
    };
    const bool isList = std::regex_match(command, request, list);
    const bool isTransfer = !isList && std::regex_match(command, request, transferRequest);
    if (!isList && !isTransfer) {
        std::fprintf(stderr, "0:%zu: execution error: Finder got an error: Can’t continue %s. (-1708)\n",
                     script.size(), command.c_str());
        return 1;
    }
    if (controlRefused()) return finish(script, error("Not authorized to send Apple events to Finder.", -1743));
    std::string first, second;
    if (!argument(request[isList ? 1 : 2].str(), first) || (isTransfer && !argument(request[3].str(), second)))
        return finish(script, error("Can’t get item of argv.", -1728));
    if (isList) return finish(script, listItems(first));
    return finish(script, transfer(first, second, request[1].str() == "move"));
}

// --refuse-control[=RESETS|always], --allow-control, --fail-move=N
int setSwitch(const std::string& option) {
    standin::StateFile file(true);
    if (!file.usable()) {
        std::fprintf(stderr, "osascript: no home folder to keep the setting in\n");
        return 1;
    }
    standin::State state = file.load();
    if (option == "--refuse-control") {
        state.refusals = 1;
    } else if (option.rfind("--refuse-control=", 0) == 0) {
        const std::string value = option.substr(17);
        state.refusals = value == "always" ? -1 : std::atoi(value.c_str());
    } else if (option == "--allow-control") {
        state.refusals = 0;
    } else if (option.rfind("--fail-move=", 0) == 0) {
        state.failMove = std::atoi(option.c_str() + 12);
    } else {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return file.store(state) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], "--", 2) == 0) return setSwitch(argv[1]);
    std::string script;
    bool haveScript = false;
    int i = 1;
    while (i + 1 < argc && std::strcmp(argv[i], "-e") == 0) {
        if (haveScript) script += "\n";
        script += argv[i + 1];
        haveScript = true;
        i += 2;
    }
    if (!haveScript) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return runScript(script, std::vector<std::string>(argv + i, argv + argc));
}
