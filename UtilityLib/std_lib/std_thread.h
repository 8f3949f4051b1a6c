// Threads and thin wrappers over POSIX mutexes.
#pragma once

#include <pthread.h>

typedef void* (*STD_THREAD_PROC)(void*);

// Starts a joinable thread; the handle is stored only on success. A null
// function starts nothing and gives false.
bool std_thread_create(STD_THREAD_PROC proc, void* argument, pthread_t* handle);
bool std_thread_wait(pthread_t handle);
// Deferred cancellation: the thread ends at its next cancellation point and
// still has to be joined.
bool std_thread_kill(pthread_t handle);

// Platform results (0 for success). The mutex is owned by the caller; a null
// mutex gives EINVAL.
int std_thread_lock_init(pthread_mutex_t* mutex);
int std_thread_lock_enter(pthread_mutex_t* mutex);
int std_thread_lock_leave(pthread_mutex_t* mutex);
int std_thread_lock_delete(pthread_mutex_t* mutex);
