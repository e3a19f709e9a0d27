/*
 * Runs the same checks on both variants of a reactor that can use epoll or poll: socket transfers,
 * cancellation, readiness of files, and timers. The fixture sets the variant before a test builds
 * its io_context, because the reactor makes its choice when it is created. Descriptor listings
 * from /proc show what a variant keeps open. A separate death test lowers the descriptor limit in
 * child processes to find where the reactor falls back from epoll to poll and where even that
 * fails.
 */
#include "lattix/asio/DynamicPollReactor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/ScheduledTimer.h"
#include "lattix/main/Ref.h"
#include "tests/support/TempDir.h"
#include "tests/lattix/asio/ServedIoContext.h"

namespace {

using boost::asio::detail::dynamic_poll_reactor;
using boost::system::error_code;

enum class Variant { epoll, poll };

// Becomes the suffix of the test name, as in TimersOfEveryKindFire/Poll.
std::string VariantName(const ::testing::TestParamInfo<Variant>& info)
{
   return info.param == Variant::epoll ? "Epoll" : "Poll";
}

// The link targets of the process's open descriptors, by number.
std::map<int, std::string> OpenDescriptors()
{
   std::map<int, std::string> descriptors;
   DIR* directory = ::opendir("/proc/self/fd");
   if (directory == nullptr)
      return descriptors;
   // Listing the directory needs a descriptor of its own, which is gone once the function returns,
   // so it is left out.
   const int own = ::dirfd(directory);
   while (dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] == '.')
         continue;
      const int descriptor = std::atoi(entry->d_name);
      if (descriptor == own)
         continue;
      // readlink does not terminate its result. One byte is held back from it, and the zeroed
      // array supplies the end.
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      if (::readlink(path.c_str(), target, sizeof(target) - 1) > 0)
         descriptors[descriptor] = target;
   }
   ::closedir(directory);
   return descriptors;
}

// An entry counts as new if its number is new or if the number now leads to another target, which
// covers one that was closed and reused. Sorting by target makes the result independent of the
// numbers.
std::vector<std::string> NewDescriptors(const std::map<int, std::string>& before)
{
   std::vector<std::string> added;
   for (const auto& entry : OpenDescriptors()) {
      auto earlier = before.find(entry.first);
      if (earlier == before.end() || earlier->second != entry.second)
         added.push_back(entry.second);
   }
   std::sort(added.begin(), added.end());
   return added;
}

using OvoTest::ServedIoContext;

class DynamicPollReactorTest : public ::testing::TestWithParam<Variant> {
protected:
   // Has to come before the test creates its io_context; a reactor that already exists keeps its
   // variant.
   void SetUp() override { dynamic_poll_reactor::force_poll_for_testing(GetParam() == Variant::poll); }
   void TearDown() override { dynamic_poll_reactor::force_poll_for_testing(false); }

   bool Epoll() const { return GetParam() == Variant::epoll; }
};

INSTANTIATE_TEST_SUITE_P(Variants, DynamicPollReactorTest, ::testing::Values(Variant::epoll, Variant::poll),
                         VariantName);

TEST_P(DynamicPollReactorTest, KeepsOnlyTheChosenVariantsDescriptors)
{
   // Taken before the io_context, so that whatever the context and its reactor open counts as
   // added.
   const std::map<int, std::string> before = OpenDescriptors();
   boost::asio::io_context context;
   auto& reactor = boost::asio::use_service<dynamic_poll_reactor>(context);
   EXPECT_EQ(Epoll(), reactor.uses_epoll());
   // Asio's internal name for its reactor must lead to this same object. Otherwise sockets and
   // timers would run on a different one and the tests would prove nothing about this class.
   EXPECT_EQ(&reactor, &boost::asio::use_service<boost::asio::detail::reactor>(context));
   // Listed in the sorted order that NewDescriptors returns. Poll needs only the eventfd that
   // wakes it, while epoll adds its own descriptor and a timerfd.
   const std::vector<std::string> expected =
      Epoll() ? std::vector<std::string>{"anon_inode:[eventfd]", "anon_inode:[eventpoll]", "anon_inode:[timerfd]"}
              : std::vector<std::string>{"anon_inode:[eventfd]"};
   EXPECT_EQ(expected, NewDescriptors(before)) << "the self-test descriptors are closed";
}

