// Backing up 10,000 contacts (about 8 sub-records each, a 20 KB photo on every tenth) from the
// simulated device through the sync session, against moving the same number of bytes through
// the same simulated usbmuxd with libimobiledevice's AFC client reading one file.
//
// The simulated device runs in a child process, so the peak memory reported (peak_rss_MB, the
// growth of this process's high-water mark over the runs) is the host's alone; data_MB is the
// size of the frames the device sends. BM_HostIntake is the host's own share of a read: the
// same frames decoded and taken in without a device.
#include "DeviceSim/DeviceSim.h"
#include "Module/DeviceManager/AMDevice.h"
#include "Module/Trellis/SyncSocket.h"
#include "Module/Trellis/protocol/AppProtocol.h"
#include "Module/Trellis/protocol/ContactDataParse.h"
#include "Module/Trellis/protocol/ContactProtocol.h"
#include "Platform/LogHandler/LogHandler.h"
#include "Platform/MobileDevice.h"
#include "Platform/RunLoop.h"

#include <benchmark/benchmark.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

using devicesim::Plist;

namespace {

constexpr int kContacts = 10000;
constexpr int kPhotoBytes = 20 * 1024;
constexpr size_t kBatchRecords = 100;  // the simulated device's default
const char kUdid[] = "00008110-0000BE7C40000001";
const char kRawFile[] = "/bench/raw.bin";

Plist sub(const char* entity, const std::string& value, const char* type, int owner) {
    Plist r = Plist::dict();
    r.set("com.apple.syncservices.RecordEntityName", Plist::string(entity));
    r.set("value", Plist::string(value));
    r.set("type", Plist::string(type));
    Plist link = Plist::array();
    link.append(Plist::string(std::to_string(owner)));
    r.set("contact", link);
    return r;
}

// The device's records, in the order it sends them: contacts, then sub-records.
std::vector<std::pair<std::string, Plist>> makeRecords() {
    std::vector<std::pair<std::string, Plist>> contacts, subs;
    std::string photo(kPhotoBytes, '\0');
    for (int i = 0; i < kPhotoBytes; ++i) photo[i] = static_cast<char>(i * 131 + 7);
    for (int id = 1; id <= kContacts; ++id) {
        Plist c = Plist::dict();
        c.set("com.apple.syncservices.RecordEntityName", Plist::string("com.apple.contacts.Contact"));
        c.set("first name", Plist::string("First" + std::to_string(id)));
        c.set("last name", Plist::string("Last" + std::to_string(id)));
        c.set("company name", Plist::string("Company " + std::to_string(id % 97)));
        c.set("display as company", Plist::string("person"));
        if (id % 10 == 0) c.set("image", Plist::data(photo));
        contacts.emplace_back(std::to_string(id), c);
        const std::string n = std::to_string(id);
        subs.emplace_back("3/" + n + "/0", sub("com.apple.contacts.Phone Number", "+1 555 " + n, "mobile", id));
        subs.emplace_back("3/" + n + "/1", sub("com.apple.contacts.Phone Number", "+1 556 " + n, "work", id));
        subs.emplace_back("3/" + n + "/2", sub("com.apple.contacts.Phone Number", "+1 557 " + n, "home", id));
        subs.emplace_back("4/" + n + "/0", sub("com.apple.contacts.Email Address", "p" + n + "@example.org", "work", id));
        subs.emplace_back("4/" + n + "/1", sub("com.apple.contacts.Email Address", "q" + n + "@example.org", "home", id));
        subs.emplace_back("22/" + n + "/0", sub("com.apple.contacts.URL", "https://example.org/" + n, "home page", id));
        subs.emplace_back("23/" + n + "/0", sub("com.apple.contacts.Related Name", "Friend " + n, "friend", id));
        Plist street = sub("com.apple.contacts.Street Address", "", "home", id);
        street.set("street", Plist::string(n + " Main Street"));
        street.set("city", Plist::string("Springfield"));
        street.set("postal code", Plist::string("12345"));
        subs.emplace_back("5/" + n + "/0", street);
    }
    contacts.insert(contacts.end(), subs.begin(), subs.end());
    return contacts;
}

// The frames the device sends for a read: the record batches, each as one binary property
// list with its 4-byte length.
std::vector<std::string> frames(const std::vector<std::pair<std::string, Plist>>& records) {
    std::vector<std::string> out;
    for (size_t i = 0; i < records.size(); i += kBatchRecords) {
        Plist m = Plist::array();
        m.append(Plist::string("SDMessageProcessChanges"));
        m.append(Plist::string("com.apple.Contacts"));
        Plist dict = Plist::dict();
        for (size_t j = i; j < std::min(records.size(), i + kBatchRecords); ++j) dict.set(records[j].first, records[j].second);
        m.append(dict);
        m.append(Plist::boolean(true));
        m.append(Plist::string("___EmptyParameterString___"));
        const std::string body = m.toBinary();
        const uint32_t n = static_cast<uint32_t>(body.size());
        std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                             static_cast<char>(n)};
        out.push_back(frame + body);
    }
    return out;
}

// A value of /proc/self/status in kB ("VmHWM:", "VmRSS:").
long statusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atol(line + std::strlen(key));
    if (f) std::fclose(f);
    return kb;
}

// Gives freed memory back and restarts the high-water mark at the present size, so the
// peak seen afterwards is the growth of what follows; the present size in kB.
long restartPeak() {
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return statusKb("VmRSS:");
}

struct Setup {
    pid_t child = -1;
    size_t bytes = 0;
    std::vector<std::string> frames;  // what the device sends for a read, for the host alone
    am_device device = nullptr;
    std::shared_ptr<AMDevice> object;
    std::string folder;
};

