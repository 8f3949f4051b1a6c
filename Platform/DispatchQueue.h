// The shared concurrent background queue of default priority.
#pragma once

namespace platform {

// Runs work(context) once on one of the queue's threads and returns at once.
// Several tasks may run at the same time.
void dispatchGlobalAsync(void* context, void (*work)(void*));

}  // namespace platform
