// Converting a device backup's address book: persons per second for backups
// of growing size, each person with three phone numbers, two e-mail
// addresses, one street address and, in the "thumbnails" runs, a thumbnail.
// The time should grow linearly with the number of persons.
//
// Beside it, in the same run, the SQLite floor: what SQLite alone takes for
// the conversion's statements over the same databases, each prepared once,
// every row stepped and every column read, nothing built and nothing
// written. The conversion reports its time as a multiple of that floor
// ("x_floor") and the peak resident memory of the process while it runs
// ("peak_MiB", and "growth_MiB" above the resident size before it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <string>
#include <system_error>
#include <vector>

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
    const std::string& Get(int persons, bool thumbnails) {
        const auto key = std::make_pair(persons, thumbnails);
        auto found = m_dirs.find(key);
        if (found != m_dirs.end()) return found->second;
        char pattern[] = "/tmp/backup-bench-XXXXXX";
        const std::string dir = mkdtemp(pattern) ? pattern : "";
        if (!dir.empty()) Build(dir, persons, thumbnails);
        return m_dirs[key] = dir;
    }

private:
    static void Build(const std::string& dir, int persons, bool thumbnails) {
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
            if (thumbnails) b.AddThumbnail(id, 0, backup::MakeThumbnail(4096, static_cast<unsigned>(i)));
        }
        if (!b.Finish()) std::fprintf(stderr, "building the backup failed: %s\n", b.error().c_str());
    }

    std::map<std::pair<int, bool>, std::string> m_dirs;
};

Backups g_backups;

// ---------------------------------------------------------------------------
// The SQLite floor.

sqlite3* OpenImmutable(const std::string& path) {
    sqlite3* db = nullptr;
    const std::string uri = "file:" + path + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// Reads every column of the row; the sum keeps the reads from being dropped.
long long ReadRow(sqlite3_stmt* stmt) {
    long long sum = 0;
    const int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_BLOB) {
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
        } else if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
            sum += sqlite3_column_int64(stmt, c);
            continue;
        } else {
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
        }
        sum += sqlite3_column_bytes(stmt, c);
    }
    return sum;
}

long long StepAll(sqlite3_stmt* stmt) {
    long long sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) sum += ReadRow(stmt);
    sqlite3_reset(stmt);
    return sum;
}

// Null when the database or the statement is missing.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (db == nullptr) return nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

// The conversion's statements in the conversion's order: persons, labels,
// entry keys, thumbnails, then per person its values and per address its
// entries. False when a database or statement is missing.
bool SqliteFloor(const std::string& dir, long long* checksum) {
    sqlite3* ab = OpenImmutable(backup::AddressBookPath(dir, backup::Layout::kHashed));
    sqlite3* images = OpenImmutable(backup::ImagesPath(dir, backup::Layout::kHashed));
    sqlite3_stmt* person = Prepare(ab, " select ROWID, First , Last ,Organization ,Birthday ,Note from ABPerson ");
    sqlite3_stmt* label = Prepare(ab, " select value from ABMultiValueLabel");
    sqlite3_stmt* key = Prepare(ab, " select value from ABMultiValueEntryKey");
    sqlite3_stmt* values =
        Prepare(ab, "select UID, property,identifier,label,value from ABMultiValue where record_id = ? ");
    sqlite3_stmt* entries = Prepare(ab, "select key,value from ABMultiValueEntry where parent_id = ? ");
    sqlite3_stmt* thumbnails = Prepare(images, "SELECT record_id,data FROM ABThumbnailImage where format = 0");
    const bool ok = person && label && key && values && entries && thumbnails;
    long long sum = 0;
    if (ok) {
        std::vector<int> ids;
        while (sqlite3_step(person) == SQLITE_ROW) {
            sum += ReadRow(person);
            ids.push_back(sqlite3_column_int(person, 0));
        }
        sum += StepAll(label) + StepAll(key) + StepAll(thumbnails);
        for (int id : ids) {
            sqlite3_bind_int(values, 1, id);
            while (sqlite3_step(values) == SQLITE_ROW) {
                sum += ReadRow(values);
                if (sqlite3_column_int(values, 1) == 5) {
                    sqlite3_bind_int(entries, 1, sqlite3_column_int(values, 0));
                    sum += StepAll(entries);
                }
            }
            sqlite3_reset(values);
        }
    }
    for (sqlite3_stmt* stmt : {person, label, key, values, entries, thumbnails}) sqlite3_finalize(stmt);
    sqlite3_close(ab);
    sqlite3_close(images);
    *checksum = sum;
    return ok;
}

// The fastest of a few floor runs, in seconds; negative when it cannot run.
double FloorSeconds(const std::string& dir) {
    double best = -1;
    for (int run = 0; run < 5; ++run) {
        long long checksum = 0;
        const auto start = std::chrono::steady_clock::now();
        if (!SqliteFloor(dir, &checksum)) return -1;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(checksum);
        if (best < 0 || seconds < best) best = seconds;
    }
    return best;
}

// ---------------------------------------------------------------------------
// Resident memory of this process, in MiB, from /proc/self/status.

double StatusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::atof(line.c_str() + prefix.size()) / 1024.0;  // the kernel counts in kB
        }
    }
    return 0;
}

// Sets the peak resident size back to the current one.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---------------------------------------------------------------------------

void BM_SqliteFloor(benchmark::State& state, bool thumbnails) {
    const int persons = static_cast<int>(state.range(0));
    const std::string& dir = g_backups.Get(persons, thumbnails);
    if (dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    for (auto _ : state) {
        long long checksum = 0;
        if (!SqliteFloor(dir, &checksum)) {
            state.SkipWithError("the floor's statements cannot run");
            break;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(state.iterations() * persons);
    state.SetComplexityN(persons);
}

void BM_ConvertBackup(benchmark::State& state, bool thumbnails) {
    const int persons = static_cast<int>(state.range(0));
    const std::string& dir = g_backups.Get(persons, thumbnails);
    if (dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const double floor = FloorSeconds(dir);
    LogHandlerSetSink(DropLog, nullptr);
    double peak = 0;
    double growth = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double before = StatusMiB("VmRSS");
        ResetPeakResident();
        const auto start = std::chrono::steady_clock::now();
        {
            CContactParseDB parser;
            const int code = parser.Init(dir);
            if (code != 0 || static_cast<int>(parser.GetAllContact().size()) != persons) {
                state.SkipWithError("conversion failed");
                break;
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double high = StatusMiB("VmHWM");
        peak = std::max(peak, high);
        growth = std::max(growth, high - before);
    }
    LogHandlerSetSink(nullptr, nullptr);
    state.SetItemsProcessed(state.iterations() * persons);  // persons per second
    state.SetComplexityN(persons);
    state.counters["peak_MiB"] = peak;
    state.counters["growth_MiB"] = growth;
    if (floor > 0 && state.iterations() > 0) {
        state.counters["floor_ms"] = floor * 1000;
        state.counters["x_floor"] = seconds / static_cast<double>(state.iterations()) / floor;
    }
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1250)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

// A thumbnail is one file written, and one removed by the next conversion of
// the same folder; without them the conversion is the databases' work alone.
BENCHMARK_CAPTURE(BM_SqliteFloor, thumbnails, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ConvertBackup, thumbnails, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_SqliteFloor, no_thumbnails, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ConvertBackup, no_thumbnails, false)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