TEST_P(DynamicPollReactorTest, WritesLargerThanTheSocketBufferComplete)
{
   // 4194321 bytes, meant to exceed what the socket buffers hold, so the writer has to wait for
   // the reader several times. The extra 17 leave an uneven last piece.
   const std::size_t size = 4 * 1024 * 1024 + 17;
   std::vector<char> sent(size);
   for (std::size_t i = 0; i < size; ++i)
      sent[i] = static_cast<char>(i * 7 + i / 4096);

   struct Transfer {
      error_code writeError;
      error_code readError;
      std::size_t written = 0;
      std::size_t read = 0;
      std::vector<char> received;
   };
   // Starts both operations before running the context, since neither side can finish such a
   // transfer alone. A single thread then serves both, and run returns when both handlers are
   // done, so their references to the local result remain valid.
   auto transfer = [&](auto& writer, auto& reader, boost::asio::io_context& context) {
      Transfer result;
      // The read buffer covers the vector's present size, so an empty vector would make the read
      // complete with nothing.
      result.received.resize(size);
      boost::asio::async_write(writer, boost::asio::buffer(sent), [&](const error_code& error, std::size_t count) {
         result.writeError = error;
         result.written = count;
      });
      boost::asio::async_read(reader, boost::asio::buffer(result.received),
                              [&](const error_code& error, std::size_t count) {
                                 result.readError = error;
                                 result.read = count;
                              });
      context.run();
      return result;
   };

   {
      boost::asio::io_context context;
      boost::asio::local::stream_protocol::socket first(context);
      boost::asio::local::stream_protocol::socket second(context);
      boost::asio::local::connect_pair(first, second);
      Transfer result = transfer(first, second, context);
      EXPECT_FALSE(result.writeError) << result.writeError.message();
      EXPECT_FALSE(result.readError) << result.readError.message();
      EXPECT_EQ(size, result.written);
      EXPECT_EQ(size, result.read);
      // Compares inside EXPECT_TRUE, which keeps a failure from printing the contents of two
      // vectors of four megabytes.
      EXPECT_TRUE(result.received == sent) << "socket pair";
      EXPECT_EQ(Epoll(), boost::asio::use_service<dynamic_poll_reactor>(context).uses_epoll());
   }
   {
      using boost::asio::ip::tcp;
      boost::asio::io_context context;
      // Port 0 lets the system pick a free port; the client learns it from local_endpoint.
      tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
      tcp::socket client(context);
      tcp::socket server(context);
      // Connecting before accepting works on one thread, because the kernel completes the
      // connection and queues it for the listening socket.
      client.connect(acceptor.local_endpoint());
      acceptor.accept(server);
      Transfer result = transfer(client, server, context);
      EXPECT_FALSE(result.writeError) << result.writeError.message();
      EXPECT_FALSE(result.readError) << result.readError.message();
      EXPECT_EQ(size, result.written);
      EXPECT_EQ(size, result.read);
      EXPECT_TRUE(result.received == sent) << "TCP loopback";
   }
}

TEST_P(DynamicPollReactorTest, CancelCompletesAPendingReceiveFromAnotherThread)
{
   ServedIoContext io;
   boost::asio::local::stream_protocol::socket first(io.Get());
   boost::asio::local::stream_protocol::socket second(io.Get());
   boost::asio::local::connect_pair(first, second);
   char byte = 0;
   std::promise<error_code> received;
   // The peer never writes, so only the cancel can complete this receive.
   first.async_receive(boost::asio::buffer(&byte, 1),
                       [&](const error_code& error, std::size_t) { received.set_value(error); });
   std::future<error_code> result = received.get_future();
   first.cancel();
   // The limit turns a lost wakeup into a failed test instead of a hang.
   ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
   const error_code error = result.get();
   EXPECT_EQ(boost::asio::error::operation_aborted, error);
   // Checks the raw number as well, since the mapping to a canceled exception is tested with
   // ECANCELED.
   EXPECT_EQ(ECANCELED, error.value());
}

