/*
 * Checks watches that post a functor to a queue once a file descriptor is ready, with pipes
 * supplying the descriptors. Watch registers one of three kinds, a counter records the posts, and
 * the returned handle can withdraw the watch. A post that must not happen cannot be waited for, so
 * two cases arm a sentinel watch and read the first counter after the sentinel has fired. The
 * cases on descriptor limits run in child processes, because they lower a limit that holds for the
 * whole process.
 */
#include "lattix/asio/ThreadPoolFairPoll.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "lattix/asio/ThreadPoolFair.h"
#include "tests/lattix/asio/PoolTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::System::ScheduledItem;
using Lattix::System::ThreadPoolFair;

// Owns both ends of a pipe. Copying is deleted because two copies would close the same descriptors
// twice.
class Pipe {
public:
   Pipe()
   {
      if (pipe(fds_) != 0) {
         fds_[0] = fds_[1] = -1;
      }
   }
   ~Pipe()
   {
      close(fds_[0]);
      close(fds_[1]);
   }
   Pipe(const Pipe&) = delete;
   Pipe& operator=(const Pipe&) = delete;

   int ReadEnd() const { return fds_[0]; }
   int WriteEnd() const { return fds_[1]; }
   // Nothing here reads the byte back, so the read end stays readable and a later poll finds it
   // ready again.
   void MakeReadable() { EXPECT_EQ(1, write(fds_[1], "x", 1)); }

private:
   int fds_[2];
};

Ref<ThreadPoolFair> StartPool(const std::string& prefix)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", prefix}});
   pool->Init();
   return pool;
}

// Registers a watch that counts its posts into counter.
Ref<ScheduledItem> Watch(ThreadPoolFair* pool, int kind, int fd, OvoTest::Counter& counter)
{
   Ref<ScheduledItem> handle;
   // The functor holds the counter by reference, so the counter must outlive any post the watch
   // can still make.
   auto functor = [&counter]() { counter.Add(); };
   switch (kind) {
   case 0:
      pool->SchedulePollRead(functor, pool->GetDefaultIOQueue(), fd, handle);
      break;
   case 1:
      pool->SchedulePollReadAlt(functor, pool->GetDefaultIOQueue(), fd, handle);
      break;
   default:
      pool->SchedulePollWrite(functor, pool->GetDefaultIOQueue(), fd, handle);
      break;
   }
   return handle;
}

TEST(ThreadPoolFairPoll, ReadyDescriptorPostsOnce)
{
   Ref<ThreadPoolFair> pool = StartPool("A");
   struct Case {
      int kind;
      bool writeEnd;
   };
   // Kinds 0 and 1 watch the read end, which has a byte waiting. Kind 2 watches the write end,
   // which is writable because the pipe still has room.
   const Case cases[] = {{0, false}, {1, false}, {2, true}};
   for (const Case& c : cases) {
      Pipe watched;
      watched.MakeReadable();
      OvoTest::Counter posted;
      Ref<ScheduledItem> handle =
         Watch(pool.Get(), c.kind, c.writeEnd ? watched.WriteEnd() : watched.ReadEnd(), posted);
      ASSERT_TRUE(posted.WaitFor(1)) << c.kind;
      // A later watch that fires proves the poll thread made further passes.
      Pipe sentinel;
      OvoTest::Counter sentinelPosted;
      Ref<ScheduledItem> sentinelHandle = Watch(pool.Get(), 0, sentinel.ReadEnd(), sentinelPosted);
      sentinel.MakeReadable();
      ASSERT_TRUE(sentinelPosted.WaitFor(1));
      EXPECT_EQ(1, posted.Get()) << c.kind;
      // A watch that has posted is spent, so there is nothing left to withdraw and Cancel answers
      // false.
      EXPECT_FALSE(handle->Cancel()) << c.kind;
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairPoll, CancelWithdrawsAnArmedWatchOnce)
{
   Ref<ThreadPoolFair> pool = StartPool("B");
   Pipe watched;
   OvoTest::Counter posted;
   Ref<ScheduledItem> handle = Watch(pool.Get(), 0, watched.ReadEnd(), posted);
   EXPECT_TRUE(handle->Cancel());
   EXPECT_FALSE(handle->Cancel());
   watched.MakeReadable();
   OvoTest::Counter sentinelPosted;
   // This is the descriptor of the cancelled watch: the byte that fires the sentinel would have
   // fired that watch too, had it still been armed.
   Ref<ScheduledItem> sentinel = Watch(pool.Get(), 0, watched.ReadEnd(), sentinelPosted);
   ASSERT_TRUE(sentinelPosted.WaitFor(1));
   EXPECT_EQ(0, posted.Get());
   EXPECT_EQ(1, OvoTest::CountThreadsNamed("B-poll"));
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get(), 2));
}

