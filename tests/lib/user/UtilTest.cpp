#include "lib/user/Util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

TEST(UtilMust, ZeroSizeIsNotFatal)
{
   void* block = Util_MustMalloc(0, -1, __FILE__, __LINE__);
   free(block);
   EXPECT_EQ(Util_MustStrdup(nullptr, -1, __FILE__, __LINE__), nullptr);
   char* copy = Util_MustStrndup("abcdef", 3, -1, __FILE__, __LINE__);
   EXPECT_STREQ(copy, "abc");
   free(copy);
}

TEST(UtilMustDeathTest, FailureNamesTheCaller)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Under the address sanitizer a huge request is itself reported; that build checks the rest.
#if !defined(__SANITIZE_ADDRESS__)
   EXPECT_DEATH(Util_MustMalloc(SIZE_MAX / 2, -1, "caller.cpp", 12),
                "^Unrecoverable memory allocation failure at caller.cpp:12\n$");
   EXPECT_DEATH(Util_MustCalloc(SIZE_MAX / 4, 4, 1234, "caller.cpp", 13),
                "^Unrecoverable memory allocation failure at caller.cpp:13.  Bug number: 1234\n$");
#endif
}

TEST(UtilFreeStringList, NegativeCountStopsAtNull)
{
   char** list = static_cast<char**>(malloc(4 * sizeof(char*)));
   list[0] = strdup("a");
   list[1] = strdup("b");
   list[2] = nullptr;
   list[3] = reinterpret_cast<char*>(0x1);  // never touched
   errno = EINTR;
   Util_FreeStringList(list, -1);
   EXPECT_EQ(errno, EINTR);
   Util_FreeStringList(nullptr, 0);
}

TEST(UtilWipe, ClearsBeforeRelease)
{
   char block[4] = {'k', 'e', 'y', '!'};
   Util_WipeBytes(block, sizeof block);
   for (char byte : block) {
      EXPECT_EQ(byte, 0);
   }
   errno = EAGAIN;
   Util_WipeFreeString(strdup("secret"));
   Util_WipeFreeString(nullptr);
   EXPECT_EQ(errno, EAGAIN);
}

} // namespace
