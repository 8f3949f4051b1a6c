// The platform's null object (NSNull) beside property-list nodes.
//
// libplist 2.2 has no null node, so an answer that may be a node, no object at
// all, or the null object (a collection's stand-in for "nothing here") is a
// PlistObject: a borrowed node, nil, or the null object.
#pragma once

#include <plist/plist.h>

class PlistObject {
public:
    // nil.
    PlistObject() = default;
    // A node someone else owns; nil for a null node.
    explicit PlistObject(plist_t borrowed) : node_(borrowed) {}
    // The null object.
    static PlistObject null() {
        PlistObject o;
        o.null_ = true;
        return o;
    }

    bool isNil() const { return !node_ && !null_; }
    bool isNull() const { return null_; }
    // The node, or null for nil and for the null object.
    plist_t node() const { return node_; }

private:
    plist_t node_ = nullptr;
    bool null_ = false;
};
