#pragma once

#include <cstdio>
#include <string>

namespace OvoTest {

// Runs a shell command of the test's own making and returns what it printed on standard output.
inline std::string RunCommand(const std::string& command)
{
   std::string output;
   FILE* pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return output;
   }
   char buffer[512];
   while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
      output += buffer;
   }
   pclose(pipe);
   return output;
}

} // namespace OvoTest
