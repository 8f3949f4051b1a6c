/*
 * Talks to the device's installation proxy by sending a command dictionary and reading one or more
 * reply dictionaries from the service socket. Browsing gathers applications over several replies,
 * lookups take a single one, and the operations that change the device share runLongOperation,
 * which reads until the device finishes. Lookups by type and long operations also report their
 * start, replies and completion to the delegate. Requests on one client must follow one another,
 * because replies are matched to requests only by their order on the socket.
 */
#include "Module/DeviceManager/AMInstallationProxy.h"

#include "Module/DeviceManager/AMDevice.h"

#include <algorithm>
#include <utility>

namespace {

const char kServiceName[] = "com.apple.mobile.installation_proxy";

// "ApplicationType" has to stay in this list, because browse() filters the returned applications
// on it.
const char* const kBrowseAttributes[] = {
    "CFBundleIdentifier", "DynamicDiskUsage", "StaticDiskUsage", "CFBundleName", "CFBundleDisplayName",
    "CFBundleVersion", "CFBundleShortVersionString", "Path", "CFBundleSupportedPlatforms", "ApplicationType",
    "MinimumOSVersion", "UIDeviceFamily", "SignerIdentity", "CFBundleExecutable",
};

// A browse's "Total" only sizes the list ahead; a device's number is not
// trusted with more room than this.
constexpr size_t kMaxBrowseReserve = 4096;

// A request dictionary built in its keys' order: the first key given no value
// ends it, so that neither that key nor any after it is sent.
class Request {
public:
    Request() = default;
    explicit Request(const char* command) { add("Command", std::string(command)); }
    // Once ended, the request ignores later keys even if they have values. An "Upgrade" without a
    // package path therefore goes out with "Command" alone, lacking the identifier and options
    // too.
    Request& add(const char* key, const std::optional<std::string>& text) {
        if (!text) _ended = true;
        if (!_ended) _dict.set(key, PlistRef::string(*text));
        return *this;
    }
    Request& add(const char* key, PlistRef value) {
        if (!_ended) _dict.set(key, std::move(value));
        return *this;
    }
    // Moves the dictionary out, so the builder is spent afterwards; calling this last in the chain
    // keeps that within one statement.
    PlistRef take() { return std::move(_dict); }

private:
    PlistRef _dict = PlistRef::dict();
    bool _ended = false;
};

PlistRef options(const char* key, PlistRef value) {
    PlistRef dict = PlistRef::dict();
    dict.set(key, std::move(value));
    return dict;
}

PlistRef packageOptions() { return options("PackageType", PlistRef::string("Developer")); }

// A reply without a "Status" text matches nothing.
bool statusIs(plist_t reply, const char* status) {
    return PlistRef::stringOf(PlistRef::member(reply, "Status")) == std::optional<std::string>(status);
}

// The reply's dictionary under the key, or null.
plist_t dictionaryAt(plist_t reply, const char* key) {
    // The node belongs to the reply and must not be used after the reply is released.
    plist_t node = PlistRef::member(reply, key);
    return node && plist_get_node_type(node) == PLIST_DICT ? node : nullptr;
}

}  // namespace

std::unique_ptr<AMInstallationProxy> AMInstallationProxy::initWithAMDevice(AMDevice& device) {
    int32_t socket = device._startService(kServiceName);
    if (socket == 0) return nullptr;
    return std::unique_ptr<AMInstallationProxy>(new AMInstallationProxy(socket));
}

// The operation is a pointer to one of the delegate's callback members, which lets one helper
// deliver the started, continuing and completed notices.
void AMInstallationProxy::tell(std::function<void(plist_t)> InstallationProxyDelegate::*operation,
                               plist_t object) const {
    performDelegateSelectorWithObject(operation, object);
}

// The type is not sent to the device: the full list is fetched and filtered here. Null passes an
// empty predicate, which keeps every application.
std::optional<AMApplicationList> AMInstallationProxy::browse(const std::optional<std::string>& type) {
    if (!type) return browseFiltered(Predicate());
    const std::string wanted = *type;
    return browseFiltered([wanted](const AMApplication& app) {
        return PlistRef::stringOf(app.valueForKey("ApplicationType").node()) == wanted;
    });
}

