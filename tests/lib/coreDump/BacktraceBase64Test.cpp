#include "lib/coreDump/BacktraceBase64.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/misc/Base64.h"
#include "lib/productState/ProductState.h"
#include "lib/user/UtilBacktrace.h"
#include "tests/support/FreshProcess.h"

namespace {

// Addresses below 0x10000000 belong to module n = address >> 24 (n >= 1), loaded at n << 24,
// named "/opt/lib/mod<n>.so"; 0xF0000000 and up are in no module.
bool FakeResolver(const void* address, uintptr_t* loadAddress, const char** fileName, uintptr_t*,
                  const char**)
{
   static const char* const names[] = {"", "/opt/lib/mod1.so", "/opt/lib/mod2.so",
                                       "/opt/lib/mod3.so", "mod4-no-directory"};
   uintptr_t value = reinterpret_cast<uintptr_t>(address);
   if (value >= 0xF0000000u) {
      return false;
   }
   uintptr_t module = value >> 24;
   *loadAddress = module << 24;
   *fileName = module < 5 ? names[module] : "/opt/lib/wide.so";
   return true;
}

// Long, distinct module names: one per address, so that the record fills up.
bool LongNameResolver(const void* address, uintptr_t* loadAddress, const char** fileName,
                      uintptr_t*, const char**)
{
   static std::vector<std::string> names;
   uintptr_t value = reinterpret_cast<uintptr_t>(address);
   size_t index = value >> 24;
   while (names.size() <= index) {
      names.push_back("/lib/" + std::string(40, static_cast<char>('a' + names.size() % 26)) +
                      std::to_string(names.size()) + ".so");
   }
   *loadAddress = index << 24;
   *fileName = names[index].c_str();
   return true;
}

class BacktraceBase64Test : public testing::Test {
protected:
   void TearDown() override { Backtrace_SetResolver(nullptr); }

   // The record behind a compact text.
   static std::vector<uint8_t> Decode(const std::string& text)
   {
      const std::string open = "[context]";
      const std::string close = "[/context]";
      EXPECT_EQ(0u, text.find(open)) << text;
      EXPECT_EQ(text.size() - close.size(), text.rfind(close)) << text;
      std::string encoded = text.substr(open.size(), text.size() - open.size() - close.size());
      std::vector<uint8_t> record(BACKTRACE_RECORD_SIZE + 4);
      size_t decoded = 0;
      EXPECT_TRUE(Base64_Decode(encoded.c_str(), record.data(), record.size(), &decoded));
      record.resize(decoded);
      return record;
   }

   static std::string Compact(const std::vector<uintptr_t>& addresses, const char* text)
   {
      char output[BACKTRACE_COMPACT_MIN_OUTPUT];
      EXPECT_TRUE(Backtrace_ToCompactText(static_cast<int>(addresses.size()), addresses.data(),
                                          output, sizeof output, text));
      return output;
   }

