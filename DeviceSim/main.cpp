// devicesim SCENARIO.plist: runs the simulated usbmuxd with the scenario's devices, prints
// the USBMUXD_SOCKET_ADDRESS line for clients, and serves until it is killed (SIGINT, SIGTERM,
// SIGHUP).
//
// While it runs, lines on standard input change the devices, for trying things out by hand:
//   list | attach UDID | detach UDID | lock UDID | unlock UDID | cut UDID
//   pairing UDID Paired|HostUnknown|TrustPending|UserDenied|TrustRevoked
//   refuse UDID SERVICE ERROR | allow UDID SERVICE | refuseconnect UDID COUNT
// Answers go to standard error; end of input changes nothing.
#include "DeviceSim/DeviceSim.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using devicesim::Device;

std::shared_ptr<Device> find(const std::vector<std::shared_ptr<Device>>& devices, const std::string& udid) {
    for (const auto& d : devices)
        if (d->udid() == udid) return d;
    return nullptr;
}

void describe(const Device& d) {
    fprintf(stderr, "devicesim: device %s (%s%s)%s\n", d.udid().c_str(), devicesim::pairingStateName(d.pairingState()),
            d.locked() ? ", locked" : "", d.attached() ? "" : ", not attached");
}

// One command line; false when it was not understood.
bool command(const std::string& line, devicesim::Usbmuxd& mux, const std::vector<std::shared_ptr<Device>>& devices) {
    std::istringstream in(line);
    std::string verb, udid, a, b;
    in >> verb >> udid >> a >> b;
    if (verb.empty()) return true;
    if (verb == "list") {
        for (const auto& d : devices) describe(*d);
        return true;
    }
    std::shared_ptr<Device> d = find(devices, udid);
    if (!d) return false;
    if (verb == "attach") mux.attach(d);
    else if (verb == "detach") mux.detach(d);
    else if (verb == "lock") d->lock();
    else if (verb == "unlock") d->unlock();
    else if (verb == "cut") d->cutConnections();
    else if (verb == "refuse" && !b.empty()) d->refuseService(a, b);
    else if (verb == "allow" && !a.empty()) d->allowService(a);
    else if (verb == "refuseconnect" && !a.empty() && a.find_first_not_of("0123456789") == std::string::npos &&
             a.size() <= 4)
        d->refuseConnections(std::stoul(a));
    else if (verb == "pairing") {
        devicesim::PairingState st;
        if (!devicesim::pairingStateFromName(a, &st)) return false;
        d->setPairingState(st);
    } else {
        return false;
    }
    describe(*d);
    return true;
}

}  // namespace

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
        describe(*d);
    }
    printf("USBMUXD_SOCKET_ADDRESS=%s\n", mux->address().c_str());
    fflush(stdout);

    // The reader is left running at exit: a blocking read of standard input cannot be woken.
    std::mutex mu;
    bool stopping = false;
    std::thread([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard<std::mutex> g(mu);
            if (stopping) return;
            if (!command(line, *mux, devices)) fprintf(stderr, "devicesim: not understood: %s\n", line.c_str());
        }
    }).detach();

    int sig = 0;
    sigwait(&stop, &sig);
    std::lock_guard<std::mutex> g(mu);
    stopping = true;
    mux.reset();  // closes every connection and removes the socket and its folder
    fprintf(stderr, "devicesim: stopped\n");
    _exit(0);     // not exit(): the reader thread may still sit in a read of standard input
}
