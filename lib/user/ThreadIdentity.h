#pragma once

#include <pthread.h>
#include <sys/types.h>

// The identity of the calling thread as logs and lock reports print it. All of it is per
// thread.

pthread_t Thread_Self();
// The kernel thread id, read once per thread and again in a forked child.
pid_t Thread_KernelId();
// "host-<kernel thread id>" until the thread's name is set; at most 31 characters.
const char* Thread_Name();
// True while the thread runs a signal handler that raised its level; nothing here raises it.
bool Thread_InSignal();
