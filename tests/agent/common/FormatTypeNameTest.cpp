#include "agent/common/FormatTypeName.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "lattix/main/Format.h"

namespace {

TEST(FormatTypeNameTest, PrintsTheDemangledNameOrTheFailure)
{
   struct Case {
      const char* mangled;
      std::string printed;
   };
   const std::vector<Case> cases = {
      {typeid(Ivex::WorkQueue).name(), "Ivex::WorkQueue"},
      {typeid(std::vector<int>).name(), "std::vector<int, std::allocator<int> >"},
      {"i", "int"},
      {"_Z", "(Demangle: invalid mangled name)"},
      {nullptr, "(Demangle: null symbol)"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ("<" + c.printed + ">", Lattix::FormatToString("<%1>", Ivex::FormatTypeName(c.mangled)))
         << (c.mangled != nullptr ? c.mangled : "null");
   }
}

} // namespace