TEST_P(DynamicPollReactorTest, WaitOnARegularFileDependsOnTheVariant)
{
   OvoTest::TempDir directory;
   const std::string file = directory.Write("plain", "contents");
   boost::asio::io_context context;
   boost::asio::posix::stream_descriptor descriptor(context, ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
   // Starts as a value that neither branch accepts, so a handler that never ran fails the test
   // under both variants.
   error_code waited = boost::asio::error::would_block;
   descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                         [&](const error_code& error) { waited = error; });
   context.run();
   // epoll refuses regular files; poll() reports them ready.
   if (Epoll()) {
      EXPECT_EQ(boost::asio::error::operation_not_supported, waited);
   } else {
      EXPECT_FALSE(waited) << waited.message();
   }
}

TEST_P(DynamicPollReactorTest, TimersOfEveryKindFire)
{
   boost::asio::io_context context;
   std::vector<std::string> fired;
   // Makes a handler that notes its name only on success, so an aborted wait leaves a gap in the
   // list. The name is captured by value because the parameter is gone when the handler runs.
   auto record = [&](const char* name) {
      return [&fired, name](const error_code& error) {
         if (!error)
            fired.push_back(name);
      };
   };
   // The three timers are of different classes, built on different clocks or interfaces, and the
   // reactor must serve them side by side.
   boost::asio::steady_timer steady(context, std::chrono::milliseconds(3));
   steady.async_wait(record("steady"));
   boost::asio::deadline_timer deadline(context, boost::posix_time::milliseconds(2));
   deadline.async_wait(record("deadline"));
   Lattix::Ref<Lattix::System::ScheduledTimer> scheduled(new Lattix::System::ScheduledTimer(context));
   scheduled->ExpiresFromNow(1000, record("scheduled"));

   // A bounded run passes a positive wait to the reactor.
   while (fired.size() < 3 && context.run_one_for(std::chrono::seconds(10)) != 0) {
   }
   // The expiries lie close together and their order is not the point, so only the set of names is
   // compared.
   std::sort(fired.begin(), fired.end());
   EXPECT_EQ((std::vector<std::string>{"deadline", "scheduled", "steady"}), fired);
}

TEST_P(DynamicPollReactorTest, CancelReturnsTheNumberOfPendingWaits)
{
   boost::asio::io_context context;
   boost::asio::steady_timer idle(context, std::chrono::hours(1));
   // The count covers waits and not timers: nobody waits on this one yet, so it is 0.
   EXPECT_EQ(0u, idle.cancel());

   boost::asio::steady_timer timer(context, std::chrono::hours(1));
   int aborted = 0;
   for (int i = 0; i < 3; ++i) {
      // Three waits on one timer. cancel_one takes one of them and cancel the other two, and these
      // counts are returned before any handler has run.
      timer.async_wait([&](const error_code& error) {
         if (error == boost::asio::error::operation_aborted)
            aborted += 1;
      });
   }
   EXPECT_EQ(1u, timer.cancel_one());
   EXPECT_EQ(2u, timer.cancel());
   // The aborted handlers are only queued until now; this runs them and brings the count to 3.
   context.run();
   EXPECT_EQ(3, aborted);
}

TEST_P(DynamicPollReactorTest, MovedTimersKeepTheirWaits)
{
   boost::asio::io_context context;
   std::vector<std::string> outcomes;
   auto record = [&](const char* name) {
      return [&outcomes, name](const error_code& error) {
         outcomes.push_back(std::string(name) + (error ? ": aborted" : ": fired"));
      };
   };
   boost::asio::deadline_timer original(context, boost::posix_time::milliseconds(1));
   original.async_wait(record("moved"));
   // Moves the timer while its wait is pending. The wait must follow to the new object, not be
   // lost or aborted.
   boost::asio::deadline_timer constructed(std::move(original));

   boost::asio::deadline_timer assigned(context, boost::posix_time::hours(1));
   assigned.async_wait(record("replaced"));
   // The target gives up its own wait first, which queues "replaced: aborted" before the context
   // runs. It then takes over the short wait, so "moved: fired" comes second.
   assigned = std::move(constructed);
   context.run();
   EXPECT_EQ((std::vector<std::string>{"replaced: aborted", "moved: fired"}), outcomes);
}

