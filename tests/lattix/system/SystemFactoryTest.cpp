#include "lattix/system/SystemFactory.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/StaticInit.h"
#include "lattix/system/Condition.h"
#include "lattix/system/File.h"
#include "lattix/system/System.h"
#include "tests/lattix/posix/OwnProcess.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::GetSystemFactory;

TEST(SystemFactoryTest, OneFactoryForTheProcess)
{
   EXPECT_EQ(GetSystemFactory(), GetSystemFactory());
   EXPECT_EQ(0, GetSystemFactory()->GetDefaultLockRank());
}

TEST(SystemFactoryTest, LocksAndConditions)
{
   Ref<Lattix::System::LockableObject> mutex;
   GetSystemFactory()->CreateMutex(0, mutex);
   mutex->Lock();
   EXPECT_TRUE(mutex->IsLockedByCurrentThread());
   mutex->Unlock();
   EXPECT_FALSE(mutex->IsLockedByCurrentThread());

   for (uint32_t kind : {0u, 1u, 2u, 3u}) {
      Ref<Lattix::System::RWLockableObject> lock;
      GetSystemFactory()->CreateRWLock(kind, 0, lock);
      lock->LockRead();
      EXPECT_TRUE(lock->IsReadLocked()) << kind;
      lock->Unlock();
      lock->LockWrite();
      EXPECT_TRUE(lock->IsWriteLocked()) << kind;
      lock->Unlock();
      EXPECT_TRUE(lock->IsNotLocked()) << kind;
   }

   Ref<Lattix::System::Condition> condition;
   GetSystemFactory()->CreateCondition(condition);
   mutex->Lock();
   EXPECT_FALSE(condition->TimedWait(mutex.Get(), -1));
   mutex->Unlock();
}

TEST(SystemFactoryDeathTest, UnknownReaderWriterLockKindIsFatal)
{
   Ref<Lattix::System::RWLockableObject> lock;
   OVO_EXPECT_PANIC(GetSystemFactory()->CreateRWLock(4, 0, lock), "ASSERT lattix/posix/SystemFactoryPosix\\.cpp:");
}

TEST(SystemFactoryDeathTest, InitAfterStaticInitialisationIsFatal)
{
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         Lattix::System::InitSystemFactory();
      },
      "ASSERT lattix/system/SystemFactory\\.cpp:");
}

// The calling user's private directory under the base, not the shared base
// itself. In a child: the C library keeps the directory it found for the process.
TEST(SystemFactoryTest, TempDirectoryFileIsTheUsersPrivateDirectory)
{
   OvoTest::TempDir base;
   std::string failure = OvoTest::RunInOwnProcess([&]() -> std::string {
      setenv("TMPDIR", base.Path().c_str(), 1);
      Ref<Lattix::System::File> directory;
      GetSystemFactory()->CreateTempDirFile(directory);
      struct passwd* user = getpwuid(geteuid());
      std::string expected = base.Path() + "/quandrel-" + (user != nullptr ? user->pw_name : "");
      if (directory->GetPath() != expected) {
         return directory->GetPath() + " is not " + expected;
      }
      struct stat info;
      if (stat(expected.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 07777) != 0700 ||
          info.st_uid != geteuid()) {
         return expected + " is not a private directory";
      }
      return "";
   });
   EXPECT_EQ("", failure);
}

TEST(SystemServicesTest, DefaultLogPathBeforeTheApplication)
{
   EXPECT_EQ("/var/log/quandrel/x.log", Lattix::System::GetDefaultLogPath("x.log"));
}

TEST(SystemServicesTest, RealPath)
{
   OvoTest::TempDir temp;
   std::string file = temp.Write("f", "");
   std::string real = Lattix::System::GetRealPath(temp.Path());
   EXPECT_EQ(real + "/f", Lattix::System::GetRealPath(temp.Path() + "/./f"));
   EXPECT_THROW(Lattix::System::GetRealPath(temp.File("missing")), Lattix::SystemException);
}

TEST(SystemServicesTest, Utf8Validity)
{
   struct Case {
      std::string text;
      bool valid;
   } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gr\xC3\xBC\xC3\x9F" "e", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},          // cut short
      {"\xC0\xAF", false},      // overlong
      {"\xED\xA0\x80", false},  // surrogate
      {"\xF4\x90\x80\x80", false},
      {"\xFF", false},
      {std::string("a\0b", 3), true},
   };
   for (const Case& test : cases) {
      EXPECT_EQ(test.valid, Lattix::System::IsValidUtf8(test.text)) << test.text;
   }
}

} // namespace
