/*
 * Builds an application from its attribute dictionary and answers lookups, ordering and hashing
 * from it. The constructor picks the name and identifier nodes once and keeps both the borrowed
 * nodes and their texts, so the dictionary must live as long as the object.
 */
#include "Module/DeviceManager/AMApplication.h"

#include "Platform/TextCompare.h"

#include <functional>
#include <new>

namespace {

// The attribute when it is a text, else null.
plist_t textAttribute(plist_t info, const char* key) {
    plist_t node = PlistRef::member(info, key);
    return node && plist_get_node_type(node) == PLIST_STRING ? node : nullptr;
}

}  // namespace

std::shared_ptr<AMApplication> AMApplication::initWithDictionary(PlistRef info) {
    if (info.type() != PLIST_DICT) return nullptr;
    std::shared_ptr<AMApplication> self(new (std::nothrow) AMApplication(std::move(info)));
    // A weak reference lets copyWithZone hand out this same object without the object keeping
    // itself alive.
    if (self) self->_self = self;
    return self;
}

AMApplication::AMApplication(PlistRef info) : _info(std::move(info)) {
    // Read from the member, because the parameter has already been moved from.
    plist_t dict = _info.get();
    _bundleidNode = textAttribute(dict, "CFBundleIdentifier");
    _bundleid = PlistRef::stringOf(_bundleidNode);

    plist_t display = textAttribute(dict, "CFBundleDisplayName");
    // An empty display name falls through: "" with a bundle name "Notes" gives "Notes".
    if (display && !PlistRef::stringOf(display)->empty())
        _appnameNode = display;
    else if (plist_t name = textAttribute(dict, "CFBundleName"))
        _appnameNode = name;
    else
        _appnameNode = textAttribute(dict, "CFBundleExecutable");
    _appname = PlistRef::stringOf(_appnameNode);
}

PlistObject AMApplication::valueForKey(const std::string& key) const {
    // These two keys are answered before the dictionary, so an attribute spelled the same is not
    // reached.
    if (key == "appname") return PlistObject(_appnameNode);
    if (key == "bundleid") return PlistObject(_bundleidNode);
    plist_t node = PlistRef::member(_info.get(), key.c_str());
    return node ? PlistObject(node) : PlistObject::null();
}

std::optional<std::string> AMApplication::appdir() const {
    return PlistRef::stringOf(PlistRef::member(_info.get(), "Container"));
}

std::string AMApplication::description() const {
    return "<AMApplication name=" + _appname.value_or("(null)") + " id=" + _bundleid.value_or("(null)") + ">";
}

int AMApplication::compare(const AMApplication& other) const {
    // With a name missing, only its presence decides: named against null gives 1, the reverse -1,
    // both null 0.
    if (!_appname || !other._appname) return _appname ? 1 : other._appname ? -1 : 0;
    return caseInsensitiveCompare(*_appname, *other._appname);
}

size_t AMApplication::hash() const { return _bundleid ? std::hash<std::string>()(*_bundleid) : 0; }
