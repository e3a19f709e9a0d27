#pragma once

// A fuzz target's start-up check: from LLVMFuzzerInitialize, it runs the
// target's first seed (by name, in tests/fuzz/corpus/TARGET/) and aborts
// unless each named mark (FUZZ_REACHED in the code under test) ran, so a check
// moved in front of the code a target is for makes the target fail at once
// instead of fuzzing nothing.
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

inline void CheckReach(std::initializer_list<const char*> marks)
{
   const std::string seed = FirstSeed(OVO_FUZZ_SEEDS);
   if (seed.empty()) {
      fprintf(stderr, "fuzz: no seed in %s\n", OVO_FUZZ_SEEDS);
      abort();
   }
   std::ifstream file(seed, std::ios::binary);
   const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
   // In a buffer of exactly its size, as libFuzzer hands an input over.
   std::vector<uint8_t> input(bytes.begin(), bytes.end());
   input.shrink_to_fit();
   LLVMFuzzerTestOneInput(input.data(), input.size());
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
