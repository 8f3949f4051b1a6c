// The system version through the Gestalt selectors.
#pragma once

#include <cstdint>

namespace platform {

using OSType = uint32_t;
using OSErr = int16_t;

constexpr OSErr noErr = 0;
constexpr OSErr gestaltUndefSelectorErr = -5551;
constexpr OSType gestaltSystemVersionMajor = 0x73797331;  // 'sys1'
constexpr OSType gestaltSystemVersionMinor = 0x73797332;  // 'sys2'
constexpr OSType gestaltSystemVersionBugFix = 0x73797333;  // 'sys3'

// This platform answers as system 10.14: the first system that asks the user
// before a program may control the Finder, which is the behaviour the
// script-runner and privacy-tool stand-ins model.
constexpr int32_t kStandInSystemMajor = 10;
constexpr int32_t kStandInSystemMinor = 14;
constexpr int32_t kStandInSystemBugFix = 0;

// Writes the selector's value to response; gestaltUndefSelectorErr (response
// untouched) for a selector it does not know.
OSErr Gestalt(OSType selector, int32_t* response);

namespace testing {
// Makes the version selectors answer this version until resetSystemVersion().
void overrideSystemVersion(int32_t major, int32_t minor, int32_t bugFix = 0);
void resetSystemVersion();
}  // namespace testing

}  // namespace platform
