#include "lib/misc/Hostinfo.h"
#include "lib/misc/HostinfoInt.h"
#include "lib/misc/Id.h"

#include <errno.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ChildChecks.h"
#include "tests/support/LogCapture.h"

namespace {

using OvoLibTest::LogCapture;

std::string Take(char* text)
{
   std::string copy = text != nullptr ? text : "(null)";
   free(text);
   return copy;
}

std::string NodeName()
{
   struct utsname name;
   EXPECT_EQ(0, uname(&name));
   return name.nodename;
}

TEST(HostinfoTest, KernelVersionParts)
{
   struct Case {
      const char* release;
      bool parses;
      int32_t parts[4];
   } cases[] = {
      {"5.15.0-91-generic", true, {5, 15, 0, 91}},
      {"3.10.0-1160.el7.x86_64", true, {3, 10, 0, 1160}},
      {"2.6.32-rc1", true, {2, 6, 32, 1}},
      {"6.1.0", true, {6, 1, 0, 0}},
      {"4.9", true, {4, 9, 0, 0}},
      {"7", true, {7, 0, 0, 0}},
      {"Zukernel-x", false, {0, 0, 0, 0}},
   };
   for (const Case& test : cases) {
      int32_t parts[4] = {-1, -1, -1, -1};
      EXPECT_EQ(test.parses, HostinfoParseOSVersion(test.release, parts)) << test.release;
      if (test.parses) {
         for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(test.parts[i], parts[i]) << test.release << " part " << i;
         }
      }
   }

   struct utsname name;
   ASSERT_EQ(0, uname(&name));
   EXPECT_EQ(atoi(name.release), Hostinfo_OSVersionPart(0));
   EXPECT_EQ(0, Hostinfo_OSVersionPart(4));
   EXPECT_EQ(0, Hostinfo_OSVersionPart(-1));
}

TEST(HostinfoTest, PlainLinuxHost)
{
   EXPECT_FALSE(Hostinfo_IsHypervisorKernel());
   EXPECT_FALSE(Hostinfo_AlwaysFalse());
   struct timespec before;
   clock_gettime(CLOCK_MONOTONIC, &before);
   uint64_t nanos = Hostinfo_MonotonicNanos();
   uint64_t beforeNanos = before.tv_sec * 1000000000ull + before.tv_nsec;
   EXPECT_GE(nanos, beforeNanos);
   EXPECT_LT(nanos - beforeNanos, 1000000000ull);
}

TEST(HostinfoTest, ModuleAndObjectPaths)
{
   char buffer[4096];
   ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
   ASSERT_GT(length, 0);
   std::string program(buffer, length);

   EXPECT_EQ(program, Take(Hostinfo_GetModulePath(HOSTINFO_PRIVILEGE_CALLER)));
   EXPECT_EQ(program, Take(Hostinfo_GetModulePath(HOSTINFO_PRIVILEGE_ROOT)));
   LogCapture::Get().Clear();
   EXPECT_EQ("(null)", Take(Hostinfo_GetModulePath(2)));
   EXPECT_TRUE(LogCapture::Get().Contains("Hostinfo_GetModulePath: invalid privilege parameter\n"));

   // The loader names the main program as it was started.
   std::string object = Take(Hostinfo_PathOfAddress(reinterpret_cast<const void*>(&NodeName)));
   EXPECT_EQ(program.substr(program.find_last_of('/')), object.substr(object.find_last_of('/')));
   EXPECT_EQ("(null)", Take(Hostinfo_PathOfAddress(reinterpret_cast<const void*>(8))));
}

bool NoResolution(const char*, char*, size_t)
{
   return false;
}

bool CanonicalExample(const char*, char* buffer, size_t size)
{
   snprintf(buffer, size, "node.example.test");
   return true;
}

TEST(HostinfoTest, HostNameFallsBackToTheNodeName)
{
   Hostinfo_SetHostNameResolver(NoResolution);
   EXPECT_EQ(NodeName(), Take(Hostinfo_HostName()));
   Hostinfo_SetHostNameResolver(CanonicalExample);
   EXPECT_EQ("node.example.test", Take(Hostinfo_HostName()));
   Hostinfo_SetHostNameResolver(nullptr);
}

TEST(HostinfoTest, HostNameHashIsDjb2)
{
   struct Case {
      const char* name;
      uint32_t hash;
   } cases[] = {
      {"", 5381u},
      {"a", 177670u},
      {"ab", 5863208u},
      // Bytes count unsigned, and the hash wraps at 32 bits.
      {"\xc3\xa9", 5381u * 33 * 33 + 0xc3 * 33 + 0xa9},
      {"hv-host-01.example.test", 0},
   };
   uint32_t expected = 5381;
   for (const char* byte = cases[4].name; *byte != '\0'; ++byte) {
      expected = expected * 33 + static_cast<unsigned char>(*byte);
   }
   cases[4].hash = expected;
   for (const Case& test : cases) {
      EXPECT_EQ(test.hash, HostinfoHostNameHash(test.name)) << test.name;
   }
}

// Fake interface tables for the hardware id.
int NoInterfaces(const char*, uint8_t[6])
{
   return ENODEV;
}

