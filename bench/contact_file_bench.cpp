// Contact file save and load of 20,000 contacts (about 8 sub-records each),
// beside a plain stdio write and read of the same number of bytes in 4 KiB
// pieces, in the same run; destroying a loaded collection; and copying one,
// which makes the same allocations as a load and so is its floor. All report
// bytes per second; the load also reports its peak memory against the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "Module/Trellis/tool/DBSave.h"

namespace {

constexpr int kContacts = 20000;
constexpr size_t kPlainPiece = 4096;

ST_CONTACT_OTHER_ITEM_INFO Item(const char* entity, std::string value, const char* type) {
    ST_CONTACT_OTHER_ITEM_INFO item;
    item.fields["com.apple.syncservices.RecordEntityName"] = entity;
    item.fields["value"] = std::move(value);
    item.fields["type"] = type;
    return item;
}

MAP_CONTACT_USER_INFO MakeCollection() {
    MAP_CONTACT_USER_INFO contacts;
    for (int i = 1; i <= kContacts; ++i) {
        ST_CONTACT_USER_INFO& c = contacts[i];
        c.id = i;
        const std::string n = std::to_string(i);
        c.base["com.apple.syncservices.RecordEntityName"] = "com.apple.contacts.Contact";
        c.base["first name"] = "First" + n;
        c.base["last name"] = "Lastname" + n;
        c.base["company name"] = "Company " + n + " Ltd";
        c.base["job title"] = "Engineer";
        c.base["image"] = "/tmp/cache/contact_backup/imageData/" + n + "_1_0.png";
        if (i % 4 == 0) c.base["notes"] = "Met at the conference in " + n;
        c.other[3][0] = Item("com.apple.contacts.Phone Number", "+1 555 01" + n, "mobile");
        c.other[3][1] = Item("com.apple.contacts.Phone Number", "+1 555 02" + n, "home");
        c.other[3][2] = Item("com.apple.contacts.Phone Number", "+1 555 03" + n, "work");
        c.other[4][0] = Item("com.apple.contacts.Email Address", "first" + n + "@example.com", "home");
        c.other[4][1] = Item("com.apple.contacts.Email Address", "l" + n + "@work.example.org", "work");
        ST_CONTACT_OTHER_ITEM_INFO address = Item("com.apple.contacts.Street Address", "", "home");
        address.fields.erase("value");
        address.fields["street"] = n + " Main Street";
        address.fields["city"] = "Springfield";
        address.fields["postal code"] = "12345";
        address.fields["country code"] = "us";
        c.other[5][0] = address;
        c.other[12][0] = Item("com.apple.contacts.Date", "plist$$PLIST_DATE$$__" + n + "000", "anniversary");
        c.other[22][0] = Item("com.apple.contacts.URL", "https://example.com/" + n, "homepage");
    }
    return contacts;
}

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/contact-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        contactPath = dir + "/contact.db";
        plainPath = dir + "/plain.bin";
        contacts = MakeCollection();
        CDBSave::SaveContactToFile(contactPath, &contacts);
        FILE* f = std::fopen(contactPath.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        bytes = static_cast<size_t>(std::ftell(f));
        std::fclose(f);
        data.assign(bytes, 'x');
    }
    ~Fixture() {
        std::remove(contactPath.c_str());
        std::remove(plainPath.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, contactPath, plainPath;
    MAP_CONTACT_USER_INFO contacts;
    size_t bytes = 0;
    std::vector<char> data;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_ContactFileSave(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(CDBSave::SaveContactToFile(f.contactPath, &f.contacts));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when unknown.
int64_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::atoll(line.c_str() + field.size() + 1) * 1024;
    }
    return 0;
}

// Starts counting the peak resident size afresh (Linux: "5" to clear_refs).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Load(benchmark::State& state, const Fixture& f, MAP_CONTACT_USER_INFO& loaded) {
    if (!CDBSave::LoadContactFromFile(f.contactPath, &loaded) || loaded.size() != kContacts)
        state.SkipWithError("load failed");
}

// Releasing the collection is its owner's cost (BM_ContactFileDestroy), not
// the reader's; that includes the allocator's deferred merging of the freed
// blocks, which the next large allocation would otherwise pay.
void Release(MAP_CONTACT_USER_INFO& loaded) {
    loaded.clear();
    malloc_trim(0);
}

void BM_ContactFileLoad(benchmark::State& state) {
    Fixture& f = Shared();
    CDBSave::SaveContactToFile(f.contactPath, &f.contacts);
    int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        const int64_t before = StatusBytes("VmRSS");
        state.ResumeTiming();
        MAP_CONTACT_USER_INFO loaded;
        Load(state, f, loaded);
        benchmark::DoNotOptimize(loaded);
        state.PauseTiming();
        peak = std::max(peak, StatusBytes("VmHWM") - before);
        Release(loaded);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    // What a load holds at its highest, the collection included.
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_per_file_byte"] = static_cast<double>(peak) / static_cast<double>(f.bytes);
}

// Destroying a loaded collection, as a reload does before it reads.
void BM_ContactFileDestroy(benchmark::State& state) {
    Fixture& f = Shared();
    CDBSave::SaveContactToFile(f.contactPath, &f.contacts);
    for (auto _ : state) {
        state.PauseTiming();
        auto* loaded = new MAP_CONTACT_USER_INFO;
        Load(state, f, *loaded);
        state.ResumeTiming();
        delete loaded;
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_PlainBufferedWrite(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        FILE* out = std::fopen(f.plainPath.c_str(), "wb");
        for (size_t done = 0; done < f.bytes; done += kPlainPiece)
            std::fwrite(f.data.data() + done, 1, std::min(kPlainPiece, f.bytes - done), out);
        std::fclose(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_PlainBufferedRead(benchmark::State& state) {
    Fixture& f = Shared();
    std::vector<char> buffer(kPlainPiece);
    for (auto _ : state) {
        FILE* in = std::fopen(f.contactPath.c_str(), "rb");
        size_t total = 0, got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) total += got;
        std::fclose(in);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

// Copying the collection in memory: the cost of building the model alone,
// the floor under any reader of it.
void BM_CollectionCopy(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        MAP_CONTACT_USER_INFO copy = f.contacts;
        benchmark::DoNotOptimize(copy);
        state.PauseTiming();
        Release(copy);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

BENCHMARK(BM_ContactFileSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBufferedWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContactFileLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContactFileDestroy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBufferedRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectionCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
