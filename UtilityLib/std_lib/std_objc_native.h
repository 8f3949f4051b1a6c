// The platform side of the utility library: shell runner, process table,
// program launch, background tasks, executable path, system version, file copy.
#pragma once

#include <string>

// 0 when the child was started, -1 for a null command line, -2 when no child
// could be created. With wait set, status receives the raw wait status (else 0).
int STD_OBJC_System(const char* commandLine, int* processId = nullptr, bool wait = false,
                    int* status = nullptr);
// Whether a process with exactly this short name (at most 16 characters) runs.
bool STD_OBJC_ProcessExist(std::string name);
// Launches program with exactly one argument; nothing waits for it.
bool STD_OBJC_CreateProcess(std::string program, std::string argument);
// Runs task(argument) once on the shared background queue.
void STD_OBJC_ExcuteAsyncTask(void (*task)(void*), void* argument);
// SIGTERM from a background thread; an id of 0 or less signals nothing.
void STD_OBJC_KillProcessByPid(int processId);
// Full path of this process's executable; empty when the platform gives none.
std::string STD_OBJC_GetCurrentAppPath();
// The system's version text immediately followed by its name.
std::string GetOSXVersion();
bool STD_OBJC_FILE_CopyFile(const char* source, const char* destination);

#include <sys/types.h>

#include <vector>

#include "Platform/ProcessTable.h"

namespace std_objc_internal {
// Waits for the child to end, through interruptions; waitpid's result.
__attribute__((visibility("hidden"))) pid_t WaitForChild(pid_t pid, int* status);
// Reads the kernel's table of all processes. False when it could not be read
// (or held no record); shared by the name lookup and the signal-by-name.
__attribute__((visibility("hidden"))) bool ReadProcessTable(std::vector<platform::ProcRecord>& records);
}  // namespace std_objc_internal
