#include "lib/misc/StrUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/user/Util.h"

char* StrUtil_NextToken(unsigned int* index, const char* string, const char* delimiters)
{
   ASSERT(index != nullptr);
   ASSERT(string != nullptr);
   ASSERT(delimiters != nullptr);
   ASSERT(*index <= strlen(string));

   size_t start = *index + strspn(string + *index, delimiters);
   if (string[start] == '\0') {
      *index = static_cast<unsigned int>(start);
      return nullptr;
   }
   size_t length = strcspn(string + start, delimiters);
   *index = static_cast<unsigned int>(start + length);
   return Util_MustStrndup(string + start, length, -1, __FILE__, __LINE__);
}

bool StrUtil_TakeUint32(uint32_t* value, const char** cursor)
{
   ASSERT(value != nullptr);
   ASSERT(cursor != nullptr);
   ASSERT(*cursor != nullptr);

   errno = 0;
   char* end = nullptr;
   unsigned long parsed = strtoul(*cursor, &end, 10);
   if (end == *cursor || errno == ERANGE || parsed > 4294967295UL) {
      return false;
   }
   *value = static_cast<uint32_t>(parsed);
   *cursor = end;
   return true;
}
