// The kernel's process table, read the way the process-information query of
// sysctl hands it out: an array of fixed-size records with 16-character short names.
#pragma once

#include <cstddef>

namespace platform {

// Short command names keep at most this many characters (then a zero).
constexpr std::size_t kProcShortNameMax = 16;

struct ProcRecord {
    int pid;
    char shortName[kProcShortNameMax + 1];
};

// Names of the query for the table of all processes.
constexpr int kCtlKern = 1;
constexpr int kKernProc = 14;
constexpr int kKernProcAll = 0;

// sysctl-shaped: with buffer null, *length receives a size estimate; otherwise
// up to *length bytes of records are copied and *length receives the bytes
// written. Returns 0, or -1 with errno set (ENOMEM: buffer too small; EINVAL:
// unknown names).
int sysctl(const int* names, unsigned count, void* buffer, std::size_t* length);

namespace testing {
// The next `count` calls of sysctl fail with errno set to `error`.
void failNextProcTableReads(int count, int error);
// Number of sysctl calls so far (reads and size queries).
int procTableCalls();
}  // namespace testing

}  // namespace platform
