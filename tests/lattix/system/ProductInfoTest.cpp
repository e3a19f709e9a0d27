#include "lattix/system/ProductInfo.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lattix/system/Backtrace.h"
#include "lattix/system/SystemFactory.h"
#include "lib/productState/ProductState.h"

namespace {

using Lattix::Ref;
using Lattix::System::Backtrace;

// The product state is set once per process: the scenario runs in a fresh child.
TEST(ProductInfoTest, BacktraceTextsShowTheProductState)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         ProductState_Set(0x40, "agent", "8.0.1", 1234);
         Ref<Backtrace> backtrace;
         Lattix::System::GetSystemFactory()->CreateBacktrace(backtrace);
         std::string full = backtrace->ToString();
         std::string header = full.substr(0, full.find('\n'));
         bool named = header.find("product: agent, version: 8.0.1, build: build-01234,") !=
                      std::string::npos;
         // "[context]" then the base64 of magic, format, product 0x40 and build 1234 (0x4D2).
         std::string compact =
            backtrace->ToString(Backtrace::RESOLVE_NONE, 0, 3, Lattix::System::FORMAT_COMPACT);
         bool encoded = compact.rfind("[context]zKq7AaECQAAAANIEAAAD", 0) == 0;
         if (!named || !encoded || Lattix::System::IsHypervisorKernel()) {
            fprintf(stderr, "%s\n%s\n", header.c_str(), compact.c_str());
            exit(1);
         }
         exit(0);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
