#pragma once

// A fuzz target's start-up check: from LLVMFuzzerInitialize, it runs the
// target's first seed (by name, in tests/fuzz/corpus/TARGET/), or each seed it
// names, and aborts unless each named mark (FUZZ_REACHED in the code under
// test) ran, so a check moved in front of the code a target is for makes the
// target fail at once instead of fuzzing nothing.
//
//    extern "C" int LLVMFuzzerInitialize(int*, char***)
//    {
//       OvoFuzz::CheckReach({"ClusterPersistence::HandleFetchReply"});
//       return 0;
//    }
#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "lib/misc/FuzzReach.h"

#ifndef OVO_FUZZ_SEEDS
#error "OVO_FUZZ_SEEDS names the target's seed directory (ovo_fuzzer sets it)"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace OvoFuzz {

// The path of the first regular file of directory by name; empty when none.
inline std::string FirstSeed(const std::string& directory)
{
   std::vector<std::string> names;
   if (DIR* listing = opendir(directory.c_str())) {
      while (dirent* entry = readdir(listing)) {
         if (entry->d_type == DT_REG) {
            names.push_back(entry->d_name);
         }
      }
      closedir(listing);
   }
   if (names.empty()) {
      return "";
   }
   return directory + "/" + *std::min_element(names.begin(), names.end());
}

// Runs the seed file at path as libFuzzer hands an input over: in a buffer of
// exactly its size. False when there is no such file.
inline bool RunSeed(const std::string& path)
{
   std::ifstream file(path, std::ios::binary);
   if (!file) {
      return false;
   }
   const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
   std::vector<uint8_t> input(bytes.begin(), bytes.end());
   input.shrink_to_fit();
   LLVMFuzzerTestOneInput(input.data(), input.size());
   return true;
}

// One seed by name and the marks it must reach.
struct SeedReach {
   const char* seed;
   std::initializer_list<const char*> marks;
};

// Runs each seed in turn and aborts unless each reached its own marks; for a
// target whose forms of input reach different code.
inline void CheckSeedsReach(std::initializer_list<SeedReach> seeds)
{
   bool reached = true;
   for (const SeedReach& entry : seeds) {
      const std::string path = std::string(OVO_FUZZ_SEEDS) + "/" + entry.seed;
      std::vector<uint64_t> before;
      for (const char* mark : entry.marks) {
         before.push_back(FuzzReach_Count(mark));
      }
      if (!RunSeed(path)) {
         fprintf(stderr, "fuzz: no seed %s\n", path.c_str());
         abort();
      }
      size_t index = 0;
      for (const char* mark : entry.marks) {
         if (FuzzReach_Count(mark) == before[index++]) {
            fprintf(stderr, "fuzz: the seed %s never reached %s\n", path.c_str(), mark);
            reached = false;
         }
      }
   }
   if (!reached) {
      abort();
   }
}

inline void CheckReach(std::initializer_list<const char*> marks)
{
   const std::string seed = FirstSeed(OVO_FUZZ_SEEDS);
   if (seed.empty() || !RunSeed(seed)) {
      fprintf(stderr, "fuzz: no seed in %s\n", OVO_FUZZ_SEEDS);
      abort();
   }
   bool reached = true;
   for (const char* mark : marks) {
      if (FuzzReach_Count(mark) == 0) {
         fprintf(stderr, "fuzz: the first seed %s never reached %s\n", seed.c_str(), mark);
         reached = false;
      }
   }
   if (!reached) {
      abort();
   }
}

} // namespace OvoFuzz
