#include "lib/misc/DynBuf.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"

namespace {

constexpr size_t kFirstCapacity = 128;
constexpr size_t kDoublingLimit = 256 * 1024;

} // namespace

void DynBuf_Init(DynBuf* buffer)
{
   ASSERT(buffer != nullptr);
   buffer->data = nullptr;
   buffer->size = 0;
   buffer->capacity = 0;
}

void DynBuf_Adopt(DynBuf* buffer, size_t capacity, void* block)
{
   ASSERT(buffer != nullptr);
   ASSERT(capacity != 0);
   ASSERT(block != nullptr);
   buffer->data = static_cast<char*>(block);
   buffer->size = 0;
   buffer->capacity = capacity;
}

void DynBuf_Destroy(DynBuf* buffer)
{
   ASSERT(buffer != nullptr);
   free(buffer->data);
   DynBuf_Init(buffer);
}

void* DynBuf_Detach(DynBuf* buffer)
{
   ASSERT(buffer != nullptr);
   void* data = buffer->data;
   buffer->data = nullptr;
   buffer->capacity = 0;
   return data;
}

bool DynBuf_Realloc(DynBuf* buffer, size_t capacity)
{
   ASSERT(buffer != nullptr);
   if (capacity == 0) {
      free(buffer->data);
      buffer->data = nullptr;
      buffer->capacity = 0;
      buffer->size = 0;
      return true;
   }
   void* grown = realloc(buffer->data, capacity);
   if (grown == nullptr) {
      return false;
   }
   buffer->data = static_cast<char*>(grown);
   buffer->capacity = capacity;
   if (buffer->size > capacity) {
      buffer->size = capacity;
   }
   return true;
}

bool DynBuf_Enlarge(DynBuf* buffer, size_t minimumCapacity)
{
   ASSERT(buffer != nullptr);
   size_t capacity = buffer->capacity;
   size_t grown;
   if (capacity == 0) {
      grown = kFirstCapacity;
   } else if (capacity < kDoublingLimit) {
      grown = capacity * 2;
   } else {
      grown = capacity + kDoublingLimit;
   }
   if (grown < minimumCapacity) {
      grown = minimumCapacity;
   }
   if (grown < capacity) {
      return false;
   }
   return DynBuf_Realloc(buffer, grown);
}

bool DynBuf_Insert(DynBuf* buffer, size_t offset, const void* bytes, size_t count)
{
   ASSERT(buffer != nullptr);
   ASSERT(offset <= buffer->size);
   if (count == 0) {
      return true;
   }
   ASSERT(bytes != nullptr);
   size_t size = buffer->size + count;
   if (size < buffer->size) {
      return false;
   }
   if (size > buffer->capacity && !DynBuf_Enlarge(buffer, size)) {
      return false;
   }
   memmove(buffer->data + offset + count, buffer->data + offset, buffer->size - offset);
   memcpy(buffer->data + offset, bytes, count);
   buffer->size = size;
   return true;
}

bool DynBuf_Append(DynBuf* buffer, const void* bytes, size_t count)
{
   ASSERT(buffer != nullptr);
   return DynBuf_Insert(buffer, buffer->size, bytes, count);
}

bool DynBuf_Trim(DynBuf* buffer)
{
   ASSERT(buffer != nullptr);
   return DynBuf_Realloc(buffer, buffer->size);
}

void DynBuf_SetSize(DynBuf* buffer, size_t size)
{
   ASSERT(buffer != nullptr);
   ASSERT(size <= buffer->capacity);
   buffer->size = size;
}
