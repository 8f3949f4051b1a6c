// One application on a device: an immutable value over its attribute
// dictionary as the device reports it, with the bundle identifier, a display
// name chosen at creation, the container path, a description and an order by
// name.
//
// Applications are shared (std::shared_ptr): copying one hands out the same
// object. The attribute dictionary is owned by the object and never changes.
#pragma once

#include "Platform/NullObject.h"
#include "Platform/PlistRef.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AMApplication {
public:
    // Takes the attribute dictionary itself (null for anything that is not a
    // dictionary). The display name is "CFBundleDisplayName" when that is a
    // non-empty text, else "CFBundleName" (even when empty), else
    // "CFBundleExecutable", else null. Attributes that are not texts count as
    // absent.
    static std::shared_ptr<AMApplication> initWithDictionary(PlistRef info);
    virtual ~AMApplication() = default;
    AMApplication(const AMApplication&) = delete;
    AMApplication& operator=(const AMApplication&) = delete;

    // The same object.
    std::shared_ptr<const AMApplication> copyWithZone() const { return _self.lock(); }

    const std::optional<std::string>& bundleid() const { return _bundleid; }
    const std::optional<std::string>& appname() const { return _appname; }
    // Borrowed; lives as long as the application.
    plist_t info() const { return _info.get(); }

    // "appname" and "bundleid" answer those fields (the attribute nodes they
    // were taken from; nil when null); any other key the attribute's node, or
    // the null object when there is none. Nodes are borrowed like info().
    PlistObject valueForKey(const std::string& key) const;
    // The attribute "Container" (the data container's path on the device), or null.
    std::optional<std::string> appdir() const;
    // "<AMApplication name=%@ id=%@>".
    std::string description() const;

    // The display names' order without regard to case: -1, 0 or 1. A null
    // name orders before every text and the same as another null name.
    int compare(const AMApplication& other) const;
    // The hash of the bundle identifier (0 without one).
    size_t hash() const;
    // The other is an AMApplication (or of a subclass) whose display name
    // compares the same. Two applications that share a name under different
    // bundle identifiers are equal but hash apart.
    bool isEqual(const AMApplication* other) const { return other && compare(*other) == 0; }

protected:
    explicit AMApplication(PlistRef info);

private:
    PlistRef _info;
    std::optional<std::string> _appname;
    std::optional<std::string> _bundleid;
    // The attributes the two texts came from, inside _info.
    plist_t _appnameNode = nullptr;
    plist_t _bundleidNode = nullptr;
    std::weak_ptr<AMApplication> _self;
};

using AMApplicationList = std::vector<std::shared_ptr<AMApplication>>;
