/*
 * Answers the three version selectors from three atomics, which start at the platform's constants
 * and are replaced or restored by the testing hooks. Each number is atomic by itself, but the
 * three do not change as one unit.
 */
#include "Platform/Gestalt.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<int32_t> g_major{kStandInSystemMajor};
std::atomic<int32_t> g_minor{kStandInSystemMinor};
std::atomic<int32_t> g_bugFix{kStandInSystemBugFix};

}  // namespace

OSErr Gestalt(OSType selector, int32_t* response) {
    // A null response gets the same code as an unknown selector, before the selector is looked at.
    if (!response) return gestaltUndefSelectorErr;
    switch (selector) {
        case gestaltSystemVersionMajor: *response = g_major; return noErr;
        case gestaltSystemVersionMinor: *response = g_minor; return noErr;
        case gestaltSystemVersionBugFix: *response = g_bugFix; return noErr;
        default: return gestaltUndefSelectorErr;
    }
}

namespace testing {

void overrideSystemVersion(int32_t major, int32_t minor, int32_t bugFix) {
    g_major = major;
    g_minor = minor;
    g_bugFix = bugFix;
}

void resetSystemVersion() { overrideSystemVersion(kStandInSystemMajor, kStandInSystemMinor, kStandInSystemBugFix); }

}  // namespace testing
}  // namespace platform
