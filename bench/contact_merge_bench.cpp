// Merging a contact file into the device's contacts: n source contacts into
// n destination contacts, half of them matching a destination contact (same
// name in another letter case, same phone), half new. Each size's result is
// first held against the plain walk over the whole destination, fields
// inserted by lookups included; doubling n should cost about twice the time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Module/Trellis/protocol/ContactMerge.h"
#include "tests/contacts/support/MergeReference.h"

namespace {

const int kRunsPerRepetition = 2;

struct Input {
    MAP_CONTACT_USER_INFO src;
    MAP_CONTACT_USER_INFO dst;
    bool checked = false;
    std::string difference;
};

std::string Numbered(const char* format, int n) {
    char text[64];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

void AddItem(ST_CONTACT_USER_INFO& c, int type, int itemId, const std::string& value,
             const std::string& label) {
    auto& fields = c.other[type][itemId].fields;
    fields["value"] = value;
    fields["type"] = label;
}

ST_CONTACT_USER_INFO DeviceContact(int id) {
    ST_CONTACT_USER_INFO c;
    c.id = id;
    c.base["first name"] = Numbered("Given%06d", id);
    // Every third contact has no last name: the search's lookups add it.
    if (id % 3 != 0) c.base["last name"] = "Family";
    if (id % 5 != 0) c.base["company name"] = Numbered("Company %d", id % 100);
    AddItem(c, CONTACT_TYPE_PHONE, 1, Numbered("+1 555 %07d", id), "mobile");
    AddItem(c, CONTACT_TYPE_EMAIL, 1, Numbered("given%06d@example.com", id), "home");
    AddItem(c, CONTACT_TYPE_DATE, 1, "", "anniversary");
    return c;
}

Input& InputOf(int n) {
    static std::map<int, Input> inputs;
    Input& input = inputs[n];
    if (!input.dst.empty()) return input;
    for (int id = 1; id <= n; ++id) input.dst[id] = DeviceContact(id);
    for (int k = 1; k <= n; ++k) {
        ST_CONTACT_USER_INFO c;
        if (k % 2 == 1) {
            // Same person as device contact k: upper-cased name, same phone,
            // a second e-mail address, a date for the empty one, notes.
            c = DeviceContact(k);
            c.base["first name"] = Numbered("GIVEN%06d", k);
            c.base["notes"] = "from the file";
            AddItem(c, CONTACT_TYPE_EMAIL, 2, Numbered("work%06d@example.com", k), "other");
            c.other[CONTACT_TYPE_EMAIL][2].fields["label"] = "office";
            AddItem(c, CONTACT_TYPE_DATE, 1, "plist$$PLIST_DATE$$__86400", "anniversary");
        } else {
            c = DeviceContact(n + k);
        }
        c.id = -k;
        input.src[-k] = c;
    }
    return input;
}

void BM_ContactMerge(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Input& input = InputOf(n);
    if (!input.checked) {
        MAP_CONTACT_USER_INFO src = input.src, dst = input.dst;
        MAP_CONTACT_USER_INFO refSrc = input.src, refDst = input.dst;
        CContactMerge merge;
        merge.DoMerge(src, dst, nullptr);
        const MergeReferenceCounts counts = ReferenceMerge(refSrc, refDst);
        input.difference = DescribeCollectionDifference(refDst, dst) +
                           DescribeCollectionDifference(refSrc, src);
        if (counts.inserted != merge.m_nInsertCount || counts.merged != merge.m_nMergeCount)
            input.difference += "counters differ;";
        if (merge.m_nInsertCount != n / 2 || merge.m_nMergeCount != n - n / 2)
            input.difference += "not half matching;";
        input.checked = true;
    }
    if (!input.difference.empty()) {
        state.SkipWithError(("result differs from the plain walk: " + input.difference.substr(0, 200)).c_str());
        return;
    }
    // Each run merges fresh copies; making and freeing them is not timed.
    for (auto _ : state) {
        state.PauseTiming();
        {
            MAP_CONTACT_USER_INFO src = input.src, dst = input.dst;
            state.ResumeTiming();
            CContactMerge merge;
            merge.DoMerge(src, dst, nullptr);
            benchmark::DoNotOptimize(merge.m_nMergeCount);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

BENCHMARK(BM_ContactMerge)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)
    ->Iterations(kRunsPerRepetition)->Repetitions(12)->ReportAggregatesOnly(true)
    // The least disturbed repetition: the machine is shared.
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    // Freed chunks are coalesced at once instead of waiting in the fast
    // lists: the copies the harness frees between runs would otherwise be
    // swept up by the first large request inside the next timed merge, and
    // the figures would follow the harness's garbage instead of the merge.
    mallopt(M_MXFAST, 0);
    // The two sizes' repetitions take turns, so a busy spell of the shared
    // machine falls on both and not on one side of the ratio; a flag given
    // on the command line still wins.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
