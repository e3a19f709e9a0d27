#include "lib/misc/HashTable.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "lib/misc/Assert.h"
#include "lib/user/Util.h"

struct HashTableEntry {
   std::atomic<HashTableEntry*> next;
   const void* key;
   std::atomic<void*> value;
};

struct HashTable {
   uint32_t bucketCount;
   uint32_t bucketBits;
   int keyType;
   bool atomic;
   bool copyKeys;
   HashTableFreeEntryFn freeFn;
   std::atomic<HashTableEntry*>* buckets;
   std::atomic<uint64_t> entryCount;
};

namespace {

constexpr int kKeyTypeMask = 0x7;

// Allocation failures end the process with the caller's location, like every C-library block.
template <typename T>
T* MustNew()
{
   return new (Util_MustMalloc(sizeof(T), -1, __FILE__, __LINE__)) T();
}

template <typename T>
void Delete(T* object)
{
   object->~T();
   free(object);
}

unsigned char AsciiLower(unsigned char byte)
{
   return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

uint32_t RotateLeft(uint32_t value, int bits)
{
   return (value << bits) | (value >> (32 - bits));
}

uint32_t HashKey(const HashTable* table, const void* key)
{
   uint32_t hash = 0;
   switch (table->keyType) {
   case HASH_STRING_KEY:
      for (const unsigned char* byte = static_cast<const unsigned char*>(key); *byte != 0;
           byte++) {
         hash = RotateLeft(hash ^ *byte, 5);
      }
      break;
   case HASH_ISTRING_KEY:
      for (const unsigned char* byte = static_cast<const unsigned char*>(key); *byte != 0;
           byte++) {
         hash = RotateLeft(hash ^ AsciiLower(*byte), 5);
      }
      break;
   case HASH_INT_KEY: {
      uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
      hash = static_cast<uint32_t>((value >> 32) ^ (value & 0xFFFFFFFFu)) * 48271u;
      break;
   }
   default:
      NOT_REACHED();
   }
   // A single bucket has no bits to fold into.
   if (table->bucketBits == 0) {
      return 0;
   }
   uint32_t mask = table->bucketCount - 1;
   while (hash > mask) {
      hash = (hash & mask) ^ (hash >> table->bucketBits);
   }
   VERIFY(hash < table->bucketCount);
   return hash;
}

bool KeysEqual(const HashTable* table, const void* left, const void* right)
{
   switch (table->keyType) {
   case HASH_STRING_KEY:
      return strcmp(static_cast<const char*>(left), static_cast<const char*>(right)) == 0;
   case HASH_ISTRING_KEY:
      return strcasecmp(static_cast<const char*>(left), static_cast<const char*>(right)) == 0;
   default:
      return left == right;
   }
}

HashTableEntry* Lookup(const HashTable* table, uint32_t bucket, const void* key)
{
   for (HashTableEntry* entry = table->buckets[bucket].load(); entry != nullptr;
        entry = entry->next.load()) {
      if (KeysEqual(table, entry->key, key)) {
         return entry;
      }
   }
   return nullptr;
}

void FreeEntry(const HashTable* table, HashTableEntry* entry)
{
   if (table->copyKeys) {
      free(const_cast<void*>(entry->key));
   }
   Delete(entry);
}

// The entry under the key, adding one with the value when there is none (*added tells which).
HashTableEntry* Insert(HashTable* table, const void* key, void* value, bool* added)
{
   uint32_t bucket = HashKey(table, key);
   HashTableEntry* prepared = nullptr;
   for (;;) {
      HashTableEntry* head = table->buckets[bucket].load();
      HashTableEntry* existing = Lookup(table, bucket, key);
      if (existing != nullptr) {
         if (prepared != nullptr) {
            FreeEntry(table, prepared);
         }
         *added = false;
         return existing;
      }
      if (prepared == nullptr) {
         prepared = MustNew<HashTableEntry>();
         prepared->key = table->copyKeys ? Util_MustStrdup(static_cast<const char*>(key), -1,
                                                           __FILE__, __LINE__)
                                         : key;
         prepared->value.store(value);
      }
      prepared->next.store(head);
      if (!table->atomic) {
         table->buckets[bucket].store(prepared);
         break;
      }
      // Another thread changed the chain: look the key up again, so one entry per key wins.
      if (table->buckets[bucket].compare_exchange_strong(head, prepared)) {
         break;
      }
   }
   table->entryCount.fetch_add(1, std::memory_order_relaxed);
   *added = true;
   return prepared;
}

void FreeTable(HashTable* table)
{
   for (uint32_t bucket = 0; bucket < table->bucketCount; bucket++) {
      table->buckets[bucket].~atomic();
   }
   free(table->buckets);
   Delete(table);
}

void RemoveEntries(HashTable* table)
{
   table->entryCount.store(0);
   for (uint32_t bucket = 0; bucket < table->bucketCount; bucket++) {
      HashTableEntry* entry = table->buckets[bucket].load();
      while (entry != nullptr) {
         HashTableEntry* next = entry->next.load();
         table->buckets[bucket].store(next);
         if (table->freeFn != nullptr) {
            table->freeFn(entry->value.load());
         }
         FreeEntry(table, entry);
         entry = next;
      }
   }
}

} // namespace

HashTable* HashTable_Alloc(uint32_t bucketCount, int flags, HashTableFreeEntryFn freeFn)
{
   ASSERT(bucketCount != 0);
   int keyType = flags & kKeyTypeMask;
   bool copyKeys = (flags & HASH_FLAG_COPYKEY) != 0;
   ASSERT(!copyKeys || keyType == HASH_STRING_KEY || keyType == HASH_ISTRING_KEY);
   if ((bucketCount & (bucketCount - 1)) != 0) {
      Panic("%s only takes powers of 2 \n", __func__);
   }

   HashTable* table = MustNew<HashTable>();
   table->bucketCount = bucketCount;
   table->bucketBits = 0;
   while ((1u << table->bucketBits) < bucketCount) {
      table->bucketBits++;
   }
   table->keyType = keyType;
   table->atomic = (flags & HASH_FLAG_ATOMIC) != 0;
   table->copyKeys = copyKeys;
   table->freeFn = freeFn;
   table->buckets = static_cast<std::atomic<HashTableEntry*>*>(Util_MustMalloc(
      sizeof(std::atomic<HashTableEntry*>) * bucketCount, -1, __FILE__, __LINE__));
   for (uint32_t bucket = 0; bucket < bucketCount; bucket++) {
      new (&table->buckets[bucket]) std::atomic<HashTableEntry*>(nullptr);
   }
   table->entryCount.store(0);
   return table;
}

HashTable* HashTable_CreateShared(std::atomic<HashTable*>* storage, uint32_t bucketCount,
                                  int flags, HashTableFreeEntryFn freeFn)
{
   ASSERT(storage != nullptr);
   HashTable* table = storage->load();
   if (table != nullptr) {
      return table;
   }
   HashTable* created = HashTable_Alloc(bucketCount, flags, freeFn);
   if (storage->compare_exchange_strong(table, created)) {
      return created;
   }
   HashTable_ReleaseAny(created);
   return table;
}

bool HashTable_Find(const HashTable* table, const void* key, void** value)
{
   ASSERT(table != nullptr);
   HashTableEntry* entry = Lookup(table, HashKey(table, key), key);
   if (entry == nullptr) {
      return false;
   }
   if (value != nullptr) {
      *value = entry->value.load();
   }
   return true;
}

bool HashTable_Add(HashTable* table, const void* key, void* value)
{
   ASSERT(table != nullptr);
   bool added = false;
   Insert(table, key, value, &added);
   return added;
}

void* HashTable_FindOrAdd(HashTable* table, const void* key, void* value)
{
   ASSERT(table != nullptr);
   bool added = false;
   return Insert(table, key, value, &added)->value.load();
}

bool HashTable_SwapIfEqual(HashTable* table, const void* key, void* expectedValue,
                           void* newValue)
{
   ASSERT(table != nullptr);
   HashTableEntry* entry = Lookup(table, HashKey(table, key), key);
   if (entry == nullptr) {
      return false;
   }
   if (table->atomic) {
      if (!entry->value.compare_exchange_strong(expectedValue, newValue)) {
         return false;
      }
   } else {
      if (entry->value.load() != expectedValue) {
         return false;
      }
      entry->value.store(newValue);
   }
   if (table->freeFn != nullptr) {
      table->freeFn(expectedValue);
   }
   return true;
}

int HashTable_Visit(HashTable* table, HashTableVisitFn visit, void* userData)
{
   ASSERT(table != nullptr);
   ASSERT(visit != nullptr);
   for (uint32_t bucket = 0; bucket < table->bucketCount; bucket++) {
      for (HashTableEntry* entry = table->buckets[bucket].load(); entry != nullptr;
           entry = entry->next.load()) {
         int result = visit(entry->key, entry->value.load(), userData);
         if (result != 0) {
            return result;
         }
      }
   }
   return 0;
}

size_t HashTable_Count(const HashTable* table)
{
   ASSERT(table != nullptr);
   ASSERT(!table->atomic);
   return static_cast<size_t>(table->entryCount.load());
}

void HashTable_RemoveAll(HashTable* table)
{
   ASSERT(table != nullptr);
   ASSERT(!table->atomic);
   RemoveEntries(table);
}

void HashTable_Release(HashTable* table)
{
   if (table == nullptr) {
      return;
   }
   ASSERT(!table->atomic);
   RemoveEntries(table);
   FreeTable(table);
}

void HashTable_ReleaseAny(HashTable* table)
{
   if (table == nullptr) {
      return;
   }
   RemoveEntries(table);
   FreeTable(table);
}
