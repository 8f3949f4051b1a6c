/*
 * Frames messages as arrays led by a name: the handshake sends the version, logs and checks the
 * host's answer, then announces readiness; deviceLinkReceive afterwards filters the incoming
 * stream, and both read names through elementName.
 */
#include "DeviceSim/services/DeviceLink.h"

namespace devicesim {

namespace {

std::string elementName(const Plist& msg) {
    // A malformed message yields an empty name instead of an error, so callers must cope with "".
    if (msg.type() != PLIST_ARRAY || msg.size() == 0) return std::string();
    return plistString(plist_array_get_item(msg.get(), 0));
}

}  // namespace

bool deviceLinkSend(ServiceContext& ctx, const Plist& message) { return ctx.send(message, true); }

bool deviceLinkHandshake(ServiceContext& ctx, uint64_t major, uint64_t minor,
                         const std::function<bool(const Plist& answer)>& onAnswer) {
    Plist hello = Plist::array();
    hello.append(Plist::string("DLMessageVersionExchange"));
    hello.append(Plist::uinteger(major));
    hello.append(Plist::uinteger(minor));
    if (!deviceLinkSend(ctx, hello)) return false;
    Plist answer;
    if (!ctx.receive(&answer)) return false;
    std::string name = elementName(answer);
    ctx.record(name, answer);
    // Runs before the check below, so the callback also sees refusals and malformed answers.
    if (onAnswer && !onAnswer(answer)) return false;
    // The size test guards element 1: a lone ["DLMessageVersionExchange"] has size 1 and is
    // refused.
    if (name != "DLMessageVersionExchange" || answer.size() < 2 ||
        plistString(plist_array_get_item(answer.get(), 1)) != "DLVersionsOk")
        return false;
    Plist ready = Plist::array();
    ready.append(Plist::string("DLMessageDeviceReady"));
    return deviceLinkSend(ctx, ready);
}

bool deviceLinkReceive(ServiceContext& ctx, Plist* message, std::string* name) {
    for (;;) {
        // On failure *name keeps its earlier value, possibly a skipped ping's.
        if (!ctx.receive(message)) return false;
        *name = elementName(*message);
        ctx.record(*name, *message);
        if (*name == "DLMessagePing") continue;
        // Unnamed or unknown messages still return true.
        return *name != "DLMessageDisconnect";
    }
}

Plist deviceLinkProcessMessage(Plist dict) {
    Plist m = Plist::array();
    m.append(Plist::string("DLMessageProcessMessage"));
    m.append(std::move(dict));
    return m;
}

}  // namespace devicesim
