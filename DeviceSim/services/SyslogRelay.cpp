// com.apple.syslog_relay: raw log records ("...\n" and a NUL each) from the moment the host
// connects; the host sends nothing, and its closing the connection ends the relay. What a
// client gets is the scenario's backlog, then whatever the test feeds (Device::feedSyslog).
#include "DeviceSim/services/Service.h"

namespace devicesim {

void serveSyslogRelay(ServiceContext& ctx) {
    RelayState& r = ctx.state.relays;
    {
        std::lock_guard<std::mutex> g(r.mu);
        if (!r.syslogBacklog.empty() && !ctx.conn.writeAll(r.syslogBacklog)) return;
        r.syslogClients.insert(&ctx.conn);
    }
    char scratch[256];
    while (ctx.conn.readSome(scratch, sizeof scratch) > 0) {
    }
    std::lock_guard<std::mutex> g(r.mu);
    r.syslogClients.erase(&ctx.conn);
}

}  // namespace devicesim