TEST_P(DynamicPollReactorTest, EarlierTimerWakesTheBlockedReactor)
{
   ServedIoContext io;
   boost::asio::steady_timer late(io.Get(), std::chrono::hours(1));
   // Gives the reactor a distant expiry to sleep towards, up to an hour away.
   late.async_wait([](const error_code&) {});
   // Once this has run the IO thread has nothing left but the late timer to wait for.
   std::promise<void> idle;
   boost::asio::post(io.Get(), [&]() { idle.set_value(); });
   ASSERT_EQ(std::future_status::ready, idle.get_future().wait_for(std::chrono::seconds(10)));

   std::promise<error_code> fired;
   boost::asio::steady_timer early(io.Get(), std::chrono::milliseconds(1));
   // The new expiry comes before the one the reactor is sleeping towards. Unless adding it wakes
   // the blocked thread, the handler would run only when something else does.
   early.async_wait([&](const error_code& error) { fired.set_value(error); });
   std::future<error_code> result = fired.get_future();
   EXPECT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
   // Wakes the reactor even if the early timer failed to. The second wait then gives the handler
   // time to run before the promise it refers to goes out of scope.
   late.cancel();
   if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      EXPECT_FALSE(result.get());
   }
}

// Opens /dev/null until only `room` descriptors are left under the limit.
void LeaveRoomForDescriptors(int room)
{
   int highest = 0;
   for (const auto& entry : OpenDescriptors())
      highest = std::max(highest, entry.first);
   rlimit limit{};
   ::getrlimit(RLIMIT_NOFILE, &limit);
   // The limit is one above the largest permitted number. With 7 as the highest in use and room
   // for 3, it becomes 11, which leaves 8, 9 and 10.
   limit.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
   ::setrlimit(RLIMIT_NOFILE, &limit);
   int descriptor;
   // open takes the lowest free number, so this fills the gaps below the highest first. The first
   // number above it shows that no gap is left, and that one is given back. With no room at all,
   // open fails and ends the loop.
   while ((descriptor = ::open("/dev/null", O_RDONLY)) != -1) {
      if (descriptor > highest) {
         ::close(descriptor);
         break;
      }
   }
}

// These serve as exit codes of the child process. They start at 1, so an ordinary exit with 0
// matches none of them.
enum Choice { choseEpoll = 1, chosePoll = 2, threwInterrupterError = 3, threwOtherError = 4 };

// The lowered limit and the opened descriptors are not undone, so this belongs in a child process
// that ends right afterwards.
int ChooseWithRoomForDescriptors(int room)
{
   LeaveRoomForDescriptors(room);
   boost::asio::io_context context;
   try {
      return boost::asio::use_service<dynamic_poll_reactor>(context).uses_epoll() ? choseEpoll : chosePoll;
   } catch (const boost::system::system_error& error) {
      // Both variants need the interrupter, so its name in the text tells a complete lack of
      // descriptors from other failures.
      return std::strstr(error.what(), "eventfd_select_interrupter") != nullptr ? threwInterrupterError
                                                                                : threwOtherError;
   }
}

// The thresholds follow from 3 + 6 = 9: room for 9 lets epoll pass its self-test, while 8 leaves
// the test one short and poll takes over. Poll gets by with a single descriptor, and with none the
// constructor throws.
TEST(DynamicPollReactorDeathTest, DescriptorShortageSelectsThePollVariant)
{
#if defined(__SANITIZE_ADDRESS__)
   GTEST_SKIP() << "the sanitizer runtime opens descriptors of its own to check memory, so the limit cannot be exact";
#endif
   // The epoll variant takes three descriptors of its own, the self-test six more.
   struct Case {
      int room;
      Choice expected;
   };
   const Case cases[] = {
      {0, threwInterrupterError},
      {1, chosePoll},
      // Only if the epoll variant's own descriptors are closed first is there room for the poll variant's.
      {3, chosePoll},
      {5, chosePoll},
      {8, chosePoll},
      {9, choseEpoll},
   };
   for (const Case& c : cases) {
      // The statement runs in a child process, so each row starts from the normal limit and the
      // parent keeps its own. _exit hands the result over without running exit handlers.
      EXPECT_EXIT(::_exit(ChooseWithRoomForDescriptors(c.room)), ::testing::ExitedWithCode(c.expected), "")
         << "room for " << c.room;
   }
}

} // namespace
