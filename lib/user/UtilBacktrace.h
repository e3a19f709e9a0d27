#pragma once

#include <cstdint>

// The calling thread's stack in readable form, and the loader's view of a code address.

// A printf-like line writer and its data.
typedef void (*UtilOutputFunction)(void* data, const char* format, ...)
   __attribute__((format(printf, 2, 3)));

// The dynamic linker's answer for a code address: its module's load address and file name, and,
// when asked (either out may be null), the nearest symbol's address and name. False when it
// knows nothing of the address.
bool Util_AddressInfo(const void* address, uintptr_t* loadAddress, const char** fileName,
                      uintptr_t* symbolAddress, const char** symbolName);

// Walks the frame-pointer chain (the program must keep frame pointers) and writes one line per
// frame, then the same frames with their symbols. Allocates nothing and takes no lock, so a crash
// handler may use it. A bug number of 0 means none.
void Util_Backtrace(int bugNumber, UtilOutputFunction output, void* data);
