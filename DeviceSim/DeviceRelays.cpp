// The Device operations that feed and inspect the small services (DeviceSim/services/Relays.h).
#include "DeviceSim/DeviceSim.h"
#include "DeviceSim/DeviceState.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace devicesim {

namespace {

// The device's escaping of log text: printable ASCII as it is, a backslash as \134, other
// bytes in vis(3) style (\^X for control bytes, \M-x and \M^X for bytes with the high bit).
std::string visEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\134";
            continue;
        }
        if (c >= 0x80) {
            out += "\\M";
            c &= 0x7F;
            if (c >= 0x20 && c < 0x7F) {
                out += '-';
                out += static_cast<char>(c);
                continue;
            }
        } else if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            out += static_cast<char>(c);
            continue;
        }
        out += '^';
        out += c == 0x7F ? '?' : static_cast<char>(c ^ 0x40);
    }
    return out;
}

// The device's host name as its log shows it: the device name with every character other
// than a letter, a digit or a hyphen left out and spaces turned into hyphens.
std::string hostName(const std::string& deviceName) {
    std::string out;
    for (unsigned char c : deviceName) {
        if (c == ' ') out += '-';
        else if (isalnum(c) || c == '-') out += static_cast<char>(c);
    }
    return out.empty() ? "localhost" : out;
}

}  // namespace

void Device::feedSyslog(const std::string& bytes) {
    RelayState& r = state_->relays;
    std::lock_guard<std::mutex> g(r.mu);
    for (Connection* c : r.syslogClients) c->writeAll(bytes);
}

void Device::syslog(const std::string& process, int pid, const std::string& level, const std::string& text) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    std::string name = hostName(state_->get("", "DeviceName").asString());
    std::string record = std::string(stamp) + " " + name + " " + process + "[" + std::to_string(pid) + "] <" + level +
                         ">: " + visEncode(text) + "\n";
    record += '\0';
    feedSyslog(record);
}

size_t Device::syslogClients() const {
    std::lock_guard<std::mutex> g(state_->relays.mu);
    return state_->relays.syslogClients.size();
}

size_t Device::raiseNotification(const std::string& name) {
    Plist relay = Plist::dict();
    relay.set("Command", Plist::string("RelayNotification"));
    relay.set("Name", Plist::string(name));
    RelayState& r = state_->relays;
    std::lock_guard<std::mutex> g(r.mu);
    size_t sent = 0;
    for (auto& [conn, names] : r.observers)
        if (names.count(name) && conn->writePlist(relay, false)) ++sent;
    return sent;
}

std::vector<std::string> Device::observedNotifications() const {
    std::lock_guard<std::mutex> g(state_->relays.mu);
    std::vector<std::string> out;
    for (const auto& [conn, names] : state_->relays.observers) out.insert(out.end(), names.begin(), names.end());
    return out;
}

void Device::setFileRelaySource(const std::string& source, std::map<std::string, std::string> files) {
    std::lock_guard<std::mutex> g(state_->relays.mu);
    state_->relays.fileSets[source] = std::move(files);
}

void Device::setFileRelayError(const std::string& error) {
    std::lock_guard<std::mutex> g(state_->relays.mu);
    state_->relays.fileRelayError = error;
}

void Device::setIconState(Plist pages) {
    if (pages.type() != PLIST_ARRAY) return;
    std::lock_guard<std::mutex> g(state_->relays.mu);
    state_->relays.iconState = std::move(pages);
}

void Device::setIcon(const std::string& bundleId, const std::string& png) {
    std::lock_guard<std::mutex> g(state_->relays.mu);
    state_->relays.icons[bundleId] = png;
}

void Device::serveServiceWith(const std::string& service, std::function<void(ServiceContext&)> handler) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->customServices[service] = std::move(handler);
}

}  // namespace devicesim
