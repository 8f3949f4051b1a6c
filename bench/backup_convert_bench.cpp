// Converting a device backup's address book: persons per second for backups
// of growing size, each person with three phone numbers, two e-mail
// addresses, one street address and a thumbnail. The time should grow
// linearly with the number of persons.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "Module/Trellis/protocol/ContactParseDB.h"
#include "Platform/LogHandler/LogHandler.h"
#include "tests/contacts/support/backup_builder.h"

namespace fs = std::filesystem;

namespace {

// The real schemas lie in the shared folder beside the source tree.
const std::string kFixtures = std::string(TRELLIS_SHARED_DIR) + "/fixtures/ios-backup-addressbook";

void DropLog(void*, const LogHandlerRecord*) {}

class Backups {
public:
    ~Backups() {
        std::error_code ec;
        for (const auto& entry : m_dirs) {
            if (!entry.second.empty()) fs::remove_all(entry.second, ec);
        }
    }

    // A backup folder of the given number of persons, built once; empty when
    // no temporary folder could be made.
    const std::string& Get(int persons) {
        auto found = m_dirs.find(persons);
        if (found != m_dirs.end()) return found->second;
        char pattern[] = "/tmp/backup-bench-XXXXXX";
        const std::string dir = mkdtemp(pattern) ? pattern : "";
        if (!dir.empty()) Build(dir, persons);
        return m_dirs[persons] = dir;
    }

private:
    static void Build(const std::string& dir, int persons) {
        backup::BackupBuilder b(dir, backup::Layout::kHashed, backup::SchemaFile(kFixtures, "ios16"),
                                backup::ImagesSchemaFile(kFixtures));
        for (int i = 0; i < persons; ++i) {
            backup::Person p;
            p.first = "First" + std::to_string(i);
            p.last = "Last" + std::to_string(i);
            p.organization = "Company " + std::to_string(i % 97);
            p.birthday = std::to_string(-1000000 + i * 86400) + ".000000";
            const int id = b.AddPerson(p);
            b.AddValue(id, 3, 0, "_$!<Mobile>!$_", "+1 555 " + std::to_string(100000 + i));
            b.AddValue(id, 3, 1, "_$!<Home>!$_", "+1 556 " + std::to_string(100000 + i));
            b.AddValue(id, 3, 2, "_$!<WorkFAX>!$_", "+1 557 " + std::to_string(100000 + i));
            b.AddValue(id, 4, 0, "_$!<Home>!$_", "p" + std::to_string(i) + "@home.example");
            b.AddValue(id, 4, 1, "Club", "p" + std::to_string(i) + "@club.example");
            b.AddAddress(id, 0, "_$!<Home>!$_",
                         {{"Street", std::to_string(i) + " Main St"},
                          {"ZIP", std::to_string(10000 + i % 89999)},
                          {"City", "Springfield"},
                          {"CountryCode", "us"}});
            b.AddThumbnail(id, 0, backup::MakeThumbnail(4096, static_cast<unsigned>(i)));
        }
        if (!b.Finish()) std::fprintf(stderr, "building the backup failed: %s\n", b.error().c_str());
    }

    std::map<int, std::string> m_dirs;
};

Backups g_backups;

void BM_ConvertBackup(benchmark::State& state) {
    const int persons = static_cast<int>(state.range(0));
    const std::string& dir = g_backups.Get(persons);
    if (dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    LogHandlerSetSink(DropLog, nullptr);
    for (auto _ : state) {
        CContactParseDB parser;
        const int code = parser.Init(dir);
        if (code != 0 || static_cast<int>(parser.GetAllContact().size()) != persons) {
            state.SkipWithError("conversion failed");
            break;
        }
    }
    LogHandlerSetSink(nullptr, nullptr);
    state.SetItemsProcessed(state.iterations() * persons);  // persons per second
    state.SetComplexityN(persons);
}

BENCHMARK(BM_ConvertBackup)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
