#pragma once

#include <cstddef>

// A growable byte buffer owned by its caller (usually on the stack). The storage belongs to the
// buffer until DynBuf_Detach hands it out (release with free) or DynBuf_Destroy releases it.
struct DynBuf {
   char* data;
   size_t size;      // bytes in use
   size_t capacity;  // bytes allocated
};

void DynBuf_Init(DynBuf* buffer);
// The heap block becomes the storage, with size 0.
void DynBuf_Adopt(DynBuf* buffer, size_t capacity, void* block);
void DynBuf_Destroy(DynBuf* buffer);
// Hands out the storage; the buffer must be initialised again before further use.
void* DynBuf_Detach(DynBuf* buffer);
// To exactly that capacity; false (buffer unchanged) when reallocation fails.
bool DynBuf_Realloc(DynBuf* buffer, size_t capacity);
// Grows to at least the minimum: 128 bytes first, doubling below 256 KiB, then by 256 KiB.
bool DynBuf_Enlarge(DynBuf* buffer, size_t minimumCapacity);
bool DynBuf_Insert(DynBuf* buffer, size_t offset, const void* bytes, size_t count);
bool DynBuf_Append(DynBuf* buffer, const void* bytes, size_t count);
// Gives back the capacity beyond the size.
bool DynBuf_Trim(DynBuf* buffer);
void DynBuf_SetSize(DynBuf* buffer, size_t size);
