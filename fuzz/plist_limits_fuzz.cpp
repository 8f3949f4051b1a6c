// The nesting and node-count check that every property list from a device
// passes before libplist parses it, against libplist itself: with small
// limits, whatever the check lets through must parse into a tree within
// them. A list that reads shallower to the check than to libplist would let
// a deep one through at the real limits and overflow the host's stack.
#include <cstddef>
#include <cstdint>

#include "Platform/PlistLimits.h"
#include "Platform/PlistRef.h"
#include "support/FuzzSupport.h"

namespace {

constexpr size_t kDepth = 6;
constexpr size_t kObjects = 200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!platform::plistWithinLimits(data, size, kDepth, kObjects)) return 0;
    PlistRef parsed = PlistRef::fromMemory(reinterpret_cast<const char*>(data), size);
    if (parsed && !fuzz::WithinPlistLimits(parsed.get(), kDepth, kObjects))
        fuzz::Fail("the check let through a list that libplist nests deeper or larger");
    return 0;
}
