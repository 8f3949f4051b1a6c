// Shared by every fuzz target: a scratch folder for the process, files
// written into it, a quiet log, and the size of a parsed property list.
#ifndef TRELLIS_FUZZ_SUPPORT_FUZZSUPPORT_H
#define TRELLIS_FUZZ_SUPPORT_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <plist/plist.h>

#include "Module/Trellis/interface/ContactDef.h"

namespace fuzz {

// A folder of this process's own, made on first use and removed at exit;
// ends without a slash.
const std::string& ScratchDir();

// Replaces the file at path with the bytes, creating its folders; aborts
// when it cannot (the run would test nothing).
void WriteFile(const std::string& path, const uint8_t* data, size_t size);

// Whether b holds the contacts of a (fields and flags) in the opposite
// order: a collection saved and loaded again, since a file is written in
// ascending id and read back as -1, -2, ... in file order.
bool SameContactsReversed(const MAP_CONTACT_USER_INFO& a, const MAP_CONTACT_USER_INFO& b);

// Whether a parsed tree nests at most maxDepth non-empty arrays and
// dictionaries and holds at most maxNodes nodes (dictionary keys included),
// as the check before parsing counts them. Walked without recursion.
bool WithinPlistLimits(plist_t root, size_t maxDepth, size_t maxNodes);

// Stops the run as a crash, with the reason on standard error.
[[noreturn]] void Fail(const char* reason);

}  // namespace fuzz

#endif  // TRELLIS_FUZZ_SUPPORT_FUZZSUPPORT_H
