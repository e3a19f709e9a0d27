/*
 * Maps error numbers to texts and back through three shared hash tables that point at the same
 * ErrInfo records: by number, by the address of the text and by its content. Err_ErrnoText creates
 * a record on first use and enters it in all three, so the reverse lookups know just the numbers
 * it has been asked for. Published records are never freed, which lets callers keep the text
 * pointers.
 */
#include "lib/err/Err.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/HashTable.h"
#include "lib/user/Util.h"

namespace {

struct ErrInfo {
   int number;
   char* text;
};

constexpr uint32_t kBuckets = 2048;
constexpr size_t kTextBufferSize = 2048;

void FreeErrInfo(void* value)
{
   ErrInfo* info = static_cast<ErrInfo*>(value);
   free(info->text);
   free(info);
}

std::atomic<HashTable*> byNumberStorage{nullptr};
std::atomic<HashTable*> byAddressStorage{nullptr};
std::atomic<HashTable*> byContentStorage{nullptr};

HashTable* ByNumber()
{
   return HashTable_CreateShared(&byNumberStorage, kBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC,
                                 FreeErrInfo);
}

// The pointer value is the key, so equal text at another address is not found. No free function is
// given, because the records belong to the table by number.
HashTable* ByAddress()
{
   return HashTable_CreateShared(&byAddressStorage, kBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC,
                                 nullptr);
}

HashTable* ByContent()
{
   return HashTable_CreateShared(&byContentStorage, kBuckets,
                                 HASH_STRING_KEY | HASH_FLAG_ATOMIC, nullptr);
}

const void* NumberKey(int number)
{
   return reinterpret_cast<const void*>(static_cast<intptr_t>(number));
}

int LeadingOnes(unsigned char byte)
{
   int count = 0;
   while (count < 8 && (byte & (0x80 >> count)) != 0) {
      count++;
   }
   return count;
}

// Texts are kept whole characters: a platform text cut by its buffer must not end inside a
// UTF-8 sequence, or every message quoting it would be malformed.
void DropIncompleteUtf8Tail(char* text)
{
   size_t length = strlen(text);
   if (length == 0) {
      return;
   }
   const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
   size_t start = length - 1;
   while (start > 0 && (bytes[start] & 0xC0) == 0x80) {
      start--;
   }
   size_t present = length - start;
   VERIFY(present <= 4);
   unsigned char lead = bytes[start];
   if (lead < 0x80) {
      return;
   }
   VERIFY(lead >= 0xC0 && lead <= 0xF7);
   // E2 82 at the end has three leading one bits in E2 but two bytes present, so both are dropped;
   // C3 A9 has two of each and stays.
   if (static_cast<size_t>(LeadingOnes(lead)) != present) {
      text[start] = '\0';
   }
}

ErrInfo* NewErrInfo(int number)
{
   char buffer[kTextBufferSize];
   const char* text = ErrStrerror(number, buffer, sizeof buffer);
   ErrInfo* info = static_cast<ErrInfo*>(Util_MustMalloc(sizeof *info, -1, __FILE__, __LINE__));
   info->number = number;
   info->text = Util_MustStrdup(text, -1, __FILE__, __LINE__);
   DropIncompleteUtf8Tail(info->text);
   return info;
}

} // namespace

const char* Err_ErrnoText(int number)
{
   // The reverse lookups return -1 for an unknown text, so it cannot stand for a number as well.
   VERIFY(number != -1);
   int savedErrno = errno;
   HashTable* byNumber = ByNumber();
   void* found = nullptr;
   ErrInfo* info;
   if (HashTable_Find(byNumber, NumberKey(number), &found)) {
      info = static_cast<ErrInfo*>(found);
   } else {
      ErrInfo* fresh = NewErrInfo(number);
      info = static_cast<ErrInfo*>(HashTable_FindOrAdd(byNumber, NumberKey(number), fresh));
      // Another thread may have added the number meanwhile. Its record wins, since its text may
      // already be in use, and the unpublished one is freed.
      if (info != fresh) {
         VERIFY(info->number == fresh->number && strcmp(info->text, fresh->text) == 0);
         FreeErrInfo(fresh);
      }
   }
   // Two numbers with the same text would make the way back ambiguous.
   VERIFY(HashTable_FindOrAdd(ByAddress(), info->text, info) == info);
   // Each call repeats both additions, even for a number already found: a thread can meet a record
   // by number before the thread that made it has reached the other two tables.
   VERIFY(HashTable_FindOrAdd(ByContent(), info->text, info) == info);
   errno = savedErrno;
   return info->text;
}

const char* Err_CurrentErrnoText()
{
   return Err_ErrnoText(errno);
}

int Err_TextToErrno(const char* text)
{
   void* found = nullptr;
   if (!HashTable_Find(ByAddress(), text, &found)) {
      return -1;
   }
   ErrInfo* info = static_cast<ErrInfo*>(found);
   VERIFY(info->text == text);
   VERIFY(info->number != -1);
   return info->number;
}

int Err_String2ErrnoDebug(const char* text)
{
   void* found = nullptr;
   if (!HashTable_Find(ByContent(), text, &found)) {
      return -1;
   }
   ErrInfo* info = static_cast<ErrInfo*>(found);
   VERIFY(strcmp(info->text, text) == 0);
   VERIFY(info->number != -1);
   if (info->text != text) {
      LogFacility_Log("%s: errno %d, string \"%s\" at %p, originally at %p.\n",
                      "Err_String2ErrnoDebug", info->number, text,
                      static_cast<const void*>(text), static_cast<const void*>(info->text));
   }
   return info->number;
}
