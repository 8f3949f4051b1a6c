// One device value read as the device manager makes it (connect, session,
// read, stop, disconnect) beside a plain lockdown round trip on the same
// simulated device, over real sockets, in the same run:
//
//   BM_LockdownRoundTrip        one GetValue on an open plain lockdown connection
//   BM_ValueRead/tls:0|1        the platform's own client, session TLS off or on
//   BM_LibimobiledeviceValueRead  the same read through libimobiledevice 1.3.0's
//                               plain client, as the platform made it before
//
// The phase counters (connect, session, read, stop, disconnect: mean seconds
// per read) say where the time of one read goes; "tls13" is 1 when the
// session negotiated TLS 1.3.
#include <benchmark/benchmark.h>

#include "DeviceSim/DeviceSim.h"
#include "Platform/MobileDevice.h"
#include "Platform/RunLoop.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The simulated device and its platform reference, made once for the run.
struct Bench {
    std::shared_ptr<devicesim::Device> sim;
    am_device ref = nullptr;
};

void onDevice(am_device_notification_callback_info* info, void* context) {
    Bench* bench = static_cast<Bench*>(context);
    if (info->msg == kAMDeviceArrived && AMDeviceGetIdentifier(info->dev) == bench->sim->udid()) {
        bench->ref = info->dev;
        RunLoop::stopCurrent();
    }
}

Bench& bench() {
    static Bench* b = [] {
        auto* made = new Bench;
        devicesim::Usbmuxd& mux = devicesim::Usbmuxd::shared();
        made->sim = devicesim::Device::create();
        am_device_notification subscription = nullptr;
        if (AMDeviceNotificationSubscribe(onDevice, 0, 1, made, &subscription) != kAMDSuccess) abort();
        mux.attach(made->sim);
        std::shared_ptr<RunLoop> loop = RunLoop::current();
        std::thread guard([loop] {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            loop->stop();
        });
        loop->run();
        guard.detach();
        if (!made->ref) abort();
        return made;
    }();
    return *b;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_LockdownRoundTrip(benchmark::State& state) {
    Bench& b = bench();
    b.sim->setSessionSsl(false);
    if (AMDeviceConnect(b.ref) != kAMDSuccess) state.SkipWithError("connect failed");
    for (auto _ : state) {
        PlistRef value = AMDeviceCopyValue(b.ref, nullptr, "DeviceName");
        if (!value) state.SkipWithError("no value");
        benchmark::DoNotOptimize(value.get());
    }
    AMDeviceDisconnect(b.ref);
}
BENCHMARK(BM_LockdownRoundTrip)->Unit(benchmark::kMicrosecond);

// Adds one phase's mean time per read.
struct Phases {
    Clock::duration connect{}, session{}, read{}, stop{}, disconnect{};
    // One read's six moments: before connect, after connect, session, read, stop, disconnect.
    void add(Clock::time_point t0, Clock::time_point t1, Clock::time_point t2, Clock::time_point t3,
             Clock::time_point t4, Clock::time_point t5) {
        connect += t1 - t0;
        session += t2 - t1;
        read += t3 - t2;
        stop += t4 - t3;
        disconnect += t5 - t4;
    }
    void report(benchmark::State& state) const {
        const double n = static_cast<double>(state.iterations());
        state.counters["connect"] = seconds(connect) / n;
        state.counters["session"] = seconds(session) / n;
        state.counters["read"] = seconds(read) / n;
        state.counters["stop"] = seconds(stop) / n;
        state.counters["disconnect"] = seconds(disconnect) / n;
    }
};

void BM_ValueRead(benchmark::State& state) {
    Bench& b = bench();
    b.sim->setSessionSsl(state.range(0) != 0);
    Phases phases;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        bool ok = AMDeviceConnect(b.ref) == kAMDSuccess;
        Clock::time_point t1 = Clock::now();
        ok = ok && AMDeviceStartSession(b.ref) == kAMDSuccess;
        Clock::time_point t2 = Clock::now();
        PlistRef value = AMDeviceCopyValue(b.ref, nullptr, "SerialNumber");
        Clock::time_point t3 = Clock::now();
        ok = ok && value && AMDeviceStopSession(b.ref) == kAMDSuccess;
        Clock::time_point t4 = Clock::now();
        ok = ok && AMDeviceDisconnect(b.ref) == kAMDSuccess;
        Clock::time_point t5 = Clock::now();
        if (!ok) state.SkipWithError("value read failed");
        phases.add(t0, t1, t2, t3, t4, t5);
    }
    phases.report(state);
    state.counters["tls13"] = b.sim->lastTlsVersion() == "TLSv1.3" ? 1 : 0;
    b.sim->setSessionSsl(false);
}
BENCHMARK(BM_ValueRead)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LibimobiledeviceValueRead(benchmark::State& state) {
    Bench& b = bench();
    b.sim->setSessionSsl(true);
    const std::string udid = b.sim->udid();
    Phases phases;
    for (auto _ : state) {
        idevice_t device = nullptr;
        lockdownd_client_t client = nullptr;
        Clock::time_point t0 = Clock::now();
        bool ok = idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) == IDEVICE_E_SUCCESS &&
                  lockdownd_client_new(device, &client, "Trellis") == LOCKDOWN_E_SUCCESS;
        Clock::time_point t1 = Clock::now();
        char* sessionId = nullptr;
        char* hostId = nullptr;
        plist_t record = nullptr;
        char* recordData = nullptr;
        uint32_t recordSize = 0;
        if (ok && usbmuxd_read_pair_record(udid.c_str(), &recordData, &recordSize) == 0) {
            plist_from_memory(recordData, recordSize, &record);
            plist_get_string_val(plist_dict_get_item(record, "HostID"), &hostId);
        }
        ok = ok && hostId && lockdownd_start_session(client, hostId, &sessionId, nullptr) == LOCKDOWN_E_SUCCESS;
        Clock::time_point t2 = Clock::now();
        plist_t value = nullptr;
        ok = ok && lockdownd_get_value(client, nullptr, "SerialNumber", &value) == LOCKDOWN_E_SUCCESS;
        Clock::time_point t3 = Clock::now();
        ok = ok && lockdownd_stop_session(client, sessionId) == LOCKDOWN_E_SUCCESS;
        Clock::time_point t4 = Clock::now();
        if (client) lockdownd_client_free(client);
        if (device) idevice_free(device);
        Clock::time_point t5 = Clock::now();
        if (!ok) state.SkipWithError("libimobiledevice value read failed");
        if (value) plist_free(value);
        if (record) plist_free(record);
        free(recordData);
        free(hostId);
        free(sessionId);
        phases.add(t0, t1, t2, t3, t4, t5);
    }
    phases.report(state);
    state.counters["tls13"] = b.sim->lastTlsVersion() == "TLSv1.3" ? 1 : 0;
    b.sim->setSessionSsl(false);
}
BENCHMARK(BM_LibimobiledeviceValueRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
