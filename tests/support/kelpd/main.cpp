// The stand-in host agent's entry point.

#include <cstdio>
#include <string>

#include "tests/support/kelpd/KelpdStandin.h"

int main(int argc, char** argv)
{
   KelpdStandin::Options options;
   std::string error;
   if (!KelpdStandin::ParseOptions(argc, argv, options, error)) {
      std::fprintf(stderr, "kelpd-standin: %s\n", error.c_str());
      return 2;
   }
   return KelpdStandin::Run(options);
}
