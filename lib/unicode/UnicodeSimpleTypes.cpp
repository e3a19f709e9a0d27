#include "lib/unicode/UnicodeTypes.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/CodeSetConvert.h"
#include "lib/misc/HashTable.h"
#include "lib/unicode/UnicodeEncodingTable.h"
#include "lib/user/Util.h"

namespace {

constexpr int kNoRow = -1;

std::atomic<HashTable*> lookupCacheStorage{nullptr};
std::atomic<int> currentEncoding{STRING_ENCODING_UNKNOWN};

HashTable* LookupCache()
{
   return HashTable_CreateShared(&lookupCacheStorage, 128,
                                 HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                 nullptr);
}

// The row whose code page is the number of "windows-NNN" (either case of the first letter).
int RowOfCodePageName(const char* name)
{
   if (strncmp(name, "windows-", 8) != 0 && strncmp(name, "Windows-", 8) != 0) {
      return kNoRow;
   }
   const char* digits = name + 8;
   if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) ||
       strlen(digits) > 9) {
      return kNoRow;
   }
   int codePage = atoi(digits);
   for (int row = 0; row < kUnicodeEncodingRowCount; row++) {
      if (kUnicodeEncodingRows[row].windowsCodePage == codePage) {
         return row;
      }
   }
   return kNoRow;
}

template <typename Matches>
int FindRow(Matches matches)
{
   for (int row = 0; row < kUnicodeEncodingRowCount; row++) {
      for (const char* rowName : kUnicodeEncodingRows[row].names) {
         if (rowName == nullptr) {
            break;
         }
         if (matches(rowName)) {
            return row;
         }
      }
   }
   return kNoRow;
}

int RowOfName(const char* name)
{
   int row = RowOfCodePageName(name);
   if (row != kNoRow) {
      return row;
   }
   row = FindRow([name](const char* rowName) { return strcmp(rowName, name) == 0; });
   if (row != kNoRow) {
      return row;
   }
   char* normalized = Unicode_NormalizeEncodingName(name);
   row = FindRow([normalized](const char* rowName) {
      char* rowNormalized = Unicode_NormalizeEncodingName(rowName);
      bool equal = strcmp(rowNormalized, normalized) == 0;
      free(rowNormalized);
      return equal;
   });
   free(normalized);
   return row;
}

const void* RowValue(int row)
{
   return reinterpret_cast<const void*>(static_cast<intptr_t>(row));
}

StringEncoding EncodingOfRow(int row)
{
   const UnicodeEncodingRow& entry = kUnicodeEncodingRows[row];
   return entry.supported ? entry.encoding : STRING_ENCODING_UNKNOWN;
}

} // namespace

char* Unicode_NormalizeEncodingName(const char* name)
{
   ASSERT(name != nullptr);
   char* normalized = static_cast<char*>(Util_MustMalloc(strlen(name) + 1, -1, __FILE__, __LINE__));
   char* out = normalized;
   for (const unsigned char* in = reinterpret_cast<const unsigned char*>(name); *in != 0; in++) {
      if (isascii(*in) && isalnum(*in)) {
         *out++ = static_cast<char>(tolower(*in));
      }
   }
   *out = '\0';
   return normalized;
}

StringEncoding UnicodeIANALookup(const char* name)
{
   ASSERT(name != nullptr);
   HashTable* cache = LookupCache();
   void* cached = nullptr;
   if (HashTable_Find(cache, name, &cached)) {
      return EncodingOfRow(static_cast<int>(reinterpret_cast<intptr_t>(cached)));
   }
   int row = RowOfName(name);
   if (row == kNoRow) {
      LogFacility_Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup",
                      name);
      return STRING_ENCODING_UNKNOWN;
   }
   HashTable_FindOrAdd(cache, name, const_cast<void*>(RowValue(row)));
   return EncodingOfRow(row);
}

bool Unicode_EncodingInRange(StringEncoding encoding)
{
   return encoding >= 0 && encoding < STRING_ENCODING_MAX_SPECIFIED;
}

StringEncoding Unicode_CurrentEncoding()
{
   StringEncoding encoding = currentEncoding.load(std::memory_order_acquire);
   if (encoding != STRING_ENCODING_UNKNOWN) {
      return encoding;
   }
   encoding = UnicodeIANALookup(CodeSet_CurrentName());
   // A code set that no supported row knows leaves nothing to convert with.
   VERIFY(Unicode_EncodingInRange(encoding));
   currentEncoding.store(encoding, std::memory_order_release);
   return encoding;
}

StringEncoding Unicode_ResolveEncoding(StringEncoding encoding)
{
   if (encoding == STRING_ENCODING_DEFAULT) {
      encoding = Unicode_CurrentEncoding();
   }
   ASSERT(Unicode_EncodingInRange(encoding));
   return encoding;
}

const char* Unicode_EncodingEnumToName(StringEncoding encoding)
{
   ASSERT(encoding != STRING_ENCODING_UNKNOWN);
   encoding = Unicode_ResolveEncoding(encoding);
   for (int row = 0; row < kUnicodeEncodingRowCount; row++) {
      const UnicodeEncodingRow& entry = kUnicodeEncodingRows[row];
      if (entry.encoding == encoding) {
         return entry.names[entry.preferredName];
      }
   }
   LogFacility_Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
   NOT_REACHED();
}