am_device g_arrived = nullptr;
std::promise<void>* g_arrival = nullptr;

void onNotification(am_device_notification_callback_info* info, void*) {
    if (info->msg == kAMDeviceArrived && !g_arrived) {
        g_arrived = info->dev;
        g_arrival->set_value();
    }
}

// Starts the simulated device in a child process and subscribes to it here.
Setup* g_setup = nullptr;

Setup& setup() {
    if (g_setup) return *g_setup;
    Setup* s = g_setup = new Setup;
    auto records = makeRecords();
    s->frames = frames(records);
    for (const auto& f : s->frames) s->bytes += f.size();
    int fds[2];
    if (pipe(fds) != 0) abort();
    s->child = fork();
    if (s->child == 0) {
        close(fds[0]);
        std::unique_ptr<devicesim::Usbmuxd> mux = devicesim::Usbmuxd::start();
        auto dev = devicesim::Device::create(kUdid);
        Plist all = Plist::dict();
        for (auto& [k, r] : records) all.set(k, std::move(r));
        dev->setContactRecords(all);
        std::string raw(s->bytes, 'r');
        dev->putFile("com.apple.afc", kRawFile, raw);
        mux->attach(dev);
        std::string address = mux->address() + "\n";
        if (write(fds[1], address.data(), address.size()) < 0) _exit(1);
        for (;;) pause();
    }
    close(fds[1]);
    char buf[512] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) abort();
    std::string address(buf, static_cast<size_t>(n));
    address.erase(address.find('\n'));
    setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
    std::promise<void> arrival;
    g_arrival = &arrival;
    std::thread([] {
        am_device_notification subscription = nullptr;
        AMDeviceNotificationSubscribe(&onNotification, 0, 1, nullptr, &subscription);
        for (;;) RunLoop::current()->run();
    }).detach();
    if (arrival.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) abort();
    s->device = g_arrived;
    s->object = AMDevice::deviceFrom(s->device);
    char folder[] = "/tmp/sync-bench-XXXXXX";
    s->folder = mkdtemp(folder);
    LogHandlerSetLogFile((s->folder + "/log.txt").c_str());
    return *s;
}

void BM_BackupContacts(benchmark::State& state) {
    Setup& s = setup();
    const long before = restartPeak();
    for (auto _ : state) {
        CSyncSocket socket(s.object.get());
        if (!socket.m_nSocket) {
            state.SkipWithError("no sync socket");
            return;
        }
        CContactProtocol protocol;
        protocol.Init(socket.m_nSocket);
        protocol.SetBackupDir(s.folder + "/backup");
        if (protocol.Backup(nullptr) != 0) {
            state.SkipWithError("backup failed");
            return;
        }
        if (protocol.GetAllData()->size() != static_cast<size_t>(kContacts)) {
            state.SkipWithError("wrong contact count");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
    state.counters["data_MB"] = static_cast<double>(s.bytes) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(statusKb("VmHWM:") - before) / 1024.0;
}

// The host's own share of a read: the device's frames, already in memory, through the frame
// decoding and the record intake (images written), without a device or a socket.
void BM_HostIntake(benchmark::State& state) {
    Setup& s = setup();
    CContactDataParse* parser = CContactDataParse::GetInstance();
    for (auto _ : state) {
        parser->Reset();
        bool first = true;
        for (const auto& f : s.frames) {
            plist_t message = nullptr;
            if (SyncFrameParse(f.data(), f.size(), &message) != 0) {
                state.SkipWithError("frame refused");
                return;
            }
            if (first)
                parser->OnRecvBaseInfo(s.folder + "/intake", message);
            else
                parser->OnRecvOtherInfo(s.folder + "/intake", message);
            first = false;
            plist_free(message);
        }
        if (parser->m_mapContact.size() != static_cast<size_t>(kContacts)) {
            state.SkipWithError("wrong contact count");
            return;
        }
    }
    parser->Reset();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

void BM_RawTransfer(benchmark::State& state) {
    Setup& s = setup();
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        idevice_t device = nullptr;
        lockdownd_client_t lockdown = nullptr;
        lockdownd_service_descriptor_t service = nullptr;
        afc_client_t afc = nullptr;
        uint64_t handle = 0;
        size_t total = 0;
        if (idevice_new_with_options(&device, kUdid, IDEVICE_LOOKUP_USBMUX) == IDEVICE_E_SUCCESS &&
            lockdownd_client_new_with_handshake(device, &lockdown, "bench") == LOCKDOWN_E_SUCCESS &&
            lockdownd_start_service(lockdown, "com.apple.afc", &service) == LOCKDOWN_E_SUCCESS &&
            afc_client_new(device, service, &afc) == AFC_E_SUCCESS &&
            afc_file_open(afc, kRawFile, AFC_FOPEN_RDONLY, &handle) == AFC_E_SUCCESS) {
            for (;;) {
                uint32_t got = 0;
                if (afc_file_read(afc, handle, buf.data(), static_cast<uint32_t>(buf.size()), &got) != AFC_E_SUCCESS ||
                    got == 0)
                    break;
                total += got;
            }
            afc_file_close(afc, handle);
        }
        if (afc) afc_client_free(afc);
        if (service) lockdownd_service_descriptor_free(service);
        if (lockdown) lockdownd_client_free(lockdown);
        if (device) idevice_free(device);
        if (total != s.bytes) {
            state.SkipWithError("raw transfer incomplete");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
    state.counters["data_MB"] = static_cast<double>(s.bytes) / 1e6;
}

BENCHMARK(BM_BackupContacts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawTransfer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HostIntake)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_setup && g_setup->child > 0) {
        kill(g_setup->child, SIGTERM);
        waitpid(g_setup->child, nullptr, 0);
    }
    return 0;
}
