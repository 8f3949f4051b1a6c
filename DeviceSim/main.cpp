// devicesim SCENARIO.plist: runs the simulated usbmuxd with the scenario's devices, prints
// the USBMUXD_SOCKET_ADDRESS line for clients, and serves until it is killed.
#include "DeviceSim/DeviceSim.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCENARIO.plist\n", argv[0]);
        return 2;
    }
    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto devices = devicesim::loadScenario(argv[1], &error);
    if (devices.empty()) {
        fprintf(stderr, "devicesim: %s\n", error.empty() ? "the scenario has no devices" : error.c_str());
        return 1;
    }
    auto mux = devicesim::Usbmuxd::start(&error);
    if (!mux) {
        fprintf(stderr, "devicesim: %s\n", error.c_str());
        return 1;
    }
    for (auto& d : devices) {
        if (d->attachAtStart()) mux->attach(d);
        fprintf(stderr, "devicesim: device %s (%s)%s\n", d->udid().c_str(),
                devicesim::pairingStateName(d->pairingState()), d->attached() ? "" : ", not attached");
    }
    printf("USBMUXD_SOCKET_ADDRESS=%s\n", mux->address().c_str());
    fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    mux.reset();
    return 0;
}
