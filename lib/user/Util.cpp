#include "lib/user/Util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"

namespace {

[[noreturn]] void OutOfMemory(int bugNumber, const char* file, int line)
{
   if (bugNumber == -1) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
   }
   Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n", file, line,
         bugNumber);
}

} // namespace

void* Util_MustMalloc(size_t size, int bugNumber, const char* file, int line)
{
   void* block = malloc(size);
   if (block == nullptr && size != 0) {
      OutOfMemory(bugNumber, file, line);
   }
   return block;
}

void* Util_MustCalloc(size_t count, size_t size, int bugNumber, const char* file, int line)
{
   void* block = calloc(count, size);
   if (block == nullptr && count != 0 && size != 0) {
      OutOfMemory(bugNumber, file, line);
   }
   return block;
}

char* Util_MustStrdup(const char* string, int bugNumber, const char* file, int line)
{
   if (string == nullptr) {
      return nullptr;
   }
   char* copy = strdup(string);
   if (copy == nullptr) {
      OutOfMemory(bugNumber, file, line);
   }
   return copy;
}

char* Util_MustStrndup(const char* bytes, size_t n, int bugNumber, const char* file, int line)
{
   if (bytes == nullptr) {
      return nullptr;
   }
   char* copy = strndup(bytes, n);
   if (copy == nullptr) {
      OutOfMemory(bugNumber, file, line);
   }
   return copy;
}

void Util_FreeStringList(char** list, int count)
{
   if (list == nullptr) {
      ASSERT(count <= 0);
      return;
   }
   int savedErrno = errno;
   for (int entry = 0; count < 0 ? list[entry] != nullptr : entry < count; entry++) {
      free(list[entry]);
      list[entry] = nullptr;
   }
   free(list);
   errno = savedErrno;
}

void Util_WipeBytes(void* block, size_t size)
{
   if (block == nullptr) {
      return;
   }
   // Through a volatile pointer so the compiler cannot drop the stores before the free.
   volatile unsigned char* bytes = static_cast<volatile unsigned char*>(block);
   for (size_t offset = 0; offset < size; offset++) {
      bytes[offset] = 0;
   }
}

void Util_WipeFreeString(char* string)
{
   if (string == nullptr) {
      return;
   }
   int savedErrno = errno;
   Util_WipeBytes(string, strlen(string));
   free(string);
   errno = savedErrno;
}