std::optional<AMApplicationList> AMInstallationProxy::browseFiltered(const Predicate& predicate) {
    PlistRef attributes = PlistRef::array();
    for (const char* name : kBrowseAttributes) attributes.append(PlistRef::string(name));
    PlistRef request = Request("Browse").add("ClientOptions", options("ReturnAttributes", std::move(attributes))).take();
    if (!sendXMLRequest(request)) return std::nullopt;

    // Stays null until the first reply arrives, so callers can tell a device that never answered
    // from one with no matching applications.
    std::optional<AMApplicationList> list;
    for (;;) {
        PlistRef reply = readXMLReply();
        if (!reply) break;
        if (!list) {
            list.emplace();
            // Only the first reply's total is used. A total of 10000 reserves 4096 places and the
            // list grows as needed beyond that; the test for a positive number comes before the
            // cast, which would turn a negative one into a huge size.
            if (auto total = PlistRef::int64Of(reply["Total"]); total && *total > 0)
                list->reserve(std::min(static_cast<size_t>(*total), kMaxBrowseReserve));
        }
        plist_t current = reply["CurrentList"];
        if (current && plist_get_node_type(current) == PLIST_ARRAY) {
            for (uint32_t i = 0, n = plist_array_get_size(current); i < n; ++i) {
                std::shared_ptr<AMApplication> app =
                    AMApplication::initWithDictionary(PlistRef::copyOf(plist_array_get_item(current, i)));
                // An empty predicate must be tested for first, since calling an empty
                // std::function throws.
                if (app && (!predicate || predicate(*app))) list->push_back(std::move(app));
            }
        }
        // Checked after the entries are taken, so a final reply that still carries applications is
        // not lost. If a later read fails instead, the list gathered so far is returned.
        if (!statusIs(reply.get(), "BrowsingApplications")) break;
    }
    return list;
}

std::optional<AMInstallationProxy::ApplicationMap> AMInstallationProxy::lookupTypeWithAttribute(
    const std::optional<std::string>& type, const std::optional<std::string>& attribute) {
    // A null type becomes "Any", while a null attribute is left out, so a lookup with neither
    // sends just the type.
    PlistRef clientOptions = Request().add("ApplicationType", type.value_or("Any")).add("Attribute", attribute).take();
    PlistRef request = Request("Lookup").add("ClientOptions", std::move(clientOptions)).take();

    // Each start notice is matched by one completion notice on both ways out, and both carry the
    // request rather than the reply.
    tell(&InstallationProxyDelegate::operationStarted, request.get());
    PlistRef reply;
    if (sendXMLRequest(request)) reply = readXMLReply();
    if (!reply) {
        tell(&InstallationProxyDelegate::operationCompleted, request.get());
        return std::nullopt;
    }
    tell(&InstallationProxyDelegate::operationContinues, reply.get());
    ApplicationMap found;
    PlistRef::forEachEntry(dictionaryAt(reply.get(), "LookupResult"), [&](const char* key, plist_t value) {
        if (auto app = AMApplication::initWithDictionary(PlistRef::copyOf(value))) found[key] = std::move(app);
    });
    tell(&InstallationProxyDelegate::operationCompleted, request.get());
    return found;
}

PlistRef AMInstallationProxy::archivedAppInfo() {
    if (!sendXMLRequest(Request("LookupArchives").take())) return PlistRef();
    PlistRef reply = readXMLReply();
    // Copied because the node found belongs to the local reply, which is released on return.
    return PlistRef::copyOf(dictionaryAt(reply.get(), "LookupResult"));
}

// Null means there was no archive information; an empty list means that it held no entries.
std::optional<std::vector<std::string>> AMInstallationProxy::archivedAppBundleIds() {
    PlistRef info = archivedAppInfo();
    if (!info) return std::nullopt;
    std::vector<std::string> ids;
    PlistRef::forEachEntry(info.get(), [&](const char* key, plist_t) { ids.emplace_back(key); });
    return ids;
}