   static uint32_t Little(const std::vector<uint8_t>& bytes, size_t at, size_t width)
   {
      uint32_t value = 0;
      for (size_t i = 0; i < width; ++i) {
         value |= static_cast<uint32_t>(bytes.at(at + i)) << (8 * i);
      }
      return value;
   }
};

TEST_F(BacktraceBase64Test, RecordLayout)
{
   Backtrace_SetResolver(FakeResolver);
   std::vector<uint8_t> record =
      Decode(Compact({0x01000010, 0x01000020, 0x02ABCDEF, 0x01000030}, "ovo"));

   std::vector<uint8_t> expected = {
      0xCC, 0xAA, 0xBB, 0x01,  // magic
      0xA1, 0x02,              // format 673
      0x01, 0x00, 0x00, 0x00,  // product code, unset
      0x00, 0x00, 0x00, 0x00,  // build number
      4,                       // frames
      'o', 'v', 'o', 0,
      // module 0 at its first appearance, with its base name
      0x00, 0x10, 0x00, 0x00, 'm', 'o', 'd', '1', '.', 's', 'o', 0,
      // the same module again: flag and three offset bytes only
      0x00, 0x20, 0x00, 0x00,
      0x01, 0xEF, 0xCD, 0xAB, 'm', 'o', 'd', '2', '.', 's', 'o', 0,
      0x00, 0x30, 0x00, 0x00,
   };
   EXPECT_EQ(expected, record);
}

// Every address in one module loaded 0x1000000 below it.
bool WideOffsetResolver(const void* address, uintptr_t* loadAddress, const char** fileName,
                        uintptr_t*, const char**)
{
   *loadAddress = reinterpret_cast<uintptr_t>(address) - 0x1000000;
   *fileName = "/opt/lib/wide.so";
   return true;
}

TEST_F(BacktraceBase64Test, FrameEntries)
{
   struct Case {
      const char* name;
      BacktraceResolver resolver;
      uintptr_t address;
      std::vector<uint8_t> entry;
   } cases[] = {
      {"largest 3-byte offset", FakeResolver, 0x04FFFFFF,
       {0x00, 0xFF, 0xFF, 0xFF, 'm', 'o', 'd', '4', '-', 'n', 'o', '-', 'd', 'i', 'r', 'e', 'c',
        't', 'o', 'r', 'y', 0}},
      {"offset 0x1000000", WideOffsetResolver, 0x06000000,
       {0x80, 0x00, 0x00, 0x00, 0x01, 'w', 'i', 'd', 'e', '.', 's', 'o', 0}},
      {"no module", FakeResolver, 0xF1234567, {0x80, 0x67, 0x45, 0x23, 0xF1, 0}},
   };
   for (const Case& test : cases) {
      Backtrace_SetResolver(test.resolver);
      std::vector<uint8_t> record = Decode(Compact({test.address}, ""));
      std::vector<uint8_t> entry(record.begin() + 16, record.end());
      EXPECT_EQ(test.entry, entry) << test.name;
   }
}

TEST_F(BacktraceBase64Test, Limits)
{
   Backtrace_SetResolver(FakeResolver);
   std::vector<uintptr_t> hundred(100, 0x01000100);
   std::vector<uint8_t> record = Decode(Compact(hundred, "t"));
   EXPECT_EQ(64, record.at(BACKTRACE_RECORD_COUNT_OFFSET));
   // Header, text, the first entry with its name, then 63 short entries.
   EXPECT_EQ(15u + 2 + (4 + 8) + 63 * 4, record.size());

   // Distinct long module names overflow the record: it is cut at 640 bytes, and the header
   // still counts every frame asked for.
   Backtrace_SetResolver(LongNameResolver);
   std::vector<uintptr_t> manyModules;
   for (uintptr_t i = 1; i <= 40; ++i) {
      manyModules.push_back((i << 24) | 0x10);
   }
   record = Decode(Compact(manyModules, "t"));
   EXPECT_LE(record.size(), BACKTRACE_RECORD_SIZE);
   EXPECT_GT(record.size(), BACKTRACE_RECORD_SIZE - 60);
   EXPECT_EQ(40, record.at(BACKTRACE_RECORD_COUNT_OFFSET));

   // A caller's text longer than the record is cut, not written past it.
   std::string longText(2000, 'x');
   record = Decode(Compact({0x01000010}, longText.c_str()));
   EXPECT_EQ(BACKTRACE_RECORD_SIZE, record.size());
   EXPECT_EQ(0, record.back());
}

TEST_F(BacktraceBase64Test, SmallOutputFailsWithoutWriting)
{
   uintptr_t address = 0x01000010;
   char output[BACKTRACE_COMPACT_MIN_OUTPUT];
   memset(output, 'x', sizeof output);
   EXPECT_FALSE(Backtrace_ToCompactText(1, &address, output, sizeof output - 1, "t"));
   EXPECT_EQ(std::string(sizeof output, 'x'), std::string(output, sizeof output));
}

TEST_F(BacktraceBase64Test, SerializeFrameLeavesWhatFitted)
{
   BacktraceRecord record;
   record.used = BACKTRACE_RECORD_SIZE - 3;
   record.moduleCount = 0;
   EXPECT_FALSE(SerializeFrame(&record, "/lib/m.so", 0x1000, 0x10));
   // The flag byte went in; the three offset bytes did not fit after it.
   EXPECT_EQ(BACKTRACE_RECORD_SIZE - 2, record.used);

   record.used = 0;
   record.moduleCount = BACKTRACE_MAX_MODULES;
   for (int i = 0; i < BACKTRACE_MAX_MODULES; ++i) {
      record.moduleLoadAddresses[i] = static_cast<uintptr_t>(i + 1) << 24;
   }
   EXPECT_FALSE(SerializeFrame(&record, "/lib/new.so", 0x7F000000, 0x10));
   EXPECT_TRUE(SerializeFrame(&record, "/lib/known.so", 3u << 24, 0x10));
   EXPECT_EQ(4u, record.used);
   EXPECT_EQ(2, record.bytes[0]);
}

// The product information is set at start-up, possibly after a first backtrace was written:
// each record carries what is set when it is made.
TEST_F(BacktraceBase64Test, ProductSetAfterAFirstBacktraceShowsInTheNext)
{
   OVO_IN_FRESH_PROCESS([] {
      Backtrace_SetResolver(FakeResolver);
      std::vector<uint8_t> before = Decode(Compact({0x01000010}, "t"));
      EXPECT_EQ(1u, Little(before, 6, 4));
      EXPECT_EQ(0u, Little(before, 10, 4));
      ProductState_Set(0x40, "agent", "8.0.1", 1234);
      std::vector<uint8_t> after = Decode(Compact({0x01000010}, "t"));
      EXPECT_EQ(BACKTRACE_RECORD_MAGIC, Little(after, 0, 4));
      EXPECT_EQ(BACKTRACE_RECORD_FORMAT, Little(after, 4, 2));
      EXPECT_EQ(0x40u, Little(after, 6, 4));
      EXPECT_EQ(1234u, Little(after, 10, 4));
   });
}

// Threads that write their process's first backtraces at once, as two pending accepts of a
// stopping service log their failures: each gets a whole header, and (under the thread
// sanitizer) no thread writes what another reads.
TEST_F(BacktraceBase64Test, FirstBacktracesOfSeveralThreadsAtOnce)
{
   OVO_IN_FRESH_PROCESS([] {
      Backtrace_SetResolver(FakeResolver);
      constexpr int kThreads = 8;
      std::atomic<int> arrived{0};
      std::vector<std::vector<uint8_t>> records(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
         threads.emplace_back([&arrived, &records, i] {
            arrived.fetch_add(1);
            while (arrived.load() < kThreads) {
            }
            records[static_cast<size_t>(i)] = Decode(Compact({0x01000010}, "t"));
         });
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
      for (const std::vector<uint8_t>& record : records) {
         EXPECT_EQ(BACKTRACE_RECORD_MAGIC, Little(record, 0, 4));
         EXPECT_EQ(BACKTRACE_RECORD_FORMAT, Little(record, 4, 2));
         EXPECT_EQ(1u, Little(record, 6, 4));
      }
   });
}

TEST_F(BacktraceBase64Test, DefaultResolverIsTheDynamicLinker)
{
   uintptr_t address = reinterpret_cast<uintptr_t>(&Decode);
   uintptr_t loadAddress = 0;
   const char* fileName = nullptr;
   ASSERT_TRUE(Util_AddressInfo(reinterpret_cast<const void*>(address), &loadAddress, &fileName,
                                nullptr, nullptr));
   ASSERT_NE(nullptr, fileName);
   ASSERT_LE(loadAddress, address);
   std::string baseName = fileName;
   baseName = baseName.substr(baseName.find_last_of('/') + 1);

   std::vector<uint8_t> record = Decode(Compact({address}, ""));
   uint32_t offset = record.at(16) & 0x80 ? Little(record, 17, 4) : Little(record, 17, 3);
   size_t nameAt = record.at(16) & 0x80 ? 21 : 20;
   EXPECT_EQ(address - loadAddress, offset);
   EXPECT_EQ(baseName, std::string(reinterpret_cast<const char*>(&record.at(nameAt))));

   EXPECT_FALSE(Util_AddressInfo(reinterpret_cast<const void*>(8), &loadAddress, &fileName,
                                 nullptr, nullptr));
}

} // namespace
