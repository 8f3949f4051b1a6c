// The user-notification alert. This machine has no desktop: the alert is shown
// on standard error and dismissed at once with the default button.
#pragma once

#include <functional>
#include <string>

namespace platform {

constexpr unsigned kAlertNoteLevel = 1;
constexpr unsigned long kAlertDefaultResponse = 0;

// Shows header and message; with timeout 0 a desktop would wait for the user.
// The response is stored through response when given; returns 0.
int displayAlert(double timeout, unsigned flags, const std::string& header,
                 const std::string& message, unsigned long* response);

namespace testing {
// Called with header and message of every alert shown while installed; an
// empty function removes it.
void setAlertObserver(std::function<void(const std::string& header, const std::string& message)> observer);
}  // namespace testing

}  // namespace platform
