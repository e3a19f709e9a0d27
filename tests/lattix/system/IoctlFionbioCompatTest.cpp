#include "lattix/system/IoctlFionbioCompat.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

using Lattix::System::SetNextIoctlForTesting;

// A driver that knows no request at all.
int AnswersEnotty(int, unsigned long, void*)
{
   errno = ENOTTY;
   return -1;
}

bool IsNonBlocking(int fd)
{
   return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Restores the system's ioctl when a case ends.
struct DriverSeam {
   explicit DriverSeam(Lattix::System::NextIoctl next) { SetNextIoctlForTesting(next); }
   ~DriverSeam() { SetNextIoctlForTesting(nullptr); }
};

TEST(IoctlFionbioCompat, TheProgramsIoctlPassesRequestsThrough)
{
   int sockets[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
   int on = 1;
   EXPECT_EQ(0, ioctl(sockets[0], FIONBIO, &on));
   EXPECT_TRUE(IsNonBlocking(sockets[0]));
   ASSERT_EQ(2, write(sockets[1], "ab", 2));
   int available = 0;
   EXPECT_EQ(0, ioctl(sockets[0], FIONREAD, &available));
   EXPECT_EQ(2, available);
   // A request the descriptor does not know keeps the system's failure.
   struct termios terminal;
   errno = 0;
   EXPECT_EQ(-1, ioctl(sockets[0], TCGETS, &terminal));
   EXPECT_EQ(ENOTTY, errno);
   close(sockets[0]);
   close(sockets[1]);
}

TEST(IoctlFionbioCompat, FionbioRefusedWithEnottySetsTheStatusFlag)
{
   DriverSeam seam(AnswersEnotty);
   int ends[2];
   ASSERT_EQ(0, pipe(ends));
   struct Case {
      int value;
      bool nonBlocking;
   };
   const Case cases[] = {{1, true}, {0, false}, {5, true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      int value = c.value;
      EXPECT_EQ(0, ioctl(ends[0], FIONBIO, &value));
      EXPECT_EQ(c.nonBlocking, IsNonBlocking(ends[0]));
   }
   int available = 0;
   errno = 0;
   EXPECT_EQ(-1, ioctl(ends[0], FIONREAD, &available));
   EXPECT_EQ(ENOTTY, errno);
   close(ends[0]);
   close(ends[1]);
}

TEST(IoctlFionbioCompat, AFailingEmulationReportsTheSystemCallsError)
{
   DriverSeam seam(AnswersEnotty);
   int ends[2];
   ASSERT_EQ(0, pipe(ends));
   close(ends[0]);
   close(ends[1]);
   int on = 1;
   errno = 0;
   // fcntl fails with EBADF on the closed descriptor; the caller sees ENOTTY.
   EXPECT_EQ(-1, Lattix::System::IoctlFionbioCompat(ends[0], FIONBIO, &on));
   EXPECT_EQ(ENOTTY, errno);
}

} // namespace
