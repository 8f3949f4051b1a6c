// com.apple.crashreportmover: the device moves its new crash logs into the folder that
// "com.apple.crashreportcopymobile" serves (the simulated device keeps them there already) and
// says so with the four bytes "ping"; then it waits for the host to close.
#include "DeviceSim/services/Service.h"

namespace devicesim {

void serveCrashReportMover(ServiceContext& ctx) {
    if (!ctx.record("Move", Plist::dict())) return;
    if (!ctx.conn.writeAll("ping", 4)) return;
    char scratch[64];
    while (ctx.conn.readSome(scratch, sizeof scratch) > 0) {
    }
}

}  // namespace devicesim
