#include "Platform/Alert.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::function<void(const std::string&, const std::string&)> g_observer;

}  // namespace

int displayAlert(double /*timeout*/, unsigned /*flags*/, const std::string& header,
                 const std::string& message, unsigned long* response) {
    std::function<void(const std::string&, const std::string&)> observer;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        observer = g_observer;
    }
    // No desktop to wait on: show it and take the single default button.
    std::fprintf(stderr, "[alert] %s\n%s\n", header.c_str(), message.c_str());
    std::fflush(stderr);
    if (observer) observer(header, message);
    if (response) *response = kAlertDefaultResponse;
    return 0;
}

namespace testing {

void setAlertObserver(std::function<void(const std::string&, const std::string&)> observer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer = std::move(observer);
}

}  // namespace testing
}  // namespace platform
