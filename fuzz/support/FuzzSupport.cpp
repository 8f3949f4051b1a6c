/*
 * Gives the fuzz targets their common ground: it silences the library's log before the first
 * input, hands out one scratch folder per process, writes input files and compares results. A
 * target calls the comparisons itself and ends the run through Fail when one says no. Fail aborts,
 * so the scratch folder then stays on disk: its removal hangs on the destructor of a static
 * object.
 */
#include "support/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "Platform/LogHandler/LogHandler.h"

namespace fs = std::filesystem;

namespace {

// The library logs every damaged input; at thousands of inputs a second
// that would drown libFuzzer's own report.
void DropLogLine(void*, const LogHandlerRecord*) {}

// The scratch folder, removed when the process ends normally.
struct Scratch {
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "trellis-fuzz-XXXXXX").string();
        // mkdtemp fills in the six X characters in place, so it needs a writable buffer, and the
        // name is taken only afterwards.
        if (!mkdtemp(pattern.data())) fuzz::Fail("cannot make a scratch folder");
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string dir;
};

}  // namespace

// libFuzzer calls this once before the first input, for every target.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    LogHandlerSetSink(DropLogLine, nullptr);
    return 0;
}

namespace fuzz {

const std::string& ScratchDir() {
    static const Scratch scratch;
    return scratch.dir;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::error_code ignored;
    // The error is not looked at here because fopen below then fails too and stops the run.
    fs::create_directories(fs::path(path).parent_path(), ignored);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) Fail("cannot write into the scratch folder");
    if (size > 0 && std::fwrite(data, 1, size, file) != size) Fail("short write");
    if (std::fclose(file) != 0) Fail("cannot close a scratch file");
}

namespace {

// Sizes are compared before each walk because only x's end is tested: with fewer entries in y the
// second iterator would run past its end. Ids are left out, since a reload gives new ones.
bool SameContact(const ST_CONTACT_USER_INFO& x, const ST_CONTACT_USER_INFO& y) {
    if (x.base != y.base || x.other.size() != y.other.size()) return false;
    for (auto g = x.other.begin(), h = y.other.begin(); g != x.other.end(); ++g, ++h) {
        if (g->first != h->first || g->second.size() != h->second.size()) return false;
        for (auto i = g->second.begin(), j = h->second.begin(); i != g->second.end(); ++i, ++j) {
            if (i->first != j->first || i->second.fields != j->second.fields ||
                i->second.modified != j->second.modified)
                return false;
        }
    }
    return true;
}

}  // namespace

bool WithinPlistLimits(plist_t root, size_t maxDepth, size_t maxNodes) {
    // Each pending node with the number of non-empty containers above it.
    std::vector<std::pair<plist_t, size_t>> pending{{root, 0}};
    size_t nodes = 0;
    while (!pending.empty()) {
        const auto [node, above] = pending.back();
        pending.pop_back();
        if (++nodes > maxNodes) return false;
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_ARRAY) {
            const uint32_t n = plist_array_get_size(node);
            // An empty container adds no level: with maxDepth 6, a seventh nested array passes
            // when empty and fails (6 + 1 > 6) when it holds anything.
            if (n > 0 && above + 1 > maxDepth) return false;
            for (uint32_t i = 0; i < n; ++i) pending.emplace_back(plist_array_get_item(node, i), above + 1);
        } else if (type == PLIST_DICT) {
            const uint32_t n = plist_dict_get_size(node);
            if (n > 0 && above + 1 > maxDepth) return false;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (uint32_t i = 0; i < n; ++i) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                std::free(key);
                ++nodes;  // the key's own node
                if (value) pending.emplace_back(value, above + 1);
            }
            std::free(it);
        }
    }
    // Keys are counted after the check at the top of the loop, so the last dictionary can still
    // push the count over.
    return nodes <= maxNodes;
}

bool SameContactsReversed(const MAP_CONTACT_USER_INFO& a, const MAP_CONTACT_USER_INFO& b) {
    if (a.size() != b.size()) return false;
    // Ids 1, 2, 3 come back as -1, -2, -3, which the map orders -3, -2, -1: b's last entry pairs
    // with a's first.
    auto y = b.rbegin();
    for (auto x = a.begin(); x != a.end(); ++x, ++y) {
        if (!SameContact(x->second, y->second)) return false;
    }
    return true;
}

void Fail(const char* reason) {
    std::fprintf(stderr, "fuzz target check failed: %s\n", reason);
    std::abort();
}

}  // namespace fuzz
