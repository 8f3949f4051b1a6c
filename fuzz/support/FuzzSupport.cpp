#include "support/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
    fs::create_directories(fs::path(path).parent_path(), ignored);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) Fail("cannot write into the scratch folder");
    if (size > 0 && std::fwrite(data, 1, size, file) != size) Fail("short write");
    if (std::fclose(file) != 0) Fail("cannot close a scratch file");
}

namespace {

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

bool SameContactsReversed(const MAP_CONTACT_USER_INFO& a, const MAP_CONTACT_USER_INFO& b) {
    if (a.size() != b.size()) return false;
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
