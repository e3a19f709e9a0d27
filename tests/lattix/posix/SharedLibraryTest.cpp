#include "lattix/posix/SharedLibraryPosix.h"

#include <dlfcn.h>
#include <math.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/system/SystemFactory.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::GetSystemFactory;
using Lattix::System::SharedLibrary;

Ref<SharedLibrary> MakeLibrary(const std::string& path)
{
   Ref<SharedLibrary> library;
   GetSystemFactory()->LoadSharedLibrary(path, library);
   return library;
}

// The file of the math library this program runs with.
std::string MathLibraryPath()
{
   Dl_info info;
   double (*function)(double) = cos;
   EXPECT_NE(0, dladdr(reinterpret_cast<void*>(function), &info));
   return info.dli_fname;
}

TEST(SharedLibraryTest, LoadsLibrariesAndFindsEntryPoints)
{
   OvoTest::TempDir temp;
   std::string math = MathLibraryPath();
   ASSERT_EQ(0, symlink(math.c_str(), temp.File("libmath-link.so").c_str()));
   char saved[4096];
   ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
   ASSERT_EQ(0, chdir(temp.Path().c_str()));

   struct Case {
      std::string path;
      std::string expectedPath;
      std::string symbol;
   } cases[] = {
      {math, math, "cos"},
      // A bare name is a file in the current directory.
      {"libmath-link.so", temp.File("libmath-link.so"), "sin"},
      // The running program, with the symbols of what it loaded.
      {"", "", "malloc"},
   };
   for (const Case& test : cases) {
      Ref<SharedLibrary> library = MakeLibrary(test.path);
      if (!test.expectedPath.empty()) {
         EXPECT_EQ(test.expectedPath, library->GetPath());
      }
      library->Load();
      EXPECT_NE(nullptr, library->GetEntryPoint(test.symbol)) << test.path;
      library->Unload();
   }
   ASSERT_EQ(0, chdir(saved));
}

TEST(SharedLibraryTest, RunningProgramHasItsOwnPath)
{
   Ref<SharedLibrary> self = MakeLibrary("");
   char buffer[4096];
   ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
   ASSERT_GT(length, 0);
   EXPECT_EQ(std::string(buffer, length), self->GetPath());
}

TEST(SharedLibraryTest, MissingSymbolNamesTheEntryPoint)
{
   Ref<SharedLibrary> library = MakeLibrary(MathLibraryPath());
   library->Load();
   try {
      library->GetEntryPoint("noSuchEntryPoint");
      FAIL() << "no exception";
   } catch (const Lattix::NotFoundException& error) {
      EXPECT_STREQ("GetEntryPoint: entryPointName = noSuchEntryPoint", error.what());
   }
   library->Unload();
}

TEST(SharedLibraryTest, FailedLoadNamesPathAndLoaderError)
{
   Ref<SharedLibrary> library = MakeLibrary("/nonexistent/libnothing.so");
   try {
      library->Load();
      FAIL() << "no exception";
   } catch (const Lattix::SystemException& error) {
      std::string message = error.what();
      EXPECT_EQ(0, error.GetErrorCode());
      EXPECT_EQ(0u, message.find("Failed to load /nonexistent/libnothing.so: ")) << message;
      EXPECT_NE(std::string::npos, message.find("No such file or directory")) << message;
   }
}

TEST(SharedLibraryDeathTest, UnloadTwiceIsFatal)
{
   Ref<SharedLibrary> library = MakeLibrary(MathLibraryPath());
   library->Load();
   library->Unload();
   OVO_EXPECT_PANIC(library->Unload(), "ASSERT lattix/posix/SharedLibraryPosix\\.cpp:");
}

} // namespace
