// com.apple.mobile.installation_proxy over the device's application list: Browse (streamed),
// Lookup, Install and Upgrade of a package the host put into the media folder over AFC,
// Uninstall, Archive, Restore, LookupArchives and RemoveArchive.
//
// Every command ends with a dictionary holding Status "Complete" or an error reply
// {Error, ErrorDescription, ErrorDetail} with no Status beside it, because libimobiledevice
// polls until it sees one and takes any other Status as "still in progress".
//
// On the device's file system (afc2 sees it) an installed package lies at its "Path" and an
// application's data at its "Container"; archives are "ApplicationArchives/<id>.zip" in the
// media folder, holding "Payload/<Name>.app/..." and the data container under "Container/".
#include "DeviceSim/services/Service.h"

#include "DeviceSim/FileSystem.h"
#include "DeviceSim/Tls.h"
#include "DeviceSim/Zip.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace devicesim {

namespace {

// Apps per BrowsingApplications message (the size a real device uses is not known).
constexpr uint32_t kBrowseChunkSize = 10;
// ErrorDetail of every error reply: MobileDevice's "undefined error" 0xe8000001, sent as the
// signed 32-bit number a device sends (libimobiledevice keeps its low 32 bits).
constexpr int64_t kErrorDetail = static_cast<int32_t>(0xe8000001u);
// Largest package the device reads.
constexpr size_t kMaxPackageBytes = size_t(256) << 20;

constexpr const char* kInstalledNotification = "com.apple.mobile.application_installed";
constexpr const char* kUninstalledNotification = "com.apple.mobile.application_uninstalled";
constexpr const char* kArchiveFolder = "ApplicationArchives";

struct Step {
    const char* status;
    int percent;
};

// The progress replies of an install as real devices send them, in three runs: before the
// package is read, before it is inspected, and once it is accepted.
const Step kStagingSteps[] = {{"CreatingStagingDirectory", 5}};
const Step kExtractSteps[] = {{"ExtractingPackage", 15}};
const Step kInspectSteps[] = {{"InspectingPackage", 20}};
const Step kInstallSteps[] = {
    {"TakingInstallLock", 20},       {"PreflightingApplication", 30}, {"InstallingEmbeddedProfile", 30},
    {"VerifyingApplication", 40},    {"CreatingContainer", 50},       {"InstallingApplication", 60},
    {"PostflightingApplication", 70}, {"SandboxingApplication", 80},  {"GeneratingApplicationMap", 90},
};
const Step kUninstallSteps[] = {{"RemovingApplication", 50}, {"GeneratingApplicationMap", 90}};
const Step kArchiveSteps[] = {{"ArchivingApplication", 50}};
const Step kRestoreSteps[] = {{"RestoringApplication", 50}};
const Step kRemoveArchiveSteps[] = {{"RemovingArchive", 50}};

struct Options {
    std::string applicationType;            // empty or "Any" = every app
    std::vector<std::string> attributes;    // empty = every key
    std::vector<std::string> bundleIds;     // empty = no restriction
    bool hasBundleIds = false;
};

std::vector<std::string> stringArray(plist_t node) {
    std::vector<std::string> out;
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return out;
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        std::string s = plistString(plist_array_get_item(node, i));
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

Options readOptions(const Plist& msg) {
    Options o;
    Plist opts = msg.copyAt("ClientOptions");
    o.applicationType = opts.stringAt("ApplicationType");
    o.attributes = stringArray(opts.at("ReturnAttributes"));
    o.hasBundleIds = opts.at("BundleIDs") != nullptr;
    o.bundleIds = stringArray(opts.at("BundleIDs"));
    return o;
}

bool typeMatches(const Options& o, const Plist& app) {
    if (o.applicationType.empty() || o.applicationType == "Any") return true;
    std::string t = app.stringAt("ApplicationType");
    // "Internal" apps are system apps Apple marks for itself; the simulated device has none.
    return t == o.applicationType;
}

// Bytes in the files below a device folder.
uint64_t folderBytes(ServiceContext& ctx, const std::string& devicePath) {
    if (confinedPath(devicePath).empty()) return 0;
    uint64_t total = 0;
    for (const auto& file : readConfinedTree(ctx.device->rootFolder(), devicePath)) total += file.second.size();
    return total;
}

// The attributes asked for. The disk usage a device works out only when it is asked for:
// the package's bytes and the data container's.
Plist project(ServiceContext& ctx, const Options& o, const Plist& app) {
    if (o.attributes.empty()) return app;
    Plist out = Plist::dict();
    for (const auto& k : o.attributes) {
        if (app.hasKey(k))
            out.set(k, app.copyAt(k));
        else if (k == "StaticDiskUsage" || k == "DynamicDiskUsage")
            out.set(k, Plist::uinteger(folderBytes(ctx, app.stringAt(k == "StaticDiskUsage" ? "Path" : "Container"))));
    }
    return out;
}

std::vector<Plist> selectApps(ServiceContext& ctx, const Options& o) {
    Plist apps = ctx.device->applications();
    std::vector<Plist> out;
    for (uint32_t i = 0; i < apps.size(); ++i) {
        Plist app(plist_copy(plist_array_get_item(apps.get(), i)));
        if (!typeMatches(o, app)) continue;
        if (o.hasBundleIds &&
            std::find(o.bundleIds.begin(), o.bundleIds.end(), app.stringAt("CFBundleIdentifier")) == o.bundleIds.end())
            continue;
        out.push_back(std::move(app));
    }
    return out;
}

Plist complete() {
    Plist r = Plist::dict();
    r.set("Status", Plist::string("Complete"));
    return r;
}

bool sendError(ServiceContext& ctx, const std::string& error, const std::string& description) {
    Plist r = Plist::dict();
    r.set("Error", Plist::string(error));
    r.set("ErrorDescription", Plist::string(description));
    r.set("ErrorDetail", Plist::integer(kErrorDetail));
    return ctx.send(r);
}

template <size_t N>
bool sendSteps(ServiceContext& ctx, const Step (&steps)[N]) {
    for (const Step& s : steps) {
        Plist r = Plist::dict();
        r.set("PercentComplete", Plist::uinteger(static_cast<uint64_t>(s.percent)));
        r.set("Status", Plist::string(s.status));
        if (!ctx.send(r)) return false;
    }
    return true;
}

// ---- the application list and the files behind it ----

Plist findApp(ServiceContext& ctx, const std::string& bundleId) {
    std::lock_guard<std::mutex> g(ctx.state.mu);
    for (uint32_t i = 0; i < ctx.state.apps.size(); ++i) {
        plist_t a = plist_array_get_item(ctx.state.apps.get(), i);
        if (plistString(plist_dict_get_item(a, "CFBundleIdentifier")) == bundleId) return Plist(plist_copy(a));
    }
    return Plist();
}

// Replaces the entry with the same identifier, or adds one at the end.
void putApp(ServiceContext& ctx, const Plist& app) {
    const std::string id = app.stringAt("CFBundleIdentifier");
    std::lock_guard<std::mutex> g(ctx.state.mu);
    Plist apps = Plist::array();
    bool replaced = false;
    for (uint32_t i = 0; i < ctx.state.apps.size(); ++i) {
        plist_t a = plist_array_get_item(ctx.state.apps.get(), i);
        bool same = plistString(plist_dict_get_item(a, "CFBundleIdentifier")) == id;
        apps.append(same ? app : Plist(plist_copy(a)));
        replaced = replaced || same;
    }
    if (!replaced) apps.append(app);
    ctx.state.apps = std::move(apps);
}

void dropApp(ServiceContext& ctx, const std::string& bundleId) {
    std::lock_guard<std::mutex> g(ctx.state.mu);
    Plist apps = Plist::array();
    for (uint32_t i = 0; i < ctx.state.apps.size(); ++i) {
        plist_t a = plist_array_get_item(ctx.state.apps.get(), i);
        if (plistString(plist_dict_get_item(a, "CFBundleIdentifier")) != bundleId) apps.append(Plist(plist_copy(a)));
    }
    ctx.state.apps = std::move(apps);
}

// Files go through the device's root folder with every path resolved inside it, so that
// links a host made over afc2 cannot lead the device outside.

// Every regular file below a device folder, named relative to it with `prefix` in front.
void collectFiles(ServiceContext& ctx, const std::string& devicePath, const std::string& prefix,
                  std::vector<ZipEntry>* out) {
    if (confinedPath(devicePath).empty()) return;
    for (auto& [name, contents] : readConfinedTree(ctx.device->rootFolder(), devicePath))
        out->push_back({prefix + name, std::move(contents)});
}

// Writes the entries below `prefix` into a device folder that is emptied first.
void placeFiles(ServiceContext& ctx, const std::string& devicePath, const std::vector<ZipEntry>& entries,
                const std::string& prefix) {
    if (confinedPath(devicePath).empty()) return;
    const std::string root = ctx.device->rootFolder();
    removeConfinedTree(root, devicePath);
    ServiceFolder(root).makeFolders(devicePath);
    for (const ZipEntry& e : entries) {
        if (e.name.size() <= prefix.size() || e.name.compare(0, prefix.size(), prefix) != 0 || e.name.back() == '/')
            continue;
        writeConfinedFile(root, devicePath + "/" + e.name.substr(prefix.size()), e.contents);
    }
}

void removeFolder(ServiceContext& ctx, const std::string& devicePath) {
    if (!confinedPath(devicePath).empty()) removeConfinedTree(ctx.device->rootFolder(), devicePath);
}

void removeAppFiles(ServiceContext& ctx, const Plist& app) {
    removeFolder(ctx, app.stringAt("Path"));
    removeFolder(ctx, app.stringAt("Container"));
}

std::string lastComponent(const std::string& path) {
    std::vector<std::string> parts = pathComponents(path);
    return parts.empty() ? std::string() : parts.back();
}

// The name of an application's bundle folder ("X.app"), as its archive's Payload holds it.
std::string bundleNameOf(const Plist& app) {
    std::string name = lastComponent(app.stringAt("Path"));
    if (!name.empty()) return name;
    name = app.stringAt("CFBundleExecutable");
    return (name.empty() ? app.stringAt("CFBundleIdentifier") : name) + ".app";
}

// ---- packages ----

struct Package {
    std::string bundleName;           // "X.app"
    Plist info;                       // its Info.plist
    std::vector<ZipEntry> files;      // the bundle's files, named inside the bundle
};

struct Failure {
    std::string error, description;
};

// A package in the media folder: the bytes of a file (an .ipa), or the Info.plist of a
// folder that is itself the .app bundle (PackageType "Developer").
bool readPackage(ServiceContext& ctx, const std::string& path, std::string* bytes, Package* folderBundle,
                 Failure* f) {
    const std::string media = ctx.device->afcFolder("com.apple.afc");
    if (readConfinedFile(media, path, bytes, kMaxPackageBytes)) return true;
    if (errno != EISDIR) {
        *f = {"PackageExtractionFailed", "Could not open the package at " + path + ": " + strerror(errno)};
        return false;
    }
    folderBundle->bundleName = lastComponent(path);
    if (!readConfinedFile(media, path + "/Info.plist", bytes)) {
        *f = {"PackageInspectionFailed", "Failed to load Info.plist from the bundle at " + path};
        return false;
    }
    folderBundle->files.push_back({"Info.plist", *bytes});
    return true;
}

// The zip's entries, refusing names that would leave the folder they are unpacked into.
bool extractPackage(const std::string& bytes, const std::string& path, std::vector<ZipEntry>* entries, Failure* f) {
    std::string why;
    if (!readZip(bytes, entries, &why)) {
        *f = {"PackageExtractionFailed", "Could not extract the package at " + path + ": " + why};
        return false;
    }
    for (const ZipEntry& e : *entries) {
        bool unsafe = e.name.empty() || e.name[0] == '/' || e.name.find('\\') != std::string::npos;
        std::istringstream parts(e.name);
        for (std::string part; !unsafe && std::getline(parts, part, '/');) unsafe = part == "..";
        if (unsafe) {
            *f = {"PackageExtractionFailed", "The package at " + path + " holds the unsafe entry name " + e.name};
            return false;
        }
    }
    return true;
}

// Finds "Payload/<Name>.app/Info.plist" and the bundle's files.
bool inspectPackage(const std::vector<ZipEntry>& entries, const std::string& path, Package* pkg, Failure* f) {
    const std::string payload = "Payload/";
    for (const ZipEntry& e : entries) {
        if (e.name.compare(0, payload.size(), payload) != 0) continue;
        std::string rest = e.name.substr(payload.size());
        size_t slash = rest.find('/');
        if (slash == std::string::npos || rest.substr(slash + 1) != "Info.plist") continue;
        std::string name = rest.substr(0, slash);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
            pkg->bundleName = name;
            break;
        }
    }
    if (pkg->bundleName.empty()) {
        *f = {"PackageInspectionFailed", "Failed to find an application bundle in the Payload folder of " + path};
        return false;
    }
    const std::string prefix = payload + pkg->bundleName + "/";
    for (const ZipEntry& e : entries)
        if (e.name.compare(0, prefix.size(), prefix) == 0 && e.name.size() > prefix.size() && e.name.back() != '/')
            pkg->files.push_back({e.name.substr(prefix.size()), e.contents});
    return true;
}

bool checkInfo(Package* pkg, const std::string& path, Failure* f) {
    for (const ZipEntry& e : pkg->files)
        if (e.name == "Info.plist") pkg->info = Plist::parse(e.contents);
    if (pkg->info.type() != PLIST_DICT) {
        *f = {"PackageInspectionFailed", "Failed to load Info.plist from the bundle " + pkg->bundleName + " in " + path};
        return false;
    }
    if (pkg->info.stringAt("CFBundleIdentifier").empty()) {
        *f = {"MissingBundleIdentifier", "The bundle " + pkg->bundleName + " in " + path + " has no CFBundleIdentifier"};
        return false;
    }
    return true;
}

// The attributes of a newly installed application: its Info.plist and where the device put
// it. An upgrade keeps the data container.
Plist installedAttributes(const Package& pkg, const Plist& previous) {
    Plist app = pkg.info;
    std::string container = previous.stringAt("Container");
    if (container.empty()) container = "/private/var/mobile/Containers/Data/Application/" + newUuid();
    app.set("ApplicationType", Plist::string("User"));
    app.set("Path", Plist::string("/private/var/containers/Bundle/Application/" + newUuid() + "/" + pkg.bundleName));
    app.set("Container", Plist::string(container));
    Plist env = Plist::dict();
    env.set("CFFIXED_USER_HOME", Plist::string(container));
    env.set("HOME", Plist::string(container));
    env.set("TMPDIR", Plist::string(container + "/tmp"));
    app.set("EnvironmentVariables", std::move(env));
    return app;
}

// Install and Upgrade alike: a real device installs with either and replaces an installed
// application with the same identifier.
bool install(ServiceContext& ctx, const Plist& msg) {
    const std::string path = msg.stringAt("PackagePath");
    if (path.empty()) return sendError(ctx, "MissingPackagePath", "No PackagePath was given");
    if (!sendSteps(ctx, kStagingSteps)) return false;
    Failure f;
    std::string bytes;
    Package pkg;
    if (!readPackage(ctx, path, &bytes, &pkg, &f)) return sendError(ctx, f.error, f.description);
    if (!sendSteps(ctx, kExtractSteps)) return false;
    std::vector<ZipEntry> entries;
    if (pkg.bundleName.empty() && !extractPackage(bytes, path, &entries, &f)) return sendError(ctx, f.error, f.description);
    if (!sendSteps(ctx, kInspectSteps)) return false;
    if ((pkg.bundleName.empty() && !inspectPackage(entries, path, &pkg, &f)) || !checkInfo(&pkg, path, &f))
        return sendError(ctx, f.error, f.description);

    // Accepted: the device goes through with it even if the host stops listening now.
    Plist previous = findApp(ctx, pkg.info.stringAt("CFBundleIdentifier"));
    Plist app = installedAttributes(pkg, previous);
    if (previous) removeFolder(ctx, previous.stringAt("Path"));
    placeFiles(ctx, app.stringAt("Path"), pkg.files, "");
    putApp(ctx, app);
    ctx.device->raiseNotification(kInstalledNotification);
    return sendSteps(ctx, kInstallSteps) && ctx.send(complete());
}

std::string requiredId(const Plist& msg) { return msg.stringAt("ApplicationIdentifier"); }

bool missingId(ServiceContext& ctx) {
    return sendError(ctx, "MissingApplicationIdentifier", "No ApplicationIdentifier was given");
}

// An identifier that is not installed is no error: there is nothing left to remove.
bool uninstall(ServiceContext& ctx, const Plist& msg) {
    const std::string id = requiredId(msg);
    if (id.empty()) return missingId(ctx);
    Plist app = findApp(ctx, id);
    if (app && app.stringAt("ApplicationType") == "System")
        return sendError(ctx, "UninstallProhibited", "Uninstalling the system application " + id + " is not allowed");
    if (!sendSteps(ctx, kUninstallSteps)) return false;
    if (app) {
        dropApp(ctx, id);
        removeAppFiles(ctx, app);
        ctx.device->raiseNotification(kUninstalledNotification);
    }
    return ctx.send(complete());
}

std::string archivePath(const std::string& id) { return std::string(kArchiveFolder) + "/" + id + ".zip"; }

Plist archivedApp(ServiceContext& ctx, const std::string& id) {
    std::lock_guard<std::mutex> g(ctx.state.mu);
    plist_t a = plist_dict_get_item(ctx.state.archives.get(), id.c_str());
    return a ? Plist(plist_copy(a)) : Plist();
}

// ArchiveType "All" (the default), "ApplicationOnly" or "DocumentsOnly"; the application is
// uninstalled afterwards unless SkipUninstall is true.
bool archive(ServiceContext& ctx, const Plist& msg) {
    const std::string id = requiredId(msg);
    if (id.empty()) return missingId(ctx);
    Plist opts = msg.copyAt("ClientOptions");
    const std::string type = opts.stringAt("ArchiveType");
    const bool skipUninstall = Plist(opts.copyAt("SkipUninstall")).asBool();
    Plist app = findApp(ctx, id);
    if (!app) return sendError(ctx, "LookupFailed", "No application with the identifier " + id + " is installed");
    if (archivedApp(ctx, id)) return sendError(ctx, "AlreadyArchived", "The application " + id + " is already archived");
    if (!sendSteps(ctx, kArchiveSteps)) return false;

    std::vector<ZipEntry> entries;
    if (type != "DocumentsOnly") {
        const std::string prefix = "Payload/" + bundleNameOf(app) + "/";
        collectFiles(ctx, app.stringAt("Path"), prefix, &entries);
        // An application the scenario listed has no files: its attributes stand in.
        if (entries.empty()) entries.push_back({prefix + "Info.plist", app.toXml()});
    }
    if (type != "ApplicationOnly" && app.hasKey("Container"))
        collectFiles(ctx, app.stringAt("Container"), "Container/", &entries);
    if (!writeConfinedFile(ctx.device->afcFolder("com.apple.afc"), archivePath(id), writeZip(entries)))
        return sendError(ctx, "APIInternalError", "Could not write the archive of " + id);
    {
        std::lock_guard<std::mutex> g(ctx.state.mu);
        ctx.state.archives.set(id, app);
    }
    if (!skipUninstall) {
        dropApp(ctx, id);
        removeAppFiles(ctx, app);
        ctx.device->raiseNotification(kUninstalledNotification);
    }
    return ctx.send(complete());
}

// Puts the archived application back (unless ArchiveType is "DocumentsOnly") and its data
// container; the archive stays until RemoveArchive.
bool restore(ServiceContext& ctx, const Plist& msg) {
    const std::string id = requiredId(msg);
    if (id.empty()) return missingId(ctx);
    const bool documentsOnly = Plist(msg.copyAt("ClientOptions")).stringAt("ArchiveType") == "DocumentsOnly";
    Plist archived = archivedApp(ctx, id);
    if (!archived) return sendError(ctx, "LookupFailed", "No archive of " + id + " on the device");
    std::vector<ZipEntry> entries;
    std::string bytes, why;
    const bool read = readConfinedFile(ctx.device->afcFolder("com.apple.afc"), archivePath(id), &bytes);
    if (!read) why = strerror(errno);
    if (!read || !readZip(bytes, &entries, &why))
        return sendError(ctx, "RestoreContainerFailed", "Could not read the archive of " + id + ": " + why);
    const std::string payload = "Payload/" + bundleNameOf(archived) + "/";
    const bool hasPayload = std::any_of(entries.begin(), entries.end(), [&](const ZipEntry& e) {
        return e.name.compare(0, payload.size(), payload) == 0;
    });
    Plist installed = findApp(ctx, id);
    if (!installed && (documentsOnly || !hasPayload))
        return sendError(ctx, "LookupFailed", "The application " + id + " is not installed and its archive holds no application");
    if (!sendSteps(ctx, kRestoreSteps)) return false;

    if (!documentsOnly && hasPayload) {
        Plist app = archived;
        if (installed) {
            if (installed.stringAt("Path") != app.stringAt("Path")) removeFolder(ctx, installed.stringAt("Path"));
            if (installed.hasKey("Container")) app.set("Container", installed.copyAt("Container"));
        }
        placeFiles(ctx, app.stringAt("Path"), entries, payload);
        putApp(ctx, app);
    }
    const std::string container = Plist(findApp(ctx, id)).stringAt("Container");
    const bool hasContainer = std::any_of(entries.begin(), entries.end(),
                                          [](const ZipEntry& e) { return e.name.compare(0, 10, "Container/") == 0; });
    if (hasContainer) placeFiles(ctx, container, entries, "Container/");
    if (!documentsOnly && hasPayload) ctx.device->raiseNotification(kInstalledNotification);
    return ctx.send(complete());
}

bool removeArchive(ServiceContext& ctx, const Plist& msg) {
    const std::string id = requiredId(msg);
    if (id.empty()) return missingId(ctx);
    if (!archivedApp(ctx, id)) return sendError(ctx, "ArchiveDestructionFailed", "No archive of " + id + " on the device");
    if (!sendSteps(ctx, kRemoveArchiveSteps)) return false;
    {
        std::lock_guard<std::mutex> g(ctx.state.mu);
        plist_dict_remove_item(ctx.state.archives.get(), id.c_str());
    }
    removeConfinedTree(ctx.device->afcFolder("com.apple.afc"), archivePath(id));
    return ctx.send(complete());
}

bool lookupArchives(ServiceContext& ctx) {
    Plist r = complete();
    {
        std::lock_guard<std::mutex> g(ctx.state.mu);
        r.set("LookupResult", ctx.state.archives);
    }
    return ctx.send(r);
}

bool browse(ServiceContext& ctx, const Plist& msg) {
    Options o = readOptions(msg);
    std::vector<Plist> apps = selectApps(ctx, o);
    const uint32_t total = static_cast<uint32_t>(apps.size());
    for (uint32_t start = 0; start < total; start += kBrowseChunkSize) {
        uint32_t end = std::min(total, start + kBrowseChunkSize);
        Plist list = Plist::array();
        for (uint32_t i = start; i < end; ++i) list.append(project(ctx, o, apps[i]));
        Plist r = Plist::dict();
        r.set("CurrentAmount", Plist::uinteger(end - start));
        r.set("CurrentIndex", Plist::uinteger(start));
        r.set("CurrentList", std::move(list));
        r.set("Status", Plist::string("BrowsingApplications"));
        r.set("Total", Plist::uinteger(total));
        if (!ctx.send(r)) return false;
    }
    return ctx.send(complete());
}

bool lookup(ServiceContext& ctx, const Plist& msg) {
    Options o = readOptions(msg);
    Plist result = Plist::dict();
    for (const Plist& app : selectApps(ctx, o)) result.set(app.stringAt("CFBundleIdentifier"), project(ctx, o, app));
    Plist r = complete();
    r.set("LookupResult", std::move(result));
    return ctx.send(r);
}

// Progress replies, one every few milliseconds, until the host goes away: browsing chunks
// for the listing commands, percentages for the others.
void endlessProgress(ServiceContext& ctx, const std::string& command) {
    const bool listing = command == "Browse" || command == "Lookup" || command == "LookupArchives";
    for (uint64_t step = 0;; ++step) {
        Plist r = Plist::dict();
        if (listing) {
            r.set("Status", Plist::string("BrowsingApplications"));
            r.set("CurrentAmount", Plist::uinteger(0));
            r.set("CurrentIndex", Plist::uinteger(step));
            r.set("CurrentList", Plist::array());
        } else {
            r.set("PercentComplete", Plist::uinteger(step % 100));
            r.set("Status", Plist::string("InstallingApplication"));
        }
        if (!ctx.send(r)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool injectedError(ServiceContext& ctx, const std::string& command, std::string* error) {
    std::lock_guard<std::mutex> g(ctx.state.mu);
    auto it = ctx.state.installationErrors.find(command);
    if (it == ctx.state.installationErrors.end()) return false;
    *error = it->second;
    return true;
}

}  // namespace

void serveInstallationProxy(ServiceContext& ctx) {
    for (;;) {
        Plist msg;
        if (!ctx.receive(&msg)) return;
        std::string command = msg.stringAt("Command");
        if (!ctx.record(command, msg)) return;
        Fault fault;
        if (ctx.state.faultFor(ctx.service, command, &fault) && !ctx.state.applyFault(ctx.conn, fault) &&
            fault == Fault::EndlessProgress)
            return endlessProgress(ctx, command);
        std::string refused;
        bool ok;
        if (injectedError(ctx, command, &refused)) {
            ok = sendError(ctx, refused, command + " is not available on this device");
        } else if (command == "Browse") {
            ok = browse(ctx, msg);
        } else if (command == "Lookup") {
            ok = lookup(ctx, msg);
        } else if (command == "Install" || command == "Upgrade") {
            ok = install(ctx, msg);
        } else if (command == "Uninstall") {
            ok = uninstall(ctx, msg);
        } else if (command == "Archive") {
            ok = archive(ctx, msg);
        } else if (command == "Restore") {
            ok = restore(ctx, msg);
        } else if (command == "LookupArchives") {
            ok = lookupArchives(ctx);
        } else if (command == "RemoveArchive") {
            ok = removeArchive(ctx, msg);
        } else {
            ok = sendError(ctx, command.empty() ? "MissingCommand" : "UnknownCommand", "Unknown command: " + command);
        }
        if (!ok) return;
    }
}

}  // namespace devicesim
