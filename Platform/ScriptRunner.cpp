/*
 * Builds the paths of two helper programs and the environment to start them with. A path joins the
 * program's name to the override folder if one is set, otherwise to the folder of the loaded
 * object that holds this code.
 */
#include "Platform/ScriptRunner.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "Platform/PathUtilities.h"

extern char** environ;

namespace platform {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_folder;

// The folder of the loaded object (library or program) that holds this code.
std::string ownFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname) return std::string();
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A file directly under the root keeps "/", since cutting at position 0 would leave an empty
    // folder.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string programInFolder(const char* name) {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_folder) folder = *g_folder;
    }
    // An empty override counts as none.
    if (folder.empty()) folder = ownFolder();
    return folder + "/" + name;
}

}  // namespace

std::string scriptRunnerPath() { return programInFolder("osascript"); }
std::string privacyToolPath() { return programInFolder("tccutil"); }

std::vector<std::string> scriptRunnerEnvironment() {
    std::vector<std::string> environment;
    // Leaves out the inherited HOME so that the one added below is the only one. The five
    // characters include the equals sign, so HOMEDIR=/x stays.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) environment.push_back(*e);
    environment.push_back("HOME=" + homeDirectory());
    return environment;
}

namespace testing {

void overrideScriptRunnerFolder(std::optional<std::string> folder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_folder = std::move(folder);
}

}  // namespace testing
}  // namespace platform
