// AFC copies through the simulated device: a 200 MB file host to device and device to host
// with the directory object's copies (10,240 bytes per device call), beside the same bytes
// moved raw over an AFC service connection through the same simulated usbmuxd (one packet
// each way), and the recursive listing of a tree of 10,000 files.
//
//   build/plain/bench/afc_copy_bench
#include "DeviceSim/DeviceSim.h"
#include "Module/DeviceManager/AFCDirectoryAccess.h"
#include "Module/DeviceManager/AMDevice.h"
#include "Platform/MobileDeviceAfc.h"
#include "Platform/RunLoop.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 200u * 1000 * 1000;
constexpr int kTreeFolders = 100;
constexpr int kTreeFilesPerFolder = 100;

// One simulated device, its device object and a media directory, for the whole run.
struct Bench {
    std::shared_ptr<devicesim::Device> sim;
    std::shared_ptr<AMDevice> device;
    std::unique_ptr<AFCMediaDirectory> media;
    AFCConnectionRef raw = nullptr;  // a second AFC service connection, for the raw transfers
    std::string host;                // a scratch folder on the host
    std::string source;              // the 200 MB host file

    Bench() {
        devicesim::Usbmuxd::shared();
        sim = devicesim::Device::create();
        std::promise<am_device> arrived;
        std::thread([&arrived] {
            am_device_notification sub = nullptr;
            AMDeviceNotificationSubscribe(
                [](am_device_notification_callback_info* info, void* context) {
                    if (info->msg != kAMDeviceArrived) return;
                    auto* p = static_cast<std::promise<am_device>*>(context);
                    if (p) p->set_value(info->dev);
                },
                0, 0, &arrived, &sub);
            RunLoop::current()->run();
        }).detach();
        devicesim::Usbmuxd::shared().attach(sim);
        device = AMDevice::deviceFrom(arrived.get_future().get());
        device->deviceConnect();
        device->startSession();
        media = AFCMediaDirectory::initWithAMDevice(*device);
        int32_t socket = device->_startService("com.apple.afc");
        AFCConnectionOpen(socket, 0, &raw);
        device->stopSession();
        device->deviceDisconnect();

        char tmpl[] = "/tmp/afc-bench.XXXXXX";
        host = mkdtemp(tmpl);
        source = host + "/source.bin";
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
        std::ofstream out(source, std::ios::binary);
        for (size_t done = 0; done < kFileBytes; done += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - done)));
        out.close();
        for (int d = 0; d < kTreeFolders; ++d)
            for (int f = 0; f < kTreeFilesPerFolder; ++f)
                sim->putFile("com.apple.afc", "Tree/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    }
    std::string devicePath(const char* name) const { return sim->afcFolder("com.apple.afc") + "/" + name; }
};

Bench& bench() {
    static Bench* b = new Bench;  // lives to the end: the simulated device's threads use it
    return *b;
}

void BM_CopyHostToDevice(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        if (!b.media->copyLocalFileToRemoteFile(b.source, "/up.bin")) state.SkipWithError("upload failed");
        state.PauseTiming();
        fs::remove(b.devicePath("up.bin"));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_CopyDeviceToHost(benchmark::State& state) {
    Bench& b = bench();
    fs::copy_file(b.source, b.devicePath("down.bin"), fs::copy_options::overwrite_existing);
    for (auto _ : state) {
        if (!b.media->copyRemoteFileToLocalFile("/down.bin", b.host + "/down.bin")) state.SkipWithError("download failed");
        state.PauseTiming();
        fs::remove(b.host + "/down.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// The same bytes in one write packet: the host file read whole, then one device call.
void BM_RawHostToDevice(benchmark::State& state) {
    Bench& b = bench();
    std::vector<char> bytes(kFileBytes);
    for (auto _ : state) {
        std::ifstream in(b.source, std::ios::binary);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        AFCFileRef f = 0;
        if (AFCFileRefOpen(b.raw, "/raw-up.bin", 2, &f) != kAFCSuccess ||
            AFCFileRefWrite(b.raw, f, bytes.data(), static_cast<uint32_t>(bytes.size())) != kAFCSuccess)
            state.SkipWithError("raw upload failed");
        AFCFileRefClose(b.raw, f);
        state.PauseTiming();
        fs::remove(b.devicePath("raw-up.bin"));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// The same bytes in one read packet, then written to a host file.
void BM_RawDeviceToHost(benchmark::State& state) {
    Bench& b = bench();
    fs::copy_file(b.source, b.devicePath("raw-down.bin"), fs::copy_options::overwrite_existing);
    std::vector<char> bytes(kFileBytes);
    for (auto _ : state) {
        AFCFileRef f = 0;
        uint32_t n = static_cast<uint32_t>(bytes.size());
        if (AFCFileRefOpen(b.raw, "/raw-down.bin", 1, &f) != kAFCSuccess ||
            AFCFileRefRead(b.raw, f, bytes.data(), &n) != kAFCSuccess || n != bytes.size())
            state.SkipWithError("raw download failed");
        AFCFileRefClose(b.raw, f);
        std::ofstream(b.host + "/raw-down.bin", std::ios::binary).write(bytes.data(), n);
        state.PauseTiming();
        fs::remove(b.host + "/raw-down.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_RecursiveListing10000Files(benchmark::State& state) {
    Bench& b = bench();
    size_t entries = 0;
    for (auto _ : state) {
        auto all = b.media->recursiveDirectoryContents("/Tree");
        if (!all) state.SkipWithError("listing failed");
        entries = all ? all->size() : 0;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTreeFolders * kTreeFilesPerFolder));
}

BENCHMARK(BM_CopyHostToDevice)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawHostToDevice)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyDeviceToHost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawDeviceToHost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RecursiveListing10000Files)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
