#include "common/TaskUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

Plexo::Type* CollectorType()
{
   return Plexo::Core::PropertyCollector::GetStaticType();
}

Plexo::Type* TaskType()
{
   return Zeb::Task::GetStaticType();
}

// The tables are process-wide and never cleared: registrations run in a child
// process of their own, which reports what it found on standard error.
void ExpectInChild(std::string (*body)())
{
   EXPECT_EXIT(
      {
         OvoTest::CommonTestApp::Get();
         OvoTest::StartApiTypes();
         std::string failures = body();
         std::cerr << failures;
         _exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class TaskUtilTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }
};

std::string RegisteredValuesAreFoundUnderTypeAndMethod()
{
   TaskUtil::SetMethodValue(CollectorType(), "destroy", 1);
   TaskUtil::SetMethodValue(TaskType(), std::string("setState"), 7);
   // Inherited from zeb.ExtensibleManagedObject.
   TaskUtil::SetMethodValue(TaskType(), std::string("setCustomValue"), -4);

   struct Case {
      const char* key;
      bool found;
      int32_t value;
   };
   const Case cases[] = {
      {"pandl.query.PropertyCollector::destroy", true, 1},
      {"zeb.Task::setState", true, 7},
      {"zeb.Task::setCustomValue", true, -4},
      {"zeb.ExtensibleManagedObject::setCustomValue", false, 99},
      {"pandl.query.PropertyCollector.Filter::destroy", false, 99},
      {"zeb.Task::SetTaskState", false, 99},
      {"zeb.Task::setstate", false, 99},
   };
   std::ostringstream failures;
   for (const Case& c : cases) {
      int32_t value = 99;
      bool found = TaskUtil::GetMethodValue(c.key, value);
      if (found != c.found || value != c.value) {
         failures << c.key << ": found " << found << ", value " << value << "\n";
      }
   }
   return failures.str();
}

TEST_F(TaskUtilTest, RegisteredValuesAreFoundUnderTypeAndMethod)
{
   ExpectInChild(&RegisteredValuesAreFoundUnderTypeAndMethod);
}

TEST_F(TaskUtilTest, LookupsOfWhatWasNeverRegisteredKeepTheCallersDefault)
{
   int32_t value = -3;
   EXPECT_FALSE(TaskUtil::GetMethodValue("zeb.Task::cancel", value));
   EXPECT_EQ(-3, value);

   // Nothing in the process registers flags.
   for (bool initial : {true, false}) {
      bool flag = initial;
      EXPECT_FALSE(TaskUtil::GetMethodFlag(TaskType(), "cancel", flag));
      EXPECT_EQ(initial, flag);
      flag = initial;
      EXPECT_FALSE(TaskUtil::GetKeyFlag("zeb.Task::cancel", flag));
      EXPECT_EQ(initial, flag);
   }
   EXPECT_FALSE(TaskUtil::IsMethodFlagged(TaskType(), "cancel"));
   EXPECT_FALSE(TaskUtil::IsMethodFlagged(CollectorType(), "destroy"));
}

TEST_F(TaskUtilTest, ATypeThatIsNotAManagedTypeIsATypeMismatch)
{
   EXPECT_THROW(TaskUtil::SetMethodValue(Zeb::TaskInfo::GetStaticType(), "destroy", 1),
                Lattix::TypeMismatchException);
   int32_t value = 0;
   EXPECT_FALSE(TaskUtil::GetMethodValue("zeb.TaskInfo::destroy", value));
}

TEST_F(TaskUtilTest, RegisteringAMethodTwiceIsFatal)
{
   struct Case {
      const char* name;
      const char* second;
   };
   // The C-string and the string form build the same key.
   const Case cases[] = {{"same form", "destroy"}, {"other form", nullptr}};
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            OvoTest::CommonTestApp::Get();
            OvoTest::StartApiTypes();
            TaskUtil::SetMethodValue(CollectorType(), "destroy", 1);
            if (c.second != nullptr) {
               TaskUtil::SetMethodValue(CollectorType(), c.second, 2);
            } else {
               TaskUtil::SetMethodValue(CollectorType(), std::string("destroy"), 1);
            }
         },
         "ASSERT common/TaskUtil\\.cpp:[0-9]+")
         << c.name;
   }
}

TEST_F(TaskUtilTest, RegisteringAMethodTheTypeDoesNotHaveIsFatal)
{
   struct Case {
      const char* name;
      const char* method;
   };
   const Case cases[] = {
      {"unknown name", "noSuchMethod"},
      {"the wire name", "SetTaskState"},
      {"a property", "info"},
      {"a property's accessor", "GetInfo"},
      {"another type's method", "destroy"},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            OvoTest::CommonTestApp::Get();
            OvoTest::StartApiTypes();
            TaskUtil::SetMethodValue(TaskType(), c.method, 1);
         },
         "ASSERT common/TaskUtil\\.cpp:[0-9]+")
         << c.name;
   }
}

} // namespace
