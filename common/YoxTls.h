#pragma once

#include <cstdint>

class YoxLRO;
class YoxMutex;

// The shared library's record of the calling thread, created by the thread-start
// hook and freed by the thread-exit hook. Only its own thread touches it.
class YoxTls {
public:
   // The calling thread's record; fatal when the thread has none.
   static YoxTls* Get();
   // The calling thread's record, or null.
   static YoxTls* Find();
   // Thread hooks: fatal on a second start, or on an exit without a start.
   static void OnThreadStart();
   static void OnThreadExit();
   // The next value of the calling thread's own PCG32 stream.
   static uint32_t NextRandom();

   // The innermost YoxMutex the thread holds; null when it holds none.
   YoxMutex* heldMutex = nullptr;
   // The long-running operation the thread runs; null outside one.
   YoxLRO* currentLro = nullptr;
   uint64_t randomState = 0;
};