int OnlyEth2(const char* name, uint8_t address[6])
{
   if (strcmp(name, "eth2") != 0) {
      return ENODEV;
   }
   const uint8_t mac[6] = {0x00, 0x50, 0x56, 0xa1, 0xb2, 0xc3};
   memcpy(address, mac, sizeof mac);
   return 0;
}

int Eth0Refused(const char*, uint8_t[6])
{
   return EPERM;
}

TEST(HostinfoTest, HardwareIdFromTheFirstInterfaceThatAnswers)
{
   const uint8_t macThenZeros[8] = {0x00, 0x50, 0x56, 0xa1, 0xb2, 0xc3, 0, 0};
   uint64_t eth2Id;
   memcpy(&eth2Id, macThenZeros, sizeof eth2Id);
   struct Case {
      const char* name;
      HostinfoHardwareAddressQuery query;
      bool succeeds;
      uint64_t id;
      size_t warnings;
   } cases[] = {
      {"no eth interface", NoInterfaces, true, 0, 0},
      {"eth2 answers", OnlyEth2, true, eth2Id, 0},
      {"eth0 refuses", Eth0Refused, false, 0, 2},
   };
   for (const Case& test : cases) {
      LogCapture::Get().Clear();
      uint64_t id = 12345;
      EXPECT_EQ(test.succeeds, HostinfoObtainHardwareID(test.query, &id)) << test.name;
      EXPECT_EQ(test.id, id) << test.name;
      EXPECT_EQ(test.warnings, LogCapture::Get().Lines().size()) << test.name;
   }
   EXPECT_TRUE(LogCapture::Get().Contains("ObtainHardwareID unexpected failure: 1.\n"));
}

TEST(HostinfoTest, MachineIdIsComputedOnceFromTheSources)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // A fresh process, so that this test's sources are the first the cache sees.
   EXPECT_EXIT(
      {
         OvoTest::ChildChecks checks;
         Hostinfo_SetHardwareAddressQuery(OnlyEth2);
         Hostinfo_SetHostNameResolver(CanonicalExample);
         uint32_t hash = 0;
         uint64_t id = 0;
         Hostinfo_MachineID(&hash, &id);
         Hostinfo_SetHardwareAddressQuery(NoInterfaces);
         Hostinfo_SetHostNameResolver(NoResolution);
         uint32_t hashAgain = 0;
         uint64_t idAgain = 0;
         Hostinfo_MachineID(&hashAgain, &idAgain);
         const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&id);
         auto number = [](unsigned value) { return std::to_string(value); };
         checks.Equal("hash of the canonical name", number(HostinfoHostNameHash("node.example.test")), number(hash));
         checks.Equal("id byte 0", "0", number(bytes[0]));
         checks.Equal("id byte 1", number(0x50), number(bytes[1]));
         checks.Equal("id byte 5", number(0xc3), number(bytes[5]));
         checks.Equal("id byte 6", "0", number(bytes[6]));
         checks.Equal("id byte 7", "0", number(bytes[7]));
         checks.Equal("hash of the second call", number(hash), number(hashAgain));
         checks.Equal("id of the second call", std::to_string(id), std::to_string(idAgain));
         checks.Exit();
      },
      testing::ExitedWithCode(0), "");
}

TEST(HostinfoTest, ProcessState)
{
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      _exit(0);
   }
   ASSERT_EQ(child, waitpid(child, nullptr, 0));
   struct Case {
      pid_t pid;
      int state;
   } cases[] = {
      {getpid(), HOSTINFO_PROCESS_EXISTS},
      // Another user's process (init) exists as well; without the right to signal it too.
      {1, HOSTINFO_PROCESS_EXISTS},
      {child, HOSTINFO_PROCESS_GONE},
   };
   for (const Case& test : cases) {
      errno = 0;
      EXPECT_EQ(test.state, Hostinfo_ProcessState(test.pid)) << test.pid;
      EXPECT_EQ(0, errno);
   }
}

TEST(IdTest, SuperuserBracket)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs a superuser process";
   }
   EXPECT_EQ(static_cast<uid_t>(-1), Id_RaiseToRoot());
   Id_DropFromRoot(static_cast<uid_t>(-1));
   EXPECT_EQ(0u, geteuid());

   // The raw calls switch this thread only: run the bracket on a thread of its own.
   uid_t whileNobody = 0;
   uid_t raised = 0;
   uid_t raisedEffective = 1;
   uid_t dropped = 0;
   std::thread bracket([&] {
      ASSERT_EQ(0, Id_SetResUid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)));
      whileNobody = geteuid();
      raised = Id_RaiseToRoot();
      raisedEffective = geteuid();
      Id_DropFromRoot(raised);
      dropped = geteuid();
      Id_SetResUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
   });
   bracket.join();
   EXPECT_EQ(65534u, whileNobody);
   EXPECT_EQ(65534u, raised);
   EXPECT_EQ(0u, raisedEffective);
   EXPECT_EQ(65534u, dropped);
   EXPECT_EQ(0u, geteuid()) << "the test's own thread kept its ids";
   EXPECT_FALSE(Id_IsSetId());
}

TEST(IdTest, DroppingToRootIsAProgrammingError)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs a superuser process";
   }
   // A thread-only switch to another user, then back through the bracket's guard.
   EXPECT_DEATH(
      {
         Id_SetResUid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1));
         Id_DropFromRoot(0);
      },
      "ASSERT lib/misc/IdLinux.cpp");
}

} // namespace
