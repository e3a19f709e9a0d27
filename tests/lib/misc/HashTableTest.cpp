#include "lib/misc/HashTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<void*> released;

void RecordRelease(void* value)
{
   released.push_back(value);
}

void* Value(uintptr_t number)
{
   return reinterpret_cast<void*>(number);
}

TEST(HashTable, KeysMatchByType)
{
   struct Case {
      int flags;
      bool sameKey;
   };
   const Case cases[] = {
      {HASH_STRING_KEY, false},
      {HASH_ISTRING_KEY, true},
      {HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, true},
      {HASH_STRING_KEY | HASH_FLAG_ATOMIC, false},
      {HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, true},
   };
   for (const Case& c : cases) {
      HashTable* table = HashTable_Alloc(128, c.flags, nullptr);
      EXPECT_TRUE(HashTable_Add(table, "ABC", Value(1)));
      EXPECT_EQ(HashTable_Add(table, "abc", Value(2)), !c.sameKey) << c.flags;
      void* found = nullptr;
      EXPECT_TRUE(HashTable_Find(table, "abc", &found));
      EXPECT_EQ(found, c.sameKey ? Value(1) : Value(2)) << c.flags;
      EXPECT_FALSE(HashTable_Find(table, "abd", nullptr));
      HashTable_ReleaseAny(table);
   }
}

TEST(HashTable, CopiedKeysOutliveTheCallersText)
{
   HashTable* table = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, RecordRelease);
   released.clear();
   char key[] = "name";
   EXPECT_TRUE(HashTable_Add(table, key, Value(1)));
   // A second add of the key keeps the first value; its prepared copy is freed (ASan checks).
   EXPECT_EQ(HashTable_FindOrAdd(table, key, Value(2)), Value(1));
   strcpy(key, "xxxx");
   void* found = nullptr;
   EXPECT_TRUE(HashTable_Find(table, "name", &found));
   EXPECT_EQ(found, Value(1));
   EXPECT_EQ(HashTable_Count(table), 1u);
   HashTable_Release(table);
   EXPECT_EQ(released, std::vector<void*>{Value(1)});
}

TEST(HashTable, SwapNeedsTheCurrentValue)
{
   for (int flags : {HASH_INT_KEY, HASH_INT_KEY | HASH_FLAG_ATOMIC}) {
      released.clear();
      HashTable* table = HashTable_Alloc(64, flags, RecordRelease);
      const void* key = Value(42);
      EXPECT_FALSE(HashTable_SwapIfEqual(table, key, Value(1), Value(2)));
      HashTable_Add(table, key, Value(1));
      EXPECT_FALSE(HashTable_SwapIfEqual(table, key, Value(9), Value(2)));
      EXPECT_TRUE(HashTable_SwapIfEqual(table, key, Value(1), Value(2)));
      void* found = nullptr;
      HashTable_Find(table, key, &found);
      EXPECT_EQ(found, Value(2));
      EXPECT_EQ(released, std::vector<void*>{Value(1)});
      released.clear();
      HashTable_ReleaseAny(table);
   }
}

TEST(HashTable, IntegerKeysSpreadOnHighBits)
{
   HashTable* table = HashTable_Alloc(1024, HASH_INT_KEY, nullptr);
   for (uint64_t high = 1; high <= 64; high++) {
      ASSERT_TRUE(HashTable_Add(table, Value(static_cast<uintptr_t>(high << 32)), Value(high)));
   }
   // Keys that shared one bucket would be visited as one chain, newest first.
   std::vector<uintptr_t> order;
   EXPECT_EQ(HashTable_Visit(
                table,
                [](const void* key, void*, void* data) {
                   static_cast<std::vector<uintptr_t>*>(data)->push_back(
                      reinterpret_cast<uintptr_t>(key) >> 32);
                   return 0;
                },
                &order),
             0);
   ASSERT_EQ(order.size(), 64u);
   std::vector<uintptr_t> oneChain;
   for (uintptr_t high = 64; high >= 1; high--) {
      oneChain.push_back(high);
   }
   EXPECT_NE(order, oneChain);
   EXPECT_EQ(HashTable_Count(table), 64u);
   HashTable_RemoveAll(table);
   EXPECT_EQ(HashTable_Count(table), 0u);
   EXPECT_FALSE(HashTable_Find(table, Value(uintptr_t{1} << 32), nullptr));
   HashTable_Release(table);
}

TEST(HashTable, VisitStopsAtNonZero)
{
   HashTable* table = HashTable_Alloc(1, HASH_STRING_KEY, nullptr);
   const char* keys[] = {"a", "b", "c"};
   for (const char* key : keys) {
      HashTable_Add(table, key, nullptr);
   }
   // One bucket: newest first, and the visit ends at the 7.
   std::string order;
   auto visit = [](const void* key, void*, void* data) {
      std::string* seen = static_cast<std::string*>(data);
      *seen += static_cast<const char*>(key);
      return *static_cast<const char*>(key) == 'b' ? 7 : 0;
   };
   EXPECT_EQ(HashTable_Visit(table, visit, &order), 7);
   EXPECT_EQ(order, "cb");
   HashTable_Release(table);
}

TEST(HashTable, ConcurrentAddsKeepOneEntryPerKey)
{
   std::atomic<HashTable*> storage{nullptr};
   constexpr int kThreads = 8;
   constexpr uintptr_t kKeys = 2000;
   std::vector<std::thread> threads;
   std::vector<int> winners(kThreads, 0);
   for (int thread = 0; thread < kThreads; thread++) {
      threads.emplace_back([&, thread] {
         HashTable* table =
            HashTable_CreateShared(&storage, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
         for (uintptr_t key = 1; key <= kKeys; key++) {
            if (HashTable_Add(table, Value(key), Value(static_cast<uintptr_t>(thread + 1)))) {
               winners[thread]++;
            }
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   int total = 0;
   for (int count : winners) {
      total += count;
   }
   EXPECT_EQ(total, static_cast<int>(kKeys));
   int entries = 0;
   HashTable_Visit(
      storage.load(), [](const void*, void*, void* data) { return ++*static_cast<int*>(data), 0; },
      &entries);
   EXPECT_EQ(entries, static_cast<int>(kKeys));
   HashTable_ReleaseAny(storage.load());
}

TEST(HashTableDeathTest, MisuseIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(HashTable_Alloc(1000, HASH_STRING_KEY, nullptr),
                "HashTable_Alloc only takes powers of 2 \n");
   EXPECT_DEATH(HashTable_Alloc(0, HASH_STRING_KEY, nullptr), "ASSERT ");
   EXPECT_DEATH(HashTable_Alloc(8, HASH_INT_KEY | HASH_FLAG_COPYKEY, nullptr), "ASSERT ");
   HashTable* atomicTable = HashTable_Alloc(8, HASH_STRING_KEY | HASH_FLAG_ATOMIC, nullptr);
   EXPECT_DEATH(HashTable_Count(atomicTable), "ASSERT ");
   EXPECT_DEATH(HashTable_RemoveAll(atomicTable), "ASSERT ");
   EXPECT_DEATH(HashTable_Release(atomicTable), "ASSERT ");
   HashTable* badType = HashTable_Alloc(8, 5, nullptr);
   EXPECT_DEATH(HashTable_Find(badType, "x", nullptr), "NOT_REACHED .*HashTable.cpp:[0-9]+");
   HashTable_ReleaseAny(atomicTable);
   HashTable_ReleaseAny(badType);
}

} // namespace
