// Child processes, signals, process lookup by name, dynamic libraries, sleeping.
#pragma once

#include <string>
#include <vector>

// Runs the command line through /bin/sh; the id is stored only once the child exists.
bool ps_createProcess(std::string commandLine, int* processId = nullptr, bool wait = false);
// SIGKILL to one process; an id of 0 or less signals nothing. Always true.
bool ps_killProcess(int processId);
// SIGTERM to every process whose short name contains name as plain text.
bool ps_killAllProcess(const char* name);
void ps_sleep(int milliseconds);
bool ps_ExistProcess(const char* name);

// Null for a null name or one of PATH_MAX bytes or more.
void* ps_loadLibrary(const char* path);
void* ps_getProcAddress(void* library, const char* symbol);
// Always null: a library handle offset by a byte count is no address.
void* ps_getProcAddress(const char* libraryPath, int offset);

bool ps_getAllProcessID(std::vector<int>& processIds);
bool ps_getProcessNameByID(int processId, std::string& name);
bool ps_getEnv(std::string name, std::string& value);
bool ps_addEnv(std::string name, std::string value);
bool ps_killProcessWhenPathInFolder(const std::vector<std::string>& paths,
                                    const std::vector<std::string>& folders);