TEST(ThreadPoolFairPoll, WatchesAfterShutdownNeverRun)
{
   Ref<ThreadPoolFair> pool = StartPool("C");
   Pipe armed;
   OvoTest::Counter armedPosted;
   Ref<ScheduledItem> armedHandle = Watch(pool.Get(), 0, armed.ReadEnd(), armedPosted);
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get(), 1));
   // The container is stopped: cancelling does not wait for a pass.
   EXPECT_TRUE(armedHandle->Cancel());

   Pipe late;
   late.MakeReadable();
   OvoTest::Counter latePosted;
   // The descriptor is readable already, so only the shutdown keeps this watch from posting. Its
   // Cancel still answers true.
   Ref<ScheduledItem> lateHandle = Watch(pool.Get(), 0, late.ReadEnd(), latePosted);
   EXPECT_TRUE(lateHandle->Cancel());
   EXPECT_EQ(0, latePosted.Get());
   EXPECT_EQ(0, armedPosted.Get());
}

// Ends a child process, naming the step that failed.
[[noreturn]] void FailStep(int step)
{
   fprintf(stderr, "failed at step %d\n", step);
   // _exit skips destructors and exit handlers, which would otherwise run while the pool's threads
   // are still at work.
   _exit(step);
}

int CountOpenDescriptors()
{
   // The result is high by three, for the two dot entries and the directory's own descriptor: 10
   // open descriptors give 13.
   int count = 0;
   if (DIR* fds = opendir("/proc/self/fd")) {
      while (readdir(fds) != nullptr) {
         count += 1;
      }
      closedir(fds);
   }
   return count;
}

// In a child process: the descriptor limit there is lowered below what a container
// holds, leaving room for new descriptors (the sanitizers open some).
void ServeWatchesUnderALowDescriptorLimit()
{
   Ref<ThreadPoolFair> pool = StartPool("D");
   Pipe first;
   Pipe idle;
   Pipe last;
   OvoTest::Counter firstPosted;
   OvoTest::Counter idlePosted;
   OvoTest::Counter lastPosted;
   std::vector<Ref<ScheduledItem>> idleHandles;
   Ref<ScheduledItem> firstHandle = Watch(pool.Get(), 0, first.ReadEnd(), firstPosted);
   // With a count of 20 the limit is 52, and 60 idle watches plus first and last make 62, more
   // than poll() accepts under that limit.
   const int limit = CountOpenDescriptors() + 32;
   for (int i = 0; i < limit + 8; ++i) {
      idleHandles.push_back(Watch(pool.Get(), 0, idle.ReadEnd(), idlePosted));
   }
   Ref<ScheduledItem> lastHandle = Watch(pool.Get(), 0, last.ReadEnd(), lastPosted);
   struct rlimit original;
   getrlimit(RLIMIT_NOFILE, &original);
   // Only the soft limit is lowered, so the process can raise it again below without privileges.
   struct rlimit lowered = original;
   lowered.rlim_cur = static_cast<rlim_t>(limit);
   if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      FailStep(2);
   }
   if (pool->GetPollContainerCapacity() != limit) {
      FailStep(3);
   }
   // The wake makes the poll thread build a pass with more descriptors than poll() takes.
   if (!idleHandles.back()->Cancel()) {
      FailStep(4);
   }
   first.MakeReadable();
   if (!firstPosted.WaitFor(1)) {
      FailStep(5);
   }
   setrlimit(RLIMIT_NOFILE, &original);
   last.MakeReadable();
   // The handle at the back was cancelled above and would answer false now, so it is dropped and
   // the one before it supplies the wake.
   idleHandles.pop_back();
   if (!idleHandles.back()->Cancel() || !lastPosted.WaitFor(1)) {
      FailStep(6);
   }
   _exit(0);
}

TEST(ThreadPoolFairPollDeathTest, ContainerStaysWithinTheDescriptorLimit)
{
   EXPECT_EXIT(ServeWatchesUnderALowDescriptorLimit(), ::testing::ExitedWithCode(0), "");
}

// In a child process: a container takes watches until it and its wake pipe fill the limit.
void FillContainersUpToTheLimit()
{
   Ref<ThreadPoolFair> pool = StartPool("E");
   struct rlimit original;
   getrlimit(RLIMIT_NOFILE, &original);
   struct rlimit lowered = original;
   lowered.rlim_cur = 64;
   if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      FailStep(2);
   }
   Pipe watched;
   OvoTest::Counter posted;
   std::vector<Ref<ScheduledItem>> handles;
   // 63 watches and the wake pipe make 64, exactly the limit, so one poll thread still serves
   // them. The 64th watch needs a second container.
   for (int i = 0; i < 63; ++i) {
      handles.push_back(Watch(pool.Get(), 0, watched.ReadEnd(), posted));
   }
   if (!OvoTest::WaitUntil([]() { return OvoTest::CountThreadsNamed("E-poll") == 1; })) {
      FailStep(3);
   }
   handles.push_back(Watch(pool.Get(), 0, watched.ReadEnd(), posted));
   if (!OvoTest::WaitUntil([]() { return OvoTest::CountThreadsNamed("E-poll") == 2; })) {
      FailStep(4);
   }
   watched.MakeReadable();
   // One readable pipe feeds all the watches, so 64 posts show that both containers deliver.
   if (!posted.WaitFor(64)) {
      FailStep(5);
   }
   _exit(0);
}

TEST(ThreadPoolFairPollDeathTest, FullContainerStartsASecondPollThread)
{
   EXPECT_EXIT(FillContainersUpToTheLimit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