// The answer has three states: null when the request could not be sent, false when it was sent but
// no "Complete" came, and true on "Complete". Callers choose between has_value(), which asks
// whether it was sent, and value_or(false), which asks whether it completed.
std::optional<bool> AMInstallationProxy::runLongOperation(const PlistRef& request) {
    tell(&InstallationProxyDelegate::operationStarted, request.get());
    std::optional<bool> outcome;
    if (sendXMLRequest(request)) {
        outcome = false;
        // The device's last reply says "Complete" or carries "Error"; it
        // sends nothing after either, so waiting on would only stall until the
        // read gives up. Any other reply (progress) is followed by more, and
        // a read that fails ends the loop too.
        while (PlistRef reply = readXMLReply()) {
            // Told before the reply is examined, so the delegate also receives the last one,
            // including an "Error".
            tell(&InstallationProxyDelegate::operationContinues, reply.get());
            if (statusIs(reply.get(), "Complete")) {
                outcome = true;
                break;
            }
            if (reply["Error"]) break;
        }
    }
    tell(&InstallationProxyDelegate::operationCompleted, request.get());
    return outcome;
}

bool AMInstallationProxy::archiveContainerPayloadUninstall(const std::optional<std::string>& bundleId, bool container,
                                                          bool payload, bool uninstall) {
    // Both flags give "All", container alone "DocumentsOnly", payload alone "ApplicationOnly".
    // With neither there is nothing to archive, so the method returns false without sending
    // anything or notifying the delegate.
    const char* archiveType = container && payload ? "All" : container ? "DocumentsOnly" : payload ? "ApplicationOnly" : nullptr;
    if (!archiveType) return false;
    PlistRef clientOptions = options("ArchiveType", PlistRef::string(archiveType));
    // The device's option is the inverse of the parameter: uninstall true sends "SkipUninstall"
    // false.
    clientOptions.set("SkipUninstall", PlistRef::boolean(!uninstall));
    PlistRef request =
        Request("Archive").add("ApplicationIdentifier", bundleId).add("ClientOptions", std::move(clientOptions)).take();
    // True says that the request was sent; how the archiving went reaches the caller through the
    // delegate's notices.
    return runLongOperation(request).has_value();
}

// Like archiving, answers whether the request was sent and leaves the result to the delegate.
bool AMInstallationProxy::restore(const std::optional<std::string>& bundleId) {
    return runLongOperation(Request("Restore").add("ApplicationIdentifier", bundleId).take()).has_value();
}

// True only after "Complete"; an "Error" reply, a failed read and a failed send all give false.
bool AMInstallationProxy::uninstall(const std::optional<std::string>& bundleId) {
    return runLongOperation(Request("Uninstall").add("ApplicationIdentifier", bundleId).take()).value_or(false);
}

// The path comes before the options, so a null path leaves both out of the request.
bool AMInstallationProxy::install(const std::optional<std::string>& packagePath) {
    PlistRef request = Request("Install").add("PackagePath", packagePath).add("ClientOptions", packageOptions()).take();
    return runLongOperation(request).value_or(false);
}

bool AMInstallationProxy::upgradeFrom(const std::optional<std::string>& bundleId,
                                      const std::optional<std::string>& packagePath) {
    // Key order matters here: with a path but no bundle identifier, "PackagePath" is still sent
    // while the identifier and the options are dropped.
    PlistRef request = Request("Upgrade")
                           .add("PackagePath", packagePath)
                           .add("ApplicationIdentifier", bundleId)
                           .add("ClientOptions", packageOptions())
                           .take();
    return runLongOperation(request).value_or(false);
}

// Blocks until the device finishes or a read fails, as the other long operations do, and needs
// "Complete" to answer true.
bool AMInstallationProxy::removeArchive(const std::optional<std::string>& bundleId) {
    return runLongOperation(Request("RemoveArchive").add("ApplicationIdentifier", bundleId).take()).value_or(false);
}
