// Client of the device's installation proxy
// ("com.apple.mobile.installation_proxy"): browsing and looking up
// applications, installing, upgrading and uninstalling them, archiving and
// restoring them, and listing and removing archives.
//
// Every operation sends one request and reads its replies to the end (the
// reply that says "Complete" or carries "Error", or the first read that
// fails) before it answers, on the caller's thread. The
// device's own errors are not interpreted: they reach the host only through
// the delegate's operationContinues.
//
// A null argument ends the request at its key: that key and every key after
// it (further keys first, then "ClientOptions") are left out.
#pragma once

#include "Module/DeviceManager/AMApplication.h"
#include "Module/DeviceManager/AMService.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The delegate's operations, each optional (an empty member is one the
// delegate does not take). The dictionaries are borrowed for the call.
struct InstallationProxyDelegate {
    // The request, before it is sent.
    std::function<void(plist_t)> operationStarted;
    // One reply, as soon as it is read.
    std::function<void(plist_t)> operationContinues;
    // The request, after the last reply.
    std::function<void(plist_t)> operationCompleted;
};

class AMInstallationProxy : public AMService {
public:
    // Evaluated with each application a browse gathers; true keeps it.
    using Predicate = std::function<bool(const AMApplication&)>;
    using ApplicationMap = std::map<std::string, std::shared_ptr<AMApplication>>;

    // Starts the service inside the caller's connection and session; null when it does not start.
    static std::unique_ptr<AMInstallationProxy> initWithAMDevice(AMDevice& device);

    // The applications whose "ApplicationType" equals the type (all for a
    // null type); null when the request could not be sent or no reply came.
    // A read that fails after the first reply answers what was gathered.
    std::optional<AMApplicationList> browse(const std::optional<std::string>& type);
    // The same with the predicate (an empty one keeps every application).
    std::optional<AMApplicationList> browseFiltered(const Predicate& predicate);

    // Bundle identifier -> application from the one reply's "LookupResult"
    // (empty when the reply has none); type "Any" when none is given. Null
    // when the request could not be sent or no reply came.
    std::optional<ApplicationMap> lookupTypeWithAttribute(const std::optional<std::string>& type,
                                                          const std::optional<std::string>& attribute);

    // The "LookupResult" dictionary of the device's one reply, as sent; null
    // when the request or the reply failed or the reply has no dictionary there.
    PlistRef archivedAppInfo();
    // That dictionary's keys (in no particular order), or null.
    std::optional<std::vector<std::string>> archivedAppBundleIds();

    // "ArchiveType" "All" (container and payload), "DocumentsOnly" (container)
    // or "ApplicationOnly" (payload); with neither, no at once: nothing is sent
    // and the delegate hears nothing. Yes once the request was sent.
    bool archiveContainerPayloadUninstall(const std::optional<std::string>& bundleId, bool container, bool payload,
                                          bool uninstall);
    // Yes once the request was sent.
    bool restore(const std::optional<std::string>& bundleId);
    // These four: yes when a reply with "Status" "Complete" came.
    bool uninstall(const std::optional<std::string>& bundleId);
    bool install(const std::optional<std::string>& packagePath);
    bool upgradeFrom(const std::optional<std::string>& bundleId, const std::optional<std::string>& packagePath);
    bool removeArchive(const std::optional<std::string>& bundleId);

    // The delegate is not owned and must outlive its use.
    void setDelegate(InstallationProxyDelegate* delegate) { AMService::setDelegate(delegate); }

private:
    explicit AMInstallationProxy(int32_t socket) : AMService(socket) {}

    // Reports started, sends, hands every reply to continues until one says
    // "Complete", one carries "Error" or none can be read, reports completed. Whether a reply
    // said "Complete" (null when the request was not sent).
    std::optional<bool> runLongOperation(const PlistRef& request);
    void tell(std::function<void(plist_t)> InstallationProxyDelegate::*operation, plist_t object) const;
};
