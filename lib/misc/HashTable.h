#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A chained hash table with a fixed power-of-two bucket count and no removal of single entries,
// keyed by strings (case-sensitive or not) or by pointer-sized integers (the key pointer's own
// value). An atomic table serves any number of threads without locks (insertions and value swaps
// publish by compare-and-swap); it is never counted, cleared or released, so its entries live
// as long as the process.

struct HashTable;

// Flags given at creation: a key type, optionally with the atomic and copy-keys bits.
constexpr int HASH_STRING_KEY = 0;
constexpr int HASH_ISTRING_KEY = 1;
constexpr int HASH_INT_KEY = 2;
constexpr int HASH_FLAG_ATOMIC = 8;
constexpr int HASH_FLAG_COPYKEY = 16;  // string keys only: the table owns a copy of each key

// Called with a value when the table lets go of it.
using HashTableFreeEntryFn = void (*)(void* value);
// A non-zero result stops a visit and becomes its result.
using HashTableVisitFn = int (*)(const void* key, void* value, void* userData);

HashTable* HashTable_Alloc(uint32_t bucketCount, int flags, HashTableFreeEntryFn freeFn);
// The table in the storage word, created there by the first caller.
HashTable* HashTable_CreateShared(std::atomic<HashTable*>* storage, uint32_t bucketCount,
                                  int flags, HashTableFreeEntryFn freeFn);

bool HashTable_Find(const HashTable* table, const void* key, void** value);
// False (table unchanged) when the key is present.
bool HashTable_Add(HashTable* table, const void* key, void* value);
// The value stored under the key, or the given one after adding it.
void* HashTable_FindOrAdd(HashTable* table, const void* key, void* value);
// True when the key held the expected value and now holds the new one; the old value is freed.
bool HashTable_SwapIfEqual(HashTable* table, const void* key, void* expectedValue,
                           void* newValue);
// Buckets in index order, each chain newest first.
int HashTable_Visit(HashTable* table, HashTableVisitFn visit, void* userData);

// Non-atomic tables only.
size_t HashTable_Count(const HashTable* table);
void HashTable_RemoveAll(HashTable* table);
void HashTable_Release(HashTable* table);
// Any table; only to discard one that lost a creation race.
void HashTable_ReleaseAny(HashTable* table);
