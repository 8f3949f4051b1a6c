#include "UtilityLib/std_lib/std_thread.h"

#include <cerrno>

bool std_thread_create(STD_THREAD_PROC proc, void* argument, pthread_t* handle) {
    // Starting a thread on a null function would crash it at once.
    if (!proc) return false;
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, proc, argument) != 0 || thread == pthread_t{}) return false;
    if (handle) *handle = thread;
    return true;
}

bool std_thread_wait(pthread_t handle) {
    if (handle == pthread_t{}) return false;
    return pthread_join(handle, nullptr) == 0;
}

bool std_thread_kill(pthread_t handle) {
    if (handle == pthread_t{}) return false;
    return pthread_cancel(handle) == 0;
}

// A null mutex is refused with EINVAL rather than dereferenced.
int std_thread_lock_init(pthread_mutex_t* mutex) {
    return mutex ? pthread_mutex_init(mutex, nullptr) : EINVAL;
}

int std_thread_lock_enter(pthread_mutex_t* mutex) {
    return mutex ? pthread_mutex_lock(mutex) : EINVAL;
}

int std_thread_lock_leave(pthread_mutex_t* mutex) {
    return mutex ? pthread_mutex_unlock(mutex) : EINVAL;
}

int std_thread_lock_delete(pthread_mutex_t* mutex) {
    return mutex ? pthread_mutex_destroy(mutex) : EINVAL;
}
