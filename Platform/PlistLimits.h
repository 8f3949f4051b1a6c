// A bound on what a property list from a device may make libplist build.
//
// libplist parses recursively and without limits: a deeply nested list from a device
// overflows the stack of the host process, and a binary list whose objects refer to one
// another many times expands into as many nodes as there are references (libplist copies a
// referenced object at every use). Every list the library reads from a device is therefore
// walked here first, iteratively, counting nesting depth and the nodes libplist would make;
// only a list within both limits is handed to libplist. The walk also refuses a text that
// holds the character 0 (a zero byte in XML, a zero UTF-16 unit in binary): libplist keeps
// such a text's full length, and its readers abort the process on it.
#pragma once

#include <plist/plist.h>

#include <cstddef>

namespace platform {

// Far deeper than any reply of a device service (contact records nest four levels).
constexpr std::size_t kPlistMaxDepth = 256;
// About 200 MB of libplist nodes; a batch of contact records or a large application list
// stays well below it.
constexpr std::size_t kPlistMaxObjects = 2000000;

// True when the bytes are a binary ("bplist00") or XML property list whose nesting and node
// count stay within the limits and whose texts hold no character 0 (zero bytes after an XML
// document are let through). Damaged binary structure (offsets or references out of range)
// also answers false.
bool plistWithinLimits(const void* data, std::size_t size, std::size_t maxDepth = kPlistMaxDepth,
                       std::size_t maxObjects = kPlistMaxObjects);

// The node for binary or XML bytes, or null when they are over the limits or unparsable.
// The caller owns the node (plist_free).
plist_t plistFromDeviceBytes(const void* data, std::size_t size);

}  // namespace platform
